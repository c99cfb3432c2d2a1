// The renderer's counters, kept by tone_renderer.cpp and read by the tests'
// hook (tone_renderer_testing.cpp) alone.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform::sound::internal {

// Edges counted from 1: pushed by the keying thread, applied by the audio thread.
extern std::atomic<std::uint64_t> pushed;
extern std::atomic<std::uint64_t> applied;
// Figures of the stream since BeginStream, written by the audio thread.
extern std::atomic<std::int64_t> stat_rendered;
extern std::atomic<std::int64_t> stat_late;
extern std::atomic<std::int64_t> stat_waits;
extern std::atomic<double> stat_ratio;
extern std::atomic<std::int64_t> stat_min_slack;

}  // namespace platform::sound::internal
