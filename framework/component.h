// Components: named objects with an owner that frees them.
//
// An owner holds its components (std::unique_ptr) and frees them, last created first, when it is
// freed itself. A component is created through its owner (`Owner.Create<T>(args...)`) or stands
// alone, owned by the caller. Components that hold borrowed pointers to others register with
// FreeNotification and are told, through Notification, before such a component goes away.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace vev {

enum TComponentStateFlag : unsigned {
  csLoading = 1,     // being read from a stored form
  csDesigning = 2,   // at design time (never in this program)
  csDestroying = 4,  // being freed
  csCreating = 8,    // its owning form is still being created
};

enum class TOperation { opInsert, opRemove };

class TComponent {
 public:
  explicit TComponent(TComponent* owner = nullptr);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  // Creates a component owned by this one.
  template <typename T, typename... Args>
  T* Create(Args&&... args) {
    static_assert(std::is_base_of_v<TComponent, T>);
    auto owned = std::make_unique<T>(std::forward<Args>(args)...);
    T* raw = owned.get();
    Adopt(std::move(owned));
    return raw;
  }
  // Frees a component this one owns; nothing when it does not own it.
  void FreeComponent(TComponent* component);

  const std::string& Name() const { return FName; }
  virtual void SetName(const std::string& name) { FName = name; }
  TComponent* Owner() const { return FOwner; }
  unsigned ComponentState() const { return FComponentState; }
  bool HasState(TComponentStateFlag flag) const { return (FComponentState & flag) != 0; }
  void SetState(TComponentStateFlag flag, bool on);
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int index) const { return FComponents[index].get(); }

  // Asks to be told (Notification with opRemove) before `other` is freed.
  void FreeNotification(TComponent* other);
  void RemoveFreeNotification(TComponent* other);

 protected:
  virtual void Notification(TComponent* component, TOperation operation);
  // Called once loading from a stored form has ended.
  virtual void Loaded() { SetState(csLoading, false); }

 private:
  void Adopt(std::unique_ptr<TComponent> component);
  // Called on every owned component when one is added or removed.
  void NotifyOwned(TComponent* component, TOperation operation);

  std::string FName;
  TComponent* FOwner = nullptr;
  unsigned FComponentState = 0;
  std::vector<std::unique_ptr<TComponent>> FComponents;
  std::vector<TComponent*> FFreeNotifies;
};

}  // namespace vev
