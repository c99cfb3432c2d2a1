#include "platform/display_timing.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include "platform/schedule.h"

namespace platform::display_timing {
namespace {

struct Change {
  int id = 0;
  std::optional<std::int64_t> due_ns;  // nothing until the next pause
};

/* Module state */
struct State {
  std::deque<Change> waiting;  // oldest first; the timed ones before the others
  std::int64_t last_due_ns = std::numeric_limits<std::int64_t>::min();
};
State state;

}  // namespace

void Changed(int id) { state.waiting.push_back({id, std::nullopt}); }

void Pause(std::int64_t now_ns, std::int64_t delay_ns) {
  // The step the changes were made at: the one the thread is on now. A
  // thread held up between a change and this pause is still on it; a thread
  // so far behind that the schedule starts afresh is on the new step.
  const std::int64_t step_ns = schedule::StepAt(now_ns).value_or(now_ns);
  const std::int64_t due_ns = std::max(step_ns + std::max<std::int64_t>(delay_ns, 0),
                                       state.last_due_ns);
  bool any = false;
  for (Change& change : state.waiting) {
    if (change.due_ns) continue;
    change.due_ns = due_ns;
    any = true;
  }
  if (any) state.last_due_ns = due_ns;
}

std::vector<int> TakeDue(std::int64_t now_ns) {
  std::vector<int> due;
  while (!state.waiting.empty() && state.waiting.front().due_ns &&
         *state.waiting.front().due_ns <= now_ns) {
    due.push_back(state.waiting.front().id);
    state.waiting.pop_front();
  }
  return due;
}

std::optional<std::int64_t> NextDue() {
  if (state.waiting.empty()) return std::nullopt;
  return state.waiting.front().due_ns;
}

std::vector<int> TakeAll() {
  std::vector<int> all;
  for (const Change& change : std::exchange(state.waiting, {})) all.push_back(change.id);
  state.last_due_ns = std::numeric_limits<std::int64_t>::min();
  return all;
}

}  // namespace platform::display_timing
