// The file of kept rates as text: what an opening finds for its output, and
// what a closing writes back, whatever the file held before.
#include "platform/sound/rate_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform::sound {
namespace {

// Each case is looked up under the one key "pulseaudio default". A line counts only if it holds a
// rate, then a window count (a negative one is refused), then exactly that key. The last such line
// wins, and 1500 ppm is refused as beyond any card.
TEST(RateFile, AnOutputFindsItsOwnLineAndNothingElse) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<double> ppm;  // what is found for "pulseaudio default"
    // Left at zero where nothing is to be found, and compared only when a rate is.
    int windows = 0;
  };
  const Case cases[] = {
      {"its line", "-101.2345 37 pulseaudio default\n", -101.2345, 37},
      {"among others, without a last line end",
       "# a comment\n12.5 3 pulseaudio pipewire default\n-99 8 pulseaudio default", -99, 8},
      {"written by another system's editor", "40 9 pulseaudio default\r\n", 40, 9},
      {"the last of two", "1 1 pulseaudio default\n2 2 pulseaudio default\n", 2, 2},
      {"another output only", "5 5 pulseaudio card\n", std::nullopt},
      {"a key that only begins the same", "5 5 pulseaudio default2\n", std::nullopt},
      {"a rate beyond any card", "1500 9 pulseaudio default\n", std::nullopt},
      {"not a number", "fast 9 pulseaudio default\n", std::nullopt},
      {"a rate with a comma", "12,5 9 pulseaudio default\n", std::nullopt},
      {"no windows", "12.5 pulseaudio default\n", std::nullopt},
      {"negative windows", "12.5 -3 pulseaudio default\n", std::nullopt},
      {"no key", "12.5 3\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"a file of something else", "\x7f" "ELF\x02\x01\x01", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<RateMemory> found = FindRate(c.text, "pulseaudio default");
    // An ASSERT returns from the test, so the first case found when it should not be, or the
    // reverse, ends the loop.
    ASSERT_EQ(found.has_value(), c.ppm.has_value());
    if (!found) continue;
    // The file holds parts per million, but integral is a plain fraction: -101.2345 in the text is
    // expected as -101.2345e-6, within 1e-12.
    EXPECT_NEAR(found->integral, *c.ppm * 1e-6, 1e-12);
    EXPECT_EQ(found->windows, c.windows);
  }
}

// Rewriting one key keeps every other readable line and drops both the unreadable ones and that
// key's old line.
TEST(RateFile, WritingOneOutputKeepsTheOthersAndDropsWhatCannotBeRead) {
  const std::string before =
      "# an old header\n"
      "12.5 3 pulseaudio pipewire default\n"
      "garbage\n"
      "-99 8 pulseaudio default\n"
      "7 4 alsa hw:1\n";
  const std::string after = WithRate(before, "pulseaudio default", RateMemory{-101.23456e-6, 40});
  EXPECT_EQ(after.find("garbage"), std::string::npos);
  EXPECT_EQ(after.find("-99"), std::string::npos);
  // -101.23456 ppm comes back as -101.2346, so it is written to four decimals; a second write of
  // the same memory then yields the same text.
  EXPECT_NEAR(FindRate(after, "pulseaudio default")->integral, -101.2346e-6, 1e-12);
  EXPECT_EQ(FindRate(after, "pulseaudio default")->windows, 40);
  EXPECT_NEAR(FindRate(after, "pulseaudio pipewire default")->integral, 12.5e-6, 1e-12);
  EXPECT_NEAR(FindRate(after, "alsa hw:1")->integral, 7e-6, 1e-12);
  // Written once more, the same text: nothing grows from run to run.
  EXPECT_EQ(WithRate(after, "pulseaudio default", RateMemory{-101.23456e-6, 40}), after);

  // A new output is added; a key's line break cannot split its line.
  const std::string added = WithRate("", "pulseaudio my\nsink", RateMemory{3e-6, 1});
  // The line break inside the key is found again as a space.
  EXPECT_NEAR(FindRate(added, "pulseaudio my sink")->integral, 3e-6, 1e-12);
}

// At the end, a rate is kept once any window has been measured past the kept count. Before the
// end, it takes 16 more windows (66 against 50, not 65), or a count that fell below the kept one.
TEST(RateFile, TheRateIsWrittenAtTheEndAndNowAndThenBefore) {
  struct Case {
    const char* what;
    int windows, kept;
    bool ending, written;
  };
  const Case cases[] = {
      {"nothing measured yet, at the end", 0, 0, true, false},
      {"nothing new since it was read, at the end", 50, 50, true, false},
      {"a little more, at the end", 53, 50, true, true},
      {"a little more, before the end", 53, 50, false, false},
      {"a fresh keyer's first Test", 2, 0, false, false},
      {"one window short of half a minute more", 65, 50, false, false},
      {"half a minute more", 66, 50, false, true},
      {"the loop went back to locking", 3, 50, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TimeToKeep(c.windows, c.kept, c.ending), c.written);
  }
}

}  // namespace
}  // namespace platform::sound
