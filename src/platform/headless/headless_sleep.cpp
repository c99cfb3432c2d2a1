// The millisecond sleep without a window. Its deadline comes from the keying
// schedule (platform/schedule.h), as the window's does: a sleep ends at the
// previous step's scheduled end plus its length, so that a late wake-up never
// shifts what follows. There is no window to serve meanwhile, but the lines
// told of the status and the count are written as they come due; with PTT, a
// tone still sounding when PTT's time-out runs out is cut at the next look,
// which comes every kTimeOutLookNs.
//
// A long silence (the pause between the transmissions of a beacon, most of
// its time) closes the sound device, as the window's idle wait does: the
// sound library's threads then sleep too, and the next tone opens it again
// on a fresh schedule, anchored at the end of the silence.
//
// While rendering, nothing waits: the schedule moves on by the sleep's
// length and the stream is rendered up to there.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/clock.h"
#include "platform/display_timing.h"
#include "platform/headless/headless_internal.h"
#include "platform/platform.h"
#include "platform/ptt/ptt.h"
#include "platform/schedule.h"
#include "platform/sdl/sound_sdl.h"
#include "platform/sound/tone_renderer.h"

namespace platform {
namespace {

using clock::NowNs;

constexpr std::int64_t kTimeOutLookNs = 20'000'000;
// The very end of a sleep is spent watching the clock, so that the next step
// is due on time.
constexpr std::int64_t kSleepSpinNs = 200'000;
// A silence at least this long closes the sound device.
constexpr std::int32_t kCloseDeviceMs = 2000;

void SleepRoughlyUntil(std::int64_t until_ns) {
  const timespec until{static_cast<time_t>(until_ns / 1'000'000'000),
                       static_cast<long>(until_ns % 1'000'000'000)};
  while (NowNs() < until_ns &&
         clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// Sleeps until until_ns, looking up at each told line's time (and with PTT
// every kTimeOutLookNs at its time-out).
void SleepLooking(std::int64_t until_ns) {
  for (;;) {
    headless::internal::WriteDueLines();
    if (ptt::Active()) sdl::CutToneOnPttTimeout();
    const std::int64_t now_ns = NowNs();
    if (now_ns >= until_ns) return;
    std::int64_t next_ns = until_ns;
    if (ptt::Active()) next_ns = std::min(next_ns, now_ns + kTimeOutLookNs);
    if (const auto due_ns = display_timing::NextDue()) next_ns = std::min(next_ns, *due_ns);
    SleepRoughlyUntil(std::max(next_ns, now_ns));
  }
}

}  // namespace

namespace headless::internal {

void WriteLinesUntil(std::int64_t until_ns) { SleepLooking(until_ns); }

}  // namespace headless::internal

void SleepMs(std::int32_t ms) {
  const bool rendering = headless::internal::Rendering();
  // The lines told since the last pause belong to the step this sleep
  // starts at: they are timed before the schedule moves on.
  if (!rendering) headless::internal::TimeLines();
  const std::int64_t deadline_ns = schedule::SleepEnd(ms, NowNs());
  if (rendering) {
    headless::internal::RenderUpTo(deadline_ns);
    return;
  }
  if (ms >= kCloseDeviceMs && !sound::ToneSounding()) {
    SleepLooking(sdl::PlayedOutNs());  // the lines follow the last tones out
    sdl::EnterIdle();
  }
  SleepLooking(deadline_ns - kSleepSpinNs);
  while (NowNs() < deadline_ns) {
  }
}

}  // namespace platform
