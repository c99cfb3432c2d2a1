// Test hooks of the PTT module; linked into the test binaries only.
#pragma once

#include "platform/ptt/ptt.h"

namespace platform::ptt {

// Starts with these options rather than the command line's.
void Start(const Options& options);

// Ends the worker, closes the connection to the daemon and the guard's
// socket and forgets the options and every request: Start may be called
// again.
void ResetForTesting();

// The guard of the tests is no process: StartGuard (a seam, replaced here)
// makes a socket pair and keeps the guard's end for the test, which reads
// what the keyer told it and closes it to play a guard that ended. -1 while
// no guard was started since the last reset.
int GuardEndForTesting();

// From now on, starting a guard fails with `why` (empty: it succeeds again).
void FailGuardStartsForTesting(const std::string& why);

}  // namespace platform::ptt
