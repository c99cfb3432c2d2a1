#include "platform/sound/sample_clock.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/platform.h"  // kToneSampleRate

// How an edge's time becomes a stream sample. The audio thread maps the time
// t of the system's clock to the stream sample
//
//   pos(t) = delay_samples + (t - anchor_ns) x 48000 / 1e9 + steer(t)
//
// rounded to the nearest, where anchor_ns is the moment the stream was
// anchored and delay_samples the constant delay D. Two calls dt apart land
// dt x 48000 samples apart, whatever the size or timing of the device's
// buffers, give or take what the steering adds.
//
// Following the device's clock. The device plays by its own clock, the edges
// follow the system's: a device 160 ppm slow, as a sound server against the
// system was seen, would move the delay by 190 ms over a 20-minute Run. So
// the mapping runs at the device's rate rather than at 48000 a second: a
// delay-locked loop steers `ratio`, and steer(t) grows by (t - base_ns) x
// 48000 / 1e9 x ratio from the moment the ratio was last set, continuously:
// no edge ever jumps, and every tone and silence has its length on the
// device's clock, to the sample (both its edges are rounded to the nearest
// sample of one smooth mapping). The tone's samples are not resampled: its
// pitch is the image's on the device's clock, which is what is heard.
//
// What the loop holds is the margin ("slack": pos(now) minus the end of the
// buffer being rendered), which stays constant while the mapping runs at the
// device's pace. Callbacks come late by the machine's wake-up latency, never
// early, so the smallest margin of each window of stream (two seconds) is the
// measurement. The stream's first window says little (the server's buffer
// fills, the callbacks come faster than they will); the second sets the
// reference; from the third on, each window's error steers the ratio through a proportional
// and an integral term. The integral is the device's rate against the system:
// it is kept for the next stream, so a device that was measured once is
// followed from its next stream's first sample (and, through the file of kept
// rates, from the next run's). The loop shifts down as it learns: the first
// windows it ever steers it locks fast, the next ones more gently, and once it
// has measured the device for kSettledWindows windows gently indeed. Where the
// server takes its samples in blocks that beat against the buffers, the
// smallest margin moves by 10 to 20 samples from window to window: at the
// middle gains each such move is a rate of some 50 ppm for the next window, a
// word gap of 550 ms 1.4 samples off; settled, a third of that. A settled
// loop whose delay runs away (its rate is wrong by more than it can take back
// through the limited error below) locks again.
//
// Windows that say nothing of the rate. When the keyer's process is not run
// for a while (a callback comes kStallNs and two buffers' time or more after
// the one before), the server's queue runs low, and PulseAudio then asks
// further ahead than before, by some 50 to 200 ms, for the rest of the
// stream: the margin drops by that much while nothing that is heard moves.
// So the window of such a stall, and the one after it, set a new reference
// instead of steering; so does a margin that moved by more than kJump (10 ms)
// from its reference, which no device's drift makes while the loop follows
// it (1000 ppm is 2 ms a window). So a stream that ran dry for longer than
// that, or during a stall, keeps the delay it has then: taken back at a few
// hundred ppm it would move every long silence by samples for minutes. An
// error is taken at most kMaxError (1 ms) into account; once the loop has
// locked, a larger one (a few milliseconds of running dry) is taken back
// through the proportional term alone, at 200 ppm at most (6 ms in half a
// minute), and teaches the integral nothing.

namespace platform::sound {
namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kWindowSamples = 2 * kToneSampleRate;     // two seconds of stream
constexpr std::int64_t kJump = 10 * kToneSampleRate / 1000;  // 10 ms
constexpr std::int64_t kStallNs = 60'000'000;
constexpr double kMaxError = kToneSampleRate / 1000.0;           // 1 ms
constexpr double kMaxRatio = 1e-3;  // 1000 ppm: beyond any sound card
// The gains per window: a critically damped loop whose two poles sit at 0.6
// while locking (the first kLockingWindows windows of the process), at 0.82
// next (a time constant of some 10 seconds) and at 0.93 once settled (some 28
// seconds; kp = 1 - p^2, ki = (1 - p)^2). Simulated with callbacks
// up to 3 ms late, a device 200 ppm off is followed within 0.3 ms from the
// start and within 0.1 ms after a minute. A window is two seconds: with a
// deep queue a PulseAudio server takes its buffers at moments that move the
// smallest margin of one second by up to 0.4 ms, of two by less.
constexpr int kLockingWindows = 8;
constexpr double kLockingProportional = 0.64;
constexpr double kLockingIntegral = 0.16;
constexpr double kProportional = 0.33;
constexpr double kIntegral = 0.0324;
constexpr int kSettledWindows = 16;
constexpr double kSettledProportional = 0.1351;  // 1 - 0.93^2
constexpr double kSettledIntegral = 0.0049;      // (1 - 0.93)^2

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Samples gained by the steering over dt nanoseconds at `ratio`.
double Gained(std::int64_t dt_ns, double ratio) {
  return static_cast<double>(dt_ns) * kToneSampleRate / kNsPerSecond * ratio;
}

void StartWindow(SampleClock& clock, std::int64_t rendered) {
  clock.window_min = std::numeric_limits<std::int64_t>::max();
  clock.window_end = rendered + kWindowSamples;
}

// One window's error (samples, the margin minus its reference) steers the
// ratio from now_ns on.
void Steer(SampleClock& clock, RateMemory& memory, double error, std::int64_t now_ns) {
  const bool locking = memory.windows < kLockingWindows;
  const bool settled = memory.windows >= kSettledWindows;
  const double kp = locking ? kLockingProportional : settled ? kSettledProportional : kProportional;
  const double ki = locking ? kLockingIntegral : settled ? kSettledIntegral : kIntegral;
  // The error as a rate: how much faster than the device the mapping ran.
  const double x = std::clamp(error, -kMaxError, kMaxError) / kWindowSamples;
  // Once locked, an error beyond the limit is a jump, not a rate: it is taken
  // back by the proportional term alone, and the device's rate stays.
  if (locking || std::abs(error) <= kMaxError)
    memory.integral = std::clamp(memory.integral - ki * x, -kMaxRatio, kMaxRatio);
  ++memory.windows;
  clock.steer += Gained(now_ns - clock.base_ns, clock.ratio);
  clock.base_ns = now_ns;
  clock.ratio = std::clamp(memory.integral - kp * x, -kMaxRatio, kMaxRatio);
}

}  // namespace

