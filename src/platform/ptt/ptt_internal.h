// What the PTT files offer one another.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ptt/ptt.h"
#include "platform/ptt/ptt_guard_start.h"

namespace platform::ptt::internal {

// Keeps the options of the command line for Start().
void KeepOptions(const Options& options);

// What Start does with the command line's options, with these: the keyer's
// Start and the tests' hook of the same name (ptt_testing.h).
void StartWith(const Options& options);

// "HOST:PORT", an IPv6 address in brackets.
std::string Where(const Options& options);

// A TCP connection to the daemon, each address tried for at most
// kReplyTimeoutMs; nonblocking, close-on-exec, no delay. -1 with `why` set.
// (ptt_daemon.cpp, as the three below; the guard program links them too.)
int Dial(const Options& options, std::string& why);

// One line of the daemon's answer, without its newline, waiting at most
// `timeout_ms`; false when none came. `gone` tells a daemon that closed the
// connection from one that is slow. `inbox` keeps the bytes after the line.
bool ReadLine(int fd, std::string& inbox, std::string& line, std::int64_t timeout_ms,
              bool& gone);

// Connects and asks for the PTT state ("t"), which a working daemon answers
// with a number: the socket and that state (1 on, 0 off), or -1 with `why`
// set.
int OpenConnection(const Options& options, std::string& inbox, int& rig_on, std::string& why);

// The line on standard error when PTT's time-out runs out (without the
// prefix and newline).
std::string TimeoutLine(std::int64_t timeout_ms);

// Prints "MARLIVOX: PTT: <line>" on standard error.
void Tell(const std::string& line);

// The bytes on the socket between the keyer and its guard. Keyer to guard:
// PTT is about to go on / the rig confirmed it off / the keyer's ending
// released it and the rig confirmed that. Guard to keyer: the guard cut PTT
// on the time-out. Before any of them the guard sends its version and a
// newline: the keyer pairs only with a guard of its own version.
constexpr char kGuardOn = '1';
constexpr char kGuardOff = '0';
constexpr char kGuardReleased = 'R';
constexpr char kGuardCut = 'X';
// The guard cuts this much after the keyer would have, so that a keyer that
// runs always cuts (and says so) first.
constexpr std::int64_t kGuardTimeoutMarginNs = 150'000'000;
// How long the guard sends "T 0" again until the rig confirms it.
constexpr std::int64_t kGuardGiveUpMs = 5'000;
// How long the keyer waits for a new guard to say its version.
constexpr std::int64_t kGuardHelloMs = 3'000;

// What the guard guards: the daemon, and the lines whose DTR and RTS it
// drops when it cuts or the keyer is gone (file descriptors of the keyer,
// handed down to the guard at the same numbers' places, see StartGuard).
struct Guarded {
  Options daemon;
  std::vector<int> line_fds;
};

// Starts the guard process for `guarded` and waits for its version: the
// keyer's end of their socket (nonblocking, close-on-exec) and the guard's
// pid, or -1 with `why`.
int StartGuard(const Guarded& guarded, pid_t& pid, std::string& why);

// The guard's whole work on socket `keyer` (see ptt_guard.cpp); returns once
// the keyer's end has closed and PTT is off.
void GuardLoop(int keyer, const Guarded& guarded);

}  // namespace platform::ptt::internal
