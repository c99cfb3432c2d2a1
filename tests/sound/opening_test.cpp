// When the keying thread asks for the sound device, in virtual time.
#include "platform/sound/opening.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace platform::sound {
namespace {

// Nanoseconds in a millisecond, since the plan is asked with times in nanoseconds.
constexpr std::int64_t kMs = 1'000'000;

TEST(Opening, TheFirstTryOfACommandWaitsAndARetryAfterAFailureNeitherComesSoonNorWaits) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> failed_ns;
    std::int64_t now_ns;
    bool ask;
    bool wait;
  };
  // Only the first try of a command, with no failure stamp, waits. After a failure at 5000 ms the
  // device is asked for again from 6000 ms on, a full second later, and never with a wait.
  const Case cases[] = {
      {"nothing failed in this command", std::nullopt, 5'000 * kMs, true, true},
      {"the element right after a failure", 5'000 * kMs, 5'004 * kMs, false, false},
      {"just before a second has passed", 5'000 * kMs, 5'999 * kMs, false, false},
      {"a second after the failure", 5'000 * kMs, 6'000 * kMs, true, false},
      {"long after it", 5'000 * kMs, 60'000 * kMs, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // failed_ns is empty when nothing has failed in the command.
    const OpeningPlan plan = PlanOpening(c.failed_ns, c.now_ns);
    EXPECT_EQ(plan.ask, c.ask);
    EXPECT_EQ(plan.wait, c.wait);
  }
}

}  // namespace
}  // namespace platform::sound
