// PTT through rigctld: the requests of the keyer's thread, and the worker
// that speaks to the daemon and tells the guard. See ptt.h. The release on
// every ending is in ptt_release.cpp, the socket's conversation with the
// daemon in ptt_daemon.cpp, the guard process in ptt_guard.cpp.
//
// Longer than most files: the keyer's side and the worker share the state
// below under one mutex (the queue, what is wanted, what the rig was last
// known to be, the guard), and each side's steps are read against the
// other's; split in two, that state would have to be seen by both files.
//
// The keyer's thread only queues commands with the time they are due (under
// the mutex) and never touches the socket; the worker takes each when it is
// due as what PTT should be from then on ("wanted"), and sends it when the
// rig's known state differs, waiting for its answer. The queue is in time
// order and holds what is not due yet, so a request can be taken back until
// its time: an "off" that the next transmission's "on" would follow sooner
// than the daemon can carry out both is dropped (PTT stays on), and an "on"
// asked for by a tone that sounded nothing is dropped. A connection that
// fails forgets only the rig's state, never what is wanted: once the daemon
// answers again, the worker sets PTT to what it should be then.
//
// Before every "T 1" the worker tells the guard process (ptt_guard.cpp) that
// PTT goes on, and after every "T 0" that it went off; no "T 1" goes out
// without a guard that heard it. The worker waits on the guard's socket too,
// so a guard that ends is noticed at once: PTT goes off and the keyer says so.
//
// Every write to the daemon goes through the gate of ptt_release.cpp, so
// that the release sees exactly what the worker does: once an ending has
// closed the gate, the worker sends nothing more and leaves the connection
// to the ending.
#include "platform/ptt/ptt.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/ptt/ptt_internal.h"
#include "platform/ptt/ptt_release.h"
#include "platform/ptt/ptt_timeout.h"

