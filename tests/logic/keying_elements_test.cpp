// The element player in virtual time: tones, silences, Escape snapshots and
// what happens when the sound output or the memory fails.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake/fake_platform.h"
#include "keying/elements.h"
#include "keying/keying_testing.h"
#include "keying/tone.h"
#include "logic/fixture.h"
#include "window/escape.h"
#include "window/window.h"

namespace {

using fake::Segment;
using fake::What;

// A status text as shown: on which row, with what text, when.
struct Status {
  // The label's y coordinate: the carrier shows its tone text on row 400 and its pause text on row
  // 430.
  int row;
  std::u16string text;
  std::int64_t t_ms;
  bool operator==(const Status&) const = default;
};

// Gathers every creation of the status label from the log, in order, so a text that is shown and
// later cleared appears as two entries, the second with empty text.
std::vector<Status> StatusesShown() {
  std::vector<Status> out;
  for (const auto& r : fake::LogOf(What::kCreateControl))
    if (r.number == window::kStatusLabel) out.push_back({r.y, r.text, r.t_ms});
  return out;
}

// Fixes the tone at 800 Hz, the carrier at 2000 ms and its pause at 1000 ms; the times and image
// sizes expected below follow from these numbers.
class ElementTest : public LogicTest {
 protected:
  void SetUp() override {
    LogicTest::SetUp();
    settings::Numbers numbers;
    numbers.ToneHz = 800;
    numbers.CarrierMs = 2000;
    numbers.CarrierPauseMs = 1000;
    settings::SetForTesting(numbers, u"");
  }
};

// Every sound loaded is started, stopped and released, in this order.
void ExpectEachSoundStartedStoppedReleased() {
  std::vector<What> sound_calls;
  // The handle of the last load that succeeded; every start, stop and release after it must use
  // this handle.
  int handle = 0;
  for (const auto& r : fake::Log()) {
    if (r.what == What::kLoadSound && r.handle != 0) handle = r.handle;
    if (r.what == What::kLoadSound || r.what == What::kToneStart ||
        r.what == What::kToneStop || r.what == What::kReleaseSound) {
      sound_calls.push_back(r.what);
      if (r.what != What::kLoadSound) {
        EXPECT_EQ(r.handle, handle);
      }
    }
  }
  // The groups of four hold only when every load succeeded, because a failed load leaves a lone
  // kLoadSound; the tests that call this never make loads fail.
  ASSERT_EQ(sound_calls.size() % 4, 0u);
  for (std::size_t i = 0; i < sound_calls.size(); i += 4)
    EXPECT_EQ(std::vector<What>(sound_calls.begin() + i, sound_calls.begin() + i + 4),
              (std::vector<What>{What::kLoadSound, What::kToneStart, What::kToneStop,
                                 What::kReleaseSound}));
}

TEST_F(ElementTest, DotIsToneThenGapWithASnapshotBeforeAndAfterTheTone) {
  // With a unit of 50 the dot is a 50 ms tone and a 50 ms gap, so the clock ends at 100.
  keying::SetKeyingTimes(50);
  keying::PlayDot();
  EXPECT_EQ(fake::Rhythm(), (std::vector<Segment>{{true, 50}, {false, 50}}));
  EXPECT_EQ(fake::Now(), 100);
  std::vector<std::int64_t> snapshots;
  for (const auto& r : fake::LogOf(What::kReadKeyboard)) snapshots.push_back(r.t_ms);
  // One snapshot comes before the tone starts, at 0, and one after it stops, at 50, before the gap
  // is slept.
  EXPECT_EQ(snapshots, (std::vector<std::int64_t>{0, 50}));
  // The sound output is opened before the image is made, and the image is
  // one period at the current tone.
  ASSERT_EQ(fake::LogOf(What::kOpenSound).size(), 1u);
  ASSERT_EQ(fake::LoadedImages().size(), 1u);
  // The byte count depends on the tone; ImageFollowsTheCurrentTone checks that 700 Hz gives a
  // different size.
  EXPECT_EQ(fake::LoadedImages()[0].size(), 224u);
  ExpectEachSoundStartedStoppedReleased();
}

TEST_F(ElementTest, DashIsToneThenGapWithoutSnapshots) {
  keying::SetKeyingTimes(50);
  keying::PlayDash();
  // A dash is three units of tone and one unit of gap: 3 × 50 = 150, then 50.
  EXPECT_EQ(fake::Rhythm(), (std::vector<Segment>{{true, 150}, {false, 50}}));
  EXPECT_TRUE(fake::LogOf(What::kReadKeyboard).empty());
  ExpectEachSoundStartedStoppedReleased();
}

TEST_F(ElementTest, CarrierShowsItsTwoStatusTextsAroundToneAndPause) {
  keying::SetKeyingTimes(50);  // not used by the carrier
  // The carrier takes its times from the settings (2000 and 1000), not from the keying unit.
  keying::PlayCarrier();
  EXPECT_EQ(fake::Rhythm(), (std::vector<Segment>{{true, 2000}, {false, 1000}}));
  // Trace: the tone text appears on row 400 at 0 and is cleared at 2000 when the tone ends; the
  // pause text appears on row 430 at 2000 and is cleared at 3000.
  EXPECT_EQ(StatusesShown(), (std::vector<Status>{{400, u"Bärvåg", 0},
                                                  {400, u"", 2000},
                                                  {430, u"Paus mellan bärvåg och text", 2000},
                                                  {430, u"", 3000}}));
  for (const auto& r : fake::LogOf(What::kCreateControl)) EXPECT_EQ(r.x, 390);
  EXPECT_TRUE(fake::LogOf(What::kReadKeyboard).empty());
  ExpectEachSoundStartedStoppedReleased();
}

TEST_F(ElementTest, ImageFollowsTheCurrentTone) {
  settings::Numbers numbers = settings::Current();
  numbers.ToneHz = 700;
  settings::SetForTesting(numbers, u"");
  keying::PlayDash();
  ASSERT_EQ(fake::LoadedImages().size(), 1u);
  EXPECT_EQ(fake::LoadedImages()[0].size(), 248u);
}

// A silent image (a tone between 16001 and 24000 Hz) keeps the element's timing.
TEST_F(ElementTest, SilentImageKeepsTheTiming) {
  // The tone at 20000 Hz still produces a tone segment of a full unit, just as an audible tone
  // would.
  settings::Numbers numbers = settings::Current();
  numbers.ToneHz = 20000;
  settings::SetForTesting(numbers, u"");
  keying::SetKeyingTimes(50);
  keying::PlayDot();
  EXPECT_EQ(fake::Rhythm(), (std::vector<Segment>{{true, 50}, {false, 50}}));
}

TEST_F(ElementTest, UnitOfZeroStartsAndStopsTheToneAtOnce) {
  // A unit of 0 makes every time 0, so the tone is started and stopped with no sleep between, and
  // the clock never moves.
  keying::SetKeyingTimes(0);
  keying::PlayDot();
  keying::PlayDash();
  EXPECT_EQ(fake::LogOf(What::kToneStart).size(), 2u);
  EXPECT_EQ(fake::LogOf(What::kToneStop).size(), 2u);
  EXPECT_EQ(fake::Now(), 0);
}

// kImageForToneZero makes the image step fail through a tone of 0 Hz rather than through the
// allocation hook.
enum class Failure { kOpen, kImage, kImageForToneZero, kLoad };
enum class Kind { kDot, kDash, kCarrier };

// The failure table: what each element still does when a step fails. Dot 50,
// dash 150, gap 50; carrier 2000 with a pause of 1000.
TEST_F(ElementTest, FailureTableRowByRow) {
  // When the load fails, the carrier still shows and clears every text, but the tone is not
  // played: the tone text is cleared at 0, and only the pause moves the clock, to 1000.
  const std::vector<Status> kCarrierOnlyBarvag = {{400, u"Bärvåg", 0}};
  const std::vector<Status> kCarrierAllTexts = {{400, u"Bärvåg", 0},
                                                {400, u"", 0},
                                                {430, u"Paus mellan bärvåg och text", 0},
                                                {430, u"", 1000}};
  const struct {
    Kind kind;
    Failure failure;
    std::int64_t duration_ms;
    std::size_t snapshots;
    std::vector<Status> statuses;
  } kCases[] = {
      {Kind::kDot, Failure::kOpen, 0, 1, {}},
      {Kind::kDot, Failure::kImage, 0, 1, {}},
      {Kind::kDot, Failure::kImageForToneZero, 0, 1, {}},
      {Kind::kDot, Failure::kLoad, 50, 2, {}},
      {Kind::kDash, Failure::kOpen, 0, 0, {}},
      {Kind::kDash, Failure::kImage, 0, 0, {}},
      {Kind::kDash, Failure::kImageForToneZero, 0, 0, {}},
      {Kind::kDash, Failure::kLoad, 50, 0, {}},
      {Kind::kCarrier, Failure::kOpen, 0, 0, kCarrierOnlyBarvag},
      {Kind::kCarrier, Failure::kImage, 0, 0, kCarrierOnlyBarvag},
      {Kind::kCarrier, Failure::kImageForToneZero, 0, 0, kCarrierOnlyBarvag},
      {Kind::kCarrier, Failure::kLoad, 1000, 0, kCarrierAllTexts},
  };
  // SetUp runs again for each case so that the fake, the modules and the settings start afresh.
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "element " << int(c.kind) << ", failure " << int(c.failure));
    SetUp();
    keying::SetKeyingTimes(50);
    switch (c.failure) {
      case Failure::kOpen: fake::SetSoundOpenFails(true); break;
      case Failure::kImage: keying::FailImageAllocationsForTesting(true); break;
      case Failure::kImageForToneZero: {
        settings::Numbers numbers = settings::Current();
        numbers.ToneHz = 0;
        settings::SetForTesting(numbers, u"");
        break;
      }
      case Failure::kLoad: fake::SetSoundLoadFails(true); break;
    }
    switch (c.kind) {
      case Kind::kDot: keying::PlayDot(); break;
      case Kind::kDash: keying::PlayDash(); break;
      case Kind::kCarrier: keying::PlayCarrier(); break;
    }
    // Only a load failure still sleeps. The dot then sleeps its 50 ms gap and takes both
    // snapshots, and the dash sleeps 50 ms. Any earlier failure takes no time, and the dot keeps
    // only its first snapshot.
    EXPECT_EQ(fake::Now(), c.duration_ms);
    EXPECT_TRUE(fake::LogOf(What::kToneStart).empty());
    EXPECT_TRUE(fake::LogOf(What::kReleaseSound).empty());
    EXPECT_EQ(fake::LogOf(What::kReadKeyboard).size(), c.snapshots);
    EXPECT_EQ(StatusesShown(), c.statuses);
    // Nothing is reported to the user.
    EXPECT_TRUE(fake::MessageBoxes().empty());

