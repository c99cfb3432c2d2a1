// What the small timing benches share: milliseconds for printing, and the
// switch of the calling thread to SCHED_FIFO, as the keyer's real-time
// threads run.
#pragma once

#include <sched.h>

#include <cstdint>
#include <cstdio>

namespace bench {

inline double Ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

// SCHED_FIFO at `priority` (1-99, needs the right to it); 0 leaves the thread
// as it is. False, with the reason on standard error, when refused.
inline bool RunAtPriority(int priority) {
  if (priority <= 0) return true;
  sched_param param{};
  param.sched_priority = priority;
  if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
    std::perror("sched_setscheduler");
    return false;
  }
  return true;
}

}  // namespace bench
