// The key line and the PTT line: the keyer's requests, the line thread that
// sets the lines at their times, and the release on every ending. See
// serial.h; the rule of when is line_rule.cpp, the port serial_port.cpp, the
// guard process line_guard.cpp (started by line_guard_start.cpp).
//
// The keyer's thread only tells the rule what it heard (under the mutex) and
// wakes the line thread. The line thread sleeps until the rule's next time:
// on a condition variable until shortly before it (line_wait.h), so that a
// new request wakes it, then watches the clock to the time itself, and sets
// the lines that changed. Before a line goes up from all down it tells the
// guard, and no line goes up without a guard that heard it; once every line
// is down it tells the guard so.
//
// Every change of a line goes through a gate that the release on the
// process's ending closes for good (as PTT's does), so that nothing is raised
// after the ending has lowered both lines.
#include "platform/serial/serial.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/ptt/ptt_guard_start.h"
#include "platform/ptt/ptt_release.h"
#include "platform/serial/line_rule.h"
#include "platform/serial/line_wait.h"
#include "platform/serial/serial_calls.h"
#include "platform/serial/serial_internal.h"

namespace platform::serial {
namespace {

using clock::NowNs;
constexpr std::int64_t kNsPerMs = 1'000'000;
// The line thread's stack that is touched before its first change, so that
// no page fault comes at a change (its calls use far less).
constexpr std::size_t kStackTouched = 32 * 1024;
// How often a port that went away is looked for again.
constexpr std::int64_t kReopenNs = 500'000'000;
// Above the sound's own rendering thread: an edge is due at its microsecond.
constexpr int kRealTimePriority = 8;
enum Gate : int { kOpen = 0, kWriting = 1, kClosed = 2 };

struct Port {
  std::string path;
  int key_bit = 0;  // the TIOCM_* bit that keys, or 0
  int ptt_bit = 0;  // the TIOCM_* bit of PTT, or 0
  int up_bits = 0;  // what the line thread last raised
  bool lost = false;
};

/* Module state */
struct State {
  std::mutex mutex;
  std::condition_variable wake;
  bool active = false;
  bool quit = false;
  Config config;
  LineRule rule;
  Port ports[2];
  int port_count = 0;
  std::int64_t reopen_at_ns = 0;
  bool guard_lost = false;
  bool guard_restart_wanted = false;
  pid_t guard_pid = 0;
  bool any_up = false;  // the guard was told that a line is up or about to go up
  std::thread* thread = nullptr;
};
State& state = *new State;  // never destroyed: the thread may run while the process ends

// Read by ReleaseNow from any thread or a signal handler.
std::atomic<int> port_fds[2] = {-1, -1};
std::atomic<int> guard_fd{-1};
std::atomic<int> gate{kOpen};

bool TellGuard(char what) {
  const int fd = guard_fd.load();
  return fd >= 0 && send(fd, &what, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
}

// Real-time scheduling for the line thread where the system grants it (a
// real-time limit, as audio groups are given, or root); one line when not.
// Whether it was granted.
bool TryRealTime() {
  prctl(PR_SET_TIMERSLACK, 1UL);  // a plain thread's sleeps end on time too
  sched_param param{};
  param.sched_priority = kRealTimePriority;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0)
    return true;
  const int error = errno;
  rlimit limit{};
  getrlimit(RLIMIT_RTPRIO, &limit);
  internal::Tell(std::string("no real-time priority for the line thread (") +
                 std::strerror(error) + ", RLIMIT_RTPRIO " + std::to_string(limit.rlim_cur) +
                 "); its edges may come late on a busy machine");
  return false;
}

// What the line thread would otherwise meet first at a change, met before:
// its stack's pages, and its allocator. Not inlined: the calls the loop
// makes use the stack below its own frame.
[[gnu::noinline]] void Prepare() {
  char stack[kStackTouched];
  std::memset(stack, 0, sizeof stack);
  __asm__ __volatile__("" : : "r"(stack) : "memory");  // the writes are kept
  // The thread's first allocation sets up its share of the allocator (a
  // heap of its own, with system calls and page faults): here, not at the
  // first change, which the rule's queue may give memory back at.
  void* volatile memory = std::malloc(64);
  std::free(memory);
}

// A port is gone: its line is silent until it comes back.
void LosePort(int index, int error) {
  Port& port = state.ports[index];
  const int fd = port_fds[index].exchange(-1);
  if (fd >= 0) internal::Close(fd);
  TellGuard(internal::kGuardForget[index]);
  port.lost = true;
  port.up_bits = 0;
  state.reopen_at_ns = NowNs() + kReopenNs;
  internal::Tell("the port " + port.path + " has gone away (" + std::strerror(error) +
                 "); keying on with its line silent until it comes back");
}

void Reopen(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < state.port_count; ++i) {
    Port& port = state.ports[i];
    if (!port.lost) continue;
    const std::string path = port.path;
    lock.unlock();
    std::string why;
    const int fd = internal::OpenPort(path, why);
    lock.lock();
    if (fd < 0) continue;
    port.lost = false;
    port.up_bits = 0;
    port_fds[i].store(fd);
    if (guard_fd.load() >= 0) internal::SendPort(guard_fd.load(), i, fd);
    internal::Tell("the port " + path + " is back");
  }
  state.reopen_at_ns = NowNs() + kReopenNs;
}

// Tells the guard that a line is about to go up, unless it knows: false when
// no guard heard it.
bool GuardKnowsOn() {
  if (state.any_up) return true;
  if (TellGuard(internal::kGuardOn)) {
    state.any_up = true;
    return true;
  }
  if (!state.guard_lost) {
    state.guard_lost = true;
    internal::Tell("the line guard process has ended; the lines stay down until the next "
                   "transmission starts a new one");
  }
  return false;
}

// Sets every port's lines to `lines` (the mutex is held; the calls are quick).
void SetLines(Lines lines) {
  bool wanted_up = false;
  for (int i = 0; i < state.port_count; ++i) {
    const Port& port = state.ports[i];
    if ((lines.key ? port.key_bit : 0) | (lines.ptt ? port.ptt_bit : 0)) wanted_up = true;
  }
  if (wanted_up && !GuardKnowsOn()) {
    // No line goes up without a guard.
    lines = Lines{};
    wanted_up = false;
  }
  for (int i = 0; i < state.port_count; ++i) {
    Port& port = state.ports[i];
    const int fd = port_fds[i].load();
    if (fd < 0) continue;
    const int want = (lines.key ? port.key_bit : 0) | (lines.ptt ? port.ptt_bit : 0);
    const int up = want & ~port.up_bits;
    const int down = port.up_bits & ~want;
    if (up == 0 && down == 0) continue;
    int expected = kOpen;
    if (!gate.compare_exchange_strong(expected, kWriting)) return;  // the ending has them
    const int error = internal::SetBits(fd, up, down);
    gate.store(kOpen);
    if (error == 0) {
      port.up_bits = want;
    } else if (internal::PortGone(error)) {
      LosePort(i, error);
    }
  }
  if (!wanted_up && state.any_up) {
    state.any_up = false;
    TellGuard(internal::kGuardOff);
  }
}

void StartGuard(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  pid_t pid = 0;
  std::string why;
  const int fd = internal::StartGuard(state.config.timeout_ms, pid, why);
  lock.lock();
  if (fd < 0) {
    internal::Tell(why);
    return;
  }
  for (int i = 0; i < state.port_count; ++i)
    if (port_fds[i].load() >= 0) internal::SendPort(fd, i, port_fds[i].load());
  const int old = guard_fd.exchange(fd);
  if (old >= 0) close(old);
  state.guard_pid = pid;
  state.guard_lost = false;
}

void LineLoop() {
  sigset_t endings;
  sigemptyset(&endings);
  for (int signal : ptt::internal::kEndingSignals) sigaddset(&endings, signal);
  pthread_sigmask(SIG_BLOCK, &endings, nullptr);
  const std::int64_t lead_ns = TryRealTime() ? kRealTimeLeadNs : kPlainLeadNs;
  Prepare();
  std::unique_lock<std::mutex> lock(state.mutex);
  while (!state.quit && gate.load() != kClosed) {
    if (state.guard_restart_wanted) {
      state.guard_restart_wanted = false;
      if (state.guard_lost) StartGuard(lock);
      continue;
    }
    const std::int64_t now = NowNs();
    if (state.rule.Advance(now)) {
      TellGuard(internal::kGuardOff);
      internal::Tell(internal::TimeoutLine(state.config.timeout_ms));
    }
    SetLines(state.rule.lines);
    if (state.reopen_at_ns != 0 && state.reopen_at_ns <= NowNs()) {
      Reopen(lock);
      continue;
    }
    bool lost = false;
    for (int i = 0; i < state.port_count; ++i) lost = lost || state.ports[i].lost;
    if (!lost) state.reopen_at_ns = 0;
    const LineWait wait = NextWait(NowNs(), state.rule.NextNs(), lead_ns);
    if (wait.how == LineWait::How::kSleep) {
      // A lost port is looked for again on the way, without watching the clock.
      const std::int64_t until = lost ? std::min(wait.until_ns, state.reopen_at_ns) : wait.until_ns;
      if (until == LineRule::kNever) {
        state.wake.wait(lock);
      } else {
        state.wake.wait_until(
            lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(until)));
      }
    } else if (wait.how == LineWait::How::kWatchClock) {
      // A line about to go up from all down: the guard hears it now, not at
      // the edge's time.
      GuardKnowsOn();
      lock.unlock();
      while (NowNs() < wait.until_ns) {
      }
      lock.lock();
    }
  }
}

}  // namespace

