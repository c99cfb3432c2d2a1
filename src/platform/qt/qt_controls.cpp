// Fonts and controls on Qt 6 Widgets: labels, input fields and buttons, their
// Tab order, and the labels that replace others while a command holds the
// thread, made when the keying they show is heard.
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QValidator>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/clock.h"
#include "platform/display_timing.h"
#include "platform/platform.h"
#include "platform/qt/qt_state.h"
#include "platform/sdl/sound_sdl.h"

namespace platform::qt {
namespace {

// Field 21: letters become upper case as they are typed or pasted, by Unicode
// case mapping (å gives Å, ß gives SS). Only what an edit puts in changes:
// the text the field was made with (the message as stored in the settings
// file) and every character already in it stay as they are. The cursor stays
// behind the same character.
class UpperCaseValidator : public QValidator {
 public:
  explicit UpperCaseValidator(QLineEdit* field) : QValidator(field), accepted_(field->text()) {}

  State validate(QString& input, int& pos) const override {
    // What the edit put in lies between the longest common start and end of
    // the text before and after it; the cursor stands right after it.
    const qsizetype shorter = std::min(input.size(), accepted_.size());
    qsizetype end = 0;
    const qsizetype end_limit = std::min<qsizetype>(shorter, input.size() - pos);
    while (end < end_limit &&
           input[input.size() - 1 - end] == accepted_[accepted_.size() - 1 - end])
      ++end;
    qsizetype start = 0;
    const qsizetype start_limit = std::min(input.size(), accepted_.size()) - end;
    while (start < start_limit && input[start] == accepted_[start]) ++start;
    const QString inserted = input.mid(start, input.size() - start - end);
    const QString upper = inserted.toUpper();
    if (upper != inserted) {
      if (pos >= start + inserted.size())
        pos += static_cast<int>(upper.size() - inserted.size());
      else if (pos > start)
        pos = static_cast<int>(start + inserted.left(pos - start).toUpper().size());
      input = input.left(start) + upper + input.right(end);
    }
    accepted_ = input;
    return Acceptable;
  }

 private:
  mutable QString accepted_;  // the text after the last edit
};

// An input field raises a control event when it gains or loses the focus.
class FocusWatch : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
      QueueControlEvent(watched->property(kNumberProperty).toInt());
    return false;
  }
};

FocusWatch* focus_watch = nullptr;

// Tags a new widget with its control's number and kind, and puts it in place.
void Place(QWidget* widget, const Control& control) {
  widget->setProperty(kNumberProperty, control.number);
  widget->setProperty(kKindProperty, static_cast<int>(control.kind));
  widget->setGeometry(control.geometry);
}

QWidget* MakeLabel(ControlKind kind, const QString& text) {
  QLabel* label = NewKeyerLabel(state.window);
  label->setTextFormat(Qt::PlainText);  // "&" is shown, not taken as a mnemonic
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setWordWrap(true);
  label->setFocusPolicy(Qt::NoFocus);
  // Labels stand on the face colour, over the white background.
  label->setAutoFillBackground(true);
  if (kind == ControlKind::kBorderedLabel) label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  label->setText(text);
  return label;
}

QWidget* MakeField(int number, ControlKind kind, const QString& text) {
  auto* field = new QLineEdit(state.window);
  field->setMaxLength(std::numeric_limits<int>::max());  // no length limit
  field->setText(text);  // as given: the upper case applies to edits only
  if (kind == ControlKind::kUpperCaseField) field->setValidator(new UpperCaseValidator(field));
  field->installEventFilter(focus_watch);
  QObject::connect(field, &QLineEdit::textEdited, [number] { QueueControlEvent(number); });
  return field;
}

QWidget* MakeButton(int number, const QString& text) {
  QString shown = text;
  shown.replace(QLatin1Char('&'), QLatin1String("&&"));
  auto* button = new QPushButton(shown, state.window);
  button->setAutoDefault(false);  // Enter does not click it
  button->setDefault(false);
  QObject::connect(button, &QPushButton::clicked, [number] { QueueControlEvent(number); });
  return button;
}

}  // namespace

void WatchFocus() {
  if (!focus_watch) focus_watch = new FocusWatch(state.app);
}

// A control that exists, with or without its widget yet.
Control* FindAny(ControlHandle handle) {
  auto it = state.controls.find(handle);
  return it == state.controls.end() ? nullptr : &it->second;
}

Control* Find(ControlHandle handle) {
  auto it = state.controls.find(handle);
  if (it == state.controls.end() || !it->second.widget) return nullptr;
  return &it->second;
}

void TimeLabels() { display_timing::Pause(clock::NowNs(), sdl::HeardDelayNs()); }

// The label waits no more: it is made, shown and announced, and the labels of
// its number that it and those before it replaced go.
void MakeDueLabels(std::int64_t now_ns, bool all) {
  for (int handle : all ? display_timing::TakeAll() : display_timing::TakeDue(now_ns)) {
    Control* c = FindAny(handle);
    if (!c || !c->deferred) continue;
    QWidget* widget = MakeLabel(c->kind, c->text);
    Place(widget, *c);
    if (c->accessible_name) widget->setAccessibleName(*c->accessible_name);
    widget->show();
    c->widget = widget;
    c->deferred = false;
    PaintSoon(widget);
    if (c->accessible_name) Announce(static_cast<QLabel*>(widget));
    const int number = c->number;
    for (auto it = state.controls.begin(); it != state.controls.end();) {
      const bool replaced = it->first < handle && it->second.gone && it->second.number == number;
      if (!replaced) {
        ++it;
        continue;
      }
      if (QWidget* old = it->second.widget.data()) {
        PaintUncovered(old);
        delete old;
      }
      it = state.controls.erase(it);
    }
  }
}

