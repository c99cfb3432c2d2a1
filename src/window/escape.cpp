#include "window/escape.h"

#include "platform/platform.h"
#include "window/window_internal.h"

namespace window {

namespace internal {
/* Module state */
KeyboardState keyboard_state;
}  // namespace internal

bool EscapeReleased() {
  using internal::KeyState;
  internal::KeyboardState& state = internal::keyboard_state;
  if (!state.keyboard_bound) {
    if (!platform::BindKeyboard()) return false;
    state.keyboard_bound = true;
    state.keys.fill(KeyState::kUp);
  }
  platform::KeyStates down{};
  if (!platform::ReadKeyboard(down)) {
    // The window is not in front (or access was lost): the remembered states
    // stay as they are, and the next snapshot binds again and forgets them.
    state.keyboard_bound = false;
    return false;
  }
  for (int key = 0; key < platform::kKeyCount; ++key) {
    if (down[key])
      state.keys[key] = KeyState::kHeld;
    else
      state.keys[key] = state.keys[key] == KeyState::kHeld ? KeyState::kReleased : KeyState::kUp;
  }
  return state.keys[platform::EscapeKey()] == KeyState::kReleased;
}

}  // namespace window
