// Test hooks of the PTT module; linked into the test binaries only.
#pragma once

#include "platform/ptt/ptt.h"

namespace platform::ptt {

// Starts with these options rather than the command line's.
void Start(const Options& options);

// Ends the worker, closes the connection to the daemon and forgets the
// options and every request: Start may be called again. From then on Start
// starts no guard process: the module's fake daemon takes one connection at
// a time.
void ResetForTesting();

}  // namespace platform::ptt
