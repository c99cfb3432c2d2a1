// The main window on Qt 6 Widgets: the window and its close request, its
// white background, painting at the thread's pauses, and message boxes.
#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>
#include <QScreen>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/qt/qt_internal.h"
#include "platform/qt/qt_state.h"

namespace platform::qt {
namespace {

// Puts the window's frame (title bar included) in the middle of the primary
// screen; a window larger than the screen goes to its edge.
void Centre(QWidget* window) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->geometry();
  const QSize outer = window->frameGeometry().size();
  const int x = (area.width() - std::min(area.width(), outer.width())) / 2;
  const int y = (area.height() - std::min(area.height(), outer.height())) / 2;
  state.centred_for = outer;
  window->move(area.x() + x, area.y() + y);
}

// The main window: its close request (close box, system menu, Alt+F4) is
// consumed and it stays open.
class KeyerWindow : public QWidget {
 public:
  KeyerWindow()
      : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                             Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {}

 protected:
  void closeEvent(QCloseEvent* event) override { event->ignore(); }

  // A window manager tells the size of its frame only once the window is
  // mapped; when it does, the window is centred again by its real outer size.
  void moveEvent(QMoveEvent* event) override {
    QWidget::moveEvent(event);
    if (frameGeometry().size() != state.centred_for) Centre(this);
  }
};

}  // namespace

QIcon AppIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 64})
    icon.addFile(QStringLiteral(":/marlivox/icon_%1.png").arg(size), QSize(size, size));
  return icon;
}

// Times the labels changed since the last pause and makes those due, paints
// what changed since the last one and sends it to the X server.
void PaintPending() {
  TimeLabels();
  MakeDueLabels(clock::NowNs());
  const QRegion uncovered = std::exchange(state.uncovered, QRegion());
  const auto unpainted = std::exchange(state.unpainted, {});
  if (!state.window || !state.window->isVisible()) return;
  if (!uncovered.isEmpty()) state.window->repaint(uncovered);
  for (const QPointer<QWidget>& widget : unpainted)
    if (widget) widget->repaint();
  FlushToServer();
}

QWidget* MainWindow() { return state.window; }

}  // namespace platform::qt

namespace platform {

using qt::state;

// ---- Message boxes ----------------------------------------------------------

void ShowMessageBox(std::u16string_view title, std::u16string_view text) {
  if (!state.app) {
    // No display to show a box on.
    std::fprintf(stderr, "%s: %s\n", qt::FromUtf16(title).toUtf8().constData(),
                 qt::FromUtf16(text).toUtf8().constData());
    std::fflush(stderr);
    qt::ExplainMissingDisplay();
    return;
  }
  // The box holds the thread for as long as the user takes: the window shows
  // every change made before it, heard or not.
  qt::MakeDueLabels(0, /*all=*/true);
  qt::PaintPending();
  QMessageBox box(state.window);
  box.setWindowTitle(qt::FromUtf16(title));
  box.setTextFormat(Qt::PlainText);
  box.setText(qt::FromUtf16(text));
  box.setIcon(QMessageBox::NoIcon);
  box.setStandardButtons(QMessageBox::Ok);
  box.setDefaultButton(QMessageBox::Ok);
  box.exec();
}

// ---- Main window and its background -----------------------------------------

void OpenWindow(std::u16string_view title, int client_width, int client_height) {
  if (!state.app || state.window) return;
  auto* window = new qt::KeyerWindow;
  window->setWindowTitle(qt::FromUtf16(title));
  window->setWindowIcon(qt::AppIcon());
  window->setFixedSize(client_width, client_height);
  state.window = window;
  qt::Centre(window);
  window->show();
  window->activateWindow();
  qt::Centre(window);
  qt::OpenLinkLabel();
  qt::FlushToServer();
}

void CloseWindow() {
  qt::ForgetControls();
  delete state.window.data();  // takes the surface and every control with it
  state.window = nullptr;
  state.surface = nullptr;
  qt::FlushToServer();
}

void OpenSurface(int x, int y, int width, int height) {
  if (!state.window || state.surface) return;
  auto* surface = new QWidget(state.window);
  surface->setGeometry(x, y, width, height);
  surface->setFocusPolicy(Qt::NoFocus);
  surface->setAutoFillBackground(true);
  surface->lower();  // under every control
  surface->show();
  state.surface = surface;
}

void ClearSurface(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  if (!state.surface) return;
  QPalette palette = state.surface->palette();
  palette.setColor(QPalette::Window, QColor(r, g, b));
  state.surface->setPalette(palette);
  qt::PaintSoon(state.surface);
}

// Nothing is drawn on the surface but its clear, so drawing needs no setup.
void BeginDraw() {}
void EndDraw() {}

void PresentSurface() {
  qt::PaintSoon(state.window);
  qt::PaintPending();
}

}  // namespace platform