namespace platform::ptt {
namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kNever = TimeoutRule::kNever;
// An "on" is sent no sooner than this after it was asked for: the time in
// which a tone that sounds nothing (its stop comes right after its start)
// takes its request back.
constexpr std::int64_t kGraceNs = 1'000'000;
// A tone whose stop is heard less than one sample (at 48000 Hz) after its
// start sounded nothing.
constexpr std::int64_t kSilentToneNs = 20'000;
// How long the daemon is taken to need for an "off" before one was answered.
constexpr std::int64_t kAssumedOffAnswerNs = 50'000'000;

using clock::NowNs;
// The release's state and the gated write (ptt_release.cpp), the
// conversation with the daemon (ptt_daemon.cpp).
using internal::connection_fd;
using internal::gate;
using internal::guard_fd;
using internal::InstallSignalHandlers;
using internal::kClosed;
using internal::kEndingSignals;
using internal::kOpen;
using internal::OpenConnection;
using internal::ReadLine;
using internal::Write;

struct Command {
  std::int64_t at_ns = 0;
  bool on = false;
};

/* Module state */
struct State {
  std::mutex mutex;
  int wake_fd = -1;  // an eventfd: the worker's wake-up, made once
  // Set before the worker starts; read-only afterwards.
  Options options;
  bool options_kept = false;
  bool active = false;
  bool guard_wanted = true;
  std::int64_t lead_ns = 0;
  std::int64_t tail_ns = 0;
  // The keyer's side, under the mutex.
  std::deque<Command> queue;  // not due yet, in time order
  bool on = false;            // the last command queued or taken is "on"
  bool sounded = false;       // a tone of this transmission had a length
  bool tone_open = false;     // a tone started and not stopped yet
  bool in_transmission = false;
  std::int64_t last_start_ns = 0;
  std::int64_t last_stop_ns = 0;
  TimeoutRule timeout;
  // The worker's side, under the mutex.
  bool wanted_on = false;     // what PTT should be now: the last command due
  int rig_on = -1;            // what the daemon last confirmed: 1, 0, -1 unknown
  bool connect_wanted = false;
  std::int64_t retry_at_ns = 0;
  bool guard_start_wanted = false;
  bool guard_cut = false;     // the guard cut PTT on the time-out and said so
  pid_t guard_pid = 0;
  // How long the daemon took to answer the last "T 1" / "T 0" (rigctld 4.5
  // answers an "off" only some 50 ms after it, an "on" at once).
  // Until measured, an "off" is taken to need as long as with rigctld 4.5.
  std::int64_t answer_ns[2] = {kAssumedOffAnswerNs, 0};  // [on]
  std::int64_t busy_until_ns = 0;  // when it is expected to have answered the last command
  bool quit = false;
  bool trouble_told = false;  // the daemon's trouble is on standard error already
  std::string inbox;          // bytes of the daemon's answers not read yet
  std::thread* worker = nullptr;
  // What the window is told, under the mutex.
  Link link = Link::kConnecting;
  void (*link_listener)(Link) = nullptr;
};
// Never destroyed: the worker may still wait while the process ends.
State& state = *new State;

std::string Where() { return internal::Where(state.options); }

void Wake() {
  const std::uint64_t one = 1;
  if (state.wake_fd >= 0 && write(state.wake_fd, &one, sizeof one) < 0) {
    // The counter cannot overflow here; a failed write leaves a wake-up pending.
  }
}

// What PTT is doing now, told to the listener when it changes (the mutex is
// held).
void SetLink(Link link) {
  if (state.link == link) return;
  state.link = link;
  if (state.link_listener) state.link_listener(link);
}

// Trouble with the daemon: said once, until a PTT command is answered again.
void TellTrouble(const std::string& what) {
  if (state.trouble_told || gate.load() == kClosed) return;
  state.trouble_told = true;
  internal::Tell(what + "; keying sound without PTT until it answers again");
}

// How soon a daemon that is not connected is tried again: often while a
// transmission wants PTT, seldom while the keyer idles (only so that the
// window can say when it answers again).
std::int64_t RetryMs() { return state.in_transmission || state.wanted_on ? kRetryMs : kWatchMs; }

// Drops the connection: the rig's state is not known any more. What PTT
// should be is kept, and set again once the daemon answers.
void Disconnect() {
  const int fd = connection_fd.exchange(-1);
  if (fd >= 0) close(fd);
  state.inbox.clear();
  state.rig_on = -1;
  state.retry_at_ns = NowNs() + RetryMs() * kNsPerMs;
  SetLink(Link::kNotAnswering);
}

// Tells the guard one byte; false when it is gone.
bool TellGuard(char what) {
  const int fd = guard_fd.load();
  return fd >= 0 && send(fd, &what, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
}

// ---- The worker's side of the socket (the mutex is not held) ---------------

void LoseGuard(std::unique_lock<std::mutex>& lock);

// Sends "T 1" or "T 0" and reads its answer. On trouble the connection is
// dropped; after an "on" that was not answered, "T 0" goes after it, so that
// a daemon that wakes up later does not leave the transmitter keyed.
void Send(std::unique_lock<std::mutex>& lock, bool on) {
  const int fd = connection_fd.load();
  if (fd < 0) return;  // no daemon: sound without PTT
  if (on) {
    // No "on" after the time-out, nor without a guard that heard of it.
    if (state.timeout.cut) return;
    if (state.guard_wanted && !TellGuard(internal::kGuardOn)) {
      if (guard_fd.load() >= 0) LoseGuard(lock);
      return;
    }
    state.timeout.AllowOn(NowNs());
  }
  const char* command = on ? "T 1\n" : "T 0\n";
  std::string inbox;
  inbox.swap(state.inbox);
  const std::int64_t sent_ns = NowNs();
  state.busy_until_ns = sent_ns + state.answer_ns[on];
  lock.unlock();
  std::string answer;
  bool gone = false;
  const bool written = Write(fd, command);
  const bool answered =
      written && ReadLine(fd, inbox, answer, kReplyTimeoutMs, gone);
  if (on && written && (!answered || answer != "RPRT 0")) Write(fd, "T 0\n");
  lock.lock();
  const std::int64_t now = NowNs();
  state.busy_until_ns = now;
  if (answered) state.answer_ns[on] = now - sent_ns;
  if (!on && written) {
    state.timeout.Off();
    TellGuard(internal::kGuardOff);
  }
  state.inbox.swap(inbox);
  // After an ending has taken the connection over, it is left to the ending.
  if (gate.load() == kClosed) return;
  const std::string name = on ? "'T 1'" : "'T 0'";
  if (!written || gone) {
    TellTrouble("the rig daemon at " + Where() + " has gone away");
  } else if (!answered) {
    TellTrouble("the rig daemon at " + Where() + " did not answer " + name + " within " +
                std::to_string(kReplyTimeoutMs) + " ms");
  } else if (answer != "RPRT 0") {
    TellTrouble("the rig daemon at " + Where() + " answered '" + answer + "' to " + name);
  } else {
    if (state.trouble_told) internal::Tell("the rig daemon at " + Where() + " answers again");
    state.trouble_told = false;
    state.rig_on = on ? 1 : 0;
    SetLink(on ? Link::kKeyed : Link::kReady);
    return;
  }
  Disconnect();
}

// Sets the rig to what PTT should be, when it is known to be otherwise.
void Sync(std::unique_lock<std::mutex>& lock) {
  if (connection_fd.load() < 0 || gate.load() == kClosed) return;
  if (state.rig_on != (state.wanted_on ? 1 : 0)) Send(lock, state.wanted_on);
}

void Connect(std::unique_lock<std::mutex>& lock) {
  const Options options = state.options;
  lock.unlock();
  std::string inbox, why;
  int rig_on = -1;
  const int fd = OpenConnection(options, inbox, rig_on, why);
  lock.lock();
  if (fd < 0) {
    TellTrouble(why);
    state.retry_at_ns = NowNs() + RetryMs() * kNsPerMs;
    SetLink(Link::kNotAnswering);
    return;
  }
  if (state.quit || gate.load() == kClosed) {
    close(fd);
    return;
  }
  state.inbox = inbox;
  state.rig_on = rig_on;
  connection_fd.store(fd);
  SetLink(rig_on == 1 ? Link::kKeyed : Link::kReady);
  Sync(lock);
  if (connection_fd.load() >= 0 && state.trouble_told && state.rig_on >= 0) {
    internal::Tell("the rig daemon at " + Where() + " answers again");
    state.trouble_told = false;
  }
}

// ---- The guard -----------------------------------------------------------

void StartGuard(std::unique_lock<std::mutex>& lock) {
  if (!state.guard_wanted || guard_fd.load() >= 0) return;
  const Options options = state.options;
  lock.unlock();
  pid_t pid = 0;
  std::string why;
  const int fd = internal::StartGuard(options, pid, why);
  lock.lock();
  if (fd < 0) {
    internal::Tell(why + "; keying sound without PTT, trying again at the next transmission");
    return;
  }
  state.guard_pid = pid;
  guard_fd.store(fd);
}

// The guard has ended (or cannot be told): PTT off, the keyer says so, and
// keys without PTT until a new guard is started at the next transmission.
void LoseGuard(std::unique_lock<std::mutex>& lock) {
  const int fd = guard_fd.exchange(-1);
  if (fd >= 0) close(fd);
  const pid_t pid = state.guard_pid;
  state.guard_pid = 0;
  if (pid > 0) {
    // A guard that cannot be told is of no use: it is ended (it may only be
    // stopped) and reaped.
    kill(pid, SIGKILL);
    lock.unlock();
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    lock.lock();
  }
  if (gate.load() == kClosed || state.quit) return;
  const bool was_on = state.wanted_on || state.rig_on != 0;
  state.wanted_on = false;
  state.queue.clear();
  state.on = false;
  if (connection_fd.load() >= 0) Send(lock, false);
  internal::Tell(std::string("the guard process that releases PTT should the keyer die has "
                             "ended; ") +
                 (was_on ? "PTT off, " : "") +
                 "keying sound without PTT until the next transmission starts a new one");
}

// Reads what the guard sent: its word of a time-out, or its end.
void ReadGuard(std::unique_lock<std::mutex>& lock) {
  const int fd = guard_fd.load();
  if (fd < 0) return;
  char bytes[16];
  for (;;) {
    const ssize_t n = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      LoseGuard(lock);
      return;
    }
    for (ssize_t i = 0; i < n; ++i)
      if (bytes[i] == internal::kGuardCut) state.guard_cut = true;
  }
}

// ---- The worker ------------------------------------------------------------

// The time-out ran out: PTT off now, and nothing more of this transmission.
void CutOnTimeout(std::unique_lock<std::mutex>& lock) {
  ReadGuard(lock);  // a guard that cut first has said so already
  if (!state.timeout.RunsOut(NowNs())) return;
  state.queue.clear();
  state.on = false;
  state.wanted_on = false;
  state.rig_on = -1;  // "T 0" goes out whatever the rig was last known to be
  Sync(lock);
  TellGuard(internal::kGuardOff);  // also when no daemon took it: one cut, one line
  if (!state.guard_cut) internal::Tell(internal::TimeoutLine(state.options.timeout_ms));
  state.guard_cut = false;
}

bool RetryWanted() { return connection_fd.load() < 0; }

// The daemon's connection is readable while nothing was asked of it: it has
// closed (the daemon went away), or it says something unasked, which is
// dropped.
void CheckConnection() {
  const int fd = connection_fd.load();
  if (fd < 0) return;
  char buffer[256];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    TellTrouble("the rig daemon at " + Where() + " has gone away");
    Disconnect();
    return;
  }
}

