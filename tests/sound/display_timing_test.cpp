// The displays follow what is heard, in virtual time: a display changed
// before a character is due when that character's first tone is heard, one
// delay after its stamp, however late the keying thread ran; the window's
// sleep times the changes at its start, before the schedule moves on.
#include "platform/display_timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/schedule.h"
#include "platform/schedule_testing.h"

namespace platform::display_timing {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kStart = 5'000 * kMs;
constexpr std::int64_t kDelay = 245 * kMs;     // a PulseAudio stream asked for 240 ms
constexpr std::int64_t kCatchUp = 200 * kMs;   // what that stream lets the thread catch up

class DisplayTimingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)TakeAll();
    schedule::Release();
    schedule::SetCatchUp(kCatchUp);
  }
  void TearDown() override {
    (void)TakeAll();
    schedule::Release();
  }

  // A sleep of the window's platform at `now`: the changes are timed first.
  static std::int64_t Sleep(std::int64_t ms, std::int64_t now) {
    Pause(now, kDelay);
    return std::max(now, schedule::SleepEnd(ms, now));
  }
};

struct Shown {
  int id;
  std::int64_t at;  // when it is taken as due
};

// Takes every change as it comes due, looking at the window every
// millisecond up to `until`.
std::vector<Shown> Watch(std::int64_t from, std::int64_t until) {
  std::vector<Shown> shown;
  for (std::int64_t t = from; t <= until; t += kMs)
    for (int id : TakeDue(t)) shown.push_back({id, t});
  return shown;
}

// "E E" at 50 ms: for each of the three characters its display changes, then
// its element (a dot: the tone, the element gap) or the word gap, and the
// letter gap. The thread reaches the step of character k `held[k]` late.
TEST_F(DisplayTimingTest, AStalledKeyingThreadChangesNoDisplaysTime) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> held;
  };
  const Case kCases[] = {
      {"on time", {0, 0, 0}},
      {"late wake-ups", {0, 3 * kMs, 1 * kMs}},
      {"stopped 150 ms before the space", {0, 150 * kMs, 0}},
      {"stopped 190 ms before the last letter", {0, 0, 190 * kMs}},
  };
  // Each character's display is due as its step is heard: a dot at 0, the
  // space after the dot, its element gap and the letter gap (250 ms), the
  // second dot after the word gap (350 ms more).
  const std::vector<std::int64_t> expected = {kStart + kDelay, kStart + 250 * kMs + kDelay,
                                              kStart + 600 * kMs + kDelay};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const int reanchors = schedule::Reanchors();
    std::int64_t now = kStart;
    std::vector<std::int64_t> due;
    const bool space[] = {false, true, false};
    for (int k = 0; k < 3; ++k) {
      now += c.held[k];
      Changed(k);
      if (space[k]) {
        now = Sleep(350, now + 10'000);
      } else {
        (void)schedule::EdgeAt(now);  // the tone starts
        now = Sleep(50, now + 10'000);
        (void)schedule::EdgeAt(now);  // and stops
        now = Sleep(50, now);
        now = Sleep(150, now);
      }
      due.push_back(NextDue().value_or(-1));
      (void)TakeDue(due.back());
    }
    EXPECT_EQ(due, expected);
    EXPECT_EQ(schedule::Reanchors(), reanchors);
  }
}

// A change waits for the thread's next pause to learn its step; until then
// nothing is due, and later changes never come before it.
TEST_F(DisplayTimingTest, ChangesComeDueInOrderAtTheirStep) {
  Changed(1);
  Changed(2);
  EXPECT_EQ(NextDue(), std::nullopt);
  EXPECT_TRUE(TakeDue(kStart + 10'000 * kMs).empty());

  const std::int64_t after = Sleep(40, kStart);  // 1 and 2 belong to the step at kStart
  Changed(3);
  Sleep(20, after);  // 3 to the one 40 ms later
  EXPECT_EQ(NextDue(), kStart + kDelay);

  const std::vector<Shown> shown = Watch(kStart, kStart + 400 * kMs);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].id, 1);
  EXPECT_EQ(shown[0].at, kStart + kDelay);
  EXPECT_EQ(shown[1].id, 2);
  EXPECT_EQ(shown[1].at, kStart + kDelay);
  EXPECT_EQ(shown[2].id, 3);
  EXPECT_EQ(shown[2].at, kStart + 40 * kMs + kDelay);
  EXPECT_EQ(NextDue(), std::nullopt);
}

// A thread held longer than it may catch up starts the schedule afresh: its
// changes belong to the new step, heard one delay after it.
TEST_F(DisplayTimingTest, AThreadTooFarBehindShowsAtTheFreshStep) {
  std::int64_t now = Sleep(50, kStart);
  Changed(1);
  now += kCatchUp + 100 * kMs;
  Pause(now, kDelay);
  EXPECT_EQ(NextDue(), now + kDelay);
}

// With no command keying (no schedule) a change belongs to the moment of the
// pause; with no sound output there is no delay and it is due at once.
TEST_F(DisplayTimingTest, WithoutASchedule) {
  Changed(1);
  Pause(kStart, 0);
  EXPECT_EQ(TakeDue(kStart), std::vector<int>{1});
  Changed(2);
  Pause(kStart + 10 * kMs, kDelay);
  EXPECT_EQ(NextDue(), kStart + 10 * kMs + kDelay);
}

// A new command's first step may come before the last one heard of the
// command before (its schedule is backdated, or its delay shorter): its
// displays still come after those of the command before.
TEST_F(DisplayTimingTest, NeverBeforeAnEarlierChange) {
  Changed(1);
  Sleep(30, kStart);
  schedule::Release();
  Changed(2);
  (void)schedule::Backdate(100 * kMs, kStart + 60 * kMs);  // due 40 ms before the first
  Pause(kStart + 60 * kMs, kDelay);
  const std::vector<Shown> shown = Watch(kStart, kStart + 400 * kMs);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].id, 1);
  EXPECT_EQ(shown[1].id, 2);
  EXPECT_EQ(shown[1].at, shown[0].at);
}

// A message box, or the window going, takes every waiting change at once,
// timed or not.
TEST_F(DisplayTimingTest, TakeAllTakesTheUntimedToo) {
  Changed(1);
  Sleep(10, kStart);
  Changed(2);
  EXPECT_EQ(TakeAll(), (std::vector<int>{1, 2}));
  EXPECT_EQ(NextDue(), std::nullopt);
  EXPECT_TRUE(TakeDue(kStart + 10'000 * kMs).empty());
}

}  // namespace
}  // namespace platform::display_timing
