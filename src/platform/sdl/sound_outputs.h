// The sound outputs that --output names. With a PulseAudio server (or
// PipeWire's PulseAudio service) they are its sinks, by the names its own
// tools show; without one they are the devices of SDL's sound driver.
//
// SDL names a PulseAudio sink by its description, which two cards of the same
// make share and which a desktop may translate; the sink's name is what the
// server and its tools go by. So the sinks are read and watched through the
// server's client library (which SDL's sound driver loads anyway), and the
// stream reaches the named sink the way PULSE_SINK has always sent it there:
// the client library reads the variable when SDL connects the stream.
#pragma once

#include <string>
#include <vector>

namespace platform::sdl {

// The names --output takes, in the sound system's order. False, with the
// reason, when no sound system answers.
bool ListOutputs(std::vector<std::string>& names, std::string& why);

// --list-outputs: prints the names on standard output, one a line, and
// returns 0; says why on standard error and returns 2 when none can be read.
int PrintOutputs();

// At start-up, before any other thread: checks that the output exists
// (error: a line naming the ones that do); a sink is then named in PULSE_SINK.
// An empty name asks for the default output and always succeeds.
bool ChooseOutput(const std::string& name, std::string& error);

// From now on keeps track of whether the chosen sink is there (a thread of
// its own). Once, after the environment has been set up.
void WatchOutput();

// The SDL device name to open: null for the default (also for a sink).
const char* OutputDeviceName();

// Whether the chosen output is there now; with the default one, always.
// Readable from any thread (the audio callback writes silence when false).
bool OutputPresent();

// Before an opening: whether the chosen output can be opened now; false with
// the reason, for the no-sound line. May ask the sound system.
bool OutputReady(std::string& why);

// What the server of the PulseAudio protocol that answers says of itself:
// whether it is PipeWire's PulseAudio service rather than PulseAudio itself
// (by the name it gives), and the name of its default sink. Nothing when none
// answers within a second. Asks the server.
struct ServerFacts {
  bool pipewire = false;
  std::string default_sink;
};
ServerFacts AskServer();

// The output a stream opened now plays on, by name: the one --output named,
// or else the server's default sink; "default" when nothing names it.
std::string PlayingOn(const ServerFacts& server);

}  // namespace platform::sdl
