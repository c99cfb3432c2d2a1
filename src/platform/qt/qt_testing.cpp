// Reaches into the Qt platform for the window tests; compiled into the test
// binaries only, never into the keyer.
#include "platform/qt/qt_testing.h"

#include "platform/clock.h"
#include "platform/qt/qt_state.h"

namespace platform {

using qt::state;

namespace qt_testing {

// Labels are timed and those due by now are made first, so a replacing label whose step has been
// heard has its widget; Find skips controls still waiting for one, giving nullptr.
QWidget* WidgetOf(ControlHandle control) {
  qt::TimeLabels();
  qt::MakeDueLabels(clock::NowNs());
  qt::Control* c = qt::Find(control);
  return c ? c->widget.data() : nullptr;
}

QWidget* MainWindowWidget() { return state.window; }

QWidget* SurfaceWidget() { return state.surface; }

QList<QWidget*> ControlsWithNumber(int number) {
  // The same make-due step as WidgetOf, so a waiting label counts only once it has its widget.
  qt::TimeLabels();
  qt::MakeDueLabels(clock::NowNs());
  QList<QWidget*> found;
  for (auto& [handle, c] : state.controls)
    if (c.widget && c.number == number) found.append(c.widget);
  return found;
}

int NumberOf(const QWidget* widget) {
  // A widget without the number property yields an invalid QVariant, hence -1.
  const QVariant v = widget ? widget->property(qt::kNumberProperty) : QVariant();
  return v.isValid() ? v.toInt() : -1;
}

ControlKind KindOf(const QWidget* widget) {
  const QVariant v = widget ? widget->property(qt::kKindProperty) : QVariant();
  return v.isValid() ? static_cast<ControlKind>(v.toInt()) : ControlKind::kLabel;
}

QList<int> TakePendingEvents() {
  // Copied oldest first, then cleared, so each event is taken only once.
  QList<int> numbers(state.pending.begin(), state.pending.end());
  state.pending.clear();
  return numbers;
}

}  // namespace qt_testing

}  // namespace platform
