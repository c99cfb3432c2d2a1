// The transmitter control: every decision about keying the transmitter, as
// one value with no clock and no I/O. What happens comes in as events, each
// with the monotonic time it happened at (the keyer's requests, a connection
// made or lost, an answer of the daemon, the guard started or gone, time
// passing); what must be done goes out as commands, which the worker
// (ptt_worker.cpp) carries out on the sockets and whose outcome it hands
// back as further events. A test feeds it events in times of its own.
//
// The rules held here:
// - PTT goes on `lead` before the first tone of a transmission is heard and
//   off `tail` after its last; an off that the next on would follow before
//   the daemon could carry out both is dropped (PTT stays on), and an on
//   asked for by a tone that sounded nothing is taken back.
// - PTT counts as off only once the daemon answered "RPRT 0" to "T 0", or a
//   new connection's "t" read 0. Until then the guard is not told that PTT
//   went off (its time-out runs on), and a "T 0" that is not answered within
//   kReplyTimeoutMs is asked again at once on a new connection.
// - A daemon that answers "T 1" late, but answers, keys the transmitter for
//   the whole transmission: the keyer waits for that answer up to
//   kSlowAnswerMs and says once that the daemon is slow. Only a daemon that
//   does not answer within that, refuses, or goes away loses its connection.
// - No "T 1" goes out after the time-out cut the transmission, nor before
//   the guard has been told that PTT goes on.
// - What the window's PTT line says (link()).
//
// The release on an ending is not decided here: it runs in a signal handler
// (ptt_release.cpp). ReleaseConfirmed below is its one rule.
//
// Outputs: the rig daemon is the one output today; each output has a value of
// Output and is driven by commands that name it. A further output (a serial
// line) gets a value there, its own kind of command for the worker, and its
// own state here; what the guard must drop for it is in GuardSpec
// (ptt_internal.h).
//
// Longer than most files' headers: the rules above are read against the
// fields below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/ptt/ptt.h"
#include "platform/ptt/ptt_timeout.h"

namespace platform::ptt {

// How long a "T 1" may take to be answered before the daemon counts as not
// answering (a slow daemon is still waited for, see above).
constexpr std::int64_t kSlowAnswerMs = 1'500;

enum class Output : std::uint8_t {
  kRigDaemon,  // PTT through the rig daemon (rigctld)
};

enum class Do : std::uint8_t {
  kConnect,     // open a connection to the daemon and ask "t": Connected or ConnectFailed
  kSend,        // write "T 1" (`on`) or "T 0" on it: Answered, or ConnectionLost. Before
                // "T 1" the guard is told kGuardOn; a guard that cannot be told
                // gets no "T 1" written, but GuardGone
  kDisconnect,  // close it; with `on`, write "T 0" on it first (an unanswered "T 1" may
                // still be carried out by a daemon that wakes up)
  kStartGuard,  // start the guard process: GuardStarted or GuardFailed
  kTellGuard,   // send the guard `byte` (a failure is GuardGone)
  kEndGuard,    // kill and reap the guard: it cannot be told any more
  kSay,         // print "MARLIVOX: PTT: `text`" on standard error
};

struct Command {
  Do what;
  bool on = false;
  char byte = 0;
  std::string text;
  Output output = Output::kRigDaemon;
  bool operator==(const Command&) const = default;
};

struct ControlConfig {
  std::int64_t lead_ns = 0;
  std::int64_t tail_ns = 0;
  std::int64_t timeout_ns = 0;
  std::string where;  // the daemon's address, for what is said
};

class Control {
 public:
  Control() = default;
  explicit Control(ControlConfig config);

