// The sound outputs' rates, kept from one run of the keyer to the next. The
// rate loop (sample_clock.h) learns how fast an output's clock runs against
// the system's; a keyer started afresh would otherwise key its first
// transmissions at the system's rate, every long silence a sample or two off
// on a card 100 ppm out, until the loop has learned it again. So the learned
// rate is written to a small file of state (one line an output) now and then
// as the device is closed and as the keyer ends, and an opening of the same
// output starts from it, as a time daemon starts from its drift file.
//
// The file's text, a line an output: the rate in ppm, the windows the loop
// has steered, and the output's key (the rest of the line: the sound driver,
// the server when it is PipeWire, and the sink or device played on):
//
//   -101.2345 37 pulseaudio alsa_output.usb-0d8c_USB_Sound_Device-00.analog-stereo
//
// Plain text in and out: the adapter reads and writes the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/sound/sample_clock.h"

namespace platform::sound {

// The rate kept for `key`; nothing when no line for it can be read or its
// rate is beyond any sound card's (1000 ppm).
std::optional<RateMemory> FindRate(std::string_view text, std::string_view key);

// The text with `key`'s line holding `memory`, in place of the one it had or
// added at the end; the other outputs' lines are kept, lines that cannot be
// read are dropped. A key's line breaks become spaces.
std::string WithRate(std::string_view text, std::string_view key, const RateMemory& memory);

// Whether a rate measured over `windows` windows is written now, the file
// holding (or this run having read) the one of `kept` windows: at the end,
// any rate newly learned; before it, once the loop has measured
// kKeepEvery windows more (half a minute of sound or more), or when it went
// back to locking (fewer windows than kept), so that the disk is written now
// and then rather than after every command. Never a rate not yet measured.
inline constexpr int kKeepEvery = 16;
bool TimeToKeep(int windows, int kept, bool ending);

}  // namespace platform::sound
