// The key line and the PTT line: a serial port's DTR or RTS keys a CW
// transmitter's key input (--key-line PORT[:DTR|:RTS]) or its push-to-talk
// (--ptt-line PORT[:RTS|:DTR]), through a transistor or opto-coupler.
//
// The key goes down where each heard tone starts (at its half-amplitude
// point, as the sound output stamps its edges) and comes up where it ends;
// the sound plays on as the operator's sidetone. The PTT line goes on `lead`
// before the first tone of a transmission is heard and off `tail` after its
// last, as --ptt does. A thread of this module sets the lines at those
// absolute times on the monotonic clock, with real-time priority where the
// system grants it.
//
// The port is opened once at start (O_NOCTTY, exclusively: TIOCEXCL and
// flock), both lines lowered at once, hardware flow control off, HUPCL kept.
// A port that goes away while the keyer runs (a USB adapter unplugged) is told
// on standard error; the keying goes on with the line silent, and the port is
// opened again by the same name when it comes back.
//
// Never left keyed: every ending of the process that runs code drops both
// lines (ReleaseNow, also from a signal handler); a guard process
// (line_guard.cpp) holds the port too and drops them when the keyer dies, and
// when a line has been up longer than the time-out while the keyer is stopped
// or hung. The time-out (--ptt-timeout) bounds how long the key is down and
// the PTT line is on: when it runs out, both go off and the rest of that
// transmission is silent.
//
// All times are CLOCK_MONOTONIC nanoseconds. No toolkit here: plain POSIX.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ptt/ptt.h"

namespace platform::serial {

enum class Line { kDtr, kRts };

// A serial line as given on the command line: PORT, PORT:DTR or PORT:RTS.
struct LineSpec {
  std::string port;  // empty: not given
  Line line = Line::kDtr;
  bool operator==(const LineSpec&) const = default;
};

// "DTR" or "RTS".
inline const char* LineName(Line line) { return line == Line::kDtr ? "DTR" : "RTS"; }

// Reads PORT[:DTR|:RTS] (the line's name in any case; `line` when none is
// named). False when the text names no port. (Inline: the options room reads
// it and links no platform library.)
inline bool ParseLineSpec(std::string_view text, Line line, LineSpec& spec) {
  std::string_view port = text;
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string name(text.substr(colon + 1));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "DTR" || name == "RTS") {
      line = name == "DTR" ? Line::kDtr : Line::kRts;
      port = text.substr(0, colon);
    }
  }
  if (port.empty()) return false;
  spec.port = std::string(port);
  spec.line = line;
  return true;
}

// The serial lines' share of the keyer's options (read in options/).
struct LineOptions {
  LineSpec key;  // --key-line
  LineSpec ptt;  // --ptt-line
};

struct Config {
  LineSpec key;  // --key-line
  LineSpec ptt;  // --ptt-line
  std::int64_t lead_ms = 0;
  std::int64_t tail_ms = 0;
  std::int64_t timeout_ms = 0;
};

// The config from the keyer's options: the ports, and the lead, tail and
// time-out that the PTT line shares with --ptt.
inline Config ConfigFrom(const LineOptions& lines, const ptt::Options& ptt) {
  return Config{.key = lines.key,
                .ptt = lines.ptt,
                .lead_ms = ptt.lead_ms,
                .tail_ms = ptt.tail_ms,
                .timeout_ms = ptt.timeout_ms};
}

// Opens the ports the config names (one port when key and PTT name the same
// one), lowers both lines of each, starts the guard and the line thread and
// installs the release on every ending. False with `error` set (one line,
// naming the port and why) when a port is missing, busy or not a serial port
// with modem lines: the keyer then ends with exit code 2. Does nothing and
// succeeds without a line.
bool Start(const Config& config, std::string& error);

// A key line or a PTT line is in use.
bool Active();

// How much later (ns) the first tone of a transmission must be scheduled so
// that the PTT line can go on `lead` before it is heard, when the time until
// it would be heard, `heard_in_ns`, is shorter; 0 otherwise.
std::int64_t FirstToneHoldNs(std::int64_t heard_in_ns);

// A tone's start and stop edges as heard (at their half-amplitude points;
// `first_heard_ns`: the first sample of its rise, which the PTT line's lead
// counts back from). A stop at its start's time sounded nothing and keys
// nothing.
void ToneStarts(std::int64_t heard_ns, std::int64_t first_heard_ns);
void ToneStops(std::int64_t heard_ns);

// The time from which nothing more of this transmission may be heard (the
// time-out runs out then); 0 once it ran out; INT64_MAX while nothing is
// keyed.
std::int64_t SilentFromNs();

void TransmissionBegins();
void TransmissionEnds();

// Every ending of the process: both lines of every port down now; nothing is
// keyed after it. Async-signal-safe.
void ReleaseNow();

// The line guard's command line: the keyer starts the guard program,
// marlivox-ptt-guard, with this first argument (see line_guard.cpp).
inline constexpr char kGuardArgument[] = "--line-guard";
bool IsGuardCommandLine(int argc, const char* const* argv);
int GuardMain(int argc, const char* const* argv);

}  // namespace platform::serial
