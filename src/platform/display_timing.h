// When the window shows what the keying changes: when it is heard.
//
// The keying thread runs ahead of the sound by the sound output's delay (the
// server's queue and the schedule's margin, some 245 ms on PulseAudio), so a
// display changed by the keying (the sent text, the counter, the status
// line) is held back until the step of the schedule it was changed at is
// heard. A display follows the schedule, not the moment the thread happened
// to run: a thread held up, or catching up in a burst, changes no display's
// time.
//
// No toolkit and no clock: times come in as arguments, so a test can drive
// it, with the keying schedule, in virtual time. Keying thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::display_timing {

// A display changed: `id` (the window's own name for the change) waits for
// the keying thread's next pause to learn which step it belongs to.
void Changed(int id);

// A pause of the keying thread at now_ns (a sleep about to begin, a look at
// the window): the changes made since the last pause belong to the step under
// way on the keying schedule and are due when it is heard, delay_ns after it.
// With no schedule (no command keys) they belong to now_ns. A change is never
// due before one made earlier.
void Pause(std::int64_t now_ns, std::int64_t delay_ns);

// The changes due by now_ns, oldest first, taken off.
std::vector<int> TakeDue(std::int64_t now_ns);

// When the next change is due; nothing while none has a time (none waits, or
// those that wait come before the next pause).
std::optional<std::int64_t> NextDue();

// Every waiting change, oldest first, due or not, taken off (a message box
// comes up; the window goes).
std::vector<int> TakeAll();

}  // namespace platform::display_timing
