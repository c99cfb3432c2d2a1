// The guard: a small process that releases PTT when the keyer cannot.
//
// A signal handler cannot release PTT after SIGKILL, a crash or the
// out-of-memory killer, nor while the keyer is stopped or hung. So with
// --ptt the keyer starts its own binary again, at once in this mode (exec
// right after the fork: nothing of the keyer's threads runs in the child),
// joined to it by a socket pair. The guard does not load the toolkit; it
// keeps a connection of its own to the daemon and waits on two things:
//
// - The keyer's end of the socket closing. The kernel closes it whatever
//   ends the keyer, so this needs no cooperation from a dying process. The
//   guard then sends "T 0" (unless the keyer said it released PTT itself)
//   and ends.
// - The time-out: the keyer tells the guard, before every "T 1", that PTT
//   goes on, and when it goes off. PTT on for longer than the time-out (plus
//   a margin within which a keyer that runs cuts it itself) is cut by the
//   guard on its own clock: "T 0", one line on standard error, and word to
//   the keyer, which silences the rest of the transmission when it runs again.
//
// The guard is made the leader of a session of its own: a kill of the
// keyer's process group (Ctrl-C in its terminal, `kill -9 -PGID`) or the
// closing of its terminal does not reach it, and it ignores SIGTERM, SIGINT
// and SIGHUP, so that it ends only once the keyer is gone. It never outlives
// that: it ends as soon as PTT is off after the keyer's end closed, and the
// keyer reaps it when the guard ends first (and says so, with PTT off).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/ptt/ptt.h"
#include "platform/ptt/ptt_internal.h"
#include "platform/ptt/ptt_timeout.h"

extern char** environ;

namespace platform::ptt {
namespace {

using clock::NowNs;
constexpr std::int64_t kNsPerMs = 1'000'000;
// The guard's socket to the keyer, in the guard.
constexpr int kKeyerFd = 3;
// How long the daemon is given to answer "T 0" on the guard's connection.
constexpr std::int64_t kAnswerTimeoutMs = 1'500;

// The guard's own connection to the daemon.
struct Daemon {
  const Options& options;
  int fd = -1;

  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  // One line of answer within timeout_ms; false when none (or the daemon
  // closed the connection).
  bool ReadLine(std::string& line, std::int64_t timeout_ms) {
    std::string inbox;
    bool gone = false;
    return internal::ReadLine(fd, inbox, line, timeout_ms, gone);
  }

  // Connects and asks for the PTT state, as the keyer does.
  bool Open() {
    Close();
    std::string inbox, why;
    int rig_on = 0;
    fd = internal::OpenConnection(options, inbox, rig_on, why);
    return fd >= 0;
  }

  // Drops what the daemon sent unasked; notes a connection it closed.
  void Drain() {
    char buffer[256];
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) Close();
      return;
    }
  }

  // "T 0", answered; on a connection that fails, once more on a new one.
  bool Off() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd < 0 && !Open()) continue;
      std::string answer;
      if (send(fd, "T 0\n", 4, MSG_NOSIGNAL) == 4 && ReadLine(answer, kAnswerTimeoutMs) &&
          answer == "RPRT 0")
        return true;
      Close();
    }
    return false;
  }
};

}  // namespace

bool IsGuardCommandLine(int argc, const char* const* argv) {
  return argc >= 2 && std::string_view(argv[1]) == kGuardArgument;
}

// marlivox --ptt-guard HOST PORT TIMEOUT_MS, with the keyer's socket as fd 3.
int GuardMain(int argc, const char* const* argv) {
  if (argc != 5 || fcntl(kKeyerFd, F_GETFD) < 0) {
    std::fputs("marlivox: --ptt-guard is started by the keyer itself\n", stderr);
    return 2;
  }
  // Nothing of the keyer's but the socket and standard error.
  close_range(kKeyerFd + 1, ~0U, 0);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  for (int number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(number, SIG_IGN);
  Options options;
  options.enabled = true;
  options.host = argv[2];
  options.port = argv[3];
  options.timeout_ms = std::strtoll(argv[4], nullptr, 10);
  if (options.timeout_ms <= 0) options.timeout_ms = kDefaultTimeoutS * 1000;
  internal::GuardLoop(kKeyerFd, options);
  return 0;
}

namespace internal {

void GuardLoop(int keyer, const Options& options) {
  Daemon daemon{options};
  daemon.Open();  // ready before PTT first goes on; tried again then if not
  TimeoutRule timeout;
  timeout.limit_ns = options.timeout_ms * kNsPerMs + kGuardTimeoutMarginNs;
  bool released = false;
  for (;;) {
    pollfd p[2] = {{keyer, POLLIN, 0}, {daemon.fd, POLLIN, 0}};
    const std::int64_t deadline = timeout.DeadlineNs();
    int wait_ms = -1;
    if (deadline != TimeoutRule::kNever)
      wait_ms = static_cast<int>(std::max<std::int64_t>(0, (deadline - NowNs() + kNsPerMs - 1) / kNsPerMs));
    const int ready = poll(p, daemon.fd >= 0 ? 2 : 1, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && daemon.fd >= 0 && p[1].revents != 0) daemon.Drain();
    if (ready > 0 && p[0].revents != 0) {
      char bytes[64];
      const ssize_t n = recv(keyer, bytes, sizeof bytes, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;  // the keyer is gone
      for (ssize_t i = 0; i < n; ++i) {
        switch (bytes[i]) {
          case kGuardOn:
            timeout.AllowOn(NowNs());
            released = false;
            if (daemon.fd < 0) daemon.Open();
            break;
          case kGuardOff:
            timeout.Off();
            break;
          case kGuardReleased:
            timeout.Off();
            released = true;
            break;
          default:
            break;
        }
      }
    }
    if (timeout.RunsOut(NowNs())) {
      daemon.Off();
      Tell(TimeoutLine(options.timeout_ms));
      const char cut = kGuardCut;
      send(keyer, &cut, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      timeout.NextTransmission();  // the keyer decides when the next one begins
    }
  }
  // The keyer has ended. It released PTT itself when it could; otherwise
  // (or when PTT went on again after that) it is released here.
  const bool may_be_on = timeout.DeadlineNs() != TimeoutRule::kNever;
  if (!released && !daemon.Off() && may_be_on)
    Tell("the guard could not send 'T 0' to the rig daemon at " + Where(options) +
         " after the keyer ended: the transmitter may still be keyed");
  daemon.Close();
}

int StartGuard(const Options& options, pid_t& pid, std::string& why) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    why = std::string("cannot make the guard's socket (") + std::strerror(errno) + ")";
    return -1;
  }
  // The guard's end goes to fd 3 of the child; dup2 onto itself would keep
  // its close-on-exec flag, so it is moved out of the way first.
  if (pair[1] == kKeyerFd) {
    const int moved = fcntl(pair[1], F_DUPFD_CLOEXEC, kKeyerFd + 1);
    close(pair[1]);
    pair[1] = moved;
  }
  const std::string timeout = std::to_string(options.timeout_ms);
  const char* argv[] = {"marlivox", kGuardArgument, options.host.c_str(), options.port.c_str(),
                        timeout.c_str(), nullptr};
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
    why = std::string("cannot start the guard process (") + std::strerror(failed) + ")";
    return -1;
  }
  fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  return pair[0];
}

}  // namespace internal
}  // namespace platform::ptt