    // The next element tries again from its first step.
    fake::SetSoundOpenFails(false);
    fake::SetSoundLoadFails(false);
    keying::FailImageAllocationsForTesting(false);
    settings::Numbers numbers = settings::Current();
    numbers.ToneHz = 800;
    settings::SetForTesting(numbers, u"");
    // Once the failure is removed, a dash must start its tone, so no failure carries over to the
    // next element.
    keying::PlayDash();
    EXPECT_EQ(fake::LogOf(What::kToneStart).size(), 1u);
  }
}

TEST_F(ElementTest, EscapeReleasedBeforeTheToneEndsTheProcessFirst) {
  keying::SetKeyingTimes(50);
  fake::SetEscapeDown(true);
  // The earlier snapshot saw Escape held, so the snapshot that PlayDot takes first sees Escape go
  // up.
  EXPECT_FALSE(window::EscapeReleased());  // an earlier snapshot saw it held
  fake::SetEscapeDown(false);
  // The process ends at that first snapshot, before the sound output is opened.
  EXPECT_THROW(keying::PlayDot(), fake::ProcessEnded);
  EXPECT_TRUE(fake::LogOf(What::kOpenSound).empty());
  EXPECT_TRUE(fake::LogOf(What::kToneStart).empty());
}

TEST_F(ElementTest, EscapeReleasedDuringTheToneEndsTheProcessBeforeTheGap) {
  keying::SetKeyingTimes(50);
  // Escape is down at the snapshot at 0 and up at the snapshot at 50.
  fake::HoldEscape(0, 30);  // down at the first snapshot, up at the second
  EXPECT_THROW(keying::PlayDot(), fake::ProcessEnded);
  EXPECT_EQ(fake::Now(), 50);  // the gap is not slept
  // The tone is stopped before the process ends.
  EXPECT_EQ(fake::LogOf(What::kToneStop).size(), 1u);
}

