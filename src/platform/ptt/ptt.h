// Push-to-talk (PTT) through hamlib's rig daemon, rigctld: the transmitter is
// keyed only while the keyer sends, in step with what is heard.
//
// With `--ptt HOST:PORT` the keyer connects to the daemon at start-up and
// sends "T 1" `lead` before the first sample of a transmission is heard and
// "T 0" `tail` after its last tone has been heard; each command is answered
// "RPRT 0". A transmission that sounds nothing keys nothing, and PTT is off
// during a Run's pause. Without the option every call here does nothing.
//
// The daemon is spoken to by a worker thread of this module, so the keyer's
// thread never waits for it; a daemon that does not answer within
// kReplyTimeoutMs is given up until the next transmission (one line on standard error says so,
// and the keyer goes on keying sound alone). Every ending of the process sends
// "T 0" first (ReleaseNow), also from a signal handler.
//
// All times are CLOCK_MONOTONIC nanoseconds, the clock the sound output
// stamps its edges with. No Qt, SDL or X11 here: plain POSIX sockets.
#pragma once

#include <cstdint>
#include <string>

namespace platform::ptt {

constexpr std::int64_t kDefaultLeadMs = 100;
constexpr std::int64_t kDefaultTailMs = 50;
constexpr std::int64_t kMaxLeadTailMs = 10'000;
// How long the daemon is given to answer a command, or to take a connection.
constexpr std::int64_t kReplyTimeoutMs = 200;
// The sound options read with these: --rise-ms (the slopes of every tone;
// 0, square, unless --ptt keys a transmitter), --output, --list-outputs.
constexpr int kMaxRiseMs = 20;
constexpr int kRiseMsWithPtt = 5;

struct Options {
  bool enabled = false;  // --ptt was given
  std::string host;      // as given; an IPv6 address without its brackets
  std::string port;      // digits
  std::int64_t lead_ms = kDefaultLeadMs;
  std::int64_t tail_ms = kDefaultTailMs;
  int rise_ms = -1;          // -1: not given
  std::string output;        // empty: the sound system's default
  bool list_outputs = false;
};

// What the command line asks for.
enum class Action {
  kRun,        // start the keyer (with or without PTT)
  kExitOk,     // --help was printed: end with 0
  kExitError,  // a bad option was named on standard error: end with 2
  kListOutputs,  // --list-outputs: print the sound outputs and end
};

// Reads the keyer's command line: --ptt HOST:PORT (or --ptt=HOST:PORT),
// --ptt-lead MS, --ptt-tail MS, --rise-ms MS, --output NAME, --list-outputs,
// --help. The options are kept for Start, RiseMs and OutputName.
// Prints the usage (--help) to standard output, a bad option as one line to
// standard error.
Action ParseCommandLine(int argc, const char* const* argv);

// The same, without printing or keeping: for the tests and for ParseCommandLine.
// On kExitError, `error` holds the line to print (without the newline).
Action ParseOptions(int argc, const char* const* argv, Options& options, std::string& error);

// The text of --help.
std::string UsageText();

// What the command line read by ParseCommandLine asks of the sound: the slope
// of every tone's rise and fall in ms (the default when not given), and the
// output to send it to (empty: the default one).
int RiseMs();
const std::string& OutputName();

// With the option given: starts the worker, which connects to the daemon now
// (bounded by kReplyTimeoutMs), and installs the handlers that release PTT
// when SIGTERM, SIGINT or SIGHUP ends the process. Call once, after the
// environment has been set up and before any tone.
void Start();
// Starts with these options rather than the command line's (the tests).
void Start(const Options& options);

// Whether PTT keying is configured (the option was given and Start called).
bool Active();

// Called before a start edge is stamped: how much later (ns) the tone must be
// scheduled so that PTT can go on `lead` before it is heard, when the sound
// output's delay `delay_ns` is shorter than `lead`: lead - delay, plus 1 ms in
// which a tone that sounds nothing can still take its request back. 0 when
// PTT is already on or requested in this transmission, when lead <= delay,
// and without PTT.
std::int64_t FirstToneHoldNs(std::int64_t delay_ns);

// A start edge, heard at `heard_ns`. The first of a transmission asks for PTT
// on at heard_ns - lead (the worker waits until then; at once when that has
// passed).
void ToneStarts(std::int64_t heard_ns);

// A stop edge, heard at `heard_ns`. A tone whose stop is heard at its start's
// time (less than one sample after it) sounded nothing: when PTT was asked for
// it alone and has not been sent yet, the request is taken back.
void ToneStops(std::int64_t heard_ns);

// The sound output failed and a tone could not be started: PTT goes off
// `tail` after the last tone heard, and comes on again only with a tone that
// sounds.
void SoundLost();

// A transmission begins (before its carrier) / ends (as its last tone stops,
// always before the pause of a Run). At the end PTT goes off `tail` after the
// last stop heard; at once when nothing sounded. A daemon lost before is tried
// again when a transmission begins.
void TransmissionBegins();
void TransmissionEnds();

// Every ending of the process: "T 0" now, waiting at most kReplyTimeoutMs for
// the daemon to have taken it; no PTT command goes out after it.
// Async-signal-safe.
void ReleaseNow();

}  // namespace platform::ptt