bool Start(const Config& config, std::string& error) {
  if (config.key.port.empty() && config.ptt.port.empty()) return true;
  std::unique_lock<std::mutex> lock(state.mutex);
  if (state.active) return true;
  state.config = config;
  state.port_count = 0;
  for (const auto& [spec, is_key] : {std::pair{config.key, true}, std::pair{config.ptt, false}}) {
    if (spec.port.empty()) continue;
    int index = 0;
    while (index < state.port_count && state.ports[index].path != spec.port) ++index;
    Port& port = state.ports[index];
    if (index == state.port_count) {
      std::string why;
      const int fd = internal::OpenPort(spec.port, why);
      if (fd < 0) {
        error = "marlivox: the port " + spec.port + " (" + (is_key ? "--key-line" : "--ptt-line") +
                "): " + why;
        for (int i = 0; i < state.port_count; ++i) internal::Close(port_fds[i].exchange(-1));
        state.port_count = 0;
        return false;
      }
      port = Port{};
      port.path = spec.port;
      port_fds[index].store(fd);
      ++state.port_count;
    }
    (is_key ? port.key_bit : port.ptt_bit) = internal::LineBit(spec.line);
  }
  state.rule = LineRule{};
  state.rule.Configure(!config.key.port.empty(), !config.ptt.port.empty(),
                       config.lead_ms * kNsPerMs, config.tail_ms * kNsPerMs,
                       config.timeout_ms * kNsPerMs);
  // On the keyer's thread, before any other runs: the guard program is
  // opened once, and every guard is started from it.
  ptt::internal::PrepareGuard();
  StartGuard(lock);
  if (guard_fd.load() < 0) {
    error = "marlivox: the serial line cannot be guarded, so it is not keyed";
    for (int i = 0; i < state.port_count; ++i) internal::Close(port_fds[i].exchange(-1));
    state.port_count = 0;
    return false;
  }
  state.active = true;
  state.quit = false;
  state.thread = new std::thread(LineLoop);
  lock.unlock();
  ptt::internal::InstallSignalHandlers();
  return true;
}