void BeginClock(SampleClock& clock, std::int64_t anchor_ns, std::int64_t delay_samples,
                const RateMemory& memory) {
  clock = SampleClock{};
  clock.anchor_ns = anchor_ns;
  clock.delay_samples = delay_samples;
  clock.base_ns = anchor_ns;
  clock.ratio = memory.integral;
  StartWindow(clock, 0);
}

void ReanchorClock(SampleClock& clock, std::int64_t at_ns, std::int64_t sample,
                   std::int64_t rendered) {
  clock.anchor_ns = at_ns;
  clock.delay_samples = sample;
  clock.base_ns = at_ns;
  clock.steer = 0;
  // The stream runs at its pace from here: the window of stream that starts
  // now sets the reference that the delay is held to.
  clock.settled = true;
  clock.have_reference = false;
  clock.last_error = 0;
  clock.running_away = 0;
  StartWindow(clock, rendered);
}

std::int64_t MapTime(const SampleClock& clock, std::int64_t t_ns) {
  // The whole samples exactly, in integers; the fraction with the steering.
  const std::int64_t scaled = (t_ns - clock.anchor_ns) * kToneSampleRate;
  const std::int64_t whole = FloorDiv(scaled, kNsPerSecond);
  const double fraction = static_cast<double>(scaled - whole * kNsPerSecond) / kNsPerSecond;
  const double steer = clock.steer + Gained(t_ns - clock.base_ns, clock.ratio);
  return clock.delay_samples + whole + static_cast<std::int64_t>(std::floor(fraction + steer + 0.5));
}

void MeasureSlack(SampleClock& clock, RateMemory& memory, std::int64_t now_ns,
                  std::int64_t buffer_end, std::int64_t rendered) {
  clock.window_min = std::min(clock.window_min, MapTime(clock, now_ns) - buffer_end);
  // Two buffers' time on top: a device that asks for long buffers comes
  // back that much later without having stalled.
  const std::int64_t buffer_ns = (buffer_end - rendered) * kNsPerSecond / kToneSampleRate;
  if (clock.last_call_ns != 0 && now_ns - clock.last_call_ns >= kStallNs + 2 * buffer_ns)
    clock.stalled = true;
  clock.last_call_ns = now_ns;
  if (rendered < clock.window_end) return;
  const std::int64_t seen = clock.window_min;
  clock.last_min = seen;
  const bool unsteady = clock.stalled || clock.after_stall;
  clock.after_stall = clock.stalled;
  clock.stalled = false;
  if (!clock.settled) {
    // In its first window the stream is filling the server's buffer, and the
    // callbacks come faster than they will: a margin measured then is smaller
    // than the stream's own.
    clock.settled = true;
  } else if (!clock.have_reference) {
    clock.have_reference = true;
    clock.reference = seen;
  } else if (unsteady || std::abs(seen - clock.reference) > kJump) {
    clock.reference = seen;
    clock.last_error = 0;
    clock.running_away = 0;
  } else {
    const double error = static_cast<double>(seen - clock.reference);
    // A rate that is wrong by more than the settled loop can take back (the
    // device changed, or a kept rate was another device's) shows as an error
    // beyond the limit that grows window after window; a jump of the delay
    // (a few milliseconds of running dry) is taken back and shrinks. Two
    // growing windows in a row send the loop back to locking, from the rate
    // it has, so that the integral learns the device again.
    const bool away = std::abs(error) > kMaxError && error * clock.last_error > 0 &&
                      std::abs(error) > std::abs(clock.last_error);
    clock.running_away = away ? clock.running_away + 1 : 0;
    clock.last_error = error;
    if (clock.running_away >= 2 && memory.windows >= kLockingWindows) {
      memory.windows = 0;
      clock.running_away = 0;
    }
    Steer(clock, memory, error, now_ns);
  }
  StartWindow(clock, rendered);
}

}  // namespace platform::sound