// Waits until `until_ns` (kNever: until woken), for a wake-up, for word from
// the guard, or for the daemon's connection to close.
void WaitUntil(std::unique_lock<std::mutex>& lock, std::int64_t until_ns) {
  const int guard = guard_fd.load();
  const int connection = connection_fd.load();
  lock.unlock();
  pollfd p[3] = {{state.wake_fd, POLLIN, 0}, {guard, POLLIN, 0}, {connection, POLLIN, 0}};
  timespec left{};
  timespec* timeout = nullptr;
  if (until_ns != kNever) {
    const std::int64_t ns = std::max<std::int64_t>(0, until_ns - NowNs());
    left = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    timeout = &left;
  }
  const int ready = ppoll(p, 3, timeout, nullptr);  // a negative fd is left out
  lock.lock();
  if (ready > 0 && p[0].revents != 0) {
    std::uint64_t count;
    if (read(state.wake_fd, &count, sizeof count) < 0) {
      // Nothing to read: another wait took it.
    }
  }
  if (ready > 0 && guard >= 0 && p[1].revents != 0 && guard_fd.load() == guard) ReadGuard(lock);
  if (ready > 0 && connection >= 0 && p[2].revents != 0 && connection_fd.load() == connection &&
      gate.load() != kClosed)
    CheckConnection();
}

