#include "platform/sound/tone_renderer.h"
#include "platform/sound/tone_renderer_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace platform::sound {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kT0 = 5'000 * kMs;     // the stream's anchor on the fake clock
constexpr int kBuffer = 1024;
// Samples from a call to its sample: two buffers and 5 ms, as the adapter
// chooses for a device that renders two buffers ahead; set by each FakeDevice
// for its buffer size.
std::int64_t delay_samples = 2 * kBuffer + 240;

// Seven samples written by hand (a period of 7 shows where a loop restarts and
// where a stop cuts it): 0, 1000, -1000, 8385000, -8385000, 1, -1.
const std::vector<std::uint8_t> kSevenSamples = {
    'R', 'I', 'F', 'F', 57, 0, 0, 0, 'W', 'A', 'V', 'E',
    'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0xBB, 0, 0,
    0x80, 0x32, 0x02, 0, 3, 0, 24, 0,
    'd', 'a', 't', 'a', 21, 0, 0, 0,
    0x00, 0x00, 0x00,  0xE8, 0x03, 0x00,  0x18, 0xFC, 0xFF,  0xE8, 0xF1, 0x7F,
    0x18, 0x0E, 0x80,  0x01, 0x00, 0x00,  0xFF, 0xFF, 0xFF};
const std::int32_t kSevenValues[] = {0, 1000, -1000, 8385000, -8385000, 1, -1};

const std::vector<std::uint8_t> kNoSamples = {
    'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E',
    'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0xBB, 0, 0,
    0x80, 0x32, 0x02, 0, 3, 0, 24, 0,
    'd', 'a', 't', 'a', 0, 0, 0, 0};

// The stream sample that a call at time t (not before the anchor) lands on:
// the nearest one.
std::int64_t SampleOf(std::int64_t t) {
  return delay_samples + ((t - kT0) * 48000 + 500'000'000) / 1'000'000'000;
}

// A device on the fake clock: each buffer is asked for while the one before
// it is still queued (its end is two buffers ahead of the clock), like a
// sound server keeping its queue full.
// `ppm` makes the device's clock run fast (positive) or slow.
class FakeDevice {
 public:
  // `startup_lead_ns`: in the stream's first second every callback comes that
  // much earlier, as while a sound server fills its buffer. `margin` is the
  // delay beyond the two buffers that the device renders ahead. Stall() makes
  // the device play everything from a given sample on later, as a server does
  // that played silence while the stream ran dry.
  explicit FakeDevice(SampleType type = SampleType::kInt32, int channels = 1,
                      int buffer = kBuffer, double ppm = 0, std::int64_t startup_lead_ns = 0,
                      int margin = 240, std::int64_t slope = 0)
      : type_(type), channels_(channels), buffer_(buffer), ppm_(ppm),
        startup_lead_ns_(startup_lead_ns) {
    delay_samples = 2 * buffer + margin;
    ForgetAll();
    BeginStream(StreamSetup{type, channels, delay_samples, kT0, slope});
  }

  // The adapter anchors the stream once it runs at its pace; here at once.
  void AnchorAtPace() { Reanchor(kT0, delay_samples); }

  void Stall(std::int64_t from_sample, std::int64_t to_sample, std::int64_t ns) {
    stall_from_ = from_sample;
    stall_to_ = to_sample;
    stall_ns_ = ns;
  }

  std::int64_t NextCallbackTime() const {
    const double ahead = static_cast<double>(rendered_ - buffer_);
    const double ns = ahead / 48000.0 * 1e9 / (1.0 + ppm_ * 1e-6);
    const std::int64_t lead = rendered_ < 48000 ? startup_lead_ns_ : 0;
    const std::int64_t stall =
        rendered_ >= stall_from_ && rendered_ < stall_to_ ? stall_ns_ : 0;
    return kT0 + stall +
           (ahead < 0 ? 0 : std::max<std::int64_t>(0, static_cast<std::int64_t>(ns) - lead));
  }

  // Runs every callback due up to and including time t.
  void RunUntil(std::int64_t t) {
    while (NextCallbackTime() <= t) {
      std::vector<std::uint32_t> words(static_cast<std::size_t>(buffer_) * channels_, 0xDEADBEEF);
      RenderSamples(words.data(), buffer_, NextCallbackTime());
      for (std::size_t i = 0; i < words.size(); i += channels_) {
        for (int c = 1; c < channels_; ++c) EXPECT_EQ(words[i + c], words[i]) << "channel " << c;
        out_.push_back(Value(words[i]));
      }
      rendered_ += buffer_;
    }
  }

  // The 24-bit values rendered so far, one per frame.
  const std::vector<std::int32_t>& out() const { return out_; }

