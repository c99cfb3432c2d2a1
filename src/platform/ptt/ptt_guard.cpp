// The guard: a small program of its own, marlivox-ptt-guard, that releases
// PTT when the keyer cannot.
//
// A signal handler cannot release PTT after SIGKILL, a crash or the
// out-of-memory killer, nor while the keyer is stopped or hung. So with
// --ptt the keyer starts this program (ptt_guard_start.cpp), joined to it by
// a socket pair. It links this file and the daemon's conversation
// (ptt_daemon.cpp) alone, and no toolkit: it starts whatever was upgraded on
// disk since the keyer started. It says its version first; it keeps a
// connection of its own to the daemon and waits on two things:
//
// - The keyer's end of the socket closing. The kernel closes it whatever
//   ends the keyer, so this needs no cooperation from a dying process. The
//   guard then sends "T 0" (unless the keyer said that the rig confirmed its
//   own release) and ends.
// - The time-out: the keyer tells the guard, before every "T 1", that PTT
//   goes on, and once the rig confirmed it off, that it is off. PTT on for
//   longer than the time-out (plus a margin within which a keyer that runs
//   cuts it itself) is cut by the guard on its own clock: "T 0", one line on
//   standard error, and word to the keyer, which silences the rest of the
//   transmission when it runs again.
//
// Either cut sends "T 0" again, on a new connection when needed, until the
// rig confirms it, for at most kGuardGiveUpMs; one that gives up says so.
// It also drops DTR and RTS of every serial line it was handed.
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
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/ptt/ptt.h"
#include "platform/ptt/ptt_internal.h"
#include "platform/ptt/ptt_timeout.h"

namespace platform::ptt {
namespace {

using clock::NowNs;
constexpr std::int64_t kNsPerMs = 1'000'000;
// The guard's socket to the keyer, in the guard.
constexpr int kKeyerFd = 3;
// How long the daemon is given to answer "T 0" on the guard's connection
// before it is asked again on a new one.
constexpr std::int64_t kAnswerTimeoutMs = 500;

// The guard's own connection to the daemon.
struct Daemon {
  const Options& options;
  int fd = -1;

  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  // Connects and asks for the PTT state, as the keyer does: true when it
  // reads 0.
  bool OpenReadsOff() {
    Close();
    std::string inbox, why;
    int rig_on = -1;
    fd = internal::OpenConnection(options, inbox, rig_on, why);
    return fd >= 0 && rig_on == 0;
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

  // "T 0" until the rig confirms it: "RPRT 0", or a new connection's "t"
  // reads 0; for at most kGuardGiveUpMs.
  bool Off() {
    const std::int64_t give_up = NowNs() + internal::kGuardGiveUpMs * kNsPerMs;
    for (;;) {
      if (fd >= 0) Drain();
      if (fd < 0 && OpenReadsOff()) return true;
      std::string inbox, answer;
      bool gone = false;
      if (fd >= 0 && send(fd, "T 0\n", 4, MSG_NOSIGNAL) == 4 &&
          internal::ReadLine(fd, inbox, answer, kAnswerTimeoutMs, gone) && answer == "RPRT 0")
        return true;
      Close();
      if (NowNs() >= give_up) return false;
      const timespec pause{0, static_cast<long>(kRetryMs * kNsPerMs)};
      nanosleep(&pause, nullptr);
    }
  }
};

// DTR and RTS of every line handed down, dropped.
void DropLines(const std::vector<int>& lines) {
  for (int fd : lines) {
    int bits = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIC, &bits);
  }
}

}  // namespace

// marlivox-ptt-guard HOST PORT TIMEOUT_MS [LINE_FD ...], with the keyer's
// socket as fd 3 and each line at the number given.
int GuardMain(int argc, const char* const* argv) {
  if (argc < 4 || fcntl(kKeyerFd, F_GETFD) < 0) {
    std::fputs("marlivox-ptt-guard: this program is started by the keyer, marlivox\n", stderr);
    return 2;
  }
  internal::GuardSpec spec;
  for (int i = 4; i < argc; ++i) spec.line_fds.push_back(std::atoi(argv[i]));
  std::sort(spec.line_fds.begin(), spec.line_fds.end());
  // Nothing of the keyer's but the socket, the lines and standard error.
  unsigned next = kKeyerFd + 1;
  for (int fd : spec.line_fds) {
    if (fd < 0 || static_cast<unsigned>(fd) < next) continue;
    if (static_cast<unsigned>(fd) > next) close_range(next, fd - 1, 0);
    next = fd + 1;
  }
  close_range(next, ~0U, 0);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  for (int number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(number, SIG_IGN);
  const std::string hello = std::string(MARLIVOX_VERSION) + "\n";
  if (send(kKeyerFd, hello.data(), hello.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(hello.size()))
    return 1;
  spec.daemon.enabled = true;
  spec.daemon.host = argv[1];
  spec.daemon.port = argv[2];
  spec.daemon.timeout_ms = std::strtoll(argv[3], nullptr, 10);
  if (spec.daemon.timeout_ms <= 0) spec.daemon.timeout_ms = kDefaultTimeoutS * 1000;
  internal::GuardLoop(kKeyerFd, spec);
  return 0;
}

namespace internal {

void GuardLoop(int keyer, const GuardSpec& spec) {
  const Options& options = spec.daemon;
  Daemon daemon{options};
  daemon.OpenReadsOff();  // ready before PTT first goes on; tried again then if not
  TimeoutRule timeout;
  timeout.limit_ns = options.timeout_ms * kNsPerMs + kGuardTimeoutMarginNs;
  bool released = false;
  for (;;) {
    pollfd p[2] = {{keyer, POLLIN, 0}, {daemon.fd, POLLIN, 0}};
    const std::int64_t deadline = timeout.DeadlineNs();
    int wait_ms = -1;
    if (deadline != TimeoutRule::kNever)
      wait_ms = static_cast<int>(
          std::max<std::int64_t>(0, (deadline - NowNs() + kNsPerMs - 1) / kNsPerMs));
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
            if (daemon.fd < 0) daemon.OpenReadsOff();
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
      DropLines(spec.line_fds);
      Tell(TimeoutLine(options.timeout_ms));
      const char cut = kGuardCut;
      send(keyer, &cut, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (!daemon.Off())
        Tell("the guard could not get the rig daemon at " + Where(options) +
             " to confirm 'T 0' within " + std::to_string(kGuardGiveUpMs) +
             " ms: the transmitter may still be keyed");
      timeout.NextTransmission();  // the keyer decides when the next one begins
    }
  }
  // The keyer has ended. It released PTT itself when the rig confirmed that;
  // otherwise (or when PTT went on again after that) it is released here.
  DropLines(spec.line_fds);
  const bool may_be_on = timeout.DeadlineNs() != TimeoutRule::kNever;
  if (!released && !daemon.Off() && may_be_on)
    Tell("the guard could not get the rig daemon at " + Where(options) +
         " to confirm 'T 0' within " + std::to_string(kGuardGiveUpMs) +
         " ms after the keyer ended: the transmitter may still be keyed");
  daemon.Close();
}

}  // namespace internal
}  // namespace platform::ptt