void WorkerLoop() {
  // The process's ending signals are taken by another thread, never in the
  // middle of a write here.
  sigset_t endings;
  sigemptyset(&endings);
  for (int signal : kEndingSignals) sigaddset(&endings, signal);
  pthread_sigmask(SIG_BLOCK, &endings, nullptr);

  std::unique_lock<std::mutex> lock(state.mutex);
  while (!state.quit && gate.load() != kClosed) {
    if (state.guard_start_wanted) {
      state.guard_start_wanted = false;
      StartGuard(lock);
      continue;
    }
    if (state.connect_wanted) {
      state.connect_wanted = false;
      if (connection_fd.load() < 0) Connect(lock);
      continue;
    }
    const std::int64_t now = NowNs();
    if (state.timeout.DeadlineNs() <= now) {
      CutOnTimeout(lock);
      continue;
    }
    if (!state.queue.empty() && state.queue.front().at_ns <= now) {
      state.wanted_on = state.queue.front().on;
      state.queue.pop_front();
      if (!state.wanted_on && connection_fd.load() < 0) {
        // Nobody to tell: the time-out does not count on.
        state.timeout.Off();
        TellGuard(internal::kGuardOff);
      }
      Sync(lock);
      continue;
    }
    if (RetryWanted() && state.retry_at_ns <= now) {
      Connect(lock);
      continue;
    }
    std::int64_t until = state.timeout.DeadlineNs();
    if (!state.queue.empty()) until = std::min(until, state.queue.front().at_ns);
    if (RetryWanted()) until = std::min(until, state.retry_at_ns);
    WaitUntil(lock, until);
  }
}

