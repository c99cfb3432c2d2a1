// The renderer: the edges the keying thread pushes, the slots of loaded
// sounds, and the audio thread's voice that turns them into samples (see
// tone_renderer.h). Longer than 400 lines: the ring of edges, the slots and
// the voice are one hand-over between two threads, and each side's steps are
// read against the other's; the sample clock's loop stands in
// sample_clock.cpp.
#include "platform/sound/tone_renderer.h"
#include "platform/sound/tone_renderer_internal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/sound/sample_clock.h"
#include "platform/sound/tone_wave.h"

// How an edge becomes a sample. Every StartSound/StopSound is stamped with its
// time and handed to the audio thread through a single-producer/single-
// consumer ring; the audio thread places it on the stream sample its time
// maps to (sample_clock.h), a constant delay after it on the device's clock,
// or, when that sample was written already ("late"), on the first to come.
//
// Shaped edges. With slopes, an edge at sample p does not switch the sound on
// or off at p: a rise (fall) of w samples runs over [p - w/2, p + w/2), its
// gain a raised cosine sampled at the middle of each sample, so that the gain
// of sample p - 1 - k and that of sample p + k add up to one and the
// half-amplitude point lies between p - 1 and p, where a square edge puts it.
// Every tone and gap so keeps its length at half amplitude, to the sample.
// The audio thread reaches an edge about a margin (tens of milliseconds) after
// the keying thread stamped it, so by then the next edge is usually stamped
// too: w is the configured slope, shortened to the tone or gap before the
// edge and, when the next edge is known, to the one after it, so that no two
// slopes overlap and a short tone gets shorter, symmetric slopes. An edge that
// comes after its slope should have begun starts its slope at once from the
// gain reached.

