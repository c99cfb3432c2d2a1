// What the tests and benchmarks read of the sound output that the keyer
// itself does not ask for.
#pragma once

#include <cstdint>

namespace platform::sdl {

// The constant delay from an edge's time on the keying schedule to its
// sample, 0 while the device is closed.
std::int64_t SoundDelayNs();

}  // namespace platform::sdl
