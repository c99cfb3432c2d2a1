// marlivox-ptt-guard: the guard program the keyer starts to release what it
// keys should it die, stop or hang: PTT through the rig daemon with --ptt
// (platform/ptt/ptt_guard.cpp), the serial lines with --key-line and
// --ptt-line (platform/serial/line_guard.cpp, the --line-guard mode). It
// links neither the window toolkit nor the sound library.
#include "platform/ptt/ptt.h"
#include "platform/serial/serial.h"

int main(int argc, char** argv) {
  if (platform::serial::IsGuardCommandLine(argc, argv))
    return platform::serial::GuardMain(argc, argv);
  return platform::ptt::GuardMain(argc, argv);
}
