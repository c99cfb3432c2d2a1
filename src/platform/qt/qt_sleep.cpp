// The millisecond sleep. Its deadline comes from the keying schedule
// (platform/schedule.h): a sleep ends at the previous step's scheduled end
// plus its length, not at the moment it was called plus its length, so that
// a late wake-up or the work between two sleeps never shifts what follows.
#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/clock.h"
#include "platform/display_timing.h"
#include "platform/platform.h"
#include "platform/qt/qt_internal.h"
#include "platform/qt/qt_state.h"
#include "platform/schedule.h"
#include "platform/sdl/sound_sdl.h"

namespace platform {

using clock::NowNs;
using qt::state;

namespace {

// The last stretch of a sleep is slept by the clock alone, so that serving
// the window can never make the sleep end late.
constexpr std::int64_t kSleepTailNs = 4'000'000;
// The very end of a sleep is spent watching the clock.
constexpr std::int64_t kSleepSpinNs = 200'000;
// How often a long sleep looks at the window: repaints and pings wait at most
// this long.
constexpr std::int64_t kServeSliceNs = 5'000'000;
// When the questions of the keyboard snapshot are sent before a sleep's end.
constexpr std::int64_t kSleepRequestNs = 3'000'000;
// The longest the window goes unserved while a command sleeps in steps too
// short to serve it within them (units of a few milliseconds, or none at
// all): one of those sleeps serves it first. Serving takes well under a millisecond, and the
// schedule absorbs it: the following steps start on time again, and every
// edge keeps its stamp.
constexpr std::int64_t kServeEveryNs = 20'000'000;

/* Module state */
std::int64_t last_served_ns = 0;  // when the window was last served by a sleep

// Lets the window repaint and answer the window manager's ping; clicks and
// keys stay queued for the event loop.
void ServeWindow() {
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  qt::PaintPending();  // the labels whose step is heard by now
  // A tone still sounding when PTT's time-out runs out is cut here, at the
  // keying thread's next look at the window.
  sdl::CutToneOnPttTimeout();
  last_served_ns = NowNs();
}

// Sleeps until the monotonic clock reaches `until_ns`; a few tens of
// microseconds late, as the kernel wakes sleepers.
void SleepRoughlyUntil(std::int64_t until_ns) {
  const timespec until{static_cast<time_t>(until_ns / 1'000'000'000),
                       static_cast<long>(until_ns % 1'000'000'000)};
  while (NowNs() < until_ns &&
         clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// Sleep until just before the deadline, then watch the clock for the last
// stretch: the next step is then due on time, and the sound of its edges
// does not depend on it (the schedule stamps them), but the keyboard read of
// a dot and the displays do.
void SleepUntil(std::int64_t deadline_ns) {
  SleepRoughlyUntil(deadline_ns - kSleepSpinNs);
  while (NowNs() < deadline_ns) {
  }
}

// The next look at the window: a slice after now, and no later than the next
// label is due.
std::int64_t NextServeNs(std::int64_t limit_ns) {
  std::int64_t next_ns = std::min(NowNs() + kServeSliceNs, limit_ns);
  if (const auto due_ns = display_timing::NextDue()) next_ns = std::min(next_ns, *due_ns);
  return next_ns;
}

}  // namespace

namespace qt {

void ShowLabelsUntil(std::int64_t until_ns) {
  while (NowNs() < until_ns) {
    SleepRoughlyUntil(NextServeNs(until_ns));
    PaintPending();
  }
}

}  // namespace qt

void SleepMs(std::int32_t ms) {
  // The labels changed since the last pause belong to the step this sleep
  // starts at: they are timed before the schedule moves on.
  qt::TimeLabels();
  const std::int64_t deadline_ns = schedule::SleepEnd(ms, NowNs());
  qt::PaintPending();
  const bool served_long_ago = state.app && NowNs() - last_served_ns >= kServeEveryNs;
  if (ms <= 0 || NowNs() >= deadline_ns) {  // nothing to wait, or catching up
    if (served_long_ago) ServeWindow();
    return;
  }

  // Meanwhile the window is repainted and answers the window manager's ping,
  // but clicks and keys stay queued for the event loop. The waiting between
  // two looks at the window is done by the clock, never by a toolkit timer,
  // which may fire milliseconds late.
  const std::int64_t serve_end_ns = deadline_ns - kSleepTailNs;
  if (state.app && (NowNs() < serve_end_ns || served_long_ago)) {
    do {
      ServeWindow();
      SleepRoughlyUntil(NextServeNs(serve_end_ns));
    } while (NowNs() < serve_end_ns);
    // Qt takes the X events it held back only at its next wake-up, which
    // might not come before the user does something else: ask for one now.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
      dispatcher->wakeUp();
  }

  // The keyboard snapshot for the read that follows the sleep (a dot reads it
  // around its tone) is asked for in the last milliseconds, off the rhythm:
  // the X server may be busy with our painting and take a while to answer,
  // and nothing here waits for it.
  if (state.window && ms * std::int64_t{1'000'000} > kSleepRequestNs) {
    SleepUntil(deadline_ns - kSleepRequestNs);
    qt::RequestKeyboard();
  }
  SleepUntil(deadline_ns);
}

}  // namespace platform