// ---- The keyer's side (the mutex is held) ----------------------------------

// PTT off, `tail` after the last tone heard; an "on" not due yet is taken
// back instead when nothing sounded since.
void QueueOff() {
  if (!state.on) return;
  state.on = false;
  if (!state.sounded && !state.queue.empty() && state.queue.back().on) {
    state.queue.pop_back();
    return;
  }
  std::int64_t at = state.sounded ? state.last_stop_ns + state.tail_ns : NowNs();
  if (!state.queue.empty()) at = std::max(at, state.queue.back().at_ns);
  state.queue.push_back({at, false});
}

}  // namespace

namespace internal {

void KeepOptions(const Options& options) {
  std::lock_guard<std::mutex> lock(state.mutex);
  state.options = options;
  state.options_kept = true;
}

void SetGuardWanted(bool wanted) {
  std::lock_guard<std::mutex> lock(state.mutex);
  state.guard_wanted = wanted;
}

std::string Where(const Options& options) {
  if (options.host.find(':') != std::string::npos)
    return "[" + options.host + "]:" + options.port;
  return options.host + ":" + options.port;
}

std::string TimeoutLine(std::int64_t timeout_ms) {
  const std::int64_t seconds = (timeout_ms + 999) / 1000;
  return "PTT was on for " + std::to_string(seconds) +
         " s, its time-out (--ptt-timeout): PTT off, the rest of this transmission silent";
}

void Tell(const std::string& line) {
  std::fprintf(stderr, "MARLIVOX: PTT: %s\n", line.c_str());
  std::fflush(stderr);
}

void Stop() {
  std::unique_lock<std::mutex> lock(state.mutex);
  state.quit = true;
  Wake();
  std::thread* worker = state.worker;
  state.worker = nullptr;
  lock.unlock();
  if (worker) {
    worker->join();
    delete worker;
  }
  lock.lock();
  Disconnect();
  const int guard = guard_fd.exchange(-1);
  if (guard >= 0) close(guard);
  if (state.guard_pid > 0) waitpid(state.guard_pid, nullptr, 0);
  gate.store(kOpen);
  state.options = Options{};
  state.options_kept = false;
  state.active = false;
  state.guard_wanted = true;
  state.queue.clear();
  state.on = state.sounded = state.tone_open = state.in_transmission = false;
  state.last_start_ns = state.last_stop_ns = 0;
  state.timeout = TimeoutRule{};
  state.wanted_on = false;
  state.rig_on = -1;
  state.retry_at_ns = 0;
  state.guard_start_wanted = state.guard_cut = false;
  state.guard_pid = 0;
  state.answer_ns[0] = kAssumedOffAnswerNs;
  state.answer_ns[1] = state.busy_until_ns = 0;
  state.connect_wanted = state.quit = state.trouble_told = false;
  state.link = Link::kConnecting;
}

}  // namespace internal

void Start() {
  Options options;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.options_kept) return;
    options = state.options;
  }
  internal::StartWith(options);
}

// A keyer started with standard input, output or error closed (some
// launchers do) would get its sockets as those numbers, and a line meant for
// standard error would reach the guard or the daemon: they are taken first.
void ReserveStandardFds() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) close(null);  // only the lowest free number will do
    }
}