bool Active() {
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.active;
}

std::int64_t FirstToneHoldNs(std::int64_t heard_in_ns) {
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.active ? state.rule.FirstToneHoldNs(heard_in_ns) : 0;
}

void ToneStarts(std::int64_t heard_ns, std::int64_t first_heard_ns) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.active) return;
  state.rule.ToneStarts(heard_ns, first_heard_ns, NowNs());
  state.wake.notify_one();
}

void ToneStops(std::int64_t heard_ns) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.active) return;
  state.rule.ToneStops(heard_ns);
  state.wake.notify_one();
}

std::int64_t SilentFromNs() {
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.active ? state.rule.SilentFromNs() : LineRule::kNever;
}

void TransmissionBegins() {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.active) return;
  state.rule.TransmissionBegins();
  if (state.guard_lost) state.guard_restart_wanted = true;
  state.wake.notify_one();
}

void TransmissionEnds() {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.active) return;
  state.rule.TransmissionEnds(NowNs());
  state.wake.notify_one();
}

void ReleaseNow() {
  for (int spins = 0; spins < 1'000'000; ++spins) {
    int expected = kOpen;
    if (gate.compare_exchange_strong(expected, kClosed) || expected == kClosed) break;
  }
  gate.store(kClosed);
  bool any = false;
  for (auto& fd : port_fds) {
    const int port = fd.load();
    if (port < 0) continue;
    int both = TIOCM_DTR | TIOCM_RTS;
    internal::Modem(port, TIOCMBIC, &both);
    any = true;
  }
  if (any) TellGuard(internal::kGuardReleased);
}

}  // namespace platform::serial
