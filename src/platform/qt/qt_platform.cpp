// The Qt platform's start-up and end.
//
// The keyer drives Qt itself: there is no QApplication::exec(). WaitEvent and
// PollEvent (qt_events.cpp) process Qt's events one batch at a time, and the
// controls report what happens to them by queueing their numbers, which those
// two calls hand out first. The other concerns live beside this file, each in
// its own: see qt_state.h.
#include <QApplication>
#include <QGuiApplication>
#include <QStyleHints>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/ptt/ptt.h"
#include "platform/qt/qt_internal.h"
#include "platform/qt/qt_state.h"
#include "platform/sdl/sound_sdl.h"
#include "platform/start_notes.h"

// The icon is compiled into this static library; nothing refers to it by
// name, so it is registered by hand (outside any namespace, as Qt requires).
static void RegisterResources() { Q_INIT_RESOURCE(marlivox); }

namespace platform::qt {

/* Module state, shared by the Qt platform files (qt_state.h) */
State state;

}  // namespace platform::qt

namespace platform {

using qt::state;

namespace {

// What main() noted for the start, in the order noted.
struct StartNote {
  std::string title, text;
};
std::vector<StartNote> start_notes;

}  // namespace

void NoteForStart(std::string title, std::string text) {
  start_notes.push_back({std::move(title), std::move(text)});
}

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
    sdl::WarmUpSound();
  }
  if (state.app) {
    RegisterResources();
    qt::WatchFocus();
    qt::InstallLabelAccessibility();
    // A blinking text cursor would wake the idle keyer twice a second; the
    // cursor stands still instead.
    QGuiApplication::styleHints()->setCursorFlashTime(0);
    QApplication::setWindowIcon(qt::AppIcon());
    // What the start noted is told before the window is: a keyer that keys
    // no PTT, for one, must not look as if it would.
    for (const StartNote& note : start_notes) {
      ShowMessageBox(qt::ToUtf16(QString::fromStdString(note.title)),
                     qt::ToUtf16(QString::fromStdString(note.text)));
    }
    start_notes.clear();
  }
}

bool PrepareSurface() { return state.app != nullptr && qt::CheckDisplay(); }

void EndProcess() {
  ptt::ReleaseNow();  // the transmitter first
  qt::StopLinkLabel();
  const bool sound_closed = sdl::ShutdownSound();
  CloseWindow();
  state.fonts.clear();
  if (state.own_app) {
    delete state.app;
    state.app = nullptr;
  }
  std::fflush(nullptr);
  // A sound server that does not answer holds a thread of the sound library
  // inside its client library: the process then ends without running the
  // libraries' exit code, which could wait for that thread.
  if (!sound_closed) _exit(0);
  std::exit(0);
}

}  // namespace platform
