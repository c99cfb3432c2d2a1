// When the key line and the PTT line go up and down: a plain value without a
// clock. The keyer's thread tells it the heard edges of the tones and the
// transmissions; the line thread asks it, at each time it names, what the
// lines are from then on. Tests drive it with times of their own.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>

#include "platform/ptt/ptt_timeout.h"

namespace platform::serial {

struct Lines {
  bool key = false;
  bool ptt = false;
  bool operator==(const Lines&) const = default;
};

struct LineRule {
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
  enum class What { kKeyDown, kKeyUp, kPttOn, kPttOff };
  struct Change {
    std::int64_t at_ns = 0;
    What what = What::kKeyUp;
  };

  // Sets what is in use and the times, before the first call.
  void Configure(bool keys, bool ptts, std::int64_t lead_ns, std::int64_t tail_ns,
                 std::int64_t limit_ns);

  bool keys = false;  // a key line is in use
  bool ptts = false;  // a PTT line is in use
  std::int64_t lead_ns = 0;
  std::int64_t tail_ns = 0;
  std::int64_t limit_ns = 0;  // the time-out

  // The keyer's side.
  std::deque<Change> queue;  // not applied yet, in time order
  bool ptt_asked = false;    // the PTT line's "on" of this transmission is queued or applied
  bool tone_open = false;
  bool sounded = false;      // a tone of this transmission had a length
  std::int64_t last_start_ns = 0;
  std::int64_t last_stop_ns = 0;

  // The line's side: what the lines are, and the time-outs.
  Lines lines;
  ptt::TimeoutRule key_timeout;
  ptt::TimeoutRule ptt_timeout;
  bool cut = false;  // a time-out ran out in this transmission

  // A tone heard from `heard_ns` (its first sample at `first_heard_ns`),
  // told at `now_ns`.
  void ToneStarts(std::int64_t heard_ns, std::int64_t first_heard_ns, std::int64_t now_ns);
  void ToneStops(std::int64_t heard_ns);
  void TransmissionBegins();
  void TransmissionEnds(std::int64_t now_ns);
  // The sound gave up: the PTT line goes off `tail` after the last tone.
  void SoundLost(std::int64_t now_ns) { TransmissionEnds(now_ns); }

  // See serial.h.
  std::int64_t FirstToneHoldNs(std::int64_t heard_in_ns) const;
  std::int64_t SilentFromNs() const;

  // When the lines change next (a change, or a time-out): kNever for none.
  std::int64_t NextNs() const;
  // Applies everything due at `now_ns`, in time order; true when a time-out
  // ran out on the way (both lines are then down for the rest of the
  // transmission).
  bool Advance(std::int64_t now_ns);
  // Every line down, nothing queued: the ending.
  void Drop();

 private:
  void Queue(std::int64_t at_ns, What what);
  void Apply(const Change& change);
  void CutNow();
};

}  // namespace platform::serial
