// Test hooks of the window room, linked into the test binaries only.
#pragma once

namespace window {

// Forgets the controls, the fonts and the remembered keyboard: the state at
// process start.
void ResetForTesting();

}  // namespace window
