// The keyer with its window, marlivox-window: the program that `marlivox`
// (main.cpp) starts in its own process when the window is wanted, with the
// same command line. It reads no environment of its own but the place of its
// options file; its command line and that file hold the push-to-talk and
// sound options, and the command line --help, --version, --list-outputs and
// --run. Every ending of the process once
// they have been read goes through window::QuitProgram with exit code 0.
//
// The options are read as one value in options/; main hands each part its
// own share of it before anything starts, so that no part reads another's.
#include <cstdio>
#include <string>
#include <vector>

#include "app/shell.h"
#include "options/options_file.h"
#include "platform/ptt/ptt.h"
#include "platform/sdl/sound_options.h"
#include "platform/sdl/sound_outputs.h"
#include "platform/serial/serial.h"
#include "platform/start_notes.h"

namespace {


}  // namespace

int main(int argc, char** argv) {
  platform::ptt::ReserveStandardFds();
  options::Start start = options::ReadStartOptions(argc, argv);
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
  if (start.options.start.no_window || !start.options.start.render.empty()) {
    std::fprintf(stderr, "marlivox-window: --no-window and --render are marlivox's own\n");
    return 2;
  }
  // An output that is not there ends a start from a terminal that named it,
  // as any bad option does. Named in the options file, it is one more line of
  // it that the keyer cannot take: the file is not used, a box says so before
  // the window, and the keyer starts with the command line's options alone
  // (the default output, and no PTT from the file, so that no transmitter is
  // keyed while its sound goes elsewhere). A start from the desktop's menu so
  // gets a window that says what is wrong, rather than no window at all.
  std::string error;
  bool chosen = platform::sdl::ChooseOutput(start.options.sound.output, error);
  if (!chosen && options::FileLine(start, "--output") != 0) {
    options::RefuseFileOption(start, "--output", error);
    chosen = platform::sdl::ChooseOutput(start.options.sound.output, error);
  }
  if (!chosen) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  if (!start.file_trouble.empty()) platform::NoteForStart("Options file", start.file_trouble);
  platform::ptt::KeepStartOptions(start.options.ptt);
  platform::sdl::KeepSoundOptions(start.options.sound);
  // The key line's and the PTT line's ports are opened, and their lines
  // lowered, before anything else is started.
  const platform::serial::Config lines =
      platform::serial::ConfigFrom(start.options.serial, start.options.ptt);
  if (std::string why; !platform::serial::Start(lines, why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 2;
  }
  app::Main(start.options.start.run ? app::Start::kRun : app::Start::kWait);
}
