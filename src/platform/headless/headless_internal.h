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

}  // namespace platform::headless::internal
