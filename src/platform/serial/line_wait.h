// How the line thread waits for the lines' next change: a plain rule without
// a clock. The kernel wakes a sleeping thread late now and then, by up to a
// few milliseconds on a busy or virtual machine, even at real-time priority,
// while a real-time thread that is running keeps running. So the line thread
// sleeps until a little before each change, watches the clock for the rest,
// and sets the line at its time. It watches only while a change is due
// within that lead: nothing runs while no change is pending.
#pragma once

#include <cstdint>

namespace platform::serial {

// How long before a change a real-time line thread stops sleeping. Long
// enough for nearly every late wake-up (on the development machine, a
// virtual one, 99 % of them within 1.1 ms, the latest 3.4 ms), and short
// enough that the watching ends before 2.5 ms: there the machine under
// that one took its processor away for 0.1 to 2 ms from a thread that had
// run that long without a break, far more often than at any other time.
constexpr std::int64_t kRealTimeLeadNs = 2'000'000;
// The same for a thread without real-time priority: the ordinary scheduler
// takes a thread that keeps running away from it after a fraction of a
// millisecond when others want the processor, so watching longer only burns
// time and invites that (a watch of 2 ms made the edges beside busy
// processes far later); this much covers a usual wake-up.
constexpr std::int64_t kPlainLeadNs = 200'000;

struct LineWait {
  enum class How {
    kSleep,       // until `until_ns` or a new request; kNever: no change pending
    kWatchClock,  // run, reading the clock, until `until_ns`, then set the lines
    kSetNow,      // the change is due
  };
  How how = How::kSleep;
  std::int64_t until_ns = 0;
  bool operator==(const LineWait&) const = default;
};

// What the line thread does at `now_ns` when the lines change next at
// `next_ns` (LineRule::kNever for no change pending), its lead being
// `lead_ns`.
LineWait NextWait(std::int64_t now_ns, std::int64_t next_ns, std::int64_t lead_ns);

}  // namespace platform::serial
