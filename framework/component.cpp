/*
 * Implements owner links and free-notification links between components. An owner holds its
 * children in FComponents and, whenever one is added or freed, tells itself and each other child.
 * Two components can also list each other in their FFreeNotifies, so that each is told before the
 * other is destroyed. The destructor first breaks those links and only then frees the owned
 * children.
 */
#include "framework/component.h"

#include <algorithm>

namespace vev {

TComponent::TComponent(TComponent* owner) : FOwner(owner) {
  // A component made with an owner inherits the owner's csCreating flag.
  if (owner) SetState(csCreating, owner->HasState(csCreating));
}

TComponent::~TComponent() {
  FComponentState |= csDestroying;
  // Tell everyone who holds a pointer to us; they drop it.
  while (!FFreeNotifies.empty()) {
    // Removing this component from the other's list before calling Notification means that
    // component cannot later try to notify an object that is already freed.
    TComponent* other = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    auto& theirs = other->FFreeNotifies;
    theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
    other->Notification(this, TOperation::opRemove);
  }
  // Owned components go last-created first.
  while (!FComponents.empty()) {
    std::unique_ptr<TComponent> last = std::move(FComponents.back());
    FComponents.pop_back();
    // The child is popped from FComponents before it is destroyed, so its own destructor never
    // finds itself still in the list.
    last.reset();
  }
}

void TComponent::SetState(TComponentStateFlag flag, bool on) {
  if (on) {
    FComponentState |= flag;
  } else {
    FComponentState &= ~static_cast<unsigned>(flag);
  }
}

void TComponent::Adopt(std::unique_ptr<TComponent> component) {
  component->FOwner = this;
  TComponent* raw = component.get();
  FComponents.push_back(std::move(component));
  // The owner and every other owned component receive opInsert; the new component itself is
  // skipped by NotifyOwned.
  NotifyOwned(raw, TOperation::opInsert);
}

void TComponent::NotifyOwned(TComponent* component, TOperation operation) {
  Notification(component, operation);
  for (const auto& c : FComponents) {
    if (c.get() != component) c->Notification(component, operation);
  }
}

void TComponent::FreeComponent(TComponent* component) {
  auto it = std::find_if(FComponents.begin(), FComponents.end(),
                         [&](const auto& c) { return c.get() == component; });
  if (it == FComponents.end()) return;
  std::unique_ptr<TComponent> owned = std::move(*it);
  FComponents.erase(it);
  // Notification happens while the component is still alive but already out of the list; it is
  // destroyed only afterwards.
  NotifyOwned(owned.get(), TOperation::opRemove);
  owned.reset();
}

void TComponent::FreeNotification(TComponent* other) {
  if (!other || other == this) return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), other) == FFreeNotifies.end()) {
    FFreeNotifies.push_back(other);
    // The link is stored on both sides, so whichever of the two is destroyed first can unlink
    // itself from the other.
    other->FFreeNotifies.push_back(this);
  }
}

void TComponent::RemoveFreeNotification(TComponent* other) {
  if (!other) return;
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), other),
                      FFreeNotifies.end());
  auto& theirs = other->FFreeNotifies;
  theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
}

void TComponent::Notification(TComponent*, TOperation) {}

}  // namespace vev
