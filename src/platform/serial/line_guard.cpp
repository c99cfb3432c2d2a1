// The line guard: a small process that drops the key line and the PTT line
// when the keyer cannot.
//
// No signal handler runs after SIGKILL or a crash, nor while the keyer is
// stopped or hung, and the kernel's drop on the last close (HUPCL) does not
// come while another process holds the port. So the keyer starts its own
// binary again in this mode, joined to it by a socket pair, and hands it each
// port it opens (SCM_RIGHTS: the same open port, so the lock and TIOCEXCL
// let it in). The guard waits on two things:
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
// signals, so that it ends only once the keyer is gone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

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

// marlivox --line-guard TIMEOUT_MS, with the keyer's socket as fd 3.
int GuardMain(int argc, const char* const* argv) {
  if (argc != 3 || fcntl(kKeyerFd, F_GETFD) < 0) {
    std::fputs("marlivox: --line-guard is started by the keyer itself\n", stderr);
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

int StartGuard(std::int64_t timeout_ms, pid_t& pid, std::string& why) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    why = std::string("cannot make the guard's socket (") + std::strerror(errno) + ")";
    return -1;
  }
  if (pair[1] == kKeyerFd) {  // dup2 onto itself would keep close-on-exec
    const int moved = fcntl(pair[1], F_DUPFD_CLOEXEC, kKeyerFd + 1);
    close(pair[1]);
    pair[1] = moved;
  }
  const std::string timeout = std::to_string(timeout_ms);
  const char* argv[] = {"marlivox", kGuardArgument, timeout.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], kKeyerFd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int failed = posix_spawn(&pid, "/proc/self/exe", &actions, &attributes,
                                 const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(pair[1]);
  if (failed != 0) {
    close(pair[0]);
    why = std::string("cannot start the line guard process (") + std::strerror(failed) + ")";
    return -1;
  }
  fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  return pair[0];
}

bool SendPort(int guard, int slot, int fd) {
  char byte = kGuardPort[slot];
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return sendmsg(guard, &message, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
}

}  // namespace internal
}  // namespace platform::serial
