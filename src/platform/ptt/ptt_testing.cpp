/*
 * Stands in for the keyer's start and for the guard program in the tests: Start hands the given
 * options to StartWith, and starting a guard makes a socket pair whose far end is kept for the
 * test under guard_mutex. ResetForTesting stops the worker first, then clears the shared sockets,
 * gate, count and state, so Start can run again.
 */
#include "platform/ptt/ptt_testing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "platform/ptt/ptt_internal.h"
#include "platform/ptt/ptt_release.h"
#include "platform/ptt/ptt_worker.h"

namespace platform::ptt {
namespace {

/* Module state of the tests' guard */
std::mutex guard_mutex;
int guard_end = -1;
std::string guard_failure;

}  // namespace

void Start(const Options& options) { internal::StartWith(options); }

void ResetForTesting() {
  using internal::state;
  std::unique_lock<std::mutex> lock(state.mutex);
  state.run.quit = true;
  internal::Wake();
  std::thread* worker = state.run.worker;
  state.run.worker = nullptr;
  lock.unlock();
  // The worker is joined with state.mutex released, since its loop takes that mutex to notice
  // quit.
  if (worker) {
    worker->join();
    delete worker;
  }
  lock.lock();
  for (std::atomic<int>* fd : {&internal::connection_fd, &internal::guard_fd}) {
    const int was = fd->exchange(-1);
    if (was >= 0) close(was);
  }
  // A release run in a test closes the gate for good; reopening it lets the next worker write
  // again.
  internal::gate.store(internal::kOpen);
  internal::unanswered.store(0);
  state.kept = Options{};
  state.options_kept = false;
  state.run = internal::Run{};
  lock.unlock();
  std::lock_guard<std::mutex> guard_lock(guard_mutex);
  if (guard_end >= 0) close(guard_end);
  guard_end = -1;
  guard_failure.clear();
}

int GuardEndForTesting() {
  std::lock_guard<std::mutex> lock(guard_mutex);
  return guard_end;
}

void FailGuardStartsForTesting(const std::string& why) {
  std::lock_guard<std::mutex> lock(guard_mutex);
  guard_failure = why;
}

// The seam of ptt_guard_start.cpp: a guard that is the test's end of a
// socket pair (the last one started; the serial lines' guard alike).
void internal::PrepareGuard() {}

int internal::StartGuard(const Guarded&, pid_t& pid, std::string& why) {
  return StartGuardProgram({}, {}, pid, why);
}

int internal::StartGuardProgram(const std::vector<std::string>&, const std::vector<int>&,
                                pid_t& pid, std::string& why) {
  std::lock_guard<std::mutex> lock(guard_mutex);
  // A pid of 0 makes EndGuard skip kill and waitpid, as no process exists.
  pid = 0;
  if (!guard_failure.empty()) {
    why = guard_failure;
    return -1;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    why = "no socket pair";
    return -1;
  }
  // Only the last guard's end is kept; closing the earlier one makes the keyer's end see that
  // guard gone.
  if (guard_end >= 0) close(guard_end);
  guard_end = pair[1];
  return pair[0];
}

}  // namespace platform::ptt
