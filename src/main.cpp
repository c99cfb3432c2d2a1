// marlivox, the program the user starts. It links no window toolkit: the
// window is a program of its own, marlivox-window (main_window.cpp), which
// this one starts in its place, with the same command line, whenever the
// window is wanted. Without a window it keys a Run itself (--no-window
// --run, for a beacon on a machine with no display), or writes what a Test
// keys to a WAV file (--render), through the platform without a window
// (platform/headless). So a beacon loads no toolkit and needs no X server.
//
// It also answers --help, --version and --list-outputs without the window.
// A bad command line exits 2.
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/shell.h"
#include "options/options.h"
#include "options/options_file.h"
#include "platform/files.h"
#include "platform/headless/headless.h"
#include "platform/ptt/ptt.h"
#include "platform/sdl/sound_options.h"
#include "platform/sdl/sound_outputs.h"
#include "platform/serial/serial.h"
#include "window/window.h"

#ifndef MARLIVOX_WINDOW_KEYER
#define MARLIVOX_WINDOW_KEYER "../libexec/marlivox/marlivox-window"
#endif

namespace {

constexpr char kWindowKeyerName[] = "marlivox-window";


// Whether the command line alone asks for the keyer with its window (no
// --no-window, no --render, nothing that ends it at once, nothing wrong).
bool WantsWindow(int argc, char** argv) {
  options::Options parsed;
  std::string error;
  return options::Parse({argv + std::min(argc, 1), argv + argc}, parsed, error) ==
             options::Action::kRun &&
         !parsed.start.no_window && parsed.start.render.empty();
}

// The window keyer beside this program (a build directory), or where the
// installation puts it, relative to this program's directory.
std::string WindowKeyerPath() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = ".";
  if (n > 0) {
    dir.assign(self, static_cast<std::size_t>(n));
    dir.erase(dir.rfind('/'));
  }
  const std::string beside = dir + "/" + kWindowKeyerName;
  if (access(beside.c_str(), X_OK) == 0) return beside;
  const std::string installed = MARLIVOX_WINDOW_KEYER;
  return installed.starts_with('/') ? installed : dir + "/" + installed;
}

// The window keyer takes this process's place: the same process, with the
// same command line and environment.
int StartWindow(char** argv) {
  const std::string path = WindowKeyerPath();
  execv(path.c_str(), argv);
  std::fprintf(stderr, "marlivox: cannot start the window (%s: %s)\n", path.c_str(),
               std::strerror(errno));
  return 1;
}

// --render FILE.wav: what a Test keys, whole or not at all.
int Render(const std::string& path) {
  platform::headless::BeginRender();
  if (!app::KeyTestForRecording()) {
    std::fprintf(stderr, "marlivox: nothing rendered: the settings in marlivox.cnf cannot be keyed\n");
    return 2;
  }
  const auto samples = platform::headless::FinishRender();
  if (!samples) {
    std::fprintf(stderr, "marlivox: nothing rendered: a Test that lasts longer than %d s is "
                         "too long for --render\n",
                 platform::headless::kMaxRenderSeconds);
    return 2;
  }
  errno = 0;
  if (!platform::files::ReplaceFile(path.c_str(), platform::headless::WaveImage(*samples))) {
    const int why = errno;
    std::fprintf(stderr, "marlivox: cannot write %s%s%s\n", path.c_str(), why ? ": " : "",
                 why ? std::strerror(why) : "");
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ptt::ReserveStandardFds();
  // The window reads the options file itself, and says what is wrong with it
  // in a box: this program does not read it first.
  if (WantsWindow(argc, argv)) return StartWindow(argv);
  const options::Start start = options::ReadStartOptions(argc, argv);
  switch (start.action) {
    case options::Action::kHelp:
    case options::Action::kVersion:
      return 0;
    case options::Action::kExitError:
      return 2;
    case options::Action::kListOutputs:
      return platform::sdl::PrintOutputs();
    case options::Action::kRun:
      break;
  }
  platform::ptt::KeepStartOptions(start.options.ptt);
  platform::sdl::KeepSoundOptions(start.options.sound);
  if (!start.options.start.render.empty()) return Render(start.options.start.render);
  // Without a window, an options file that cannot be used stops the start:
  // no one would see that no PTT is keyed from it. Its line is on standard
  // error already.
  if (!start.file_trouble.empty()) {
    std::fprintf(stderr, "marlivox: without a window the keyer does not start while its options "
                         "file cannot be used\n");
    return 2;
  }
  if (std::string error; !platform::sdl::ChooseOutput(start.options.sound.output, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  // The key line's and the PTT line's ports are opened, and their lines
  // lowered, before the keying starts.
  const platform::serial::Config lines =
      platform::serial::ConfigFrom(start.options.serial, start.options.ptt);
  if (std::string why; !platform::serial::Start(lines, why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 2;
  }
  // The status line and the count of transmissions, for a journal.
  const int told[] = {window::kStatusLabel, window::kCountView};
  platform::headless::TellLabels(told);
  app::RunWithoutWindow();
}
