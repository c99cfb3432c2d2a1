// How long this machine leaves a running thread unrun: a thread that reads
// the monotonic clock for 3 ms every 50 ms (sleeping in between), and every
// gap between two readings longer than 0.1 ms. The floor under the key
// line's edges: its line thread watches the clock the same way for the last
// 3 ms before each edge, and an edge comes late by whatever gap crosses its
// time. (A real-time thread that reads the clock without a break is stopped
// by the kernel for 50 ms in every second, the share it keeps for others.)
//
// Usage: run_gaps [COUNT [FIFO_PRIORITY [BUSY]]]
// COUNT stretches of 3 ms (default 200, 10 s). With FIFO_PRIORITY (1-99,
// needs the right to it) the thread runs under SCHED_FIFO, as the line
// thread does; BUSY busy processes run beside it.
#include <sched.h>
#include <time.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/clock.h"

namespace {

using platform::clock::NowNs;

double Ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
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
  if (priority > 0) {
    sched_param param{};
    param.sched_priority = priority;
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
      std::perror("sched_setscheduler");
      return 1;
    }
  }
  constexpr std::int64_t kPeriodNs = 50'000'000;
  constexpr std::int64_t kStretchNs = 3'000'000;
  std::int64_t largest = 0;
  long over_01 = 0;
  long over_1 = 0;
  std::int64_t lost = 0;
  std::int64_t edge = NowNs() + kPeriodNs;
  for (int i = 0; i < count; ++i, edge += kPeriodNs) {
    const std::int64_t from = edge - kStretchNs;
    const timespec until{static_cast<time_t>(from / 1'000'000'000),
                         static_cast<long>(from % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
    for (std::int64_t previous = NowNs(), now = previous; now < edge; previous = now) {
      now = NowNs();
      const std::int64_t gap = now - previous;
      if (gap > 100'000) {
        ++over_01;
        lost += gap;
        if (gap > 1'000'000) ++over_1;
        if (gap > largest) largest = gap;
      }
    }
  }
  for (pid_t pid : spinners) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  const double watched_s = count * static_cast<double>(kStretchNs) / 1e9;
  std::printf("%d stretches of 3 ms reading the clock%s, %d busy processes beside: %ld gaps "
              "over 0.1 ms (%.1f per s watched, %.3f %% of the time watched), %ld over 1 ms, "
              "largest %.3f ms\n",
              count, priority > 0 ? " (SCHED_FIFO)" : "", busy, over_01, over_01 / watched_s,
              Ms(lost) / watched_s / 10, over_1, Ms(largest));
  return 0;
}
