// The line guard: a small process that drops the key line and the PTT line
// when the keyer cannot.
//
// No signal handler runs after SIGKILL or a crash, nor while the keyer is
// stopped or hung, and the kernel's drop on the last close (HUPCL) does not
// come while another process holds the port. So the keyer starts the guard
// program (marlivox-ptt-guard, in this mode: the same small program as PTT's
// guard, which loads no window toolkit and no sound library, started from
// the file the keyer opened when it started), joined to it by a socket
// pair, and hands it each port it opens (SCM_RIGHTS: the same open port, so
// the lock and TIOCEXCL let it in). The guard says its version first, then
// waits on two things:
//
// - The keyer's end of the socket closing, which the kernel does whatever
//   ends the keyer: the guard lowers both lines of every port and ends.
// - The time-out: the keyer tells the guard before a line goes up and once
//   every line is down again. A line up for longer than the time-out (plus a
//   margin within which a keyer that runs cuts it itself) is dropped by the
//   guard on its own clock, with one line on standard error and word to the
//   keyer.
//
// Like the PTT guard it leads a session of its own and ignores the ending
// signals, so that it ends only once the keyer is gone. The keyer's side,
// the start and the ports handed over, is line_guard_start.cpp.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/ptt/ptt_timeout.h"
#include "platform/serial/serial_calls.h"
#include "platform/serial/serial_internal.h"

namespace platform::serial {
namespace {

using clock::NowNs;
constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr int kKeyerFd = 3;

void DropAll(const int (&ports)[2]) {
  for (int fd : ports) {
    int both = TIOCM_DTR | TIOCM_RTS;
    if (fd >= 0) internal::Modem(fd, TIOCMBIC, &both);
  }
}

}  // namespace

bool IsGuardCommandLine(int argc, const char* const* argv) {
  return argc >= 2 && std::string_view(argv[1]) == kGuardArgument;
}

// marlivox-ptt-guard --line-guard TIMEOUT_MS, with the keyer's socket as fd 3.
int GuardMain(int argc, const char* const* argv) {
  if (argc != 3 || fcntl(kKeyerFd, F_GETFD) < 0) {
    std::fputs("marlivox-ptt-guard: this program is started by the keyer, marlivox\n", stderr);
    return 2;
  }
  close_range(kKeyerFd + 1, ~0U, 0);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  for (int number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(number, SIG_IGN);
  // The keyer pairs only with a guard of its own version.
  const std::string hello = std::string(MARLIVOX_VERSION) + "\n";
  if (send(kKeyerFd, hello.data(), hello.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(hello.size()))
    return 1;
  std::int64_t timeout_ms = std::strtoll(argv[2], nullptr, 10);
  if (timeout_ms <= 0) timeout_ms = 300'000;
  internal::GuardLoop(kKeyerFd, timeout_ms);
  return 0;
}

namespace internal {

void GuardLoop(int keyer, std::int64_t timeout_ms) {
  int ports[2] = {-1, -1};
  ptt::TimeoutRule timeout;
  timeout.limit_ns = timeout_ms * kNsPerMs + kGuardMarginNs;
  for (;;) {
    pollfd p{keyer, POLLIN, 0};
    const std::int64_t deadline = timeout.DeadlineNs();
    int wait_ms = -1;
    if (deadline != ptt::TimeoutRule::kNever)
      wait_ms = static_cast<int>(
          std::max<std::int64_t>(0, (deadline - NowNs() + kNsPerMs - 1) / kNsPerMs));
    const int ready = poll(&p, 1, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      char bytes[64];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      iovec io{bytes, sizeof bytes};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(keyer, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;  // the keyer is gone
      int passed = -1;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
          std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
      for (ssize_t i = 0; i < n; ++i) {
        const char byte = bytes[i];
        if (byte == kGuardOn) {
          timeout.AllowOn(NowNs());
        } else if (byte == kGuardOff || byte == kGuardReleased) {
          timeout.Off();
        } else if (byte == kGuardForget[0] || byte == kGuardForget[1]) {
          int& slot = ports[byte == kGuardForget[0] ? 0 : 1];
          if (slot >= 0) close(slot);
          slot = -1;
        } else if ((byte == kGuardPort[0] || byte == kGuardPort[1]) && passed >= 0) {
          int& slot = ports[byte == kGuardPort[0] ? 0 : 1];
          if (slot >= 0) close(slot);
          slot = passed;
          passed = -1;
        }
      }
      if (passed >= 0) close(passed);
    }
    if (timeout.RunsOut(NowNs())) {
      DropAll(ports);
      Tell(TimeoutLine(timeout_ms));
      const char cut = kGuardCut;
      send(keyer, &cut, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      timeout.NextTransmission();
    }
  }
  // The keyer has ended: whatever it did or could not do, both lines down.
  DropAll(ports);
  for (int fd : ports)
    if (fd >= 0) close(fd);
}

}  // namespace internal
}  // namespace platform::serial
