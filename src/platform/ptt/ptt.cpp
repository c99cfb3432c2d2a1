// PTT through rigctld: the keyer's side. Each call of ptt.h hands its event
// to the transmitter control (ptt_control.h) with the monotonic time, under
// the module's mutex, and wakes the worker (ptt_worker.cpp), which carries
// out what the control asks. The keyer's thread never touches a socket. The
// release on every ending is in ptt_release.cpp, the guard program in
// ptt_guard.cpp.
#include "platform/ptt/ptt.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"
#include "platform/ptt/ptt_internal.h"
#include "platform/ptt/ptt_release.h"
#include "platform/ptt/ptt_worker.h"

namespace platform::ptt {

namespace internal {

State& state = *new State;

void Wake() {
  const std::uint64_t one = 1;
  if (state.wake_fd >= 0 && write(state.wake_fd, &one, sizeof one) < 0) {
    // The counter cannot overflow here; a failed write leaves a wake-up pending.
  }
}

void KeepOptions(const Options& options) {
  std::lock_guard<std::mutex> lock(state.mutex);
  state.kept = options;
  state.options_kept = true;
}

void StartWith(const Options& options) {
  if (!options.enabled) return;
  std::unique_lock<std::mutex> lock(state.mutex);
  Run& run = state.run;
  if (run.active) return;
  if (state.wake_fd < 0) state.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Still the only thread: the environment and the guard program are taken
  // here, before anything can change them.
  PrepareGuard();
  constexpr std::int64_t kNsPerMs = 1'000'000;
  run.options = options;
  run.control = Control({options.lead_ms * kNsPerMs, options.tail_ms * kNsPerMs,
                         options.timeout_ms * kNsPerMs, Where(options)});
  run.control.Start(clock::NowNs());
  // The first guard is started here, so that the window can tell at once
  // when it cannot be; the rest is the worker's.
  for (Command& command : run.control.TakeCommands()) {
    if (command.what == Do::kStartGuard) {
      CarryOut(lock, command);
    } else {
      run.first.push_back(std::move(command));
    }
  }
  for (Command& command : run.control.TakeCommands()) run.first.push_back(std::move(command));
  run.active = true;
  run.link = run.control.link();
  run.worker = new std::thread(WorkerLoop);
  lock.unlock();
  InstallSignalHandlers();
}

}  // namespace internal

namespace {

using internal::state;

// Runs `event` on the control when PTT is active, and wakes the worker.
template <typename Event>
void Hand(Event event) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.run.active) return;
  event(state.run.control, clock::NowNs());
  internal::Wake();
}

}  // namespace

void Start() {
  Options options;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.options_kept) return;
    options = state.kept;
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

bool Active() {
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.run.active;
}

std::int64_t FirstToneHoldNs(std::int64_t delay_ns) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.run.active) return 0;
  return state.run.control.FirstToneHoldNs(clock::NowNs(), delay_ns);
}

void ToneStarts(std::int64_t heard_ns) {
  Hand([heard_ns](Control& c, std::int64_t now) { c.ToneStarts(now, heard_ns); });
}

void ToneStops(std::int64_t heard_ns) {
  Hand([heard_ns](Control& c, std::int64_t now) { c.ToneStops(now, heard_ns); });
}

void SoundLost() {
  Hand([](Control& c, std::int64_t now) { c.SoundLost(now); });
}

std::int64_t SilentFromNs() {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.run.active) return TimeoutRule::kNever;
  return state.run.control.SilentFromNs();
}

void TransmissionBegins() {
  Hand([](Control& c, std::int64_t now) { c.TransmissionBegins(now); });
}

void TransmissionEnds() {
  Hand([](Control& c, std::int64_t now) { c.TransmissionEnds(now); });
}

Link CurrentLink() {
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.run.link;
}

void SetLinkListener(void (*listener)(Link)) {
  std::lock_guard<std::mutex> lock(state.mutex);
  state.link_listener = listener;
}

std::string GuardTrouble() {
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.run.guard_trouble;
}

std::string DaemonAddress() {
  std::lock_guard<std::mutex> lock(state.mutex);
  return internal::Where(state.run.options);
}

}  // namespace platform::ptt
