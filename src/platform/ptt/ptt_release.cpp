// The release of PTT on every ending of the process that runs code: "T 0"
// sent at once (ReleaseNow), from a signal handler too, and the handlers of
// the ending signals. See ptt.h.
//
// ReleaseNow may run in a signal handler, so what it reads lives in lock-free
// atomics: the sockets, and a gate that orders it against the worker's
// writes. The worker takes the gate (0 -> 1) around each write and gives it
// back; an ending closes it for good (-> 2) once no write is under way, sends
// "T 0" and shuts down its side of the connection, so nothing the worker
// might send afterwards reaches the daemon. The daemon answers what it was
// sent and then closes the connection: that is what ReleaseNow waits for.
// Only when every command before was answered and the last answer, the
// release's own, is "RPRT 0" (ReleaseConfirmed, ptt_control.cpp), it tells
// the guard that PTT is released; otherwise it says so on standard error,
// and the guard, seeing the keyer's end, sends a "T 0" of its own.
#include "platform/ptt/ptt_release.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/ptt/ptt.h"
#include "platform/ptt/ptt_control.h"
#include "platform/ptt/ptt_internal.h"
#include "platform/serial/serial.h"

namespace platform::ptt {
namespace internal {

std::atomic<int> connection_fd{-1};
std::atomic<int> guard_fd{-1};
std::atomic<int> gate{kOpen};
std::atomic<int> unanswered{0};

// Writes a whole command through the gate; false when the gate is closed for
// good or the write failed.
bool Write(int fd, const char* command) {
  int expected = kOpen;
  if (!gate.compare_exchange_strong(expected, kWriting)) return false;
  const std::size_t length = std::strlen(command);
  const ssize_t n = send(fd, command, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  gate.store(kOpen);
  return n == static_cast<ssize_t>(length);
}

}  // namespace internal

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;

using clock::NowNs;  // plain clock_gettime: also safe in a signal handler
using internal::connection_fd;
using internal::gate;
using internal::guard_fd;
using internal::kClosed;
using internal::kEndingSignals;
using internal::kOpen;
using internal::unanswered;

void OnEndingSignal(int signal) {
  const int saved = errno;
  serial::ReleaseNow();
  ReleaseNow();
  // The handler was reset on entry (SA_RESETHAND): the signal, raised again,
  // ends the process as it would have without PTT once this returns.
  raise(signal);
  errno = saved;
}

}  // namespace

namespace internal {

void InstallSignalHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal : kEndingSignals) {
    struct sigaction current{};
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action{};
    action.sa_handler = OnEndingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(signal, &action, nullptr);
  }
  std::atexit(ReleaseNow);
  std::atexit(serial::ReleaseNow);
}

}  // namespace internal

void ReleaseNow() {
  // Wait for a write under way (it never blocks), then close the gate; once
  // only (an ending by a signal may reach exit too).
  for (int spins = 0; spins < 1'000'000; ++spins) {
    int expected = kOpen;
    if (gate.compare_exchange_strong(expected, kClosed)) break;
    if (expected == kClosed) return;
  }
  gate.store(kClosed);
  const int fd = connection_fd.load();
  if (fd < 0) return;  // the guard, seeing the keyer's end, tries itself
  const int before = unanswered.load();
  send(fd, "T 0\n", 4, MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  // What the daemon answers, kept as far as it fits: more than this is no
  // answer of rigctld's to a few commands.
  char answers[512];
  std::size_t size = 0;
  const std::int64_t deadline = NowNs() + kReplyTimeoutMs * kNsPerMs;
  while (!ReleaseConfirmed(answers, size, before)) {
    const std::int64_t left_ns = deadline - NowNs();
    if (left_ns <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>((left_ns + kNsPerMs - 1) / kNsPerMs));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & POLLNVAL)) break;
    char buffer[256];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;  // the daemon has taken everything and closed
    for (ssize_t i = 0; i < n && size < sizeof answers; ++i) answers[size++] = buffer[i];
  }
  if (ReleaseConfirmed(answers, size, before)) {
    const char released = internal::kGuardReleased;
    const int guard = guard_fd.load();
    if (guard >= 0) send(guard, &released, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    return;
  }
  static constexpr char kUnconfirmed[] =
      "MARLIVOX: PTT: the rig daemon did not confirm the last 'T 0'; the guard process sends "
      "its own\n";
  if (write(STDERR_FILENO, kUnconfirmed, sizeof kUnconfirmed - 1) < 0) {
    // Nowhere to say it.
  }
}

}  // namespace platform::ptt
