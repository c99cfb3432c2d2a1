// What the tests and benchmarks read of the renderer that the keyer itself
// does not ask for.
#pragma once

#include <cstdint>

namespace platform::sound {

// True while an edge has not been rendered yet.
bool EdgesPending();

// Figures, readable from any thread.

struct RenderStats {
  std::int64_t rendered_frames = 0;  // since BeginStream
  std::int64_t late_edges = 0;       // edges whose sample was already rendered
  std::int64_t waits = 0;            // times KeyingIsBehind said so
  double ratio = 0;  // how much faster than 48000 a second the stream runs, to follow the device
  std::int64_t min_slack_samples = 0;  // smallest margin of the last measured second
};
RenderStats ReadRenderStats();

}  // namespace platform::sound