namespace platform::sound {

namespace internal {

std::atomic<std::uint64_t> pushed{0};   // written by the main thread
std::atomic<std::uint64_t> applied{0};  // written by the audio thread
std::atomic<std::int64_t> stat_rendered{0};
std::atomic<std::int64_t> stat_late{0};
std::atomic<std::int64_t> stat_waits{0};
std::atomic<double> stat_ratio{0};
std::atomic<std::int64_t> stat_min_slack{0};

}  // namespace internal

namespace {

constexpr int kNoSound = -1;

// Sequence numbers count edges from 1; an edge is "applied" once the audio
// thread has placed it and will not read the sound it ended again.
struct Edge {
  std::int64_t t_ns = 0;
  int slot = 0;
  bool start = false;
};
constexpr std::size_t kRingSize = 1024;  // a power of two

struct Slot {
  std::vector<std::uint32_t> words;  // prepared samples, one word each
  std::uint32_t count = 0;
  SampleType type = SampleType::kInt32;
  // Main thread only:
  bool loaded = false;
  std::uint32_t generation = 0;
  std::uint64_t last_edge = 0;  // the edge after which the audio thread leaves it
};

// Owned by the main thread.
struct Keys {
  std::array<Slot, kMaxSounds> slots;
  int sounding = kNoSound;  // the slot whose start was the latest edge, if not stopped
  std::int64_t last_edge_ns = 0;
  StreamSetup setup;
};

// Owned by the audio thread between BeginStream calls.
struct Voice {
  std::int64_t rendered = 0;  // next stream sample to write
  SampleClock clock;
  int slot = kNoSound;
  const std::uint32_t* words = nullptr;
  // The gain goes from ramp_from to ramp_to over [ramp_begin, ramp_begin +
  // ramp_len); ramp_to after it. A voice whose gain has fallen to 0 is left.
  std::int64_t ramp_begin = 0;
  std::int64_t ramp_len = 0;
  double ramp_from = 0;
  double ramp_to = 1;
  bool has_last_edge = false;
  std::int64_t last_edge_at = 0;  // the sample of the last edge that took effect
  std::uint32_t count = 0;
  std::uint32_t phase = 0;
  int callbacks = 0;
  std::int64_t last_callback_ns = 0;
  std::int64_t gap_ns = 0;
  std::int64_t longest_gap_ns = 0;
  std::int64_t first_gap_ns = 0;
  bool paced = false;  // anchored at the stream's pace: it may wait for the keying thread
};

Keys keys;
Voice voice;
double level_gain = 1.0;  // main thread; read when a sound is loaded
RateMemory rate;  // the device's rate, kept from one stream to the next
std::array<Edge, kRingSize> ring;
using internal::applied;
using internal::pushed;
// The slot whose samples the voice reads, also through a fall after its stop
// edge was applied: such a slot is not free yet. Written by the audio thread.
std::atomic<int> voice_reads{kNoSound};
using internal::stat_late;
using internal::stat_min_slack;
using internal::stat_ratio;
using internal::stat_rendered;
using internal::stat_waits;

std::int64_t MapTime(std::int64_t t_ns) { return sound::MapTime(voice.clock, t_ns); }

std::uint32_t Prepare(std::int32_t value, SampleType type) {
  if (type == SampleType::kInt32) return static_cast<std::uint32_t>(value) << 8;
  const float f = static_cast<float>(value) * (1.0f / 8388608.0f);  // exact: 24 bits
  std::uint32_t word;
  std::memcpy(&word, &f, sizeof word);
  return word;
}

std::int32_t Unprepare(std::uint32_t word, SampleType type) {
  if (type == SampleType::kInt32) return static_cast<std::int32_t>(word) >> 8;
  float f;
  std::memcpy(&f, &word, sizeof f);
  return static_cast<std::int32_t>(f * 8388608.0f);  // exact: 24 bits
}

bool SlotFree(int index) {
  const Slot& slot = keys.slots[index];
  return !slot.loaded && applied.load(std::memory_order_acquire) >= slot.last_edge &&
         voice_reads.load(std::memory_order_acquire) != index;
}

// The voice leaves its slot (the audio thread).
void LeaveSlot() {
  voice.slot = kNoSound;
  voice_reads.store(kNoSound, std::memory_order_release);
}

// Index of a live sound, or kNoSound.
int SlotOf(int sound) {
  if (sound <= 0) return kNoSound;
  const int index = (sound - 1) % kMaxSounds;
  const auto generation = static_cast<std::uint32_t>((sound - 1) / kMaxSounds);
  const Slot& slot = keys.slots[index];
  return slot.loaded && slot.generation == generation ? index : kNoSound;
}

// Queues an edge; false when the ring is full. A start keeps one place free for
// the stop that must follow it, so a stop always finds room.
bool PushEdge(int slot, bool start, std::int64_t now_ns) {
  const std::uint64_t n = pushed.load(std::memory_order_relaxed);
  const std::uint64_t used = n - applied.load(std::memory_order_acquire);
  if (used + (start ? 2 : 1) > kRingSize) return false;
  ring[n % kRingSize] = Edge{now_ns, slot, start};
  pushed.store(n + 1, std::memory_order_release);
  keys.last_edge_ns = now_ns;
  return true;
}

// The rise of a slope at x in [0, 1] of its length: a raised cosine.
double Rise(double x) {
  constexpr double kPi = 3.14159265358979323846;
  return 0.5 - 0.5 * std::cos(kPi * std::clamp(x, 0.0, 1.0));
}

// The gain of the voice at position `at` of the stream, counted in samples
// from the start of sample 0 (sample n's middle is at n + 0.5).
double GainAt(double at) {
  if (voice.slot == kNoSound) return 0;
  if (voice.ramp_len == 0 || at >= static_cast<double>(voice.ramp_begin + voice.ramp_len))
    return voice.ramp_to;
  const double x = (at - static_cast<double>(voice.ramp_begin)) / static_cast<double>(voice.ramp_len);
  return voice.ramp_from + (voice.ramp_to - voice.ramp_from) * Rise(x);
}

// Writes the frames [from, to) of the voice (or silence) from `out` on;
// returns the end. The voice is left once its fall has ended.
std::uint32_t* Fill(std::uint32_t* out, std::int64_t from, std::int64_t to) {
  const int channels = keys.setup.channels;
  while (from < to) {
    if (voice.slot == kNoSound || voice.count == 0) {
      const auto words = static_cast<std::size_t>(to - from) * channels;
      std::memset(out, 0, words * sizeof *out);
      return out + words;
    }
    const std::int64_t ramp_end = voice.ramp_begin + voice.ramp_len;
    if (from < ramp_end) {
      const std::int64_t stop = std::min(to, ramp_end);
      const SampleType type = keys.setup.type;
      for (; from < stop; ++from) {
        const double gain = GainAt(static_cast<double>(from) + 0.5);
        const auto value = static_cast<std::int32_t>(
            std::lround(Unprepare(voice.words[voice.phase], type) * gain));
        const std::uint32_t word = Prepare(value, type);
        for (int c = 0; c < channels; ++c) *out++ = word;
        if (++voice.phase == voice.count) voice.phase = 0;
      }
      if (from == ramp_end && voice.ramp_to == 0) LeaveSlot();
      continue;
    }
    if (voice.ramp_to == 0) {  // a stop without slope
      LeaveSlot();
      continue;
    }
    for (; from < to; ++from) {
      const std::uint32_t word = voice.words[voice.phase];
      for (int c = 0; c < channels; ++c) *out++ = word;
      if (++voice.phase == voice.count) voice.phase = 0;
    }
  }
  return out;
}

// The slope of edge number a, at sample `at`: the configured one, shortened
// to the tone or gap before it and to the one after it when the next edge is
// known (`count` edges are pushed). Even, so that it centres on the edge.
std::int64_t SlopeOf(std::uint64_t a, std::int64_t at, std::uint64_t count) {
  std::int64_t w = keys.setup.slope_samples;
  if (w <= 0) return 0;
  if (voice.has_last_edge) w = std::min(w, at - voice.last_edge_at);
  if (a + 1 < count) w = std::min(w, MapTime(ring[(a + 1) % kRingSize].t_ns) - at);
  w = std::max<std::int64_t>(w, 0);
  return w - w % 2;
}

// A gain ramp from `from` to `to` over w samples from `at` on.
void BeginRamp(std::int64_t at, std::int64_t w, double from, double to) {
  voice.ramp_from = w == 0 ? to : from;
  voice.ramp_begin = at;
  voice.ramp_len = w;
  voice.ramp_to = to;
}

}  // namespace

void SetLevelDb(int db) {
  db = std::clamp(db, -40, 0);
  level_gain = std::pow(10.0, db / 20.0);
}

void ForgetAll() {
  keys = Keys{};
  voice = Voice{};
  voice_reads.store(kNoSound, std::memory_order_relaxed);
  ring = {};
  pushed.store(0);
  applied.store(0);
  stat_rendered.store(0);
  stat_late.store(0);
  stat_waits.store(0);
  stat_ratio.store(0);
  stat_min_slack.store(0);
  rate = RateMemory{};
}

void BeginStream(const StreamSetup& setup) {
  // Sounds loaded for another sample type are prepared again.
  for (Slot& slot : keys.slots) {
    if (slot.type == setup.type) continue;
    for (std::uint32_t k = 0; k < slot.count; ++k) {
      slot.words[k] = Prepare(Unprepare(slot.words[k], slot.type), setup.type);
    }
    slot.type = setup.type;
  }
  keys.setup = setup;
  keys.setup.channels = std::max(setup.channels, 1);
  keys.sounding = kNoSound;
  applied.store(pushed.load());
  voice = Voice{};
  BeginClock(voice.clock, setup.anchor_ns, setup.delay_samples, rate);
  voice_reads.store(kNoSound, std::memory_order_relaxed);
  stat_rendered.store(0);
  stat_late.store(0);
  stat_min_slack.store(0);
}

RateMemory ReadRateMemory() { return rate; }

void RestoreRateMemory(const RateMemory& memory) { rate = memory; }

StreamClock ReadStreamClock() {
  return StreamClock{voice.rendered, voice.callbacks, voice.last_callback_ns, voice.gap_ns,
                     voice.longest_gap_ns, voice.first_gap_ns};
}

bool AtItsPace(const StreamClock& clock, std::int64_t buffer_ns) {
  return clock.callbacks > 0 &&
         (clock.longest_gap_ns >= buffer_ns / 4 || clock.first_gap_ns >= buffer_ns / 4);
}

void Reanchor(std::int64_t at_ns, std::int64_t sample) {
  keys.setup.anchor_ns = at_ns;
  ReanchorClock(voice.clock, at_ns, sample, voice.rendered);
  voice.paced = true;
}

bool KeyingIsBehind(std::int64_t now_ns, int frames, std::int64_t horizon_ns) {
  if (!voice.paced || keys.setup.wait_samples <= 0 ||
      horizon_ns == std::numeric_limits<std::int64_t>::max()) {
    return false;
  }
  const std::int64_t end = voice.rendered + frames;
  // An edge at the horizon begins its slope half a slope before its sample.
  if (MapTime(horizon_ns) - keys.setup.slope_samples / 2 >= end) return false;
  const std::int64_t spent = MapTime(now_ns) - end - keys.setup.margin_samples;
  if (spent >= keys.setup.wait_samples) return false;
  stat_waits.fetch_add(1, std::memory_order_relaxed);
  return true;
}

int LoadSound(const std::uint8_t* image) {
  const auto wave = ReadToneWave(image);
  if (!wave) return 0;
  // The lowest free slot, so that a keyer sounding one element after another
  // keeps using the same few buffers and stops allocating once they are grown.
  int index = 0;
  while (index < kMaxSounds && !SlotFree(index)) ++index;
  if (index == kMaxSounds) return 0;
  Slot& slot = keys.slots[index];
  if (slot.words.size() < wave->sample_count) slot.words.resize(wave->sample_count);
  slot.type = keys.setup.type;
  for (std::uint32_t k = 0; k < wave->sample_count; ++k) {
    std::int32_t value = ToneSampleAt(*wave, k);
    if (level_gain != 1.0) value = static_cast<std::int32_t>(std::lround(value * level_gain));
    slot.words[k] = Prepare(value, slot.type);
  }
  slot.count = wave->sample_count;
  slot.loaded = true;
  slot.generation = (slot.generation + 1) % (1u << 20);
  return static_cast<int>(slot.generation) * kMaxSounds + index + 1;
}

void StartSound(int sound, std::int64_t now_ns) {
  const int index = SlotOf(sound);
  if (index == kNoSound) return;
  if (!PushEdge(index, true, now_ns)) return;
  const std::uint64_t edge = pushed.load(std::memory_order_relaxed);
  // The sound that was sounding is left by the audio thread at this edge.
  if (keys.sounding != kNoSound) keys.slots[keys.sounding].last_edge = edge;
  keys.sounding = index;
  keys.slots[index].last_edge = edge;
}

void StopSound(int sound, std::int64_t now_ns) {
  const int index = SlotOf(sound);
  if (index == kNoSound || keys.sounding != index) return;
  PushEdge(index, false, now_ns);  // always finds room, see PushEdge
  keys.slots[index].last_edge = pushed.load(std::memory_order_relaxed);
  keys.sounding = kNoSound;
}

void ReleaseSound(int sound, std::int64_t now_ns) {
  const int index = SlotOf(sound);
  if (index == kNoSound) return;
  StopSound(sound, now_ns);
  keys.slots[index].loaded = false;
}

bool ToneSounding() { return keys.sounding != kNoSound; }

std::int64_t LastEdgeNs() { return keys.last_edge_ns; }

void RenderSamples(void* out, int frames, std::int64_t now_ns) {
  auto* dst = static_cast<std::uint32_t*>(out);
  if (frames <= 0) return;
  const std::int64_t begin = voice.rendered;
  const std::int64_t end = begin + frames;
  voice.gap_ns = now_ns - (voice.callbacks == 0 ? keys.setup.anchor_ns : voice.last_callback_ns);
  if (voice.callbacks > 0) {
    voice.longest_gap_ns = std::max(voice.longest_gap_ns, voice.gap_ns);
  } else {
    voice.first_gap_ns = voice.gap_ns;
  }
  voice.last_callback_ns = now_ns;
  ++voice.callbacks;
  MeasureSlack(voice.clock, rate, now_ns, end, voice.rendered);
  stat_ratio.store(voice.clock.ratio, std::memory_order_relaxed);
  stat_min_slack.store(voice.clock.last_min, std::memory_order_relaxed);
  std::uint64_t a = applied.load(std::memory_order_relaxed);
  std::int64_t cursor = begin;
  for (;;) {
    const std::uint64_t count = pushed.load(std::memory_order_acquire);
    if (a >= count) break;
    const Edge& edge = ring[a % kRingSize];
    const std::int64_t at = MapTime(edge.t_ns);
    const std::int64_t w = SlopeOf(a, at, count);
    std::int64_t from = at - w / 2;  // where its slope begins
    if (from >= end) break;
    if (from < begin) {
      from = begin;
      stat_late.fetch_add(1, std::memory_order_relaxed);
    }
    from = std::max(from, cursor);
    dst = Fill(dst, cursor, from);
    cursor = from;
    if (edge.start) {
      // A start that ends a sound goes on from the gain that sound had.
      const double gain = GainAt(static_cast<double>(from));
      const Slot& slot = keys.slots[edge.slot];
      voice.slot = edge.slot;
      voice_reads.store(edge.slot, std::memory_order_release);
      voice.words = slot.words.data();
      voice.count = slot.count;
      voice.phase = 0;
      BeginRamp(from, w, gain, 1.0);
      voice.has_last_edge = true;
      voice.last_edge_at = at;
    } else if (voice.slot == edge.slot) {
      BeginRamp(from, w, GainAt(static_cast<double>(from)), 0.0);
      voice.has_last_edge = true;
      voice.last_edge_at = at;
    }
    applied.store(++a, std::memory_order_release);
  }
  Fill(dst, cursor, end);
  voice.rendered = end;
  stat_rendered.store(end, std::memory_order_relaxed);
}

}  // namespace platform::sound
