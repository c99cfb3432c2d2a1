#include "platform/schedule.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "platform/schedule_internal.h"

namespace platform::schedule {

namespace internal {
/* Module state */
Schedule schedule;
}  // namespace internal

/* Module state, read by the audio thread */
std::atomic<std::int64_t> horizon{std::numeric_limits<std::int64_t>::max()};

namespace {

using internal::schedule;

// The next step is due at next_ns: no edge comes before it.
void MoveHorizon() { horizon.store(schedule.next_ns, std::memory_order_release); }

// The time the next step is due, re-anchored at now_ns when there is no
// schedule yet or the thread is further behind it than it may catch up. A thread
// ahead of it (a step postponed) keeps it.
std::int64_t Due(std::int64_t now_ns) {
  if (!schedule.anchored || now_ns - schedule.next_ns > schedule.catch_up_ns) {
    if (schedule.anchored) ++schedule.reanchors;
    schedule.anchored = true;
    schedule.next_ns = now_ns;
    ++schedule.steps;
    schedule.anchor_steps = schedule.steps;
    MoveHorizon();
  }
  return schedule.next_ns;
}

}  // namespace

std::int64_t EdgeAt(std::int64_t now_ns) { return Due(now_ns); }

std::optional<std::int64_t> StepAt(std::int64_t now_ns) {
  if (!schedule.anchored) return std::nullopt;
  return now_ns - schedule.next_ns > schedule.catch_up_ns ? now_ns : schedule.next_ns;
}

std::int64_t SleepEnd(std::int64_t ms, std::int64_t now_ns) {
  schedule.next_ns = Due(now_ns) + std::max<std::int64_t>(ms, 0) * 1'000'000;
  if (ms > 0) ++schedule.steps;
  MoveHorizon();
  return schedule.next_ns;
}

void Postpone(std::int64_t ns, std::int64_t now_ns) {
  if (ns <= 0) return;
  schedule.next_ns = Due(now_ns) + ns;
  ++schedule.steps;
  MoveHorizon();
}

std::int64_t Backdate(std::int64_t ns, std::int64_t now_ns) {
  const std::int64_t due = Due(now_ns);
  if (ns <= 0 || schedule.steps != schedule.anchor_steps) return due;
  schedule.next_ns = due - ns;
  ++schedule.steps;
  schedule.anchor_steps = schedule.steps;
  MoveHorizon();
  return schedule.next_ns;
}

void Release() {
  schedule.anchored = false;
  horizon.store(std::numeric_limits<std::int64_t>::max(), std::memory_order_release);
}

void SetCatchUp(std::int64_t ns) { schedule.catch_up_ns = std::max(ns, kMarginNs); }

std::int64_t Horizon() { return horizon.load(std::memory_order_acquire); }

std::uint64_t Steps() { return schedule.steps; }

}  // namespace platform::schedule