 private:
  std::int32_t Value(std::uint32_t word) const {
    if (type_ == SampleType::kInt32) {
      EXPECT_EQ(word & 0xFF, 0u);
      return static_cast<std::int32_t>(word) / 256;
    }
    float f;
    std::memcpy(&f, &word, sizeof f);
    const double scaled = static_cast<double>(f) * 8388608.0;
    EXPECT_EQ(scaled, static_cast<double>(static_cast<std::int32_t>(scaled)));
    return static_cast<std::int32_t>(scaled);
  }

  SampleType type_;
  int channels_;
  int buffer_;
  double ppm_;
  std::int64_t startup_lead_ns_ = 0;
  std::int64_t stall_from_ = INT64_MAX;
  std::int64_t stall_to_ = INT64_MAX;
  std::int64_t stall_ns_ = 0;
  std::int64_t rendered_ = 0;
  std::vector<std::int32_t> out_;
};

// Checks that out[from, to) is the seven samples end to end from the first,
// and that [silent_from, silent_to) is silent.
void ExpectTone(const std::vector<std::int32_t>& out, std::int64_t from, std::int64_t to) {
  ASSERT_LE(to, static_cast<std::int64_t>(out.size()));
  for (std::int64_t i = from; i < to; ++i) {
    ASSERT_EQ(out[i], kSevenValues[(i - from) % 7]) << "sample " << i << " of tone at " << from;
  }
}
void ExpectSilence(const std::vector<std::int32_t>& out, std::int64_t from, std::int64_t to) {
  ASSERT_LE(to, static_cast<std::int64_t>(out.size()));
  for (std::int64_t i = from; i < to; ++i) ASSERT_EQ(out[i], 0) << "sample " << i;
}

TEST(ToneRenderer, ToneLastsFromItsStartCallToItsStopCallToTheSample) {
  FakeDevice device;
  const std::int64_t start = kT0 + 10 * kMs;
  const std::int64_t stop = start + 50 * kMs;
  device.RunUntil(start);
  const int sound = LoadSound(kSevenSamples.data());
  ASSERT_NE(sound, 0);
  StartSound(sound, start);
  device.RunUntil(stop);
  StopSound(sound, stop);
  ReleaseSound(sound, stop);
  device.RunUntil(stop + 200 * kMs);

  const std::int64_t first = delay_samples + 480;  // 10 ms after the anchor
  ASSERT_EQ(SampleOf(start), first);
  ExpectSilence(device.out(), 0, first);
  ExpectTone(device.out(), first, first + 2400);  // exactly 50 ms, from sample 0 of the image
  ExpectSilence(device.out(), first + 2400, static_cast<std::int64_t>(device.out().size()));
  EXPECT_EQ(ReadRenderStats().late_edges, 0);
  EXPECT_FALSE(EdgesPending());
}

// --level scales every sample of the sounds loaded after it, rounded to the
// nearest; 0 dB leaves them as they are, and a value out of range is held at
// the nearest end.
TEST(ToneRenderer, TheLevelScalesTheSamplesOfTheSoundsLoadedAfterIt) {
  struct Case {
    int db;
    double gain;
  };
  for (const Case c : {Case{0, 1.0}, Case{-6, 0.501187233627}, Case{-20, 0.1},
                       Case{-40, 0.01}, Case{-60, 0.01}, Case{3, 1.0}}) {
    SCOPED_TRACE(c.db);
    FakeDevice device;
    SetLevelDb(c.db);
    const int sound = LoadSound(kSevenSamples.data());
    SetLevelDb(0);  // a later change leaves a loaded sound as it is
    ASSERT_NE(sound, 0);
    StartSound(sound, kT0);
    StopSound(sound, kT0 + kMs);
    device.RunUntil(kT0 + 100 * kMs);
    const std::int64_t first = SampleOf(kT0);
    for (int k = 0; k < 7; ++k) {
      EXPECT_EQ(device.out()[first + k], std::lround(kSevenValues[k] * c.gain)) << "sample " << k;
    }
  }
}

