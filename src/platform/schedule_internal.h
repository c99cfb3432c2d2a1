// The state of the keying schedule, declared here only so that its test hook
// (schedule_testing.cpp) can read it.
#pragma once

#include <cstdint>

#include "platform/schedule.h"

namespace platform::schedule::internal {

struct Schedule {
  bool anchored = false;
  std::int64_t next_ns = 0;  // when the next step is due
  int reanchors = 0;         // starts again from now while anchored
  std::uint64_t steps = 0;   // times next_ns moved on (see Steps)
  std::uint64_t anchor_steps = 0;  // `steps` right after the last anchor: no step since
  std::int64_t catch_up_ns = kMarginNs;  // behind by more: start again (SetCatchUp)
};
extern Schedule schedule;  // schedule.cpp

}  // namespace platform::schedule::internal
