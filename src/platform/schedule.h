// The keying schedule: the one owner of the time at which the keyer's next
// step is due. The sleep and the sound output both ask it, so that the sound
// follows the schedule and not the moment a call happens to run.
//
// While the keyer keeps up, a sleep ends at the previous scheduled end plus
// its own length, and every tone edge is stamped with the scheduled time. A
// thread that wakes late, or is held by a repaint or an X round trip, by up
// to kMarginNs changes nothing that is heard: the sound output plays every
// edge a constant delay after its stamp, and that delay is larger than the
// margin. A thread held longer, up to what the sound output can wait for
// (SetCatchUp: the whole process stopped for a moment on a busy machine),
// still changes nothing: the sound output does not render past the horizon
// (every edge before it is stamped) while the sound server's queue lets it
// wait, and the thread catches up with its schedule in a burst. A thread
// further behind (a message box, a long stall)
// re-anchors the schedule at the current time, once; from there the steps
// are exact again.
//
// A command's first steps may be due before the click that started it
// (Backdate): the sound output that opens a stream with a deep queue has the
// keying thread catch up with them in a burst, so that the server's first
// fill holds the message's first tone rather than silence.
//
// No toolkit, no device: times come in as arguments, so a test can drive it
// with a clock of its own. The horizon alone is read from another thread
// (the audio thread's).
#pragma once

#include <cstdint>
#include <optional>

namespace platform::schedule {

// How far the thread may fall behind its schedule and still have every edge
// reach the sound output before the sample it maps to comes due.
constexpr std::int64_t kMarginNs = 50'000'000;

// How far the thread may fall behind its schedule before it starts again
// from now: kMarginNs (the default), or more where the sound output can wait
// for the thread to catch up (its server's queue is deep). Keying thread.
void SetCatchUp(std::int64_t ns);

// Every edge stamped before this time has been handed to the sound output:
// the end of the sleep under way (or of the last one), the time of a fresh
// anchor; the latest time there is while no command keys. Any thread.
std::int64_t Horizon();

// The scheduled time of an edge called at now_ns.
std::int64_t EdgeAt(std::int64_t now_ns);

// A sleep of `ms` (0 or less: none) called at now_ns: the scheduled time
// it ends at, which also becomes the time of the next step.
std::int64_t SleepEnd(std::int64_t ms, std::int64_t now_ns);

// Moves the schedule `ns` later (0 or less: nothing), as from now_ns at the
// earliest: the next edge is stamped that much later.
void Postpone(std::int64_t ns, std::int64_t now_ns);

// A schedule anchored and not stepped since (nothing slept, postponed or
// stamped past its anchor) starts `ns` earlier: its next step is due that
// much before the time it was anchored at. Any other schedule keeps its
// time. Returns when the next step is due (as EdgeAt(now_ns) would).
std::int64_t Backdate(std::int64_t ns, std::int64_t now_ns);

// The keyer waits for the user: the next step starts a fresh schedule.
void Release();

// The scheduled time of the step under way, as EdgeAt(now_ns) would stamp an
// edge, without moving the schedule: now_ns when the next step starts afresh
// (the thread fell too far behind); nothing while no command keys.
std::optional<std::int64_t> StepAt(std::int64_t now_ns);

// How often the schedule has moved on: a sleep, a postponement, a fresh
// anchor. Two edges called with the same count are one moment of the
// schedule, however long the thread took between them (a tone of 0 ms whose
// stop comes after a repaint).
std::uint64_t Steps();

}  // namespace platform::schedule
