// Starting the guard program, marlivox-ptt-guard: the PTT guard (with --ptt)
// and the serial lines' guard (with --key-line or --ptt-line) are both this
// small program, started from the file the keyer opened when it started.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::ptt::internal {

// On the keyer's thread at start, before any other thread runs: keeps the
// environment as it is now for the guard, and opens the guard program found
// beside the keyer, so that a guard started later is this very version even
// when a package upgrade has replaced the file since (ptt_guard_start.cpp, a
// seam: the tests start a guard of their own). Once; later calls do nothing.
void PrepareGuard();

// Starts the guard program with `arguments` after its name, joined to the
// keyer by a socket pair (the guard's end is its fd 3), each of `handed_fds`
// handed down at its own number, and waits for it to say its version: the
// keyer's end (nonblocking, close-on-exec) and the guard's pid, or -1 with
// `why`.
int StartGuardProgram(const std::vector<std::string>& arguments,
                      const std::vector<int>& handed_fds, pid_t& pid, std::string& why);

}  // namespace platform::ptt::internal
