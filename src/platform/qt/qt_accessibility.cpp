// What a screen reader is told about the keyer's labels: a caption by its
// text, a display by its purpose with its text as the value, and a display
// re-created with new text announced as changed.
#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>

#include "platform/qt/qt_state.h"

namespace platform::qt {
namespace {

// The keyer's labels, told apart from Qt's own for their accessible interface.
class KeyerLabel : public QLabel {
 public:
  using QLabel::QLabel;
};

// What a screen reader is told about a label. A caption or hint is known by
// its text. A display given a name (its purpose) has that name and shows its
// text as its value; the text is also its description, which is what the
// Linux accessibility bus carries for a label. Ampersands are read as written.
class LabelAccessible : public QAccessibleWidget {
 public:
  explicit LabelAccessible(QWidget* label) : QAccessibleWidget(label, QAccessible::StaticText) {}

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.readOnly = true;
    return s;
  }

  QString text(QAccessible::Text t) const override {
    const QString shown = static_cast<const QLabel*>(widget())->text();
    const QString name = widget()->accessibleName();
    switch (t) {
      case QAccessible::Name:
        return name.isEmpty() ? shown : name;
      case QAccessible::Value:
        return name.isEmpty() ? QString() : shown;
      case QAccessible::Description:
        if (!name.isEmpty() && widget()->accessibleDescription().isEmpty()) return shown;
        return QAccessibleWidget::text(t);
      default:
        return QAccessibleWidget::text(t);
    }
  }
};

QAccessibleInterface* LabelAccessibleFactory(const QString&, QObject* object) {
  if (auto* label = dynamic_cast<KeyerLabel*>(object)) return new LabelAccessible(label);
  return nullptr;
}

}  // namespace

void InstallLabelAccessibility() {
  static bool installed = false;
  if (installed) return;
  QAccessible::installFactory(LabelAccessibleFactory);
  installed = true;
}

QLabel* NewKeyerLabel(QWidget* parent) { return new KeyerLabel(parent); }

// A display re-created with new text is a new object to a screen reader: tell
// it the text changed, so that it is read out although the focus stays where
// it is.
void Announce(QLabel* label) {
  if (!QAccessible::isActive()) return;
  QAccessibleValueChangeEvent value(label, label->text());
  QAccessible::updateAccessibility(&value);
  QAccessibleEvent description(label, QAccessible::DescriptionChanged);
  QAccessible::updateAccessibility(&description);
}

}  // namespace platform::qt
