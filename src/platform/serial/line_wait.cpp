// The line thread's way of waiting; see line_wait.h.
#include "platform/serial/line_wait.h"

#include "platform/serial/line_rule.h"

namespace platform::serial {

// Picks the line thread's next step: sleep unbounded when nothing is pending, set at once when
// due, otherwise sleep until `lead` before it or watch the clock (now 0, next 5 ms, lead 2 ms:
// sleep until 3 ms).
LineWait NextWait(std::int64_t now_ns, std::int64_t next_ns, std::int64_t lead_ns) {
  if (next_ns == LineRule::kNever) return {LineWait::How::kSleep, LineRule::kNever};
  if (next_ns <= now_ns) return {LineWait::How::kSetNow, next_ns};
  if (next_ns - now_ns > lead_ns) return {LineWait::How::kSleep, next_ns - lead_ns};
  return {LineWait::How::kWatchClock, next_ns};
}

}  // namespace platform::serial
