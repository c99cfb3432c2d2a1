// Test hooks of the window room; compiled into the test binaries only, never
// into the keyer.
#include "window/window_testing.h"

#include "window/window_internal.h"

namespace window {

void ResetForTesting() {
  internal::window_state = {};
  internal::keyboard_state = {};
}

}  // namespace window
