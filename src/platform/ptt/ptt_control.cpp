// The transmitter control's rules; see ptt_control.h.
#include "platform/ptt/ptt_control.h"

#include <algorithm>
#include <utility>

#include "platform/ptt/ptt_internal.h"

namespace platform::ptt {
namespace {

using internal::kGuardOff;
using internal::TimeoutLine;

constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kNever = TimeoutRule::kNever;
// An "on" is sent no sooner than this after it was asked for: the time in
// which a tone that sounds nothing (its stop comes right after its start)
// takes its request back.
constexpr std::int64_t kGraceNs = 1'000'000;
// A tone whose stop is heard less than one sample (at 48000 Hz) after its
// start sounded nothing.
constexpr std::int64_t kSilentToneNs = 20'000;

Command Make(Do what, bool on = false, char byte = 0, std::string text = {}) {
  Command command;
  command.what = what;
  command.on = on;
  command.byte = byte;
  command.text = std::move(text);
  return command;
}

const char* Name(bool on) { return on ? "'T 1'" : "'T 0'"; }

}  // namespace

Control::Control(ControlConfig config) : config_(std::move(config)) {
  timeout_.limit_ns = config_.timeout_ns;
}

std::vector<Command> Control::TakeCommands() {
  std::vector<Command> out;
  out.swap(out_);
  return out;
}

void Control::Say(const std::string& text) { out_.push_back(Make(Do::kSay, false, 0, text)); }

// Trouble with the daemon: said once, until it answers again.
void Control::Trouble(const std::string& what) {
  if (trouble_told_) return;
  trouble_told_ = true;
  Say(what + "; keying sound without PTT until it answers again");
}

// How soon a daemon that is not connected is tried again: often while PTT is
// wanted or an off is owed, seldom while the keyer idles (only so that the
// window can say when it answers again).
std::int64_t Control::RetryNs() const {
  const bool soon = in_transmission_ || wanted_on_ || guard_told_on_;
  return (soon ? kRetryMs : kWatchMs) * kNsPerMs;
}

void Control::Open() {
  connection_ = Connection::kOpening;
  out_.push_back(Make(Do::kConnect));
}

void Control::Send(std::int64_t now, bool on) {
  out_.push_back(Make(Do::kSend, on));
  unanswered_.push_back({on, now});
  busy_until_ns_ = now + answer_ns_[on];
}

// Sets the rig to what PTT should be, unless it is, or a command on its way
// makes it so.
void Control::Sync(std::int64_t now) {
  if (connection_ != Connection::kOpen) return;
  const bool known = !unanswered_.empty() || rig_on_ >= 0;
  const bool last_on = unanswered_.empty() ? rig_on_ == 1 : unanswered_.back().on;
  if (known && last_on == wanted_on_) return;
  if (wanted_on_) {
    // No "on" after the time-out, nor without a guard that heard of it.
    if (timeout_.cut || guard_ != Guard::kRunning) return;
    guard_told_on_ = true;
    timeout_.AllowOn(now);
  }
  Send(now, wanted_on_);
}

// The rig said PTT is off and no "on" is on its way: the time-out stops and
// the guard hears of it.
void Control::ConfirmedOff() {
  for (const Sent& sent : unanswered_)
    if (sent.on) return;
  timeout_.Off();
  if (!guard_told_on_) return;
  guard_told_on_ = false;
  out_.push_back(Make(Do::kTellGuard, false, kGuardOff));
}

// Drops the connection: the rig's state is not known any more. What PTT
// should be is kept, and set again once the daemon answers.
void Control::Drop(std::int64_t now, std::int64_t retry_at, bool off_first) {
  for (const Sent& sent : unanswered_) off_first = off_first || sent.on;
  out_.push_back(Make(Do::kDisconnect, off_first));
  connection_ = Connection::kNone;
  unanswered_.clear();
  rig_on_ = -1;
  busy_until_ns_ = now;
  retry_at_ns_ = retry_at;
}

void Control::Start(std::int64_t now) {
  if (started_) return;
  started_ = true;
  guard_ = Guard::kStarting;
  out_.push_back(Make(Do::kStartGuard));
  Open();
  retry_at_ns_ = now;
}

void Control::Connected(std::int64_t now, int rig_on) {
  if (connection_ != Connection::kOpening) return;
  connection_ = Connection::kOpen;
  link_known_ = true;
  rig_on_ = rig_on;
  if (trouble_told_) Say("the rig daemon at " + config_.where + " answers again");
  trouble_told_ = false;
  if (rig_on == 0) ConfirmedOff();
  Sync(now);
}

void Control::ConnectFailed(std::int64_t now, const std::string& why) {
  if (connection_ != Connection::kOpening) return;
  connection_ = Connection::kNone;
  link_known_ = true;
  Trouble(why);
  retry_at_ns_ = now + RetryNs();
}

void Control::Answered(std::int64_t now, const std::string& line) {
  if (connection_ != Connection::kOpen || unanswered_.empty()) return;  // unasked: dropped
  const Sent sent = unanswered_.front();
  unanswered_.pop_front();
  const std::int64_t took = now - sent.at_ns;
  if (unanswered_.empty()) busy_until_ns_ = now;
  if (line != "RPRT 0") {
    Trouble("the rig daemon at " + config_.where + " answered '" + line + "' to " +
            Name(sent.on));
    Drop(now, now + RetryNs(), false);
    return;
  }
  answer_ns_[sent.on] = took;
  rig_on_ = sent.on ? 1 : 0;
  if (took > kReplyTimeoutMs * kNsPerMs) {
    if (!slow_told_)
      Say("the rig daemon at " + config_.where + " answered " + Name(sent.on) + " only after " +
          std::to_string(took / kNsPerMs) + " ms; PTT follows the transmissions all the same");
    slow_told_ = true;
  } else {
    slow_told_ = false;
    if (trouble_told_) Say("the rig daemon at " + config_.where + " answers again");
    trouble_told_ = false;
  }
  if (!sent.on) ConfirmedOff();
  Sync(now);
}

void Control::ConnectionLost(std::int64_t now) {
  if (connection_ != Connection::kOpen) return;
  Trouble("the rig daemon at " + config_.where + " has gone away");
  Drop(now, now + RetryNs(), false);
}

// A command whose answer is late past its bound: "T 0" is asked again at
// once on a new connection (whose "t" says what the rig is); a "T 1" is
// waited for longer, as a slow daemon still keys the transmitter. nullptr
// when none is.
const Control::Sent* Control::Overdue(std::int64_t now) const {
  for (const Sent& sent : unanswered_) {
    const std::int64_t bound = (sent.on ? kSlowAnswerMs : kReplyTimeoutMs) * kNsPerMs;
    if (now >= sent.at_ns + bound) return &sent;
  }
  return nullptr;
}

void Control::GuardStarted(std::int64_t now) {
  if (guard_ != Guard::kStarting) return;
  guard_ = Guard::kRunning;
  guard_missing_ = false;
  Sync(now);
}

void Control::GuardFailed(std::int64_t, const std::string& why) {
  if (guard_ != Guard::kStarting) return;
  guard_ = Guard::kNone;
  guard_missing_ = true;
  Say(why + "; keying sound without PTT, trying again at the next transmission");
}

// The guard has ended (or cannot be told): PTT off, said, and no PTT until a
// new guard is started at the next transmission.
void Control::GuardGone(std::int64_t now) {
  if (guard_ != Guard::kRunning) return;
  guard_ = Guard::kNone;
  guard_missing_ = true;
  guard_told_on_ = false;
  out_.push_back(Make(Do::kEndGuard));
  bool was_on = wanted_on_ || rig_on_ != 0;
  for (const Sent& sent : unanswered_) was_on = was_on || sent.on;
  wanted_on_ = false;
  queue_.clear();
  on_ = false;
  // "T 0" at once, and a new connection's "t" says whether the rig took it.
  if (connection_ == Connection::kOpen && was_on) Drop(now, now, true);
  Say(std::string("the guard process that releases PTT should the keyer die has ended; ") +
      (was_on ? "PTT off, " : "") +
      "keying sound without PTT until the next transmission starts a new one");
}

void Control::GuardCut(std::int64_t) { guard_cut_ = true; }

// The time-out ran out: PTT off now, and nothing more of this transmission.
void Control::CutOnTimeout(std::int64_t now) {
  timeout_.RunsOut(now);
  queue_.clear();
  on_ = false;
  wanted_on_ = false;
  // "T 0" goes out whatever the rig was last known to be.
  if (connection_ == Connection::kOpen) Send(now, false);
  if (!guard_cut_) Say(TimeoutLine(config_.timeout_ns / kNsPerMs));
  guard_cut_ = false;
}

void Control::Tick(std::int64_t now) {
  if (!started_) return;
  for (;;) {
    if (timeout_.DeadlineNs() <= now) {
      CutOnTimeout(now);
    } else if (!queue_.empty() && queue_.front().at_ns <= now) {
      wanted_on_ = queue_.front().on;
      queue_.pop_front();
      Sync(now);
    } else if (const Sent* overdue = connection_ == Connection::kOpen ? Overdue(now) : nullptr) {
      const Sent late = *overdue;
      if (!slow_told_ || late.on)
        Trouble("the rig daemon at " + config_.where + " did not answer " + Name(late.on) +
                " within " + std::to_string(late.on ? kSlowAnswerMs : kReplyTimeoutMs) + " ms");
      Drop(now, now, false);
    } else if (connection_ == Connection::kNone && retry_at_ns_ <= now) {
      Open();
    } else {
      return;
    }
  }
}

std::int64_t Control::WakeNs() const {
  if (!started_) return kNever;
  std::int64_t wake = timeout_.DeadlineNs();
  if (!queue_.empty()) wake = std::min(wake, queue_.front().at_ns);
  if (connection_ == Connection::kOpen)
    for (const Sent& sent : unanswered_)
      wake = std::min(wake, sent.at_ns + (sent.on ? kSlowAnswerMs : kReplyTimeoutMs) * kNsPerMs);
  if (connection_ == Connection::kNone) wake = std::min(wake, retry_at_ns_);
  return wake;
}

Link Control::link() const {
  if (!started_ || (connection_ != Connection::kOpen && !link_known_)) return Link::kConnecting;
  if (connection_ != Connection::kOpen) return Link::kNotAnswering;
  if (guard_missing_) return Link::kNoGuard;
  return rig_on_ == 1 ? Link::kKeyed : Link::kReady;
}

// ---- The keyer's requests ----------------------------------------------------

// PTT off, `tail` after the last tone heard; an "on" not due yet is taken
// back instead when nothing sounded since.
void Control::QueueOff(std::int64_t now) {
  if (!on_) return;
  on_ = false;
  if (!sounded_ && !queue_.empty() && queue_.back().on) {
    queue_.pop_back();
    return;
  }
  std::int64_t at = sounded_ ? last_stop_ns_ + config_.tail_ns : now;
  if (!queue_.empty()) at = std::max(at, queue_.back().at_ns);
  queue_.push_back({at, false});
}

std::int64_t Control::FirstToneHoldNs(std::int64_t now, std::int64_t delay_ns) const {
  if (!started_ || on_ || timeout_.cut) return 0;
  // PTT goes on `lead` before the tone is heard, and the daemon takes a
  // command only once it has answered the last one (an "off" takes rigctld
  // some 50 ms): the tone waits for both.
  const std::int64_t on_at = std::max(now, busy_until_ns_);
  const std::int64_t hold = on_at + config_.lead_ns - (now + delay_ns);
  return hold > 0 ? hold + kGraceNs : 0;
}

void Control::ToneStarts(std::int64_t now, std::int64_t heard_ns) {
  if (!started_ || timeout_.cut) return;
  last_start_ns_ = heard_ns;
  tone_open_ = true;
  if (on_) return;
  on_ = true;
  const std::int64_t on_at = std::max(heard_ns - config_.lead_ns, now + kGraceNs);
  // An "off" not due yet that this "on" would follow before the daemon has
  // answered it is dropped: PTT stays on.
  if (!queue_.empty() && !queue_.back().on && queue_.back().at_ns + answer_ns_[0] >= on_at) {
    queue_.pop_back();
    return;
  }
  queue_.push_back({std::max(on_at, queue_.empty() ? on_at : queue_.back().at_ns), true});
}

void Control::ToneStops(std::int64_t, std::int64_t heard_ns) {
  // A stop of a tone that never started (the sound output could not start
  // it) is no end of a sound.
  if (!started_ || !tone_open_) return;
  tone_open_ = false;
  if (heard_ns - last_start_ns_ < kSilentToneNs) {  // sounded nothing
    if (!sounded_ && on_ && !queue_.empty() && queue_.back().on) {
      queue_.pop_back();
      on_ = false;
    }
    return;
  }
  sounded_ = true;
  last_stop_ns_ = std::max(last_stop_ns_, heard_ns);
}

void Control::SoundLost(std::int64_t now) {
  if (!started_) return;
  QueueOff(now);
}

std::int64_t Control::SilentFromNs() const {
  if (!started_) return kNever;
  if (timeout_.cut) return 0;
  const std::int64_t deadline = timeout_.DeadlineNs();
  return deadline == kNever ? kNever : deadline - config_.tail_ns;
}

void Control::TransmissionBegins(std::int64_t now) {
  if (!started_) return;
  sounded_ = false;
  in_transmission_ = true;
  timeout_.NextTransmission();
  if (guard_ == Guard::kNone) {
    guard_ = Guard::kStarting;
    out_.push_back(Make(Do::kStartGuard));
  }
  if (connection_ == Connection::kNone) Open();
  (void)now;
}

void Control::TransmissionEnds(std::int64_t now) {
  if (!started_) return;
  QueueOff(now);
  sounded_ = false;
  in_transmission_ = false;
}

bool ReleaseConfirmed(const char* bytes, std::size_t size, int unanswered) {
  // The daemon answers in the order it was asked: the release's answer is
  // line number unanswered + 1, and the last.
  int lines = 0;
  std::size_t line_start = 0, last_line = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != '\n') continue;
    ++lines;
    last_line = line_start;
    line_start = i + 1;
  }
  if (lines != unanswered + 1 || line_start != size) return false;
  static constexpr char kOk[] = "RPRT 0\n";
  const std::size_t length = sizeof kOk - 1;
  if (size - last_line != length) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (bytes[last_line + i] != kOk[i]) return false;
  return true;
}

}  // namespace platform::ptt
