// The keying schedule in virtual time: a keying thread that wakes late, or is
// held between its steps, by less than it may catch up stamps every edge
// exactly where it belongs; held longer, the schedule starts again once and
// is exact from there.
#include "platform/schedule.h"
#include "platform/schedule_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace platform::schedule {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kStart = 7'000 * kMs;

// One step of an element as the element player makes it: an edge, then a
// sleep of `ms`.
struct Step {
  bool start;  // the edge starts a tone (else it stops one)
  std::int64_t ms;
};

// "TE" at 20 ms: a dash, the letter gap, a dot, the letter gap.
const std::vector<Step> kTe = {{true, 60}, {false, 20}, {false, 60},
                               {true, 20}, {false, 20}, {false, 60}};

struct Keyed {
  std::vector<std::int64_t> edges;  // the stamps, from the first
  std::int64_t end = 0;             // the last sleep's scheduled end
};

// Keys `steps` with a thread that reaches each edge `held(k)` after the end
// of the sleep before it; the first edge, at kStart, anchors the schedule.
// What a sound output with a deep queue lets the thread catch up.
constexpr std::int64_t kCatchUpNs = 200 * kMs;

template <typename Held>
Keyed Key(const std::vector<Step>& steps, Held held) {
  Release();
  SetCatchUp(kCatchUpNs);
  Keyed keyed;
  std::int64_t now = kStart;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    if (k > 0) now += held(k);
    keyed.edges.push_back(EdgeAt(now));
    now += 30'000;  // the edge's own work: loading the sound, painting a label
    const std::int64_t end = SleepEnd(steps[k].ms, now);
    now = std::max(now, end);  // the sleep returns at its end, or at once when late
    keyed.end = end;
  }
  return keyed;
}

std::vector<std::int64_t> Nominal(const std::vector<Step>& steps, std::int64_t first) {
  std::vector<std::int64_t> at;
  std::int64_t t = first;
  for (const Step& s : steps) {
    at.push_back(t);
    t += s.ms * kMs;
  }
  return at;
}

