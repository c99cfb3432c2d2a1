// The sample renderer behind the sound output. The main thread loads tone
// sounds and stamps every start and stop with the time of the call; the audio
// thread renders the stream, placing each edge on the sample that its time
// maps to. No sound device here: the adapter feeds the clock and the buffers,
// and a test can do the same with a clock of its own.
#pragma once

#include <cstdint>

#include "platform/sound/sample_clock.h"

namespace platform::sound {

// How the stream's samples are written. Both hold 24 bits exactly: a 24-bit
// value v is written as v x 256 (kInt32) or v / 2^23 (kFloat32).
enum class SampleType { kInt32, kFloat32 };

constexpr int kMaxSounds = 64;  // sounds that can exist or still be sounding

struct StreamSetup {
  SampleType type = SampleType::kInt32;
  int channels = 1;                 // every channel gets the same sample
  std::int64_t delay_samples = 0;   // the constant delay from a call to its sample
  std::int64_t anchor_ns = 0;       // the time that maps to stream sample delay_samples
  // The length of a tone's rise and of its fall, even; 0 keys square edges.
  // Each slope is centred on its edge, so that the tone is at half amplitude
  // between the edge's sample and the one before it: every tone and gap keeps
  // its length, measured at half amplitude. A slope is shortened to the tone
  // or gap on either side of its edge when that is shorter.
  std::int64_t slope_samples = 0;
  // How far behind its usual margin a buffer may be rendered and still wait
  // for the keying thread to reach its end (see KeyingIsBehind): what the
  // server's queue holds beyond what keeps it from running dry. 0: never.
  std::int64_t wait_samples = 0;
  std::int64_t margin_samples = 0;  // the usual margin: a call's sample, ahead of the buffer
};

// ---- Main thread ----------------------------------------------------------------

// The tone's level (--level): its peak is that many decibels below the tone
// image's own (0 down to -40, held there). Applies to the sounds loaded after it.
void SetLevelDb(int db);

// Forgets every sound and edge and the stream: SDL's audio was shut down.
void ForgetAll();

// Starts a new stream at sample 0 (the sound device is (re)opened). Only while
// RenderSamples cannot run. Edges not yet rendered are dropped.
void BeginStream(const StreamSetup& setup);

// The stream's pace as the audio thread left it. Only while RenderSamples
// cannot run (the device is locked).
struct StreamClock {
  std::int64_t rendered = 0;          // frames written so far: the next one's number
  int callbacks = 0;                  // RenderSamples calls so far
  std::int64_t last_callback_ns = 0;  // the time of the last one
  std::int64_t gap_ns = 0;            // since the one before it (the first: since the anchor)
  // The longest time between two calls so far (0 before the second): a server
  // that asks for two buffers at a time calls back twice in a row, so the
  // last gap alone may not show that the stream has come to its pace.
  std::int64_t longest_gap_ns = 0;
  // The first call's time since the anchor, the moment the stream started
  // (0 before it).
  std::int64_t first_gap_ns = 0;
};
StreamClock ReadStreamClock();

// The stream calls back at its device's pace, with buffers of `buffer_ns`:
// two calls came a quarter of a buffer or more apart (the queue was full and
// the device asked for more as it played), or the first call came that long
// after the stream started (the queue had been filled before, while the
// device was paused). A first call at once is the filling still under way.
bool AtItsPace(const StreamClock& clock, std::int64_t buffer_ns);

// From now on the time `at_ns` maps to stream sample `sample`, and the delay
// is held to what it is now. Only while RenderSamples cannot run and before
// the first edge of the stream.
void Reanchor(std::int64_t at_ns, std::int64_t sample);

// How fast the device's clock runs against the system's, as the rate loop
// learned it over the streams so far (kept from one stream to the next), and
// a rate to start from, kept from an earlier run (rate_file.h). Only while
// RenderSamples cannot run (no device open, or one not yet started).
RateMemory ReadRateMemory();
void RestoreRateMemory(const RateMemory& memory);

// A new sound holding the image's samples prepared in the stream's sample
// type; 0 when the image is refused (see ReadToneWave) or all sounds are busy.
int LoadSound(const std::uint8_t* image);

// The sound starts at its first sample / stops at the sample that `now_ns`
// maps to. One sound sounds at a time: a start ends the sound that was
// sounding. Unknown handles are ignored.
void StartSound(int sound, std::int64_t now_ns);
void StopSound(int sound, std::int64_t now_ns);

// Stops the sound if it sounds (at now_ns) and frees it; its storage is used
// again once the audio thread has passed its last edge.
void ReleaseSound(int sound, std::int64_t now_ns);

// True from a start until its stop (or the next start) was called.
bool ToneSounding();

// The time of the last start or stop; 0 before the first.
std::int64_t LastEdgeNs();

// ---- Audio thread ---------------------------------------------------------------

// Writes the next `frames` frames of the stream to `out` (4-byte samples,
// channels interleaved). `now_ns` is the time of the call, on the clock that
// stamps the edges. No allocation, no lock, no wait.
void RenderSamples(void* out, int frames, std::int64_t now_ns);

// The next `frames` frames would be rendered past the keying thread's
// horizon (edges before it are all stamped; see schedule.h) while the sound
// server's queue still lets the audio thread wait for it: the keying thread
// fell behind its schedule (the process was stopped, a repaint held it) and
// is catching up, or the server asks further ahead than it held and the
// buffer lies past the sleep under way. The audio thread then waits and asks
// again, for as long as it says so; the answer turns false as the horizon
// moves or as time runs on. False before the stream is anchored at its pace.
bool KeyingIsBehind(std::int64_t now_ns, int frames, std::int64_t horizon_ns);

}  // namespace platform::sound
