// The sound outputs' rates kept between runs of the keyer (see
// platform/sound/rate_file.h), in the file of state
// $XDG_STATE_HOME/marlivox/sound-rates (by default under ~/.local/state; no
// file when neither HOME nor XDG_STATE_HOME is set). On the device thread,
// while the stream's callback cannot run.
#pragma once

#include <string>

namespace platform::sdl {

// An output was opened (not started yet). `key` names it: driver, server and
// the sink or device it plays on (so a card that becomes the default output
// in another's place starts from its own rate, not the other's). A renderer
// that has learned no rate in this process starts from the one kept for it.
void TakeKeptRate(const std::string& key);

// The device was closed (`ending`: the sound output is being shut down, no
// device open): the rate learned since it was last read or written is
// written to the file when sound::TimeToKeep says so, so that the device
// thread, which the next opening waits for, flushes a file to disk now and
// then rather than after every command. A file that cannot be written is
// reported once on standard error; the keyer goes on without it.
void KeepRate(bool ending);

}  // namespace platform::sdl
