// The module state of the window room, in one place, shared only with its
// test hooks (window_testing.cpp). Not for the rooms above.
#pragma once

#include <array>
#include <map>

#include "platform/platform.h"

namespace window::internal {

struct WindowState {
  std::map<int, platform::ControlHandle> controls;  // control number -> live control
  platform::FontHandle banner_font = 0;
  platform::FontHandle hint_font = 0;
};
extern WindowState window_state;

// The remembered state of a key between two snapshots.
enum class KeyState { kUp, kHeld, kReleased };

struct KeyboardState {
  // Keyboard polling is bound on the first snapshot and again after a read
  // failed; binding forgets every remembered state.
  bool keyboard_bound = false;
  std::array<KeyState, platform::kKeyCount> keys{};  // all kUp
};
extern KeyboardState keyboard_state;

}  // namespace window::internal
