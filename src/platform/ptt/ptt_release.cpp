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
// sent and then closes the connection: that is what ReleaseNow waits for,
// and then it tells the guard that PTT is released.
#include "platform/ptt/ptt_release.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/ptt/ptt.h"
#include "platform/ptt/ptt_internal.h"
#include "platform/serial/serial.h"

namespace platform::ptt {
namespace internal {

std::atomic<int> connection_fd{-1};
std::atomic<int> guard_fd{-1};
std::atomic<int> gate{kOpen};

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
  // Wait for a write under way (it never blocks), then close the gate.
  for (int spins = 0; spins < 1'000'000; ++spins) {
    int expected = kOpen;
    if (gate.compare_exchange_strong(expected, kClosed) || expected == kClosed) break;
  }
  gate.store(kClosed);
  const int fd = connection_fd.load();
  if (fd < 0) return;  // the guard, seeing the keyer's end, tries itself
  send(fd, "T 0\n", 4, MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  const std::int64_t deadline = NowNs() + kReplyTimeoutMs * kNsPerMs;
  for (;;) {
    const std::int64_t left_ns = deadline - NowNs();
    if (left_ns <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>((left_ns + kNsPerMs - 1) / kNsPerMs));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLNVAL | POLLERR))) return;
    char buffer[256];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) {
      // The daemon has taken everything and closed: the guard need not.
      const char released = internal::kGuardReleased;
      const int guard = guard_fd.load();
      if (guard >= 0) send(guard, &released, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      return;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
  }
}

}  // namespace platform::ptt