TEST(ToneRenderer, AStreamReanchoredAtACallbackMapsLaterCallsFromThere) {
  // The device was started late (a server still held silence): its callbacks
  // come 30 ms after the anchor set at the opening would have them.
  FakeDevice device;
  device.Stall(0, INT64_MAX, 30 * kMs);
  device.RunUntil(kT0 + 55 * kMs);
  const StreamClock clock = ReadStreamClock();
  ASSERT_EQ(clock.callbacks, 3);  // two at once to fill the queue, the third a buffer later
  EXPECT_EQ(clock.rendered, 3 * kBuffer);
  EXPECT_EQ(clock.last_callback_ns, kT0 + 30 * kMs + kBuffer * 1'000'000'000LL / 48000);
  EXPECT_EQ(clock.gap_ns, kBuffer * 1'000'000'000LL / 48000);

  // 8 ms (384 samples) past the end of what the last callback wrote.
  Reanchor(clock.last_callback_ns, clock.rendered + 384);
  const std::int64_t start = clock.last_callback_ns + 5 * kMs;
  const int sound = LoadSound(kSevenSamples.data());
  StartSound(sound, start);
  StopSound(sound, start + 10 * kMs);
  device.RunUntil(start + 200 * kMs);
  const std::int64_t first = 3 * kBuffer + 384 + 240;  // 5 ms later
  ExpectSilence(device.out(), 0, first);
  ExpectTone(device.out(), first, first + 480);
  ExpectSilence(device.out(), first + 480, static_cast<std::int64_t>(device.out().size()));
  EXPECT_EQ(ReadRenderStats().late_edges, 0);
}

TEST(ToneRenderer, AServerAskingForTwoBuffersAtATimeShowsItsPaceInTheLongestGap) {
  // The queue filled at once, then two calls in a row every two buffers: the
  // last gap is a few microseconds, the pace shows in the longest.
  ForgetAll();
  BeginStream(StreamSetup{SampleType::kInt32, 1, 0, kT0, 0});
  std::vector<std::uint32_t> words(kBuffer);
  const std::int64_t two_buffers = 2 * kBuffer * 1'000'000'000LL / 48000;
  std::vector<std::int64_t> calls;
  for (int k = 0; k < 8; ++k) calls.push_back(kT0 + 1 * kMs + k * 20'000);
  for (int k = 1; k <= 3; ++k) {
    calls.push_back(kT0 + 1 * kMs + k * two_buffers);
    calls.push_back(kT0 + 1 * kMs + k * two_buffers + 20'000);
  }
  for (std::size_t k = 0; k < calls.size(); ++k) {
    RenderSamples(words.data(), kBuffer, calls[k]);
    const StreamClock clock = ReadStreamClock();
    const std::int64_t quarter = kBuffer * 1'000'000'000LL / 48000 / 4;
    EXPECT_EQ(clock.longest_gap_ns >= quarter, k >= 8) << "call " << k;
    if (k % 2 == 1) {
      EXPECT_LT(clock.gap_ns, quarter) << "call " << k;
    }
  }
}

TEST(ToneRenderer, AQueueFilledBeforeTheStreamStartedShowsItsPaceInTheFirstCall) {
  // A device opened paused fills the server's queue with silence; started
  // then, it calls back when the server asks for more, a while after the
  // start, and is at its pace from that first call. Started while the
  // filling is under way, it calls back at once, and its pace shows only in
  // a later gap.
  const std::int64_t buffer_ns = kBuffer * 1'000'000'000LL / 48000;
  const std::int64_t two_buffers = 2 * buffer_ns;
  struct Case {
    const char* what;
    std::int64_t first_ns;  // the first call, after the start
    int fill_calls;         // calls in a row that finish the filling
    int paced_from;         // the first call at which the stream is at its pace
  };
  const Case cases[] = {
      {"filled before the start", 15 * kMs, 0, 0},
      {"filled a quarter of a buffer before the next request", buffer_ns / 4, 0, 0},
      {"the filling under way at the start", 100'000, 6, 6},
      {"the filling's last call at once", 100'000, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForgetAll();
    BeginStream(StreamSetup{SampleType::kInt32, 1, 0, kT0, 0});
    std::vector<std::uint32_t> words(kBuffer);
    std::vector<std::int64_t> calls;
    for (int k = 0; k < c.fill_calls; ++k) calls.push_back(kT0 + c.first_ns + k * 20'000);
    const std::int64_t paced_at = c.fill_calls == 0 ? kT0 + c.first_ns : calls.back() + two_buffers;
    for (int k = 0; k < 3; ++k) {
      calls.push_back(paced_at + k * two_buffers);
      calls.push_back(paced_at + k * two_buffers + 20'000);
    }
    for (std::size_t k = 0; k < calls.size(); ++k) {
      RenderSamples(words.data(), kBuffer, calls[k]);
      EXPECT_EQ(AtItsPace(ReadStreamClock(), buffer_ns), static_cast<int>(k) >= c.paced_from)
          << "call " << k;
    }
  }
}

TEST(ToneRenderer, EdgesKeepTheirDistanceInSamplesAtAnyBufferSizeAndFormat) {
  // Ten tones of 1.003 ms .. 50 ms with gaps of odd lengths, started and
  // stopped across buffer boundaries; each must start on its own sample with
  // the image's first sample and stop mid-period exactly where its stop maps.
  struct Case {
    const char* what;
    SampleType type;
    int channels;
    int buffer;
  } const kCases[] = {
      {"int32 mono 512", SampleType::kInt32, 1, 512},
      {"float mono 512", SampleType::kFloat32, 1, 512},
      {"int32 stereo 441", SampleType::kInt32, 2, 441},
      {"float 6 channels 64", SampleType::kFloat32, 6, 64},
      {"int32 mono 4096", SampleType::kInt32, 1, 4096},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeDevice device(c.type, c.channels, c.buffer);
    struct Tone {
      std::int64_t start, stop;
    };
    std::vector<Tone> tones;
    std::int64_t t = kT0 + 3 * kMs + 17'000;
    for (int i = 0; i < 10; ++i) {
      const std::int64_t length = 1'003'000 + i * 5'444'777;
      tones.push_back({t, t + length});
      t += length + 7'000'001 + i * 1'234'567;
    }
    for (const Tone& tone : tones) {
      device.RunUntil(tone.start);
      const int sound = LoadSound(kSevenSamples.data());
      StartSound(sound, tone.start);
      device.RunUntil(tone.stop);
      StopSound(sound, tone.stop);
      ReleaseSound(sound, tone.stop);
    }
    device.RunUntil(t + 100 * kMs);
    std::int64_t silent_from = 0;
    for (const Tone& tone : tones) {
      ExpectSilence(device.out(), silent_from, SampleOf(tone.start));
      ExpectTone(device.out(), SampleOf(tone.start), SampleOf(tone.stop));
      silent_from = SampleOf(tone.stop);
    }
    ExpectSilence(device.out(), silent_from, static_cast<std::int64_t>(device.out().size()));
    EXPECT_EQ(ReadRenderStats().late_edges, 0);
  }
}

TEST(ToneRenderer, AToneStoppedAtItsStartTimeSoundsNothing) {
  // A unit of 0 ms: the start and the stop carry the same scheduled time.
  FakeDevice device;
  const int sound = LoadSound(kSevenSamples.data());
  StartSound(sound, kT0 + 30 * kMs);
  StopSound(sound, kT0 + 30 * kMs);
  ReleaseSound(sound, kT0 + 30 * kMs);
  device.RunUntil(kT0 + 200 * kMs);
  for (std::int32_t v : device.out()) ASSERT_EQ(v, 0);
  EXPECT_EQ(ReadRenderStats().late_edges, 0);
}

TEST(ToneRenderer, AnImageWithoutSamplesSoundsSilence) {
  FakeDevice device;
  const int sound = LoadSound(kNoSamples.data());
  ASSERT_NE(sound, 0);
  StartSound(sound, kT0 + kMs);
  device.RunUntil(kT0 + 60 * kMs);
  StopSound(sound, kT0 + 60 * kMs);
  ReleaseSound(sound, kT0 + 60 * kMs);
  device.RunUntil(kT0 + 200 * kMs);
  ExpectSilence(device.out(), 0, static_cast<std::int64_t>(device.out().size()));
  EXPECT_FALSE(EdgesPending());
}

TEST(ToneRenderer, RefusedImageMakesNoSoundAndUnknownHandlesAreIgnored) {
  FakeDevice device;
  std::vector<std::uint8_t> stereo = kSevenSamples;
  stereo[22] = 2;
  EXPECT_EQ(LoadSound(stereo.data()), 0);
  const int sound = LoadSound(kSevenSamples.data());
  ReleaseSound(sound, kT0);
  // The released handle and made-up ones start nothing.
  for (int handle : {sound, 0, -3, sound + 1, 1 << 30}) StartSound(handle, kT0 + kMs);
  EXPECT_FALSE(ToneSounding());
  device.RunUntil(kT0 + 100 * kMs);
  ExpectSilence(device.out(), 0, static_cast<std::int64_t>(device.out().size()));
}

TEST(ToneRenderer, ASoundReleasedBeforeItsStopIsRenderedKeepsItsSamples) {
  // The element stops and releases its sound at once and loads the next one
  // while the stop is still on its way to the audio thread: the new samples
  // must not be written over the ones still being played.
  FakeDevice device;
  std::vector<std::uint8_t> other = kNoSamples;  // a sound of one sample, 4242
  other[4] = 39;
  other[40] = 3;
  other.insert(other.end(), {0x92, 0x10, 0x00});
  const std::int64_t start = kT0 + 2 * kMs;
  const std::int64_t stop = start + 20 * kMs;
  device.RunUntil(start);
  const int first = LoadSound(kSevenSamples.data());
  StartSound(first, start);
  device.RunUntil(stop);
  StopSound(first, stop);
  ReleaseSound(first, stop);
  const int second = LoadSound(other.data());
  ASSERT_NE(second, 0);
  StartSound(second, stop + 5 * kMs);
  StopSound(second, stop + 6 * kMs);
  ReleaseSound(second, stop + 6 * kMs);
  device.RunUntil(stop + 100 * kMs);
  ExpectTone(device.out(), SampleOf(start), SampleOf(stop));
  ExpectSilence(device.out(), SampleOf(stop), SampleOf(stop + 5 * kMs));
  for (std::int64_t i = SampleOf(stop + 5 * kMs); i < SampleOf(stop + 6 * kMs); ++i) {
    ASSERT_EQ(device.out()[i], 4242);
  }
  ExpectSilence(device.out(), SampleOf(stop + 6 * kMs), static_cast<std::int64_t>(device.out().size()));
}

TEST(ToneRenderer, AStartEndsTheSoundThatWasSoundingAndRestartsFromTheFirstSample) {
  FakeDevice device;
  const int a = LoadSound(kSevenSamples.data());
  const int b = LoadSound(kSevenSamples.data());
  ASSERT_NE(a, b);
  StartSound(a, kT0 + 1 * kMs);
  StartSound(b, kT0 + 1 * kMs + 62'500);  // 3 samples later: a is cut mid-period
  StopSound(a, kT0 + 4 * kMs);            // a no longer sounds: nothing happens
  StartSound(b, kT0 + 5 * kMs);           // b again, from its first sample
  StopSound(b, kT0 + 9 * kMs);
  device.RunUntil(kT0 + 100 * kMs);
  ExpectTone(device.out(), SampleOf(kT0 + kMs), SampleOf(kT0 + kMs) + 3);
  ExpectTone(device.out(), SampleOf(kT0 + kMs) + 3, SampleOf(kT0 + 5 * kMs));
  ExpectTone(device.out(), SampleOf(kT0 + 5 * kMs), SampleOf(kT0 + 9 * kMs));
  ExpectSilence(device.out(), SampleOf(kT0 + 9 * kMs), static_cast<std::int64_t>(device.out().size()));
}

TEST(ToneRenderer, AnEdgeThatComesTooLateLandsOnTheNextSampleStillToCome) {
  FakeDevice device;
  device.RunUntil(kT0 + 100 * kMs);
  const std::int64_t rendered = static_cast<std::int64_t>(device.out().size());
  const int sound = LoadSound(kSevenSamples.data());
  StartSound(sound, kT0);  // stamped long before: its sample is gone
  device.RunUntil(kT0 + 150 * kMs);
  StopSound(sound, kT0 + 150 * kMs);
  device.RunUntil(kT0 + 300 * kMs);
  EXPECT_EQ(ReadRenderStats().late_edges, 1);
  ExpectSilence(device.out(), 0, rendered);
  ExpectTone(device.out(), rendered, SampleOf(kT0 + 150 * kMs));
}

TEST(ToneRenderer, AllSoundsBusyGivesNoSoundUntilTheirEdgesAreRendered) {
  FakeDevice device;
  std::vector<int> sounds;
  for (int i = 0; i < kMaxSounds; ++i) {
    sounds.push_back(LoadSound(kSevenSamples.data()));
    ASSERT_NE(sounds.back(), 0);
  }
  EXPECT_EQ(LoadSound(kSevenSamples.data()), 0);
  for (int sound : sounds) {
    StartSound(sound, kT0 + kMs);
    ReleaseSound(sound, kT0 + kMs);
  }
  EXPECT_EQ(LoadSound(kSevenSamples.data()), 0);  // their edges are still queued
  device.RunUntil(kT0 + 100 * kMs);
  EXPECT_NE(LoadSound(kSevenSamples.data()), 0);
}

// Where each tone of kSevenSamples begins in `out`: its sample 0 after
// silence.
std::vector<std::int64_t> ToneStarts(const std::vector<std::int32_t>& out) {
  std::vector<std::int64_t> found;
  for (std::size_t i = 1; i < out.size(); ++i)
    // Inside a tone sample 0 follows the image's last sample, never silence.
    if (out[i] == 1000 && out[i - 1] == 0 && (i < 2 || out[i - 2] == 0)) found.push_back(i - 1);
  return found;
}

// Keys dots of 20 ms, `gap` apart, from 1 ms after the stream's start until
// `until`, and plays out the last; returns the start times of the dots.
std::vector<std::int64_t> KeyDots(FakeDevice& device, std::int64_t until,
                                  std::int64_t gap = 20 * kMs) {
  std::vector<std::int64_t> starts;
  std::int64_t t = kT0 + 1 * kMs;
  while (t < until) {
    device.RunUntil(t);
    const int sound = LoadSound(kSevenSamples.data());
    StartSound(sound, t);
    device.RunUntil(t + 20 * kMs);
    StopSound(sound, t + 20 * kMs);
    ReleaseSound(sound, t + 20 * kMs);
    starts.push_back(t);
    t += 20 * kMs + gap;
  }
  device.RunUntil(t + 100 * kMs);
  return starts;
}

TEST(ToneRenderer, DriftIsFollowedAndEverySegmentKeepsItsLengthOnTheDevicesClock) {
  // A device 160 ppm off (as a sound server against the system was seen)
  // moves the delay by 10 ms a minute; one 500 ppm fast eats 0.5 ms of margin
  // per second and without the loop its edges would be late after about ten
  // seconds. The delay stays within 1 ms of its first value all along at the
  // drift seen (2.5 ms while the loop first locks onto the larger one), and
  // every tone and silence lasts its length on the device's clock, within a
  // sample, once the loop has locked: the sample clock follows the device.
  struct Case {
    double ppm;
    double delay_within_ms;
  };
  for (const Case c : {Case{160, 1.0}, Case{-160, 1.0}, Case{500, 2.5}, Case{-500, 2.5}}) {
    const double ppm = c.ppm;
    SCOPED_TRACE(ppm);
    FakeDevice device(SampleType::kInt32, 1, kBuffer, ppm);
    device.AnchorAtPace();
    const std::vector<std::int64_t> starts = KeyDots(device, kT0 + 60'000 * kMs);  // a minute
    const RenderStats stats = ReadRenderStats();
    EXPECT_EQ(stats.late_edges, 0);
    EXPECT_NEAR(stats.ratio, ppm * 1e-6, 15e-6);
    const auto& out = device.out();
    const std::vector<std::int64_t> found = ToneStarts(out);
    ASSERT_EQ(found.size(), starts.size());
    double first_delay_ms = 0;
    for (std::size_t k = 0; k < found.size(); ++k) {
      const double played_ns = found[k] / 48000.0 * 1e9 / (1.0 + ppm * 1e-6);
      const double delay_ms = (played_ns - static_cast<double>(starts[k] - kT0)) / 1e6;
      if (k == 0) first_delay_ms = delay_ms;
      EXPECT_NEAR(delay_ms, first_delay_ms, c.delay_within_ms) << "tone " << k;
      // A tone is the image's samples from its first, 20 ms on the device.
      const std::int64_t end = found[k] + 960;
      ExpectTone(out, found[k], end - 1);
      EXPECT_TRUE(out[end - 1] == 0 || out[end] == 0) << "tone " << k;
      if (starts[k] > kT0 + 30'000 * kMs) {
        EXPECT_NEAR(static_cast<double>(found[k] - found[k - 1]), 1920 * (1 + ppm * 1e-6), 1.0)
            << "period " << k;
      }
    }
  }
}

TEST(ToneRenderer, AMarginThatJumpsIsTakenBackSlowlyAndNeverByOneSilence) {
  // The device plays everything from the twentieth second on 6 ms later, as
  // a server does after the stream ran dry for 6 ms: for good, or only for a
  // second or two before it catches up. No period of tone and silence
  // changes by more than what 200 ppm makes of it (under 2 samples).
  struct Case {
    const char* what;
    std::int64_t seconds;  // how long the jump lasts
  };
  const Case cases[] = {{"for good", 1000}, {"for one second", 1}, {"for two seconds", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDevice device;
    device.Stall(20 * 48000, (20 + c.seconds) * 48000, 6 * kMs);
    // Letter gaps at 50 ms units: a silence spans seven buffers.
    const std::vector<std::int64_t> starts = KeyDots(device, kT0 + 60'000 * kMs, 150 * kMs);
    EXPECT_EQ(ReadRenderStats().late_edges, 0);
    const std::vector<std::int64_t> found = ToneStarts(device.out());
    ASSERT_EQ(found.size(), starts.size());
    for (std::size_t k = 1; k < found.size(); ++k)
      EXPECT_NEAR(found[k] - found[k - 1], 960 + 7200, 2) << "silence " << k;
  }
}

}  // namespace
TEST(ToneRenderer, AServerFillingItsBufferAtStartMovesNothingOnADeviceThatDoesNotDrift) {
  // The first second's callbacks come 4 ms early; afterwards the device keeps
  // the system's time. Every silence must stay exactly as keyed.
  FakeDevice device(SampleType::kInt32, 1, kBuffer, 0, 4 * kMs, 480);
  const std::vector<std::int64_t> starts = KeyDots(device, kT0 + 10'000 * kMs);
  const RenderStats stats = ReadRenderStats();
  EXPECT_EQ(stats.late_edges, 0);
  EXPECT_EQ(stats.ratio, 0.0);
  // Tone starts stay 40 ms (1920 samples) apart, all of them.
  const std::vector<std::int64_t> found = ToneStarts(device.out());
  ASSERT_EQ(found.size(), starts.size());
  for (std::size_t k = 1; k < found.size(); ++k) EXPECT_EQ(found[k] - found[k - 1], 1920) << k;
}

namespace {

// ---- Shaped edges ------------------------------------------------------------------

// An image of one sample of value 2^22: a constant "tone", so that every
// rendered sample shows the gain itself.
constexpr std::int32_t kLevel = 1 << 22;
const std::vector<std::uint8_t> kConstant = {
    'R', 'I', 'F', 'F', 39, 0, 0, 0, 'W', 'A', 'V', 'E',
    'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0xBB, 0, 0,
    0x80, 0x32, 0x02, 0, 3, 0, 24, 0,
    'd', 'a', 't', 'a', 3, 0, 0, 0,
    0x00, 0x00, 0x40};

constexpr int kWideMargin = 1200;  // 25 ms: the widest slope's half is 10 ms

double RaisedCosine(double x) { return 0.5 - 0.5 * std::cos(3.14159265358979323846 * x); }

// Where `out` crosses half of kLevel, in samples from the start of sample 0
// (sample n spans [n, n + 1) and is read at its middle), rising and falling
// by turns.
std::vector<double> HalfAmplitudeCrossings(const std::vector<std::int32_t>& out) {
  std::vector<double> found;
  const double half = kLevel / 2.0;
  bool above = false;
  for (std::size_t n = 1; n < out.size(); ++n) {
    const double a = out[n - 1], b = out[n];
    if ((!above && b >= half && a < half) || (above && b < half && a >= half)) {
      found.push_back(static_cast<double>(n) - 0.5 + (half - a) / (b - a));
      above = !above;
    }
  }
  return found;
}

struct ShapedTone {
  std::int64_t start, stop;  // times
};

// Keys the tones with slopes of `slope` samples, every edge known a margin
// before its sample, and returns what was rendered.
std::vector<std::int32_t> KeyShaped(const std::vector<ShapedTone>& tones, std::int64_t slope,
                                    SampleType type = SampleType::kInt32) {
  FakeDevice device(type, 1, kBuffer, 0, 0, kWideMargin, slope);
  for (const ShapedTone& tone : tones) {
    device.RunUntil(tone.start);
    const int sound = LoadSound(kConstant.data());
    StartSound(sound, tone.start);
    device.RunUntil(tone.stop);
    StopSound(sound, tone.stop);
    ReleaseSound(sound, tone.stop);
  }
  device.RunUntil(tones.back().stop + 200 * kMs);
  EXPECT_EQ(ReadRenderStats().late_edges, 0);
  EXPECT_FALSE(EdgesPending());
  return device.out();
}

TEST(ShapedEdges, ARaisedCosineCentredOnEachEdgeKeepsEveryLengthAtHalfAmplitude) {
  // The slope of each edge: the configured one, or the tone beside it when
  // that is shorter (even, so that it centres on the edge).
  struct Case {
    const char* what;
    std::int64_t slope;      // samples
    std::int64_t length_ns;  // of the tone
    std::int64_t expected;   // the slope rendered
    SampleType type;
  } const kCases[] = {
      {"5 ms slopes, 50 ms tone", 240, 50 * kMs, 240, SampleType::kInt32},
      {"20 ms slopes, a 1 s carrier", 960, 1000 * kMs, 960, SampleType::kInt32},
      {"5 ms slopes, float samples", 240, 50 * kMs, 240, SampleType::kFloat32},
      {"5 ms slopes, a 3 ms tone", 240, 3 * kMs, 144, SampleType::kInt32},
      {"5 ms slopes, a tone of 5 ms and one sample", 240, 5 * kMs + 20'834, 240,
       SampleType::kInt32},
      {"20 ms slopes, a 1.5 ms tone", 960, 1'500'000, 72, SampleType::kInt32},
      {"20 ms slopes, a tone of 3 samples", 960, 62'500, 2, SampleType::kInt32},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::int64_t start = kT0 + 40 * kMs + 7'000;
    const std::vector<std::int32_t> out =
        KeyShaped({{start, start + c.length_ns}}, c.slope, c.type);
    const std::int64_t s = SampleOf(start), e = SampleOf(start + c.length_ns);
    const std::int64_t half = c.expected / 2;
    ExpectSilence(out, 0, s - half);
    ExpectSilence(out, e + half, static_cast<std::int64_t>(out.size()));
    for (std::int64_t k = 0; k < c.expected; ++k) {
      const double gain =
          RaisedCosine((static_cast<double>(k) + 0.5) / static_cast<double>(c.expected));
      ASSERT_NEAR(out[s - half + k], kLevel * gain, 1.0) << "rise, sample " << k;
      ASSERT_NEAR(out[e - half + k], kLevel * (1 - gain), 1.0) << "fall, sample " << k;
      // Symmetric about the edge, and the fall mirrors the rise.
      ASSERT_NEAR(out[s - 1 - k % half] + out[s + k % half], kLevel, 1.0);
      ASSERT_EQ(out[s - half + k], out[e + half - 1 - k]);
    }
    for (std::int64_t n = s + half; n < e - half; ++n) ASSERT_EQ(out[n], kLevel) << n;
    const std::vector<double> crossings = HalfAmplitudeCrossings(out);
    ASSERT_EQ(crossings.size(), 2u);
    EXPECT_NEAR(crossings[0], static_cast<double>(s), 1e-6);
    EXPECT_NEAR(crossings[1], static_cast<double>(e), 1e-6);
  }
}

TEST(ShapedEdges, DotsFasterThanTheSlopesKeepTheirRhythmWithoutOverlap) {
  // Dots and gaps of 2 ms under 5 ms slopes, then a dash after a 1 ms gap:
  // every slope is shortened to what lies on either side of its edge, the
  // gain comes down to silence between tones, and every tone and gap keeps
  // its length at half amplitude.
  std::vector<ShapedTone> tones;
  std::int64_t t = kT0 + 40 * kMs;
  for (int i = 0; i < 5; ++i, t += 4 * kMs) tones.push_back({t, t + 2 * kMs});
  t -= 1 * kMs;
  tones.push_back({t, t + 6 * kMs});
  const std::vector<std::int32_t> out = KeyShaped(tones, 240);
  const std::vector<double> crossings = HalfAmplitudeCrossings(out);
  ASSERT_EQ(crossings.size(), 2 * tones.size());
  for (std::size_t i = 0; i < tones.size(); ++i) {
    EXPECT_NEAR(crossings[2 * i], static_cast<double>(SampleOf(tones[i].start)), 1e-6) << i;
    EXPECT_NEAR(crossings[2 * i + 1], static_cast<double>(SampleOf(tones[i].stop)), 1e-6) << i;
    if (i + 1 < tones.size()) {  // down to -60 dB in the middle of every gap
      EXPECT_LT(out[(SampleOf(tones[i].stop) + SampleOf(tones[i + 1].start)) / 2], kLevel / 1000)
          << i;
    }
  }
}

TEST(ShapedEdges, AZeroLengthToneSoundsNothing) {
  // A unit of 0 ms: every start and stop of a text carry the same time.
  const std::vector<ShapedTone> tones(6, ShapedTone{kT0 + 40 * kMs, kT0 + 40 * kMs});
  const std::vector<std::int32_t> out = KeyShaped(tones, 240);
  for (std::int32_t v : out) ASSERT_EQ(v, 0);
}

TEST(ShapedEdges, AStopKnownOnlyAfterTheRiseBeganEndsWithoutAJump) {
  // The keying thread was late with the stop of a 2 ms tone: the rise began
  // with the full slope, and the fall goes on from the gain reached.
  FakeDevice device(SampleType::kInt32, 1, 256, 0, 0, 480, 240);
  const std::int64_t start = kT0 + 40 * kMs;
  const int sound = LoadSound(kConstant.data());
  StartSound(sound, start);
  device.RunUntil(start + 2 * kMs);  // the rise is rendered up to the edge
  StopSound(sound, start + 2 * kMs);
  device.RunUntil(start + 200 * kMs);
  const std::vector<std::int32_t>& out = device.out();
  ASSERT_GT(*std::max_element(out.begin(), out.end()), kLevel / 2);
  for (std::size_t n = 1; n < out.size(); ++n) {
    // No step steeper than the steepest of a slope as long as the tone.
    ASSERT_LE(std::abs(out[n] - out[n - 1]), kLevel * 3.1416 / 2 / 96) << n;
  }
  EXPECT_EQ(out.back(), 0);
}

TEST(ShapedEdges, TheNextElementLoadedDuringAFallLeavesTheFallingSoundAlone) {
  // The keyer stops and releases a sound and loads the next element's while
  // the audio thread is half way down the fall: the slot the fall still reads
  // is not free, so the new samples go elsewhere and the fall ends as it
  // began, from the first sound's samples.
  constexpr std::int64_t kSlope = 960;  // 20 ms
  FakeDevice device(SampleType::kInt32, 1, 256, 0, 0, kWideMargin, kSlope);
  std::vector<std::uint8_t> quarter = kConstant;  // one sample, kLevel / 4
  quarter[46] = 0x10;
  const std::int64_t start = kT0 + 40 * kMs, stop = start + 100 * kMs;
  device.RunUntil(start);
  const int first = LoadSound(kConstant.data());
  StartSound(first, start);
  device.RunUntil(stop);
  StopSound(first, stop);
  ReleaseSound(first, stop);
  const std::int64_t e = SampleOf(stop), half = kSlope / 2;
  device.RunUntil(stop + kWideMargin * kMs / 48);  // rendered up to about the stop's sample
  const auto rendered = static_cast<std::int64_t>(device.out().size());
  ASSERT_GT(rendered, e - half);
  ASSERT_LT(rendered, e + half);

  const int second = LoadSound(quarter.data());
  ASSERT_NE(second, 0);
  const std::int64_t next = stop + 100 * kMs;
  StartSound(second, next);
  StopSound(second, next + 50 * kMs);
  ReleaseSound(second, next + 50 * kMs);
  device.RunUntil(next + 300 * kMs);
  const std::vector<std::int32_t>& out = device.out();
  for (std::int64_t k = 0; k < kSlope; ++k) {
    const double gain = RaisedCosine((static_cast<double>(k) + 0.5) / static_cast<double>(kSlope));
    ASSERT_NEAR(out[e - half + k], kLevel * (1 - gain), 1.0) << "fall, sample " << k;
  }
  ExpectSilence(out, e + half, SampleOf(next) - half);
  EXPECT_EQ(out[SampleOf(next) + kSlope], kLevel / 4);
}

}  // namespace
}  // namespace platform::sound
