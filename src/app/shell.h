// The top of the keyer: start-up in its fixed order, the event loop that hands
// the four buttons to their commands, and the orderly end. Everything runs on
// the one thread that calls Main. The commands themselves live below: Save in
// settings/, Test and Run in keying/, the window and the Escape poll in window/.
#pragma once

#include <string>
#include <string_view>

namespace app {

// The shell's share of the keyer's options: how it starts. --run and
// --no-window and --render are given on the command line only.
struct StartOptions {
  bool run = false;        // --run: a Run starts at once, as a click on "Kör" starts it
  bool no_window = false;  // --no-window: with --run, the keyer runs without a window
  std::string render;      // --render FILE.wav: what a Test keys, to the file; "": none
};

// How the keyer was asked to start.
enum class Start {
  kWait,  // the window waits for the user
  kRun,   // --run: once the window is up, a Run starts as a click on "Kör" starts it
};

// Program entry: start-up in its fixed order, the event loop, then the end.
// Never returns; every ending has exit code 0.
[[noreturn]] void Main(Start start = Start::kWait);

// Without a window (--no-window --run): the platform's start, the settings
// loaded (the file made when missing) into the fields as the window fills
// them, a Run as "Kör" starts it with them, then the end.
[[noreturn]] void RunWithoutWindow();

// --render: the same start without a window, then what a Test would key
// (carrier, its pause, the message). False when the fields cannot be keyed
// (said on standard error, as the Test says it in a box).
bool KeyTestForRecording();

// The tested start-up steps: the drawing surface, keyboard polling, the fonts.
// A failed step shows its message and ends the process.
void InitFacilities();

// Returns when `ok`; otherwise shows "Error" / `message` and ends the process.
void CheckStartupStep(bool ok, std::u16string_view message);

// Waits for events and dispatches the four buttons until "Avsluta" is clicked.
// An Escape release seen at any wake-up ends the process first.
void RunEventLoop();

}  // namespace app
