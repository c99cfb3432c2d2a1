// The event source: control events queued by the controls, handed out first
// by WaitEvent and PollEvent, which otherwise process Qt's own events one
// batch at a time.
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/clock.h"
#include "platform/display_timing.h"
#include "platform/platform.h"
#include "platform/qt/qt_state.h"
#include "platform/sdl/sound_sdl.h"

namespace platform::qt {

void QueueControlEvent(int number) { state.pending.push_back(number); }

}  // namespace platform::qt

namespace platform {

using qt::state;

namespace {

// A label still waiting for its time (the end of a command, heard after
// the keying has ended) wakes the wait when it comes due; with none waiting,
// nothing wakes an idle keyer.
void WakeForNextLabel() {
  static QTimer* timer = nullptr;
  const std::optional<std::int64_t> due_ns = display_timing::NextDue();
  if (!due_ns) return;
  if (!timer) {
    timer = new QTimer(QCoreApplication::instance());
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, [] { qt::PaintPending(); });
  }
  // Whole milliseconds, rounded up: the timer never fires before it is due.
  const std::int64_t wait_ns = std::max<std::int64_t>(*due_ns - clock::NowNs(), 0);
  timer->start(static_cast<int>((wait_ns + 999'999) / 1'000'000));
}

std::optional<Event> TakePending() {
  if (state.pending.empty()) return std::nullopt;
  Event event{true, state.pending.front()};
  state.pending.pop_front();
  return event;
}

}  // namespace

Event WaitEvent() {
  if (auto event = TakePending()) return *event;
  // The wait may be long: let the sound output close its device once the
  // last tone has played out, the displays following it meanwhile (the
  // command's last changes are timed at its last step first).
  qt::PaintPending();
  qt::ShowLabelsUntil(sdl::PlayedOutNs());
  sdl::EnterIdle();
  qt::PaintPending();
  if (state.app) {
    WakeForNextLabel();
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return Event{};
}

std::optional<Event> PollEvent() {
  qt::PaintPending();
  if (auto event = TakePending()) return *event;
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  if (!state.app || !dispatcher) return std::nullopt;
  if (!dispatcher->processEvents(QEventLoop::AllEvents)) return std::nullopt;
  return Event{};
}

}  // namespace platform
