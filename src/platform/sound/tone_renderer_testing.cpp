// The renderer's figures for the tests and benchmarks (tone_renderer_testing.h).
#include "platform/sound/tone_renderer_testing.h"

#include "platform/sound/tone_renderer_internal.h"

namespace platform::sound {

// Pending while the audio thread's count of applied edges differs from the keying side's pushed
// count; BeginStream sets applied to pushed, so dropped edges stop counting.
bool EdgesPending() {
  return internal::applied.load(std::memory_order_acquire) !=
         internal::pushed.load(std::memory_order_relaxed);
}

// Each figure is loaded on its own, so a read during rendering can mix figures from different
// buffers.
RenderStats ReadRenderStats() {
  return RenderStats{internal::stat_rendered.load(), internal::stat_late.load(),
                     internal::stat_waits.load(), internal::stat_ratio.load(),
                     internal::stat_min_slack.load()};
}

}  // namespace platform::sound
