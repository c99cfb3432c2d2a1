// The line under the buttons that says what push-to-talk is doing: whether
// the rig daemon answers and whether the transmitter is keyed now. Shown only
// when the keyer was started with PTT; the logic knows nothing of it.
//
// The PTT worker tells each change on its own thread; the text is handed to
// this thread as a queued call, which runs at the thread's next pause (the
// idle wait, or a sleep between two elements) and is painted and announced
// there like the keyer's other displays.
#include <QCoreApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPointer>

#include "platform/ptt/ptt.h"
#include "platform/qt/qt_state.h"

namespace platform::qt {
namespace {

/* Module state */
QPointer<QLabel> link_label;

// On the worker's thread, with the PTT module's lock held: hand on, nothing more.
void OnLinkChange(ptt::Link link) {
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, [link] { ShowLink(link); }, Qt::QueuedConnection);
}

}  // namespace

QString LinkText(ptt::Link link, const QString& address) {
  switch (link) {
    case ptt::Link::kConnecting:
      return QStringLiteral("PTT: ansluter till rigctld på %1").arg(address);
    case ptt::Link::kNotAnswering:
      return QStringLiteral("PTT: rigctld på %1 svarar inte, sändaren nycklas inte").arg(address);
    case ptt::Link::kReady:
      return QStringLiteral("PTT: rigctld på %1 svarar, sändaren är inte nycklad").arg(address);
    case ptt::Link::kKeyed:
      return QStringLiteral("SÄNDER – PTT: rigctld på %1 svarar, sändaren är nycklad").arg(address);
    case ptt::Link::kNoGuard:
      return QStringLiteral("PTT: rigctld på %1 svarar, men vaktprocessen saknas: sändaren "
                            "nycklas inte")
          .arg(address);
  }
  return QString();
}

void ShowLink(ptt::Link link) {
  if (!link_label) return;
  const QString text = LinkText(link, QString::fromStdString(ptt::DaemonAddress()));
  if (link_label->text() == text) return;
  link_label->setText(text);
  // On the air at a glance: bold white on red while the transmitter is keyed.
  // The word SÄNDER says the same to whoever does not see the colour, and to
  // a screen reader.
  link_label->setStyleSheet(link == ptt::Link::kKeyed
      ? QStringLiteral("QLabel { background-color: #c00000; color: white; font-weight: bold; }")
      : QString());
  PaintSoon(link_label);
  Announce(link_label);
}

void OpenLinkLabel() {
  if (!state.window || link_label || !ptt::Active()) return;
  QLabel* label = NewKeyerLabel(state.window);
  label->setGeometry(kLinkLabelX, kLinkLabelY, kLinkLabelWidth, kLinkLabelHeight);
  label->setTextFormat(Qt::PlainText);
  label->setFocusPolicy(Qt::NoFocus);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setAccessibleName(QStringLiteral("PTT"));
  link_label = label;
  ptt::SetLinkListener(OnLinkChange);
  ShowLink(ptt::CurrentLink());
  label->show();
}

void StopLinkLabel() { ptt::SetLinkListener(nullptr); }

}  // namespace platform::qt
