// The PTT time-out: no transmission keeps the transmitter keyed longer than
// the limit. A plain value without a clock: the keyer's worker and the guard
// (ptt_guard.cpp) feed it their own readings of the monotonic clock, and a
// test feeds it times of its own.
//
// The count starts when PTT goes on and runs while it stays on, also across
// a short pause of a Run in which PTT was kept on. When it runs out, PTT goes
// off and stays off for the rest of that transmission ("cut"); the next
// transmission keys again and counts anew.
#pragma once

#include <cstdint>
#include <limits>

namespace platform::ptt {

struct TimeoutRule {
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

  std::int64_t limit_ns = 0;
  std::int64_t on_since_ns = -1;  // when PTT went on; -1 while it is off
  bool cut = false;               // ran out in this transmission

  // PTT is about to go on at now_ns: false when this transmission was cut.
  bool AllowOn(std::int64_t now_ns) {
    if (cut) return false;
    if (on_since_ns < 0) on_since_ns = now_ns;
    return true;
  }
  // PTT went off.
  void Off() { on_since_ns = -1; }
  // When PTT must go off; kNever while it is off.
  std::int64_t DeadlineNs() const {
    return on_since_ns < 0 ? kNever : on_since_ns + limit_ns;
  }
  // True once, when the limit is reached at now_ns with PTT on: the
  // transmission is cut from then on.
  bool RunsOut(std::int64_t now_ns) {
    if (on_since_ns < 0 || now_ns < on_since_ns + limit_ns) return false;
    on_since_ns = -1;
    cut = true;
    return true;
  }
  // A new transmission begins: keying is allowed again. A PTT that stayed on
  // from the last one keeps its count.
  void NextTransmission() { cut = false; }
};

}  // namespace platform::ptt
