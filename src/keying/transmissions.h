// The two commands that key the message: Test (once) and Run (RepeatCount
// times, counted), and the transmission they share.
#pragma once

#include <string>

namespace keying {

// One complete transmission with the current settings: carrier if any, the
// message with its live display, then the pause after the text. The platform
// is told where the transmission begins (before the carrier) and ends (as its
// last tone stops; after the message when a tone could not sound).
void TransmitOnce();

// RepeatCount transmissions, the count shown after each.
void RunTransmissions();

// The handlers of "Test" (37) and "Kör" (38): read the fields, refuse values
// that cannot be keyed, transmit, then show "Klart".
void TestHandler();
void RunHandler();

// What a Test keys, for a recording of it: the fields read and refused as the
// Test refuses them (false, nothing keyed), then the carrier if any, its
// pause and the message; not the pause after the text, nor "Klart".
bool KeyTestMessage();

}  // namespace keying
