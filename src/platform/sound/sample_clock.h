// The sample clock of the sound core: which stream sample a time on the
// system's clock maps to, and the small delay-locked loop that keeps that
// mapping on the sound device's own clock. Plain code on the audio thread's
// side (the renderer owns one SampleClock); times come in as arguments, so a
// test drives it with a clock of its own.
#pragma once

#include <cstdint>

namespace platform::sound {

// The loop's state that outlives a stream: how fast the device's clock runs
// against the system's. A device's rate is a property of the device, so the
// next stream (the device is opened again for every command) starts from it.
struct RateMemory {
  double integral = 0;  // the loop's integral term: the device's rate offset
  int windows = 0;       // windows steered so far
};

struct SampleClock {
  std::int64_t delay_samples = 0;  // the stream sample that anchor_ns maps to
  std::int64_t anchor_ns = 0;
  // The steering: from base_ns on the mapping runs `ratio` faster than the
  // nominal 48000 per second; `steer` is what it has gained by base_ns, in
  // samples (fractional).
  std::int64_t base_ns = 0;
  double steer = 0;
  double ratio = 0;
  // The measurement: the smallest margin (slack) of each window of stream.
  std::int64_t window_end = 0;
  std::int64_t window_min = 0;
  bool settled = false;        // the stream's first window is over
  bool have_reference = false;
  std::int64_t reference = 0;  // the margin the loop holds
  std::int64_t last_min = 0;   // the smallest margin of the last window
  // Stalls: when the last callback came; a stall in this window, in the last.
  std::int64_t last_call_ns = 0;
  bool stalled = false;
  bool after_stall = false;
  // The last window's error, and how many windows in a row the error was
  // beyond the limit and larger than the one before (the delay running away).
  double last_error = 0;
  int running_away = 0;
};

// A new stream anchored at anchor_ns, `delay_samples` ahead.
void BeginClock(SampleClock& clock, std::int64_t anchor_ns, std::int64_t delay_samples,
                const RateMemory& memory);

// From now on at_ns maps to `sample`, and the margin that follows sets the
// reference. The steering so far is kept.
void ReanchorClock(SampleClock& clock, std::int64_t at_ns, std::int64_t sample,
                   std::int64_t rendered);

// The stream sample a time maps to: the nearest one on the steered clock.
std::int64_t MapTime(const SampleClock& clock, std::int64_t t_ns);

// Called with every buffer: `buffer_end` is the end of the buffer written at
// now_ns, `rendered` the stream's samples before it. At the end of each
// window the loop steers the ratio.
void MeasureSlack(SampleClock& clock, RateMemory& memory, std::int64_t now_ns,
                  std::int64_t buffer_end, std::int64_t rendered);

}  // namespace platform::sound
