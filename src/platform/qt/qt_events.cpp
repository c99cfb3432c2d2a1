// The event source: control events queued by the controls, handed out first
// by WaitEvent and PollEvent, which otherwise process Qt's own events one
// batch at a time.
#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <optional>

#include "platform/platform.h"
#include "platform/qt/qt_state.h"
#include "platform/sdl/sound_sdl.h"

namespace platform::qt {

void QueueControlEvent(int number) { state.pending.push_back(number); }

}  // namespace platform::qt

namespace platform {

using qt::state;

namespace {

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
  // last tone has played out.
  sdl::EnterIdle();
  qt::PaintPending();
  if (state.app) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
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
