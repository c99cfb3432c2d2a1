// The keyer with its window, marlivox-window: the program that `marlivox`
// (main.cpp) starts in its own process when the window is wanted, with the
// same command line. It reads no environment of its own but the place of its
// options file; its command line and that file hold the push-to-talk and
// sound options, and the command line --help, --version, --list-outputs and
// --run (and, for its PTT guard, that mode). Every ending of the process once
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
#include "platform/start_notes.h"

namespace {

// --list-outputs: one name a line.
int ListOutputs() {
  std::vector<std::string> names;
  std::string why;
  if (!platform::sdl::ListOutputs(names, why)) {
    std::fprintf(stderr, "marlivox: cannot list the sound outputs: %s\n", why.c_str());
    return 2;
  }
  for (const std::string& name : names) std::printf("%s\n", name.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ptt::ReserveStandardFds();
  // The keyer's PTT guard: its own binary again, started by the keyer.
  if (platform::ptt::IsGuardCommandLine(argc, argv)) return platform::ptt::GuardMain(argc, argv);
  const options::Start start = options::ReadStartOptions(argc, argv);
  switch (start.action) {
    case options::Action::kHelp:
    case options::Action::kVersion:
      return 0;
    case options::Action::kExitError:
      return 2;
    case options::Action::kListOutputs:
      return ListOutputs();
    case options::Action::kRun:
      break;
  }
  if (start.options.start.no_window || !start.options.start.render.empty()) {
    std::fprintf(stderr, "marlivox-window: --no-window and --render are marlivox's own\n");
    return 2;
  }
  if (!start.file_trouble.empty()) platform::NoteForStart("Options file", start.file_trouble);
  platform::ptt::KeepStartOptions(start.options.ptt);
  platform::sdl::KeepSoundOptions(start.options.sound);
  if (std::string error; !platform::sdl::ChooseOutput(start.options.sound.output, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  app::Main(start.options.start.run ? app::Start::kRun : app::Start::kWait);
}