TEST(KeyingSchedule, ALateThreadThatCanCatchUpChangesNoEdge) {
  struct Case {
    const char* what;
    std::int64_t (*held)(std::size_t);
  };
  const Case cases[] = {
      {"on time", [](std::size_t) -> std::int64_t { return 0; }},
      {"every wake-up 0.3 ms late", [](std::size_t) -> std::int64_t { return 300'000; }},
      {"a repaint of 12 ms before the third edge",
       [](std::size_t k) -> std::int64_t { return k == 2 ? 12 * kMs : 0; }},
      {"held just under the margin, twice",
       [](std::size_t k) -> std::int64_t { return k % 3 == 1 ? kMarginNs - 40'000 : 0; }},
      {"the process stopped for 150 ms",
       [](std::size_t k) -> std::int64_t { return k == 1 ? 150 * kMs : 0; }},
      {"held just under what it may catch up",
       [](std::size_t k) -> std::int64_t { return k == 2 ? kCatchUpNs - 40'000 : 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int reanchors = Reanchors();
    const Keyed keyed = Key(kTe, c.held);
    EXPECT_EQ(keyed.edges, Nominal(kTe, kStart));
    // The sleeps of the whole transmission add up to its nominal length.
    EXPECT_EQ(keyed.end - kStart, 240 * kMs);
    EXPECT_EQ(Reanchors(), reanchors);
  }
}

TEST(KeyingSchedule, AThreadHeldBeyondWhatItMayCatchUpStartsAgainOnceAndIsExactAfter) {
  // Held 280 ms (a message box, a long stall) before the fourth edge.
  const int reanchors = Reanchors();
  const Keyed keyed = Key(kTe, [](std::size_t k) -> std::int64_t { return k == 3 ? 280 * kMs : 0; });
  EXPECT_EQ(Reanchors(), reanchors + 1);
  const std::vector<std::int64_t> before = Nominal(kTe, kStart);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(keyed.edges[k], before[k]) << k;
  // From the fourth edge on, the rhythm is exact again from where the thread
  // was when it came back.
  const std::int64_t resumed = keyed.edges[3];
  EXPECT_EQ(resumed, before[3] + 280 * kMs);
  for (std::size_t k = 3; k < kTe.size(); ++k)
    EXPECT_EQ(keyed.edges[k] - resumed, before[k] - before[3]) << k;
}

TEST(KeyingSchedule, ASleepOfZeroOrLessMovesNothing) {
  // A negative length is no sleep: the next edge is not stamped earlier.
  for (std::int64_t ms : {0, -5, -1'000'000}) {
    SCOPED_TRACE(ms);
    Release();
    const std::int64_t start = EdgeAt(kStart);
    EXPECT_EQ(SleepEnd(ms, kStart + 1 * kMs), start);
    EXPECT_EQ(EdgeAt(kStart + 2 * kMs), start);
  }
}

TEST(KeyingSchedule, AZeroLengthToneHasItsStopOnItsStart) {
  // A unit of 0 ms: the labels painted between the start and the stop take
  // time, but both edges carry the same stamp, so nothing sounds.
  Release();
  const std::int64_t start = EdgeAt(kStart);
  SleepEnd(0, kStart + 2 * kMs);
  EXPECT_EQ(EdgeAt(kStart + 3 * kMs), start);
}

// The steps tell whether the schedule moved on between two edges: not over a
// sleep of 0 ms, even when the thread was held there past the margin (the
// stop of a 0-ms tone then keeps its start's stamp); over every real sleep,
// postponement and fresh anchor.
TEST(KeyingSchedule, TheStepsCountEveryMoveOfTheScheduleAndNothingElse) {
  Release();
  SetCatchUp(kCatchUpNs);
  EdgeAt(kStart);
  const std::uint64_t at_start = Steps();
  SleepEnd(0, kStart + 280 * kMs);
  EXPECT_EQ(Steps(), at_start + 1);  // held past its catching up: a fresh anchor
  const std::uint64_t anchored = Steps();
  SleepEnd(-5, kStart + 281 * kMs);
  EXPECT_EQ(Steps(), anchored);
  SleepEnd(20, kStart + 281 * kMs);
  EXPECT_EQ(Steps(), anchored + 1);
  Postpone(3 * kMs, kStart + 290 * kMs);
  EXPECT_EQ(Steps(), anchored + 2);
  Postpone(0, kStart + 290 * kMs);
  EXPECT_EQ(Steps(), anchored + 2);
}

TEST(KeyingSchedule, AWaitForTheUserStartsAFreshScheduleWithoutCountingIt) {
  Release();
  SleepEnd(20, EdgeAt(kStart));
  const int reanchors = Reanchors();
  Release();
  EXPECT_EQ(EdgeAt(kStart + 5'000 * kMs), kStart + 5'000 * kMs);
  EXPECT_EQ(Reanchors(), reanchors);
}

TEST(KeyingSchedule, APostponedStepIsStampedLaterAndTheRhythmFollowsIt) {
  Release();
  EXPECT_EQ(EdgeAt(kStart), kStart);
  Postpone(30 * kMs, kStart + 1 * kMs);
  EXPECT_EQ(EdgeAt(kStart + 1 * kMs), kStart + 30 * kMs);
  EXPECT_EQ(SleepEnd(20, kStart + 2 * kMs), kStart + 50 * kMs);
  Postpone(0, kStart + 3 * kMs);  // nothing
  EXPECT_EQ(EdgeAt(kStart + 50 * kMs), kStart + 50 * kMs);
}

TEST(KeyingSchedule, AFreshScheduleBackdatedIsCaughtUpInABurstAndKeepsItsRhythm) {
  // The sound output opened at the click finds that the next buffer begins
  // 27 ms before it: the command's first step moves there, the thread
  // catches up, and every edge lies where the rhythm puts it from there.
  SetCatchUp(kCatchUpNs);
  Release();
  EXPECT_EQ(EdgeAt(kStart), kStart);
  const int reanchors = Reanchors();
  EXPECT_EQ(Backdate(27 * kMs, kStart + 24 * kMs), kStart - 27 * kMs);
  EXPECT_EQ(Horizon(), kStart - 27 * kMs);
  std::vector<std::int64_t> edges;
  std::int64_t now = kStart + 25 * kMs;
  for (const Step& step : kTe) {
    edges.push_back(EdgeAt(now));
    now = std::max(now + 30'000, SleepEnd(step.ms, now + 30'000));
  }
  EXPECT_EQ(edges, Nominal(kTe, kStart - 27 * kMs));
  EXPECT_EQ(Reanchors(), reanchors);

  // A schedule that has moved on since its anchor keeps its time: its
  // stamps are on their way to the sound already.
  const std::int64_t due = EdgeAt(now);
  EXPECT_EQ(Backdate(27 * kMs, now), due);
  EXPECT_EQ(EdgeAt(now), due);
  // Nor does a backdate of nothing or less.
  Release();
  EXPECT_EQ(Backdate(0, kStart), kStart);
  EXPECT_EQ(Backdate(-5 * kMs, kStart), kStart);
}

TEST(KeyingSchedule, WithoutADeepQueueTheThreadCatchesUpTheMarginOnly) {
  // Held 80 ms: beyond the margin, which is all a sound output with a
  // shallow queue can wait for; the schedule starts again from there.
  SetCatchUp(0);
  Release();
  EXPECT_EQ(EdgeAt(kStart), kStart);
  SleepEnd(20, kStart);
  EXPECT_EQ(EdgeAt(kStart + 20 * kMs + kMarginNs), kStart + 20 * kMs);
  SleepEnd(20, kStart + 20 * kMs + kMarginNs);
  EXPECT_EQ(EdgeAt(kStart + 120 * kMs), kStart + 120 * kMs);
}

TEST(KeyingSchedule, TheHorizonIsTheNextStepWhileKeyingAndOpenWhileIdle) {
  // The audio thread may render up to the horizon without waiting: no edge
  // comes before it. While no command keys, nothing is waited for.
  SetCatchUp(kCatchUpNs);
  Release();
  EXPECT_EQ(Horizon(), INT64_MAX);
  EXPECT_EQ(EdgeAt(kStart), kStart);
  EXPECT_EQ(Horizon(), kStart);
  SleepEnd(60, kStart + 1 * kMs);
  EXPECT_EQ(Horizon(), kStart + 60 * kMs);
  // Stopped for 150 ms in that sleep: the horizon waits where it was until
  // the thread comes back and moves on.
  EXPECT_EQ(EdgeAt(kStart + 210 * kMs), kStart + 60 * kMs);
  EXPECT_EQ(Horizon(), kStart + 60 * kMs);
  SleepEnd(20, kStart + 210 * kMs);
  EXPECT_EQ(Horizon(), kStart + 80 * kMs);
  Postpone(30 * kMs, kStart + 211 * kMs);
  EXPECT_EQ(Horizon(), kStart + 110 * kMs);
  Release();
  EXPECT_EQ(Horizon(), INT64_MAX);
}

}  // namespace
}  // namespace platform::schedule