  // ---- Events ----
  void Start(std::int64_t now);
  void TransmissionBegins(std::int64_t now);
  void TransmissionEnds(std::int64_t now);
  void ToneStarts(std::int64_t now, std::int64_t heard_ns);
  void ToneStops(std::int64_t now, std::int64_t heard_ns);
  void SoundLost(std::int64_t now);
  void Connected(std::int64_t now, int rig_on);  // the "t" of a new connection read rig_on
  void ConnectFailed(std::int64_t now, const std::string& why);
  void Answered(std::int64_t now, const std::string& line);  // one line of the daemon's
  void ConnectionLost(std::int64_t now);  // closed by the daemon, or a write failed
  void GuardStarted(std::int64_t now);
  void GuardFailed(std::int64_t now, const std::string& why);
  void GuardGone(std::int64_t now);
  void GuardCut(std::int64_t now);  // the guard cut PTT on the time-out and said so
  void Tick(std::int64_t now);     // time passing: whatever was due by `now`

  // ---- What comes out ----
  std::vector<Command> TakeCommands();
  // When Tick is due next; TimeoutRule::kNever when nothing waits for time.
  std::int64_t WakeNs() const;
  bool started() const { return started_; }
  Link link() const;
  // See ptt.h: FirstToneHoldNs, SilentFromNs.
  std::int64_t FirstToneHoldNs(std::int64_t now, std::int64_t delay_ns) const;
  std::int64_t SilentFromNs() const;
  // Commands written to the connection and not answered yet.
  int unanswered() const { return static_cast<int>(unanswered_.size()); }

 private:
  enum class Connection : std::uint8_t { kNone, kOpening, kOpen };
  enum class Guard : std::uint8_t { kNone, kStarting, kRunning };
  struct Request {
    std::int64_t at_ns;
    bool on;
  };
  struct Sent {
    bool on;
    std::int64_t at_ns;
  };

  void Say(const std::string& text);
  void Trouble(const std::string& what);
  void Open();
  void Send(std::int64_t now, bool on);
  void Sync(std::int64_t now);
  void Drop(std::int64_t now, std::int64_t retry_at, bool off_first);
  void ConfirmedOff();
  void QueueOff(std::int64_t now);
  void CutOnTimeout(std::int64_t now);
  const Sent* Overdue(std::int64_t now) const;
  std::int64_t RetryNs() const;

  ControlConfig config_;
  bool started_ = false;
  std::vector<Command> out_;
  // The keyer's requests.
  std::deque<Request> queue_;  // not due yet, in time order
  bool on_ = false;            // the last request queued or taken is "on"
  bool sounded_ = false;       // a tone of this transmission had a length
  bool tone_open_ = false;     // a tone started and not stopped yet
  bool in_transmission_ = false;
  std::int64_t last_start_ns_ = 0;
  std::int64_t last_stop_ns_ = 0;
  TimeoutRule timeout_;
  bool wanted_on_ = false;  // what PTT should be now: the last request due
  // The daemon.
  Connection connection_ = Connection::kNone;
  bool link_known_ = false;  // a connection was made or failed once
  std::int64_t retry_at_ns_ = 0;
  int rig_on_ = -1;              // what the daemon last confirmed: 1, 0, -1 unknown
  std::deque<Sent> unanswered_;  // in the order written
  // How long the daemon took to answer the last "T 1" / "T 0" (rigctld 4.5
  // answers an "off" only some 50 ms after it, an "on" at once); until
  // measured, an "off" is taken to need as long as with rigctld 4.5.
  std::int64_t answer_ns_[2] = {50'000'000, 0};  // [on]
  std::int64_t busy_until_ns_ = 0;  // when it is expected to have answered
  bool trouble_told_ = false;       // said once, until the daemon answers again
  bool slow_told_ = false;          // said once, until it answers in time again
  // The guard.
  Guard guard_ = Guard::kNone;
  bool guard_missing_ = false;  // its start failed or it ended: no PTT for want of it
  bool guard_told_on_ = false;  // told "on" and not yet that PTT is off
  bool guard_cut_ = false;
};

// Whether the daemon confirmed the release's "T 0": `bytes` are what came on
// the connection after it (until the daemon closed it), `unanswered` the
// commands written before it and not answered. Only when every earlier
// command was answered and the last line is "RPRT 0". Async-signal-safe.
bool ReleaseConfirmed(const char* bytes, std::size_t size, int unanswered);

}  // namespace platform::ptt
