// What the files of the platform without a window share among themselves.
#pragma once

#include <cstdint>

namespace platform::headless::internal {

// Whether BeginRender was called: the keying is rendered in virtual time.
bool Rendering();

// While rendering: the keying schedule has moved on to `schedule_ns`; every
// edge stamped before it is known, and the stream is rendered as far as no
// edge still to come can change it.
void RenderUpTo(std::int64_t schedule_ns);

// A pause of the keying thread: the lines told since the last one learn when
// the keying step they were told at is heard (display_timing.h). A sleep
// calls it before it moves the schedule on.
void TimeLines();

// The told lines due by now are written, each stamped with the time it is
// written.
void WriteDueLines();

// Writes each told line as it comes due, until the monotonic clock reaches
// until_ns (headless_sleep.cpp).
void WriteLinesUntil(std::int64_t until_ns);

}  // namespace platform::headless::internal
