// The Escape poll: keyboard snapshots taken while the main window is in front.
// Only the release of Escape counts, so a press that began before the keyer
// looked (or in another window) never ends anything.
#pragma once

namespace window {

// Takes one keyboard snapshot: true exactly when Escape was seen held by an
// earlier snapshot and is up now. A failed read (window not in front) gives
// false and makes the next call bind again and forget every remembered state.
bool EscapeReleased();

}  // namespace window
