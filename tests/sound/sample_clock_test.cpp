// The sample clock's rate loop in virtual time: a device whose clock runs off
// the system's asks for a buffer whenever the one before it has played, a
// little late now and then, as a sound server's client is woken.
#include "platform/sound/sample_clock.h"

#include "platform/sound/rate_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

namespace platform::sound {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kT0 = 7'000 * kMs;
constexpr std::int64_t kBuffer = 512;
constexpr std::int64_t kDelay = 3 * kBuffer + 2640;  // two buffers queued, 55 ms of margin

class Device {
 public:
  // `ppm`: how much faster than the system's the device's clock runs.
  // `late_ms`: the most a callback comes late.
  // `buffer`: the samples the device asks for at a time.
  Device(double ppm, double late_ms, RateMemory& memory, std::uint32_t seed = 1,
         std::int64_t buffer = kBuffer)
      : ppm_(ppm), late_ns_(late_ms * 1e6), memory_(memory), random_(seed), buffer_(buffer) {
    Restart();
  }

  // Every callback of each second is late by one more amount of up to `ms`,
  // drawn anew each second: the smallest margin of a window then moves by up
  // to that much, as where a server's requests beat against the buffers.
  void BeatBy(double ms) { beat_ns_ = ms * 1e6; }

  // A new stream, as when the device is opened again for the next command.
  void Restart() {
    start_ns_ = now_ns_;
    rendered_ = 0;
    BeginClock(clock_, start_ns_, kDelay, memory_);
  }

  // The process is not run from `from` for `ns`: no callback comes
  // meanwhile. The server then asks `fill_samples` further ahead than before,
  // as PulseAudio does after its queue ran low: what is heard does not move.
  void Stop(std::int64_t from, std::int64_t ns, std::int64_t fill_samples) {
    RunUntil(from);
    stopped_until_ = from + ns;
    fill_ += fill_samples;
  }

  // Runs every callback up to time t.
  void RunUntil(std::int64_t t) {
    for (;;) {
      const std::int64_t due = std::max(Due(), stopped_until_);
      if (due > t) break;
      if (beat_ns_ > 0 && due / 1'000'000'000 != beat_second_) {
        beat_second_ = due / 1'000'000'000;
        beat_late_ns_ = beat_ns_ * std::uniform_real_distribution<double>(0, 1)(random_);
      }
      now_ns_ = due + static_cast<std::int64_t>(late_ns_ * Jitter() + beat_late_ns_);
      MeasureSlack(clock_, memory_, now_ns_, rendered_ + buffer_, rendered_);
      rendered_ += buffer_;
    }
    now_ns_ = std::max(now_ns_, t);
  }

  // Where the device plays at time t, in stream samples (fractional).
  double PlayingAt(std::int64_t t) const {
    return static_cast<double>(t - start_ns_) * 48000e-9 * (1 + ppm_ * 1e-6);
  }
  // The delay from a time to its sample as played, in samples.
  double Delay(std::int64_t t) const {
    return static_cast<double>(MapTime(clock_, t)) - PlayingAt(t);
  }
  const SampleClock& clock() const { return clock_; }
  std::int64_t now() const { return now_ns_; }

 private:
  // When the buffer after `rendered_` is asked for: two buffers before it plays.
  std::int64_t Due() const {
    const double samples = static_cast<double>(rendered_ - 2 * buffer_ - fill_);
    return start_ns_ +
           static_cast<std::int64_t>(std::max(0.0, samples) / (48000e-9 * (1 + ppm_ * 1e-6)));
  }
  // Mostly on time; one callback in three up to the limit late.
  double Jitter() {
    std::uniform_real_distribution<double> u(0, 1);
    return u(random_) < 0.67 ? 0.02 * u(random_) : u(random_);
  }

