// How long this machine leaves a running thread unrun, and when: a thread
// that sleeps until a time, then reads the monotonic clock for 6 ms (every
// 50 ms), and every gap between two readings longer than 0.1 ms, counted by
// when it began after the thread woke (in steps of 0.5 ms). The floor under
// the key line's edges: its line thread watches the clock the same way for
// the last stretch before each edge (line_wait.h), and an edge comes late by
// whatever gap crosses its time. (A real-time thread that reads the clock
// without a break is stopped by the kernel for 50 ms in every second, the
// share it keeps for others: hence the breaks.)
//
// Usage: run_gaps [COUNT [FIFO_PRIORITY [BUSY]]]
// COUNT stretches (default 400, 20 s). With FIFO_PRIORITY (1-99, needs the
// right to it) the thread runs under SCHED_FIFO, as the line thread does;
// BUSY busy processes run beside it.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "realtime.h"
#include "platform/clock.h"

namespace {

using bench::Ms;
using platform::clock::NowNs;

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 400;
  const int priority = argc > 2 ? std::atoi(argv[2]) : 0;
  const int busy = argc > 3 ? std::atoi(argv[3]) : 0;
  if (count <= 0 || priority < 0 || busy < 0) {
    std::fprintf(stderr, "usage: run_gaps [COUNT [FIFO_PRIORITY [BUSY]]]\n");
    return 2;
  }
  std::vector<pid_t> spinners;
  for (int i = 0; i < busy; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      for (;;) {
      }
    }
    if (pid > 0) spinners.push_back(pid);
  }
  if (!bench::RunAtPriority(priority)) return 1;
  constexpr std::int64_t kPeriodNs = 50'000'000;
  constexpr std::int64_t kStretchNs = 6'000'000;
  constexpr std::int64_t kStepNs = 500'000;
  std::vector<long> began(kStretchNs / kStepNs);
  std::int64_t largest = 0;
  long gaps = 0;
  std::int64_t start = NowNs() + kPeriodNs;
  for (int i = 0; i < count; ++i, start += kPeriodNs) {
    const timespec until{static_cast<time_t>(start / 1'000'000'000),
                         static_cast<long>(start % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
    const std::int64_t woke = NowNs();
    for (std::int64_t previous = woke, now = woke; now < woke + kStretchNs; previous = now) {
      now = NowNs();
      if (now - previous > 100'000) {
        ++gaps;
        ++began[static_cast<std::size_t>((previous - woke) / kStepNs)];
        if (now - previous > largest) largest = now - previous;
      }
    }
  }
  for (pid_t pid : spinners) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::printf("%d stretches of 6 ms reading the clock%s, %d busy processes beside: %ld gaps "
              "over 0.1 ms, largest %.3f ms; by when they began after the wake-up:",
              count, priority > 0 ? " (SCHED_FIFO)" : "", busy, gaps, Ms(largest));
  for (std::size_t i = 0; i < began.size(); ++i)
    std::printf(" %.1f-%.1f ms: %ld;", Ms(static_cast<std::int64_t>(i) * kStepNs),
                Ms(static_cast<std::int64_t>(i + 1) * kStepNs), began[i]);
  std::printf("\n");
  return 0;
}
