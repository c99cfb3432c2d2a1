#include "platform/schedule.h"

#include <algorithm>

#include "platform/schedule_internal.h"

namespace platform::schedule {

namespace internal {
/* Module state */
Schedule schedule;
}  // namespace internal

namespace {

using internal::schedule;

// The time the next step is due, re-anchored at now_ns when there is no
// schedule yet or the thread is more than the margin behind it. A thread
// ahead of it (a step postponed) keeps it.
std::int64_t Due(std::int64_t now_ns) {
  if (!schedule.anchored || now_ns - schedule.next_ns > kMarginNs) {
    if (schedule.anchored) ++schedule.reanchors;
    schedule.anchored = true;
    schedule.next_ns = now_ns;
    ++schedule.steps;
  }
  return schedule.next_ns;
}

}  // namespace

std::int64_t EdgeAt(std::int64_t now_ns) { return Due(now_ns); }

std::int64_t SleepEnd(std::int64_t ms, std::int64_t now_ns) {
  schedule.next_ns = Due(now_ns) + std::max<std::int64_t>(ms, 0) * 1'000'000;
  if (ms > 0) ++schedule.steps;
  return schedule.next_ns;
}

void Postpone(std::int64_t ns, std::int64_t now_ns) {
  if (ns <= 0) return;
  schedule.next_ns = Due(now_ns) + ns;
  ++schedule.steps;
}

void Release() { schedule.anchored = false; }

std::uint64_t Steps() { return schedule.steps; }

}  // namespace platform::schedule
