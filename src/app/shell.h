// The top of the keyer: start-up in its fixed order, the event loop that hands
// the four buttons to their commands, and the orderly end. Everything runs on
// the one thread that calls Main. The commands themselves live below: Save in
// settings/, Test and Run in keying/, the window and the Escape poll in window/.
#pragma once

#include <string_view>

namespace app {

// Program entry: start-up in its fixed order, the event loop, then the end.
// Never returns; every ending has exit code 0.
[[noreturn]] void Main();

// The tested start-up steps: the drawing surface, keyboard polling, the fonts.
// A failed step shows its message and ends the process.
void InitFacilities();

// Returns when `ok`; otherwise shows "Error" / `message` and ends the process.
void CheckStartupStep(bool ok, std::u16string_view message);

// Waits for events and dispatches the four buttons until "Avsluta" is clicked.
// An Escape release seen at any wake-up ends the process first.
void RunEventLoop();

}  // namespace app
