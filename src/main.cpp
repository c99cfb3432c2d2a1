// The keyer reads no environment of its own; its command line holds only the
// push-to-talk options and --help. Every ending of the process once the
// command line has been read goes through window::QuitProgram with exit code 0.
#include "app/shell.h"
#include "platform/ptt/ptt.h"

int main(int argc, char** argv) {
  switch (platform::ptt::ParseCommandLine(argc, argv)) {
    case platform::ptt::Action::kExitOk:
      return 0;
    case platform::ptt::Action::kExitError:
      return 2;
    case platform::ptt::Action::kRun:
      break;
  }
  app::Main();
}
