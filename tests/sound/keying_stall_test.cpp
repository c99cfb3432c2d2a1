// The keyer's whole process stopped for a while, in virtual time: the keying
// schedule and the sound core together, as the keying thread and the audio
// thread run them. While the process stands still the server plays on from
// its queue; when it runs again, the audio thread would refill the queue
// before the keying thread has caught up with its schedule, unless it waits
// for the keying thread's horizon. A server may also ask further ahead after
// the stop than it held before (PulseAudio does, for the rest of the
// stream): the audio thread then wants samples past the sleep under way and
// waits, in real time, for the keying thread to get there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/schedule.h"
#include "platform/sound/tone_renderer.h"
#include "platform/sound/tone_renderer_testing.h"

namespace platform {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kT0 = 9'000 * kMs;
constexpr int kBuffer = 512;
constexpr std::int64_t kQueue = 180 * 48;   // what the server holds when it asks for more
constexpr std::int64_t kMargin = 55 * 48;
constexpr std::int64_t kDelay = kQueue + kBuffer + kMargin;

// A one-sample tone image of value 1000.
const std::vector<std::uint8_t> kTone = {
    'R', 'I', 'F', 'F', 39, 0, 0, 0, 'W', 'A', 'V', 'E',
    'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0xBB, 0, 0,
    0x80, 0x32, 0x02, 0, 3, 0, 24, 0,
    'd', 'a', 't', 'a', 3, 0, 0, 0,
    0xE8, 0x03, 0x00};

struct Heard {
  std::vector<std::int64_t> edges;  // samples where the sound switches
  std::int64_t late = 0;
  std::int64_t longest_wait_ns = 0;  // of one callback for the keying thread
};

// Keys dots and dashes of unit 20 ms, the element after a gap, for 3 s, with
// a gap of `long_gap_ms` after every fourth element if asked; the process
// stands still over [stop_at, stop_at + stop_for), after which the server
// holds `ahead_ms` more than before. `wait` lets the audio thread wait for
// the keying thread as the adapter does: for as long as KeyingIsBehind says so.
Heard Key(std::int64_t stop_at, std::int64_t stop_for, bool wait, std::int64_t ahead_ms = 0,
          std::int64_t long_gap_ms = 0) {
  sound::ForgetAll();
  sound::StreamSetup setup;
  setup.delay_samples = kDelay;
  setup.anchor_ns = kT0;
  setup.margin_samples = kMargin;
  setup.wait_samples = wait ? kQueue - 20 * 48 : 0;
  sound::BeginStream(setup);
  sound::Reanchor(kT0, kDelay);
  schedule::Release();
  schedule::SetCatchUp(55 * kMs + setup.wait_samples * kMs / 48);
  const int sound = sound::LoadSound(kTone.data());

  Heard heard;
  std::int64_t rendered = 0;
  std::vector<std::int32_t> out;
  std::int64_t keying_at = kT0 + 1 * kMs;  // when the keying thread runs next
  int step = 0;
  const std::int64_t stop_end = stop_at + stop_for;
  // A thread due while the process stands still runs when it goes on.
  auto runs_at = [&](std::int64_t t) { return t >= stop_at && t < stop_end ? stop_end : t; };
  auto keying_step = [&] {
    const std::int64_t now = runs_at(keying_at);
    const std::int64_t edge = schedule::EdgeAt(now);
    if (step % 2 == 0) {
      sound::StartSound(sound, edge);
    } else {
      sound::StopSound(sound, edge);
    }
    // A dash, a gap, a dot, a gap; every eighth step's gap may be long.
    const std::int64_t length =
        step % 8 == 7 && long_gap_ms > 0 ? long_gap_ms : (step % 4 == 0 ? 3 : 1) * 20;
    ++step;
    keying_at = std::max(now + 100'000, schedule::SleepEnd(length, now + 100'000));
  };
  // The server asks for a buffer when it holds less than its queue after it.
  auto asked_at = [&](std::int64_t queue) {
    return kT0 + std::max<std::int64_t>(0, rendered - queue) * kMs / 48;
  };
  std::int64_t waiting_since = -1;  // the callback under way, while it waits
  std::int64_t waited_to = 0;
  while (keying_at < kT0 + 3'000 * kMs) {
    std::int64_t due = asked_at(kQueue);
    if (ahead_ms > 0 && due >= stop_end) due = std::max(stop_end, asked_at(kQueue + ahead_ms * 48));
    const std::int64_t callback_at = std::max(runs_at(due), waited_to);
    if (runs_at(keying_at) <= callback_at) {
      keying_step();
      continue;
    }
    // While the keying thread is behind, the callback waits for its next step.
    if (sound::KeyingIsBehind(callback_at, kBuffer, schedule::Horizon())) {
      if (waiting_since < 0) waiting_since = callback_at;
      waited_to = runs_at(keying_at);
      heard.longest_wait_ns = std::max(heard.longest_wait_ns, waited_to - waiting_since);
      continue;
    }
    waiting_since = -1;
    std::vector<std::uint32_t> words(kBuffer);
    sound::RenderSamples(words.data(), kBuffer, callback_at);
    for (std::uint32_t w : words) out.push_back(static_cast<std::int32_t>(w) >> 8);
    rendered += kBuffer;
  }
  // What every run has rendered: a deeper queue renders further.
  out.resize(std::min<std::size_t>(out.size(), 2'600 * 48));
  for (std::size_t i = 1; i < out.size(); ++i)
    if ((out[i] != 0) != (out[i - 1] != 0)) heard.edges.push_back(static_cast<std::int64_t>(i));
  heard.late = sound::ReadRenderStats().late_edges;
  return heard;
}

TEST(KeyingStall, AStoppedProcessChangesNothingHeardWhileTheQueueLasts) {
  const Heard still = Key(INT64_MAX, 0, true);
  ASSERT_GT(still.edges.size(), 50u);
  EXPECT_EQ(still.late, 0);
  // Stopped for 150 ms at moments all over an element.
  for (std::int64_t at = 500; at < 620; at += 7) {
    SCOPED_TRACE(at);
    const Heard stopped = Key(kT0 + at * kMs, 150 * kMs, true);
    EXPECT_EQ(stopped.late, 0);
    EXPECT_EQ(stopped.edges, still.edges);
  }
}

TEST(KeyingStall, WithoutWaitingForTheKeyingThreadTheRhythmBreaks) {
  // The same stop, the audio thread refilling the queue at once and the
  // schedule catching up its margin only: the rhythm is broken.
  const Heard still = Key(INT64_MAX, 0, false);
  const Heard stopped = Key(kT0 + 500 * kMs, 150 * kMs, false);
  EXPECT_NE(stopped.edges, still.edges);
}

TEST(KeyingStall, AServerAskingFurtherAheadAfterAStopIsWaitedForThroughALongGap) {
  // After the stop the server holds 300 ms more: the audio thread wants
  // samples up to 245 ms past the moment it runs, and during a long gap the
  // keying thread gets there only when the gap ends. A callback that stopped
  // waiting after 200 ms would render silence where the next tone begins.
  const Heard still = Key(INT64_MAX, 0, true, 0, 400);
  ASSERT_GT(still.edges.size(), 20u);
  for (std::int64_t at = 500; at < 1'400; at += 61) {
    SCOPED_TRACE(at);
    const Heard ahead = Key(kT0 + at * kMs, 150 * kMs, true, 300, 400);
    EXPECT_EQ(ahead.late, 0);
    EXPECT_EQ(ahead.edges, still.edges);
    EXPECT_GT(ahead.longest_wait_ns, 200 * kMs);
  }
}

}  // namespace
}  // namespace platform