  double ppm_;
  double late_ns_;
  RateMemory& memory_;
  std::mt19937 random_;
  std::int64_t buffer_ = kBuffer;
  SampleClock clock_;
  std::int64_t start_ns_ = kT0;
  std::int64_t now_ns_ = kT0;
  std::int64_t rendered_ = 0;
  std::int64_t stopped_until_ = 0;
  std::int64_t fill_ = 0;
  double beat_ns_ = 0;
  std::int64_t beat_second_ = -1;
  double beat_late_ns_ = 0;
};

// Keys tones and silences of `lengths` ms in turn from `from` until `until`,
// each edge mapped when the audio thread reaches it (a margin after its
// time), and hands `check` each segment's number, its length in samples as
// mapped, its length as the device plays it, and the time of its end.
template <std::size_t N, typename Check>
void KeySegments(Device& device, double ppm, const std::int64_t (&lengths)[N], std::int64_t from,
                 std::int64_t until, Check check) {
  std::int64_t t = from;
  std::int64_t previous_t = t;
  device.RunUntil(t + 55 * kMs);
  std::int64_t previous = MapTime(device.clock(), t);
  for (std::size_t k = 0; t < until; ++k) {
    t += lengths[k % N] * kMs;
    device.RunUntil(t + 55 * kMs);
    const std::int64_t at = MapTime(device.clock(), t);
    const double length = static_cast<double>(t - previous_t) * 48000e-9 * (1 + ppm * 1e-6);
    check(k, static_cast<double>(at - previous), length, t);
    if (::testing::Test::HasFailure()) return;  // the first segment off is enough
    previous = at;
    previous_t = t;
  }
}

TEST(SampleClock, ADeviceThatKeepsTheSystemsTimeIsNotSteered) {
  RateMemory memory;
  Device device(0, 0, memory);
  device.RunUntil(kT0 + 120'000 * kMs);
  EXPECT_EQ(device.clock().ratio, 0.0);
  EXPECT_EQ(MapTime(device.clock(), kT0 + 100'000 * kMs), kDelay + 100 * 48000);
}

TEST(SampleClock, TheLoopLocksOntoTheDevicesRateAndHoldsTheDelayForTwentyMinutes) {
  // Up to 200 ppm either way, callbacks up to 3 ms late: within a minute
  // the loop runs at the device's rate, the delay within 1 ms of the first
  // second's all along and within 0.1 ms of the second minute's from then
  // on (the settled loop takes its last few samples of error back slowly),
  // and the rate is remembered for
  // the next stream, which holds its delay to 0.1 ms from its start.
  // A device that asks for 100 ms at a time is followed as well: its pace
  // is no stall.
  struct Case {
    double ppm;
    std::int64_t buffer;
  };
  for (const Case c : {Case{200, kBuffer}, Case{-200, kBuffer}, Case{120, kBuffer},
                       Case{-35, kBuffer}, Case{150, 4800}}) {
    const double ppm = c.ppm;
    SCOPED_TRACE(ppm);
    SCOPED_TRACE(c.buffer);
    RateMemory memory;
    Device device(ppm, 3, memory, 1, c.buffer);
    device.RunUntil(kT0 + 2'000 * kMs);  // the reference is set
    const double first = device.Delay(device.now());
    double largest = 0;
    double locked = 0;
    for (std::int64_t s = 3; s <= 20 * 60; ++s) {
      device.RunUntil(kT0 + s * 1000 * kMs);
      const double delay = device.Delay(device.now());
      largest = std::max(largest, std::abs(delay - first));
      if (s == 120) locked = delay;
      if (s > 120) {
        ASSERT_NEAR(delay, locked, 4.8) << "second " << s;
      }
    }
    EXPECT_LE(largest, 48.0);
    EXPECT_NEAR(device.clock().ratio, ppm * 1e-6, 2e-6);
    EXPECT_NEAR(memory.integral, ppm * 1e-6, 2e-6);

    device.Restart();
    const std::int64_t start = device.now();
    device.RunUntil(start + 2'000 * kMs);
    const double again = device.Delay(device.now());
    for (std::int64_t s = 3; s <= 120; ++s) {
      device.RunUntil(start + s * 1000 * kMs);
      ASSERT_NEAR(device.Delay(device.now()), again, 4.8) << "second " << s;
    }
  }
}

TEST(SampleClock, NoToneOrSilenceIsMovedByASampleWhileTheLoopSteers) {
  // Tones and silences of 20 ms to 350 ms, each edge mapped a margin after
  // its time (when the audio thread reaches it), from the stream's start,
  // while the loop locks and then holds: each lasts its length on the
  // device's clock within one sample once the loop has locked, and while it
  // first locks onto a device it has never measured, no further off than at
  // the system's rate (the
  // steering is smooth: it never moves an edge by a whole sample).
  for (const double ppm : {200.0, -200.0}) {
    SCOPED_TRACE(ppm);
    RateMemory memory;
    Device device(ppm, 3, memory);
    const std::int64_t lengths[] = {20, 60, 150, 350, 50, 20};
    KeySegments(device, ppm, lengths, kT0 + 100 * kMs, kT0 + 300'000 * kMs,
                [&](std::size_t k, double mapped, double length, std::int64_t t) {
                  // Before its first measurement the loop runs at the system's rate.
                  const double unlocked = std::abs(length * ppm * 1e-6 / (1 + ppm * 1e-6));
                  EXPECT_LE(std::abs(mapped - length),
                            t > kT0 + 60'000 * kMs ? 1.0 : 1.0 + unlocked)
                      << "segment " << k << " of " << lengths[k % 6] << " ms";
                });
  }
}

TEST(SampleClock, ARateKeptInTheFileKeysTheNextRunsFirstStreamToTheSample) {
  // A keyer learns a device 180 ppm fast over two minutes and keeps the rate
  // in its file; the next run starts from the rate read back. Its first
  // stream's tones and silences (up to 550 ms, 4.8 samples off at the
  // system's rate) each last their length on the device's clock within one
  // sample from the first, and the delay holds as well as in the first run.
  RateMemory learned;
  {
    Device device(180, 3, learned);
    device.RunUntil(kT0 + 120'000 * kMs);
  }
  const std::string file = WithRate("", "pulseaudio default", learned);
  const std::optional<RateMemory> kept = FindRate(file, "pulseaudio default");
  ASSERT_TRUE(kept);
  RateMemory memory = *kept;
  Device device(180, 3, memory, 7);
  const std::int64_t lengths[] = {550, 60, 150, 350, 50, 20};
  KeySegments(device, 180, lengths, kT0 + 100 * kMs, kT0 + 30'000 * kMs,
              [&](std::size_t k, double mapped, double length, std::int64_t) {
                EXPECT_LE(std::abs(mapped - length), 1.0)
                    << "segment " << k << " of " << lengths[k % 6] << " ms";
              });
}

TEST(SampleClock, OnceSettledANoisyMeasureMovesNoSilenceByASample) {
  // A device 100 ppm fast whose smallest margin moves by up to 0.4 ms (19
  // samples) from window to window, as where a server takes its samples in
  // blocks that beat against the buffers. Once the loop has measured the
  // device for a while, a silence of 550 ms (a word gap at 50 ms a unit)
  // keeps its length on the device's clock within one sample, all along: a
  // loop that kept steering as hard as while it was learning would turn each
  // window's noise into a rate of 60 ppm and such a silence into 1.7 samples.
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    RateMemory memory;
    Device device(100, 1, memory, seed);
    device.BeatBy(0.4);
    device.RunUntil(kT0 + 120'000 * kMs);  // two minutes of measuring
    const std::int64_t lengths[] = {550};
    const std::int64_t from = device.now() + 100 * kMs;
    KeySegments(device, 100, lengths, from, from + 550'000 * kMs,
                [&](std::size_t k, double mapped, double length, std::int64_t) {
                  EXPECT_LE(std::abs(mapped - length), 1.0) << "silence " << k;
                });
  }
}

TEST(SampleClock, AKeptRateThatIsWrongIsLearnedAgain) {
  // The kept rate was another card's (the default output now plays on a
  // different one): the loop starts settled, 100 to 400 ppm off. It learns
  // the device again, holding the delay within 10 ms meanwhile, and after
  // three minutes it is within 0.1 ms and 2 ppm for good.
  for (const double kept_ppm : {200.0, -300.0, 300.0}) {
    SCOPED_TRACE(kept_ppm);
    RateMemory memory{kept_ppm * 1e-6, 200};
    Device device(-100, 3, memory);
    device.RunUntil(kT0 + 2'000 * kMs);
    const double first = device.Delay(device.now());
    double settled = 0;
    for (std::int64_t s = 3; s <= 10 * 60; ++s) {
      device.RunUntil(kT0 + s * 1000 * kMs);
      const double delay = device.Delay(device.now());
      ASSERT_NEAR(delay, first, 480.0) << "second " << s;
      if (s == 180) settled = delay;
      if (s > 180) {
        ASSERT_NEAR(delay, settled, 4.8) << "second " << s;
      }
    }
    EXPECT_NEAR(memory.integral, -100e-6, 2e-6);
  }
}

TEST(SampleClock, AStopAfterWhichTheServerHoldsMoreMovesNoEdgeAndTeachesNoRate) {
  // Tests of 6 s, each its own stream, on a device 103 ppm fast. In most the
  // process is stopped for 150 ms, at a moment that moves from Test to Test,
  // and the server then asks up to 200 ms further ahead: the margin drops by
  // that much, and nothing heard moves. Every tone and silence (50 to 550
  // ms) keeps its length on the device's clock within one sample, and no
  // further off than at the system's rate while the loop first learns the
  // device; the rate it learns is never beyond the device's.
  RateMemory memory;
  Device device(103, 3, memory);
  const std::int64_t lengths[] = {150, 550, 50, 200};
  // How long the process is stopped, and how much further ahead the server
  // then asks (samples): once with no stop to see, as a server may do.
  struct Stop {
    std::int64_t ms;
    std::int64_t fill;
  };
  const Stop stops[] = {{150, 9600}, {150, 200}, {0, 2400}, {150, 0}};
  for (int test = 0; test < 30; ++test) {
    SCOPED_TRACE(test);
    device.Restart();
    const std::int64_t start = device.now();
    std::int64_t previous_t = start + 300 * kMs;
    device.RunUntil(previous_t + 55 * kMs);
    std::int64_t previous = MapTime(device.clock(), previous_t);
    const std::int64_t stop_at = start + (500 + (test * 937) % 4500) * kMs;
    bool stopped = false;
    std::int64_t t = previous_t;
    for (int k = 0; t < start + 6'000 * kMs; ++k) {
      t += lengths[k % 4] * kMs;
      if (!stopped && t > stop_at) {
        device.Stop(stop_at, stops[test % 4].ms * kMs, stops[test % 4].fill);
        stopped = true;
      }
      device.RunUntil(t + 55 * kMs);
      const std::int64_t at = MapTime(device.clock(), t);
      const double length = static_cast<double>(t - previous_t) * 48000e-9 * (1 + 103e-6);
      const double unlocked = length * 103e-6;
      ASSERT_LE(std::abs(static_cast<double>(at - previous) - length), 1.0 + unlocked)
          << lengths[k % 4] << " ms at " << (t - start) / kMs << " ms";
      previous = at;
      previous_t = t;
    }
    device.RunUntil(start + 6'300 * kMs);
    ASSERT_GE(memory.integral, 0.0);
    ASSERT_LE(memory.integral, 110e-6);
  }
}

}  // namespace
}  // namespace platform::sound