void internal::StartWith(const Options& options) {
  if (!options.enabled) return;
  std::unique_lock<std::mutex> lock(state.mutex);
  if (state.active) return;
  if (state.wake_fd < 0) state.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state.options = options;
  state.lead_ns = options.lead_ms * kNsPerMs;
  state.tail_ns = options.tail_ms * kNsPerMs;
  state.timeout = TimeoutRule{};
  state.timeout.limit_ns = options.timeout_ms * kNsPerMs;
  state.active = true;
  state.guard_start_wanted = state.guard_wanted;
  state.connect_wanted = true;
  SetLink(Link::kConnecting);
  state.worker = new std::thread(WorkerLoop);
  lock.unlock();
  InstallSignalHandlers();
}

bool Active() {
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.active;
}

std::int64_t FirstToneHoldNs(std::int64_t delay_ns) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.active || state.on || state.timeout.cut) return 0;
  // PTT goes on `lead` before the tone is heard, and the daemon takes a
  // command only once it has answered the last one (an "off" takes rigctld
  // some 50 ms): the tone waits for both.
  const std::int64_t now = NowNs();
  const std::int64_t on_at = std::max(now, state.busy_until_ns);
  const std::int64_t hold = on_at + state.lead_ns - (now + delay_ns);
  return hold > 0 ? hold + kGraceNs : 0;
}

void ToneStarts(std::int64_t heard_ns) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.active || state.timeout.cut) return;
  state.last_start_ns = heard_ns;
  state.tone_open = true;
  if (state.on) return;
  state.on = true;
  const std::int64_t on_at = std::max(heard_ns - state.lead_ns, NowNs() + kGraceNs);
  // An "off" not due yet that this "on" would follow before the daemon has
  // answered it is dropped: PTT stays on.
  if (!state.queue.empty() && !state.queue.back().on &&
      state.queue.back().at_ns + state.answer_ns[false] >= on_at) {
    state.queue.pop_back();
    return;
  }
  if (!state.queue.empty() && state.queue.back().at_ns > on_at) {
    state.queue.push_back({state.queue.back().at_ns, true});
  } else {
    state.queue.push_back({on_at, true});
  }
  Wake();
}

void ToneStops(std::int64_t heard_ns) {
  std::lock_guard<std::mutex> lock(state.mutex);
  // A stop of a tone that never started (the sound output could not start
  // it) is no end of a sound.
  if (!state.active || !state.tone_open) return;
  state.tone_open = false;
  if (heard_ns - state.last_start_ns < kSilentToneNs) {  // sounded nothing
    if (!state.sounded && state.on && !state.queue.empty() && state.queue.back().on) {
      state.queue.pop_back();
      state.on = false;
      Wake();
    }
    return;
  }
  state.sounded = true;
  state.last_stop_ns = std::max(state.last_stop_ns, heard_ns);
}

void SoundLost() {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.active) return;
  QueueOff();
  Wake();
}

std::int64_t SilentFromNs() {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.active) return kNever;
  if (state.timeout.cut) return 0;
  const std::int64_t deadline = state.timeout.DeadlineNs();
  return deadline == kNever ? kNever : deadline - state.tail_ns;
}

void TransmissionBegins() {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.active) return;
  state.sounded = false;
  state.in_transmission = true;
  state.timeout.NextTransmission();
  if (state.guard_wanted && guard_fd.load() < 0) state.guard_start_wanted = true;
  if (connection_fd.load() < 0) state.connect_wanted = true;
  Wake();
}

void TransmissionEnds() {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.active) return;
  QueueOff();
  state.sounded = false;
  state.in_transmission = false;
  Wake();
}

Link CurrentLink() {
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.link;
}

void SetLinkListener(void (*listener)(Link)) {
  std::lock_guard<std::mutex> lock(state.mutex);
  state.link_listener = listener;
}

std::string DaemonAddress() {
  std::lock_guard<std::mutex> lock(state.mutex);
  return internal::Where(state.options);
}

}  // namespace platform::ptt
