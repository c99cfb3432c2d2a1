// The keyer reads no environment of its own but the place of its options
// file; its command line and that file hold the push-to-talk options, and
// the command line --help and --version (and, for its PTT guard, that mode).
// Every ending of the process once they have been read goes through
// window::QuitProgram with exit code 0.
#include "app/shell.h"
#include "platform/options_file.h"
#include "platform/ptt/ptt.h"

int main(int argc, char** argv) {
  // The keyer's PTT guard: its own binary again, started by the keyer.
  if (platform::ptt::IsGuardCommandLine(argc, argv)) return platform::ptt::GuardMain(argc, argv);
  switch (platform::options::ReadStartOptions(argc, argv)) {
    case platform::ptt::Action::kExitOk:
      return 0;
    case platform::ptt::Action::kExitError:
      return 2;
    case platform::ptt::Action::kRun:
      break;
  }
  app::Main();
}
