// The state that the Qt platform files share among themselves, and the
// helpers each offers the others. Not for the logic, nor for qt_x11.cpp, which
// keeps its own.
//
// qt_platform.cpp   start-up and end
// qt_sleep.cpp      the sleep, on the keying schedule; labels made as they
//                   come due while it sleeps
// qt_window.cpp     the main window, its close request, painting at the
//                   pauses (the controls' waiting labels made first), message boxes
// qt_controls.cpp   fonts, controls, labels made at the next pause; calls
//                   nothing of qt_window.cpp
// qt_accessibility.cpp  what a screen reader is told about labels
// qt_events.cpp     the control events and the event source
// qt_ptt_label.cpp  the line that says what push-to-talk is doing
#pragma once

#include <QFont>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QRegion>
#include <QSize>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/ptt/ptt.h"

class QApplication;
class QIcon;
class QLabel;

namespace platform::qt {

// Each control widget carries the number and kind it was made with.
inline constexpr char kNumberProperty[] = "marlivox_number";
inline constexpr char kKindProperty[] = "marlivox_kind";

struct Control {
  QPointer<QWidget> widget;
  int number = 0;
  ControlKind kind = ControlKind::kLabel;
  QString text;  // as given; a button shows it with its ampersands doubled
  bool replaces = false;  // another control bore its number when it was made
  // A label that replaces another while a command holds the thread is made
  // when the keying step it was changed at is heard (display_timing.h); until
  // then it has no widget.
  bool deferred = false;
  // Destroyed while a label that replaces it waits: it stays on screen, and
  // is still made at its own time if it waits too, until that one is made.
  bool gone = false;
  QRect geometry;
  std::optional<QString> accessible_name;
};

/* Module state */
struct State {
  QApplication* app = nullptr;
  bool own_app = false;  // made here, not by a test binary
  QPointer<QWidget> window;
  QPointer<QWidget> surface;
  QSize centred_for;  // the outer size the window was last centred by
  std::vector<QFont> fonts;  // FontHandle n is fonts[n - 1]
  std::map<ControlHandle, Control> controls;
  ControlHandle next_handle = 1;
  QPointer<QWidget> last_in_tab_order;
  std::deque<int> pending;  // control numbers not yet handed out
  // Painted at the thread's next pause: areas that controls left (window
  // coordinates) and the controls made since.
  QRegion uncovered;
  std::vector<QPointer<QWidget>> unpainted;
};
extern State state;  // qt_platform.cpp

inline QString FromUtf16(std::u16string_view text) {
  return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
}

inline std::u16string ToUtf16(const QString& text) { return text.toStdU16String(); }

// Changes made while no event loop runs are painted at the thread's next
// pause: the next sleep, wait or message box (PaintPending). During a
// transmission that is the sleep of the next tone or gap, which follows within
// microseconds; the painting (about half a millisecond for a replaced label)
// then happens while the tone sounds instead of adding to the silence before
// it. These two only note what is to be painted, for any of the Qt files.

// A widget to paint at the next pause.
inline void PaintSoon(QWidget* widget) {
  if (widget) state.unpainted.emplace_back(widget);
}

// What a control that goes away leaves uncovered, to paint at the next pause.
inline void PaintUncovered(QWidget* widget) {
  if (!widget || !state.window) return;
  state.uncovered += QRect(widget->mapTo(state.window, QPoint(0, 0)), widget->size());
}

// ---- qt_window.cpp ----------------------------------------------------------

// The icon of the window and of the application.
QIcon AppIcon();

// At a pause: times the labels changed since the last one (TimeLabels),
// makes those due (MakeDueLabels), paints what changed since the last pause
// and sends it to the X server.
void PaintPending();

// ---- qt_sleep.cpp -----------------------------------------------------------

// Makes each label as it comes due, until the monotonic clock reaches
// until_ns: the displays follow the last tones of a command as they play out.
void ShowLabelsUntil(std::int64_t until_ns);

// ---- qt_controls.cpp --------------------------------------------------------

// The input fields raise a control event when they gain or lose the focus
// (once; needs the application).
void WatchFocus();

// A control that exists, with or without its widget yet; nullptr if none.
Control* FindAny(ControlHandle handle);
// A control that has its widget; nullptr if none.
Control* Find(ControlHandle handle);

// A pause of the keying thread: the labels that replaced others since the
// last one learn when they are due, at the keying step under way and the
// sound output's delay. A sleep calls it before it moves the schedule on.
void TimeLabels();

// The replacing labels due by now_ns are made, shown and announced, and the
// labels they replace go; with `all`, every waiting label, due or not.
void MakeDueLabels(std::int64_t now_ns, bool all = false);

// The window goes, and its widgets with it: every control is forgotten, with
// the labels waiting to be made and those waiting to go.
void ForgetControls();

// ---- qt_accessibility.cpp ---------------------------------------------------

// Gives the keyer's labels their accessible interface (once).
void InstallLabelAccessibility();

// A new label of the keyer's own, which a screen reader is told about as
// LabelAccessible says.
QLabel* NewKeyerLabel(QWidget* parent);

// Tells a screen reader that a display re-created with new text changed.
void Announce(QLabel* label);

// ---- qt_events.cpp ----------------------------------------------------------

// Queues a control event for WaitEvent/PollEvent to hand out.
void QueueControlEvent(int number);

// ---- qt_ptt_label.cpp -------------------------------------------------------

// Where the PTT line stands: under the buttons, where the grid's captions start.
inline constexpr int kLinkLabelX = 120;
inline constexpr int kLinkLabelY = 650;
inline constexpr int kLinkLabelWidth = 800;
inline constexpr int kLinkLabelHeight = 20;

// The line's text for a state of the link to the daemon at `address`.
QString LinkText(ptt::Link link, const QString& address);

// With PTT only: the line made on the main window, showing the link's state
// now and told each change (once; after OpenWindow).
void OpenLinkLabel();

// Shows a state of the link on the line, painted and announced at the next pause.
void ShowLink(ptt::Link link);

// No more changes are told (before the application goes).
void StopLinkLabel();

}  // namespace platform::qt
