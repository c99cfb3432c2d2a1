// --render: what the keying sounds, rendered to memory for a WAV file by the
// renderer that the sound device plays (platform/sound/tone_renderer), so
// that the file holds the samples a listener hears, edges and slopes alike.
//
// The keying runs in virtual time. At the start the schedule is moved an
// hour ahead of the clock: the clock then never catches up with it, so it
// never starts again from now, and every edge is stamped with its exact time
// on the schedule. The stream is anchored at the schedule's start, with no
// delay but half a slope, and rendered behind the schedule, far enough that
// every edge whose slope reaches into what is rendered, and the edge after
// it, are known (the renderer shortens a slope to the tone or gap beside it).
//
// The renderer measures its margin against the clock it is given at every
// buffer, to follow a sound device that drifts; here it is given the time of
// each buffer's end plus a constant margin, so that it never shifts a thing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/headless/headless.h"
#include "platform/headless/headless_internal.h"
#include "platform/platform.h"
#include "platform/sdl/sound_options.h"
#include "platform/schedule.h"
#include "platform/sound/tone_renderer.h"

namespace platform::headless {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kAheadOfClockNs = 3600 * kNsPerSecond;
constexpr std::int64_t kMarginSamples = kToneSampleRate / 100;  // 10 ms
constexpr int kChunk = 4096;
// The longest render: a Test of ten minutes is far beyond any identification
// clip, and its samples take 115 MB while they are rendered.
constexpr std::int64_t kMaxSamples = std::int64_t{kMaxRenderSeconds} * kToneSampleRate;

struct Render {
  bool on = false;
  std::int64_t anchor_ns = 0;     // the schedule's start
  std::int64_t delay_samples = 0; // half a slope
  std::int64_t slope_samples = 0;
  std::vector<std::int32_t> samples;
  bool too_long = false;
};

/* Module state */
Render render;

// The stream sample that a time on the schedule maps to (times are whole
// milliseconds from the anchor, so the division is exact).
std::int64_t SampleAt(std::int64_t t_ns) {
  return render.delay_samples + (t_ns - render.anchor_ns) * kToneSampleRate / kNsPerSecond;
}

void RenderTo(std::int64_t end) {
  if (end > kMaxSamples) {
    render.too_long = true;
    end = kMaxSamples;
  }
  std::uint32_t words[kChunk];
  while (static_cast<std::int64_t>(render.samples.size()) < end) {
    const std::int64_t begin = static_cast<std::int64_t>(render.samples.size());
    const int frames = static_cast<int>(std::min<std::int64_t>(kChunk, end - begin));
    // The time at which sample begin + frames + margin is due: a constant
    // margin, buffer after buffer.
    const std::int64_t due_ns = render.anchor_ns + (begin + frames + kMarginSamples -
                                                    render.delay_samples) *
                                                       kNsPerSecond / kToneSampleRate;
    sound::RenderSamples(words, frames, due_ns);
    for (int k = 0; k < frames; ++k) render.samples.push_back(static_cast<std::int32_t>(words[k]) >> 8);
  }
}

void PutLittleEndian(std::string& out, std::uint32_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) out += static_cast<char>((value >> (8 * k)) & 0xFF);
}

}  // namespace

namespace internal {

bool Rendering() { return render.on; }

void RenderUpTo(std::int64_t schedule_ns) {
  // An edge still to come is stamped at schedule_ns or later; its slope, and
  // the one before it, reach back at most a whole slope.
  RenderTo(SampleAt(schedule_ns) - render.slope_samples - 1);
}

}  // namespace internal

void BeginRender() {
  render = Render{};
  render.on = true;
  render.slope_samples = std::int64_t{sdl::RiseMs()} * kToneSampleRate / 1000;
  render.slope_samples -= render.slope_samples % 2;
  render.delay_samples = render.slope_samples / 2;
  const std::int64_t now_ns = clock::NowNs();
  schedule::Postpone(kAheadOfClockNs, now_ns);
  render.anchor_ns = schedule::EdgeAt(now_ns);
  sound::ForgetAll();
  sound::StreamSetup setup;
  setup.type = sound::SampleType::kInt32;
  setup.channels = 1;
  setup.delay_samples = render.delay_samples;
  setup.anchor_ns = render.anchor_ns;
  setup.slope_samples = render.slope_samples;
  sound::BeginStream(setup);
}

std::optional<std::vector<std::int32_t>> FinishRender() {
  RenderTo(SampleAt(schedule::EdgeAt(clock::NowNs())));
  render.on = false;
  if (render.too_long) return std::nullopt;
  return std::move(render.samples);
}

std::string WaveImage(std::span<const std::int32_t> samples) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 3);
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  PutLittleEndian(out, 36 + data_bytes, 4);
  out += "WAVEfmt ";
  PutLittleEndian(out, 16, 4);
  PutLittleEndian(out, 1, 2);  // PCM
  PutLittleEndian(out, 1, 2);  // mono
  PutLittleEndian(out, kToneSampleRate, 4);
  PutLittleEndian(out, kToneSampleRate * 3, 4);
  PutLittleEndian(out, 3, 2);
  PutLittleEndian(out, 24, 2);
  out += "data";
  PutLittleEndian(out, data_bytes, 4);
  for (std::int32_t v : samples) PutLittleEndian(out, static_cast<std::uint32_t>(v), 3);
  return out;
}

}  // namespace platform::headless
