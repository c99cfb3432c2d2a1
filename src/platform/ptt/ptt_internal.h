// What the PTT files offer one another and the module's test hooks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/ptt/ptt.h"

namespace platform::ptt::internal {

// Keeps the options of the command line for Start().
void KeepOptions(const Options& options);

// What Start does with the command line's options, with these: the keyer's
// Start and the tests' hook of the same name (ptt_testing.h).
void StartWith(const Options& options);

// Ends the worker (joined), closes the connection and the guard's socket
// (the guard is reaped) and forgets every request and option, so that Start
// can be called again. The signal handlers stay installed and do nothing
// while no connection is open.
void Stop();

// Whether Start starts a guard (true but in the module's tests, which speak
// to a fake daemon that takes one connection at a time).
void SetGuardWanted(bool wanted);

// "HOST:PORT", an IPv6 address in brackets.
std::string Where(const Options& options);

// A TCP connection to the daemon, each address tried for at most
// kReplyTimeoutMs; nonblocking, close-on-exec, no delay. -1 with `why` set.
// (ptt_daemon.cpp, as the two below.)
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
// PTT is about to go on / went off / was released by the keyer's ending.
// Guard to keyer: the guard cut PTT on the time-out.
constexpr char kGuardOn = '1';
constexpr char kGuardOff = '0';
constexpr char kGuardReleased = 'R';
constexpr char kGuardCut = 'X';
// The guard cuts this much after the keyer would have, so that a keyer that
// runs always cuts (and says so) first.
constexpr std::int64_t kGuardTimeoutMarginNs = 250'000'000;

// Starts the guard process for these options: the keyer's end of their
// socket (nonblocking, close-on-exec) and the guard's pid, or -1 with `why`.
int StartGuard(const Options& options, pid_t& pid, std::string& why);

// The guard's whole work on socket `keyer` (see ptt_guard.cpp); returns once
// the keyer's end has closed and PTT is off.
void GuardLoop(int keyer, const Options& options);

}  // namespace platform::ptt::internal