TEST_F(ElementTest, EscapeIsNotLookedAtByTheDash) {
  keying::SetKeyingTimes(50);
  fake::SetEscapeDown(true);
  EXPECT_FALSE(window::EscapeReleased());
  fake::SetEscapeDown(false);
  // The dash takes no snapshot, so releasing Escape here goes unseen.
  keying::PlayDash();
  EXPECT_EQ(fake::LogOf(What::kReadKeyboard).size(), 1u);  // only the one above
}

TEST(KeyingTimes, FromTheUnitWithoutWrapping) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const struct {
    std::int32_t unit_ms;
    std::int32_t dot, dash, element_gap, letter_gap, word_gap;
  } kCases[] = {
      {50, 50, 150, 50, 150, 350},
      {0, 0, 0, 0, 0, 0},
      {1, 1, 3, 1, 3, 7},
      {306783378, 306783378, 920350134, 306783378, 920350134, 2147483646},
      // Beyond 32 bits the products are held at the limit, never wrapped
      // into a negative (or huge) sleep.
      {306783379, 306783379, 920350137, 306783379, 920350137, kMax},
      {kMax, kMax, kMax, kMax, kMax, kMax},
      {-1, -1, -3, -1, -3, -7},
      {kMin, kMin, kMin, kMin, kMin, kMin},
  };
  // Trace: 306783378 × 7 = 2147483646 fits in 32 bits. 306783379 × 7 would exceed the limit, so
  // the word gap is held at kMax, while × 3 = 920350137 still fits. Negative units are multiplied
  // as they are, except that kMin stays at kMin.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.unit_ms);
    keying::SetKeyingTimes(c.unit_ms);
    const keying::KeyingTimes& t = keying::CurrentKeyingTimes();
    EXPECT_EQ(t.DotMs, c.dot);
    EXPECT_EQ(t.DashMs, c.dash);
    EXPECT_EQ(t.ElementGapMs, c.element_gap);
    EXPECT_EQ(t.LetterGapMs, c.letter_gap);
    EXPECT_EQ(t.WordGapMs, c.word_gap);
  }
  // Leaves the unit at 0, since this plain TEST runs without the fixture's reset.
  keying::SetKeyingTimes(0);
}

}  // namespace
