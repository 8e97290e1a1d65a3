// Test helper: the native error code an operation raises.
#pragma once

#include "engine/base/exception.h"

namespace vev {

// Runs `action`; returns the NativeError of the EVEVException it raises, or 0 when it raises
// none. Other exceptions pass through.
template <typename F>
int CodeOf(F&& action) {
  try {
    action();
  } catch (const EVEVException& e) {
    return e.NativeError();
  }
  return 0;
}

}  // namespace vev
