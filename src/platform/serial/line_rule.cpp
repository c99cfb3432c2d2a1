// The key line's and the PTT line's rule; see line_rule.h.
//
// The key follows the heard tones exactly: down at each start, up at each
// stop. The PTT line goes on `lead` before the first tone of a transmission
// (at once when that has passed) and off `tail` after its last; an "off" that
// the next transmission's "on" would come before or at is dropped, so that
// the line stays on through a short pause of a Run. A tone whose stop comes
// at its start sounded nothing: it keys nothing, and the PTT line it alone
// asked for is taken back while it has not gone on yet.
//
// The time-out counts how long the key has been down without a break and
// how long the PTT line has been on; when either reaches the limit, both
// lines go down and the rest of that transmission keys nothing.
#include "platform/serial/line_rule.h"

#include <algorithm>

namespace platform::serial {
namespace {

// A tone whose stop is heard less than one sample (at 48000 Hz) after its
// start sounded nothing.
constexpr std::int64_t kSilentToneNs = 20'000;
// The time in which the line thread, woken for a first "on", sets the line.
constexpr std::int64_t kGraceNs = 1'000'000;

}  // namespace

void LineRule::Configure(bool with_key, bool with_ptt, std::int64_t lead, std::int64_t tail,
                         std::int64_t limit) {
  keys = with_key;
  ptts = with_ptt;
  lead_ns = lead;
  tail_ns = tail;
  limit_ns = limit;
  key_timeout = ptt::TimeoutRule{};
  ptt_timeout = ptt::TimeoutRule{};
  key_timeout.limit_ns = ptt_timeout.limit_ns = limit;
}

void LineRule::Queue(std::int64_t at_ns, What what) {
  const auto after = std::upper_bound(queue.begin(), queue.end(), at_ns,
                                      [](std::int64_t at, const Change& c) { return at < c.at_ns; });
  queue.insert(after, Change{at_ns, what});
}

void LineRule::ToneStarts(std::int64_t heard_ns, std::int64_t first_heard_ns,
                          std::int64_t now_ns) {
  if (cut) return;
  tone_open = true;
  last_start_ns = heard_ns;
  if (ptts && !ptt_asked) {
    ptt_asked = true;
    const std::int64_t on_at = std::max(first_heard_ns - lead_ns, now_ns);
    // The last transmission's "off" not due before this "on": the line stays on.
    auto off = std::find_if(queue.begin(), queue.end(),
                            [](const Change& c) { return c.what == What::kPttOff; });
    if (off != queue.end() && off->at_ns >= on_at) {
      queue.erase(off);
    } else {
      Queue(on_at, What::kPttOn);
    }
  }
  if (keys) Queue(heard_ns, What::kKeyDown);
}

void LineRule::ToneStops(std::int64_t heard_ns) {
  if (!tone_open) return;
  tone_open = false;
  if (cut) return;
  if (heard_ns - last_start_ns < kSilentToneNs) {
    // Sounded nothing: its "down" is taken back, and the PTT line's "on" that
    // it alone asked for.
    for (auto c = queue.rbegin(); c != queue.rend(); ++c) {
      if (c->what == What::kKeyDown && c->at_ns == last_start_ns) {
        queue.erase(std::next(c).base());
        break;
      }
    }
    if (!sounded && ptt_asked && !lines.ptt) {
      auto on = std::find_if(queue.begin(), queue.end(),
                             [](const Change& c) { return c.what == What::kPttOn; });
      if (on != queue.end()) {
        queue.erase(on);
        ptt_asked = false;
      }
    }
    return;
  }
  sounded = true;
  last_stop_ns = std::max(last_stop_ns, heard_ns);
  if (keys) Queue(heard_ns, What::kKeyUp);
}

void LineRule::TransmissionBegins() {
  cut = false;
  sounded = false;
  key_timeout.NextTransmission();
  ptt_timeout.NextTransmission();
}

void LineRule::TransmissionEnds(std::int64_t now_ns) {
  if (tone_open && !cut && keys) Queue(std::max(now_ns, last_start_ns), What::kKeyUp);
  tone_open = false;
  if (ptt_asked) {
    Queue(sounded ? std::max(last_stop_ns + tail_ns, now_ns) : now_ns, What::kPttOff);
    ptt_asked = false;
  }
  sounded = false;
}

std::int64_t LineRule::FirstToneHoldNs(std::int64_t heard_in_ns) const {
  if (!ptts || ptt_asked || cut || lines.ptt) return 0;
  const std::int64_t hold = lead_ns - heard_in_ns;
  return hold > 0 ? hold + kGraceNs : 0;
}

std::int64_t LineRule::SilentFromNs() const {
  if (cut) return 0;
  std::int64_t from = kNever;
  if (key_timeout.DeadlineNs() != kNever) from = key_timeout.DeadlineNs();
  if (ptt_timeout.DeadlineNs() != kNever)
    from = std::min(from, ptt_timeout.DeadlineNs() - tail_ns);
  return from;
}

std::int64_t LineRule::NextNs() const {
  std::int64_t next = std::min(key_timeout.DeadlineNs(), ptt_timeout.DeadlineNs());
  if (!queue.empty()) next = std::min(next, queue.front().at_ns);
  return next;
}

void LineRule::Apply(const Change& change) {
  switch (change.what) {
    case What::kKeyDown:
      lines.key = true;
      key_timeout.AllowOn(change.at_ns);
      break;
    case What::kKeyUp:
      lines.key = false;
      key_timeout.Off();
      break;
    case What::kPttOn:
      lines.ptt = true;
      ptt_timeout.AllowOn(change.at_ns);
      break;
    case What::kPttOff:
      lines.ptt = false;
      ptt_timeout.Off();
      break;
  }
}

void LineRule::CutNow() {
  Drop();
  cut = true;
}

bool LineRule::Advance(std::int64_t now_ns) {
  bool ran_out = false;
  for (;;) {
    const std::int64_t deadline = std::min(key_timeout.DeadlineNs(), ptt_timeout.DeadlineNs());
    const std::int64_t front = queue.empty() ? kNever : queue.front().at_ns;
    if (std::min(deadline, front) > now_ns) break;
    if (deadline <= front) {
      CutNow();
      ran_out = true;
      continue;
    }
    Apply(queue.front());
    queue.pop_front();
  }
  return ran_out;
}

void LineRule::Drop() {
  lines = Lines{};
  queue.clear();
  key_timeout.Off();
  ptt_timeout.Off();
  ptt_asked = false;
}

}  // namespace platform::serial
