// The Qt platform's start-up and end, and the millisecond sleep.
//
// The keyer drives Qt itself: there is no QApplication::exec(). WaitEvent and
// PollEvent (qt_events.cpp) process Qt's events one batch at a time, and the
// controls report what happens to them by queueing their numbers, which those
// two calls hand out first. The other concerns live beside this file, each in
// its own: see qt_state.h.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QGuiApplication>
#include <QStyleHints>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "platform/ptt/ptt.h"
#include "platform/qt/qt_internal.h"
#include "platform/qt/qt_state.h"
#include "platform/sdl/sound_sdl.h"

// The icon is compiled into this static library; nothing refers to it by
// name, so it is registered by hand (outside any namespace, as Qt requires).
static void RegisterResources() { Q_INIT_RESOURCE(marlivox); }

namespace platform::qt {

/* Module state, shared by the Qt platform files (qt_state.h) */
State state;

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

}  // namespace

}  // namespace platform::qt

namespace platform {

using qt::state;

// ---- Start-up and end -------------------------------------------------------

void InitAdapters() {
  sdl::PrepareSound();  // the environment is changed while no other thread runs
  ptt::Start();         // the first other thread, with the --ptt option only
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    state.app = existing;  // a test binary made it
  } else if (qt::CheckDisplay()) {
    // The keyer polls the X server for the keyboard, so it runs on X11 (under
    // Wayland through XWayland), and it draws plain pixels at any DPI.
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    qunsetenv("QT_SCALE_FACTOR");
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    static int argc = 1;
    static char name[] = "marlivox";
    static char* argv[] = {name, nullptr};
    state.app = new QApplication(argc, argv);
    state.own_app = true;
  }
  if (state.app) {
    RegisterResources();
    qt::WatchFocus();
    qt::InstallLabelAccessibility();
    // A blinking text cursor would wake the idle keyer twice a second; the
    // cursor stands still instead.
    QGuiApplication::styleHints()->setCursorFlashTime(0);
    QApplication::setWindowIcon(qt::AppIcon());
  }
}

bool PrepareSurface() { return state.app != nullptr && qt::CheckDisplay(); }

void EndProcess() {
  ptt::ReleaseNow();  // the transmitter first
  sdl::ShutdownSound();
  CloseWindow();
  state.fonts.clear();
  if (state.own_app) {
    delete state.app;
    state.app = nullptr;
  }
  std::fflush(nullptr);
  std::exit(0);
}

// ---- Time -------------------------------------------------------------------

namespace {

std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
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

// Every element waits twice, so a sleep must end at its deadline, not some
// tens of microseconds after it: sleep until just before it, then watch the
// clock for the last stretch.
void SleepUntil(std::int64_t deadline_ns) {
  SleepRoughlyUntil(deadline_ns - qt::kSleepSpinNs);
  while (NowNs() < deadline_ns) {
  }
}

}  // namespace

void SleepMs(std::int32_t ms) {
  const std::int64_t deadline_ns = NowNs() + std::int64_t{std::max(ms, 0)} * 1'000'000;
  qt::PaintPending();
  if (ms <= 0) return;

  // Meanwhile the window is repainted and answers the window manager's ping,
  // but clicks and keys stay queued for the event loop. The waiting between
  // two looks at the window is done by the clock, never by a toolkit timer,
  // which may fire milliseconds late and would make the sleep end late.
  const std::int64_t serve_end_ns = deadline_ns - qt::kSleepTailNs;
  if (state.app && NowNs() < serve_end_ns) {
    while (NowNs() < serve_end_ns) {
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
      SleepRoughlyUntil(std::min(NowNs() + qt::kServeSliceNs, serve_end_ns));
    }
    // Qt takes the X events it held back only at its next wake-up, which
    // might not come before the user does something else: ask for one now.
    if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
      dispatcher->wakeUp();
  }

  // The keyboard snapshot for the read that follows the sleep (a dot reads it
  // around its tone) is asked for in the last milliseconds, off the rhythm:
  // the X server may be busy with our painting and take a while to answer,
  // and nothing here waits for it.
  if (state.window && ms * std::int64_t{1'000'000} > qt::kSleepRequestNs) {
    SleepUntil(deadline_ns - qt::kSleepRequestNs);
    qt::RequestKeyboard();
  }
  SleepUntil(deadline_ns);
}

}  // namespace platform
