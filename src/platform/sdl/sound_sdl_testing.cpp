// The sound output's figures for the tests and benchmarks (sound_sdl_testing.h).
#include "platform/sdl/sound_sdl_testing.h"

#include "platform/sdl/sound_sdl_internal.h"

namespace platform::sdl {

std::int64_t SoundDelayNs() { return internal::output.delay_ns; }

}  // namespace platform::sdl
