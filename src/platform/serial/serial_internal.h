// What the serial files offer one another: the port's opening and its lines,
// the guard process and its word with the keyer. Not for other rooms.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/serial/serial.h"

namespace platform::serial::internal {

// TIOCM_DTR or TIOCM_RTS.
int LineBit(Line line);

// Opens `path` as the keyer's port: read and write, O_NOCTTY, O_NONBLOCK,
// O_CLOEXEC; locked (flock) and both lines lowered at once (one TIOCMBIC),
// then made exclusive (TIOCEXCL), hardware flow control off and HUPCL on.
// The descriptor, or -1 with `why` set to what is wrong with it.
int OpenPort(const std::string& path, std::string& why);

// Raises `up` and lowers `down` (TIOCM_* bits): 0, or the errno of the call
// that failed.
int SetBits(int fd, int up, int down);

// An errno that means the port is gone (a USB adapter unplugged).
bool PortGone(int error);

// Prints "MARLIVOX: serial line: <line>" on standard error.
void Tell(const std::string& line);

// The line when the time-out runs out.
std::string TimeoutLine(std::int64_t timeout_ms);

// The bytes between the keyer and its guard. Keyer to guard: a line is
// about to go up / every line is down / the keyer released them at its
// ending; a port's descriptor (with SCM_RIGHTS), for slot 0 or 1. Guard to
// keyer: the guard dropped the lines on the time-out.
constexpr char kGuardOn = '1';
constexpr char kGuardOff = '0';
constexpr char kGuardReleased = 'R';
constexpr char kGuardPort[2] = {'P', 'Q'};
// Keyer to guard: the port of slot 0 or 1 went away; the guard closes its
// descriptor, so that the lock and the exclusive opening let the port be
// opened again by its name.
constexpr char kGuardForget[2] = {'p', 'q'};
constexpr char kGuardCut = 'X';
// The guard cuts this much after the keyer would have.
constexpr std::int64_t kGuardMarginNs = 250'000'000;

// Starts the guard for this time-out (line_guard_start.cpp): the keyer's end
// of their socket (nonblocking, close-on-exec) and its pid, or -1 with `why`.
int StartGuard(std::int64_t timeout_ms, pid_t& pid, std::string& why);

// Hands the guard the port of `slot`; false when it cannot be told.
bool SendPort(int guard, int slot, int fd);

// The guard's whole work on socket `keyer` (see line_guard.cpp, linked into
// the guard program and the tests, not into the keyer).
void GuardLoop(int keyer, std::int64_t timeout_ms);

}  // namespace platform::serial::internal
