// Scope guards: cleanup that runs when a scope is left, and the one way to ignore an error.
//
//   TVEVScopeExit   runs its action whenever the scope is left (normally or by an exception);
//                   Dismiss() cancels it.
//   TVEVRollback    runs its undo action only when the scope is left without Commit(): an
//                   operation made of several steps registers the undo of each step as it takes
//                   it and commits once the last step succeeded.
//   BestEffort      runs a cleanup step whose failure cannot be reported (a destructor, or a path
//                   that is already failing with a more important error) and drops what it
//                   raises. The reason is part of the call so that every ignored error says why.
//
// Actions of the guards never throw out of a destructor: they run through BestEffort.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

namespace vev {

// Runs `action`; an exception it raises is dropped. `why` states why the failure may be ignored
// at this place (kept at the call site for the reader; BestEffortFailures counts the drops).
template <typename F>
void BestEffort(std::string_view why, F&& action) noexcept;

// Number of errors dropped by BestEffort in this process (diagnostics and tests).
unsigned long BestEffortFailures() noexcept;

namespace detail {
void CountBestEffortFailure() noexcept;
}  // namespace detail

template <typename F>
void BestEffort(std::string_view why, F&& action) noexcept {
  (void)why;
  try {
    std::forward<F>(action)();
  } catch (...) {
    detail::CountBestEffortFailure();
  }
}

template <typename F>
class [[nodiscard]] TVEVScopeExit {
 public:
  explicit TVEVScopeExit(F action) : FAction(std::move(action)) {}
  ~TVEVScopeExit() {
    if (FActive) BestEffort("scope exit runs during unwinding or cleanup", FAction);
  }
  TVEVScopeExit(const TVEVScopeExit&) = delete;
  TVEVScopeExit& operator=(const TVEVScopeExit&) = delete;

  void Dismiss() noexcept { FActive = false; }

 private:
  F FAction;
  bool FActive = true;
};

template <typename F>
class [[nodiscard]] TVEVRollback {
 public:
  explicit TVEVRollback(F undo) : FUndo(std::move(undo)) {}
  ~TVEVRollback() {
    if (!FCommitted)
      BestEffort("undo of a failed operation; its own error is the one reported", FUndo);
  }
  TVEVRollback(const TVEVRollback&) = delete;
  TVEVRollback& operator=(const TVEVRollback&) = delete;

  // The operation succeeded: the undo action is not run.
  void Commit() noexcept { FCommitted = true; }

 private:
  F FUndo;
  bool FCommitted = false;
};

}  // namespace vev
