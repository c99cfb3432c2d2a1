// The one clock of the platform: the monotonic clock in nanoseconds. The
// sleep, the keying schedule, the sound output's edges and its audio callback
// all read it, so that their times can be compared with each other.
#pragma once

#include <time.h>

#include <cstdint>

namespace platform::clock {

inline std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace platform::clock