void ForgetControls() {
  state.controls.clear();
  (void)display_timing::TakeAll();
  state.last_in_tab_order = nullptr;
}

}  // namespace platform::qt

namespace platform {

using qt::state;

// ---- Fonts ------------------------------------------------------------------

FontHandle CreateFont(std::u16string_view face, int points, bool bold) {
  if (!state.app) return 0;
  QScreen* screen = QGuiApplication::primaryScreen();
  const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
  QFont font(qt::FromUtf16(face));
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(points * dpi / 72.0))));
  font.setBold(bold);
  state.fonts.push_back(font);
  return static_cast<FontHandle>(state.fonts.size());
}

// ---- Controls ---------------------------------------------------------------

ControlHandle CreateControl(int number, ControlKind kind, int x, int y, int width,
                            int height, std::u16string_view text) {
  if (!state.window) return 0;
  const QString content = qt::FromUtf16(text);
  bool replaces = false;
  for (const auto& [h, c] : state.controls)
    if ((c.widget || c.deferred) && c.number == number) replaces = true;

  // A display replaced while the window is up (the keying does it for every
  // character, just before the character's first tone) is made when that
  // step of the keying is heard (display_timing.h), so that the window shows
  // what is heard, not what the keying thread, ahead of the sound, is at. With
  // no delay it is made at the thread's next pause, the sleep of that tone:
  // making a label costs up to half a millisecond after the thread has slept,
  // time that would otherwise be added to the silence before the tone.
  qt::Control control;
  control.number = number;
  control.kind = kind;
  control.text = content;
  control.replaces = replaces;
  control.geometry = QRect(x, y, width, height);
  const ControlHandle handle = state.next_handle++;
  const bool label = kind == ControlKind::kLabel || kind == ControlKind::kBorderedLabel;
  if (label && replaces && state.window->isVisible()) {
    control.deferred = true;
    state.controls[handle] = control;
    display_timing::Changed(handle);
    return handle;
  }

  QWidget* widget = nullptr;
  switch (kind) {
    case ControlKind::kLabel:
    case ControlKind::kBorderedLabel:
      widget = qt::MakeLabel(kind, content);
      break;
    case ControlKind::kInputField:
    case ControlKind::kUpperCaseField:
      widget = qt::MakeField(number, kind, content);
      break;
    case ControlKind::kButton:
      widget = qt::MakeButton(number, content);
      break;
  }
  if (!widget) return 0;
  qt::Place(widget, control);

  // Fields and buttons follow those made before them in the Tab order; the
  // chain closes on itself, so Tab from the last goes to the first.
  if (widget->focusPolicy() != Qt::NoFocus) {
    if (state.last_in_tab_order) QWidget::setTabOrder(state.last_in_tab_order, widget);
    state.last_in_tab_order = widget;
  }

  widget->show();
  // The keying replaces labels while it holds the thread: painted at its next
  // pause, not only when the loop runs again.
  qt::PaintSoon(widget);

  control.widget = widget;
  state.controls[handle] = control;
  return handle;
}

void DestroyControl(ControlHandle control) {
  auto it = state.controls.find(control);
  if (it == state.controls.end()) return;
  // A label whose successor waits for its time stays until that is made.
  const int number = it->second.number;
  for (const auto& [handle, c] : state.controls) {
    if (handle > control && c.deferred && c.number == number) {
      it->second.gone = true;
      return;
    }
  }
  QPointer<QWidget> widget = it->second.widget;
  state.controls.erase(it);
  if (!widget) return;  // a replacement never made
  qt::PaintUncovered(widget.data());  // what stood under it shows again
  delete widget.data();
}

void SetControlFont(ControlHandle control, FontHandle font) {
  qt::Control* c = qt::Find(control);
  if (!c || font <= 0 || font > static_cast<int>(state.fonts.size())) return;
  c->widget->setFont(state.fonts[font - 1]);
  qt::PaintSoon(c->widget);
}

void SetControlTextColor(ControlHandle control, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  qt::Control* c = qt::Find(control);
  if (!c) return;
  QPalette palette = c->widget->palette();
  const QColor colour(r, g, b);
  palette.setColor(QPalette::WindowText, colour);  // labels
  palette.setColor(QPalette::Text, colour);        // input fields
  palette.setColor(QPalette::ButtonText, colour);  // buttons
  c->widget->setPalette(palette);
  qt::PaintSoon(c->widget);
}

std::u16string ControlText(ControlHandle control) {
  qt::Control* c = qt::FindAny(control);
  if (!c) return {};
  if (c->deferred) return qt::ToUtf16(c->text);
  if (auto* field = qobject_cast<QLineEdit*>(c->widget.data())) return qt::ToUtf16(field->text());
  if (auto* label = qobject_cast<QLabel*>(c->widget.data())) return qt::ToUtf16(label->text());
  return qt::ToUtf16(c->text);
}

void SetAccessibleName(ControlHandle control, std::u16string_view name) {
  qt::Control* c = qt::FindAny(control);
  if (!c) return;
  if (c->deferred) {  // named, and announced, when it is made
    c->accessible_name = qt::FromUtf16(name);
    return;
  }
  c->widget->setAccessibleName(qt::FromUtf16(name));
  if (auto* label = qobject_cast<QLabel*>(c->widget.data()); label && c->replaces)
    qt::Announce(label);
}

}  // namespace platform
