// The keyer with its window, marlivox-window: the program that `marlivox`
// (main.cpp) starts in its own process when the window is wanted, with the
// same command line. It reads no environment of its own but the place of its
// options file; its command line and that file hold the push-to-talk and
// sound options, and the command line --help, --version, --list-outputs and
// --run (and, for its PTT guard, that mode). Every ending of the process once
// they have been read goes through window::QuitProgram with exit code 0.
#include <cstdio>
#include <string>
#include <vector>

#include "app/shell.h"
#include "platform/options_file.h"
#include "platform/ptt/ptt.h"
#include "platform/sdl/sound_outputs.h"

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
  switch (platform::options::ReadStartOptions(argc, argv)) {
    case platform::ptt::Action::kExitOk:
      return 0;
    case platform::ptt::Action::kExitError:
      return 2;
    case platform::ptt::Action::kListOutputs:
      return ListOutputs();
    case platform::ptt::Action::kRun:
      break;
  }
  if (platform::ptt::NoWindow() || !platform::ptt::RenderPath().empty()) {
    std::fprintf(stderr, "marlivox-window: --no-window and --render are for marlivox itself\n");
    return 2;
  }
  if (std::string error; !platform::sdl::ChooseOutput(platform::ptt::OutputName(), error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  app::Main(platform::ptt::RunAtStart() ? app::Start::kRun : app::Start::kWait);
}
