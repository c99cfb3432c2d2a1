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
// thread never waits for it. A daemon that does not answer within
// kReplyTimeoutMs, or goes away, is told on standard error (one line) and the
// keyer goes on keying sound alone; while a transmission lasts the worker
// tries again every kRetryMs, while the keyer idles every kWatchMs, and the
// next transmission tries again too. Once it answers, PTT is set to what it
// should be at that moment.
//
// Every ending of the process that runs code sends "T 0" first (ReleaseNow),
// also from a signal handler. For the endings that run none (SIGKILL, a
// crash, the out-of-memory killer) and for a keyer that is stopped or hung,
// a guard process started with the worker (ptt_guard.cpp) holds a connection
// of its own to the daemon: it sends "T 0" when the keyer's end of their
// socket closes, and when PTT has been on longer than the time-out.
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
// How often a daemon that went away is tried again while a transmission lasts.
constexpr std::int64_t kRetryMs = 250;
// No transmission keeps PTT on longer than this (--ptt-timeout, in seconds).
constexpr std::int64_t kDefaultTimeoutS = 300;
constexpr std::int64_t kMaxTimeoutS = 3600;
// PTT's share of the keyer's options (--ptt, --ptt-lead, --ptt-tail,
// --ptt-timeout), filled from the command line and the options file in
// options/ and handed over by main().
struct Options {
  bool enabled = false;  // --ptt was given
  std::string host;      // as given; an IPv6 address without its brackets
  std::string port;      // digits
  std::int64_t lead_ms = kDefaultLeadMs;
  std::int64_t tail_ms = kDefaultTailMs;
  std::int64_t timeout_ms = kDefaultTimeoutS * 1000;
};

// Keeps the options the keyer starts with (the command line's, joined with
// the options file's), for Start.
void KeepStartOptions(const Options& options);

// The guard's own command line: the keyer starts its own binary with this
// first argument (see ptt_guard.cpp). main() hands such a command line to
// GuardMain before anything else starts; it returns the exit code.
inline constexpr char kGuardArgument[] = "--ptt-guard";
bool IsGuardCommandLine(int argc, const char* const* argv);
int GuardMain(int argc, const char* const* argv);

// Opens /dev/null on standard input, output or error where one is closed
// (some launchers start programs so), so that no socket or file of the keyer,
// its sound output or its PTT gets those numbers and a line meant for
// standard error never reaches it. Call first in main().
void ReserveStandardFds();

// With the option given: starts the worker, which connects to the daemon now
// (bounded by kReplyTimeoutMs), and installs the handlers that release PTT
// when SIGTERM, SIGINT or SIGHUP ends the process. Call once, after the
// environment has been set up and before any tone.
void Start();

// Whether PTT keying is configured (the option was given and Start called).
bool Active();

// Called before a start edge is stamped: how much later (ns) the tone must be
// scheduled so that PTT can go on `lead` before it is heard, when the sound
// output's delay `delay_ns` is shorter than `lead`, or the daemon is still
// busy with the last command ("T 0" takes rigctld 4.5 some 50 ms, and it
// takes no command before it has answered): lead - delay plus what is left
// of the daemon's expected answer time, plus 1 ms in which a tone that sounds
// nothing can still take its request back. 0 when PTT is already on or
// requested in this transmission, when neither holds it up, after the
// time-out cut this transmission, and without PTT.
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

// PTT's time-out: the time from which what is heard of this transmission
// must be silent, `tail` before PTT is cut; 0 once it was cut (the rest of
// the transmission is silent), INT64_MAX while PTT is off or without PTT. The
// sound output starts no tone heard from then on and ends the one sounding,
// so that no VOX keys the transmitter either. The next transmission keys
// again.
std::int64_t SilentFromNs();

// A transmission begins (before its carrier) / ends (as its last tone stops,
// always before the pause of a Run). At the end PTT goes off `tail` after the
// last stop heard; at once when nothing sounded. A daemon or guard lost
// before is tried again when a transmission begins.
void TransmissionBegins();
void TransmissionEnds();

// Every ending of the process: "T 0" now, waiting at most kReplyTimeoutMs for
// the daemon to have taken it; no PTT command goes out after it.
// Async-signal-safe.
void ReleaseNow();

// ---- What PTT is doing now, for the window ----------------------------------
//
// While PTT is configured and the keyer idles, the worker looks at the
// connection every kWatchMs: a daemon that went away is noticed then, and one
// that is not connected is tried again, so that what the window says follows
// the daemon as it comes and goes.
constexpr std::int64_t kWatchMs = 2'000;

enum class Link {
  kConnecting,    // started; the daemon has not answered yet
  kNotAnswering,  // the daemon cannot be reached, or did not answer
  kReady,         // the daemon answers; the transmitter is not keyed
  kKeyed,         // the daemon took "T 1": the transmitter is keyed now
};

Link CurrentLink();

// `listener` is called on the worker's thread whenever the link changes, with
// the module's lock held: it may only hand the value on (to another thread),
// never call into this module. nullptr stops the calls; once this returns,
// no call is under way.
void SetLinkListener(void (*listener)(Link));

// The daemon's address as given to --ptt, HOST:PORT ("[::1]:4532" for IPv6).
std::string DaemonAddress();

}  // namespace platform::ptt
