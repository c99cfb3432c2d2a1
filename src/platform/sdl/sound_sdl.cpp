// The sound output over SDL2, the adapter: the element calls of platform.h
// (OpenSoundOutput ... ReleaseToneSound), the audio callback, the stream's
// anchoring and its delay, and the hooks of sound_sdl.h. Longer than 400
// lines: every edge's heard time is worked out here once and handed to the
// renderer, PTT and the key line alike, so that all three follow one stamp.
// The device itself is opened and closed by the device thread
// (sound_device_thread.cpp), which this file asks through
// sound_sdl_internal.h.
//
// Every edge is stamped with its time on the keying schedule (schedule.h)
// and heard one constant delay after that stamp: a margin of 55 ms (the
// keying thread may fall 50 ms behind in its ordinary course) and what the
// server holds (PULSE_LATENCY_MSEC=240 unless the user set it: about 190 ms
// on PulseAudio, 152 on PipeWire's PulseAudio service; see HeldByServerNs).
//
// A busy machine breaks the rhythm when the keyer's process is not run for
// longer than the server's queue lasts; the server plays on from its queue,
// and with 190 ms held a stop of 150 ms is not heard. When the process runs
// again, the callback waits for the keying thread to catch up while the
// queue holds more than kQueueFloorMs.
//
// The constant delay. SDL2 starts a device paused, writing silence: once
// started, the server may hold none of it or a whole queue of it ahead of the
// stream's first sample. So the opening waits until the callbacks come at the
// stream's own pace (the queue is full) and maps the time of the last one to
// the sample one margin after the end of what it wrote: the delay from a stamp
// to its sound is the same for every command. A device that never comes to
// its pace within kSettleTimeoutNs keeps a delay counted from the opening.
//
// The first tone. The next buffer the server asks for holds the samples of
// stamps one margin before that callback; a command whose first step came
// with the click would leave them silent and be heard a whole delay after
// the click. So the command's schedule starts there instead, a little before
// the click (schedule::Backdate): the keying thread catches up with its first
// steps in a burst, and the first tone is heard what the server holds after
// the stream came to its pace (about 200 ms after the click).
//
// With --rise-ms a tone's slopes are centred on its edges (tone_renderer.cpp):
// PTT is told that its first sample is heard half a slope before its start and
// its last half a slope after its stop. With --output the device opened is the
// chosen output (sound_outputs.h); while it is gone, the callback writes
// silence and the next opening finds no sound output.
//
// SDL2's audio thread writes silence while a device is paused, so an idle keyer
// closes the device (EnterIdle), and the next element opens it again with a
// freshly anchored stream. While the device thread is held by a server that
// does not answer, every element goes without sound at once.
//
// With a key line (--key-line) every tone's heard edges, at their
// half-amplitude points, key the line too, and the sound plays on as the
// sidetone. With no sound output at all, the key line still keys every
// element on the schedule, one margin after its stamp (kLineOnlyDelayNs), and
// the elements keep their lengths: such a tone is kLineOnlySound.
#include "platform/sdl/sound_sdl.h"

#include <SDL.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/ptt/ptt.h"
#include "platform/schedule.h"
#include "platform/sdl/sound_sdl_internal.h"
#include "platform/sdl/sound_options.h"
#include "platform/sdl/sound_outputs.h"
#include "platform/serial/serial.h"
#include "platform/sound/opening.h"
#include "platform/sound/tone_renderer.h"

namespace platform {
namespace {

using clock::NowNs;
using sdl::internal::DeviceThread;
using sdl::internal::Devices;
using sdl::internal::kDeviceWaitNs;
using sdl::internal::Opened;
using sdl::internal::StartDeviceThread;

constexpr char kServerLatencyMs[] = "240";  // asked of a PulseAudio server
// What the queue keeps while the callback waits for the keying thread; its steps.
constexpr std::int64_t kQueueFloorMs = 20;
constexpr std::int64_t kWaitStepNs = 200'000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kMarginMs = schedule::kMarginNs / 1'000'000 + 5;
constexpr std::int64_t kSettleTimeoutNs = 200'000'000;
constexpr std::int64_t kOpeningSlackNs = 15'000'000;  // of the margin, left to the first edge
// A command's first step, after the stamp that the next buffer begins with:
// time for the keying thread to stamp it, and for a first rise.
constexpr std::int64_t kFirstStepAfterNs = 5'000'000;
// Below a sound server's own threads (PulseAudio and PipeWire take 5 and up).
constexpr int kRealTimePriority = 4;
// A tone that keys the key line alone (no sound output), and how long after
// its stamp its edges key the line: the margin the schedule may fall behind.
constexpr SoundHandle kLineOnlySound = -1;
constexpr std::int64_t kLineOnlyDelayNs = kMarginMs * 1'000'000;

// The time from which nothing more of this transmission may be heard: PTT's
// or a serial line's time-out.
std::int64_t SilentFromNs() { return std::min(ptt::SilentFromNs(), serial::SilentFromNs()); }

// ---- The keying thread's side ------------------------------------------------------

using sdl::internal::output;
using sdl::internal::Output;

// Real-time scheduling where granted without a broker (a real-time limit,
// root); SDL asks RealtimeKit on a desktop. A refusal changes nothing.
void TryRealTime() {
  static thread_local bool tried = false;
  if (tried) return;
  tried = true;
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0 || policy != SCHED_OTHER)
    return;  // real time already (RealtimeKit), or unknown
  param.sched_priority = kRealTimePriority;
  sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
}

}  // namespace

namespace sdl::internal {

Output output;

void SDLCALL RenderCallback(void*, Uint8* stream, int len) {
  TryRealTime();
  const int frames = len / output.frame_bytes;
  // No cap of its own on the wait: KeyingIsBehind turns false as time runs
  // on. A server that asks further ahead than it held (PulseAudio does after
  // a stop) may want samples a word gap into the future, and a callback that
  // gave up first rendered silence where the next tone began.
  const timespec step{0, kWaitStepNs};
  while (sound::KeyingIsBehind(NowNs(), frames, schedule::Horizon())) nanosleep(&step, nullptr);
  sound::RenderSamples(stream, frames, NowNs());
  // The chosen output is gone: the server moved the stream elsewhere.
  if (!sdl::OutputPresent()) std::memset(stream, 0, static_cast<std::size_t>(len));
}

}  // namespace sdl::internal

namespace {

// One line on standard error per command when an element finds no sound
// output; the keying goes on as without one.
void ReportNoSound(const std::string& reason) {
  if (output.reported) return;
  output.reported = true;
  std::fprintf(stderr, "MARLIVOX: no sound output, keying in silence: %s\n",
               reason.empty() ? "the sound library gives no reason" : reason.c_str());
  std::fflush(stderr);
}

// The latency asked of the server, in ms; 0 unless the driver is PulseAudio's.
int ServerLatencyMs() {
  const char* driver = SDL_GetCurrentAudioDriver();
  const char* latency = std::getenv("PULSE_LATENCY_MSEC");
  if (!driver || std::strcmp(driver, "pulseaudio") != 0 || !latency) return 0;
  char* end = nullptr;
  const long ms = std::strtol(latency, &end, 10);
  return end != latency && *end == '\0' && ms > 0 && ms <= 10'000 ? static_cast<int>(ms) : 0;
}

// Waits until the device calls back at its own pace (sound::AtItsPace: a
// call a quarter of a buffer or more after the one before, or after the
// start, once the queue was filled), and anchors the stream at its last call
// (see the top). The device thread's opening leaves SDL a few milliseconds
// to fill the queue before the start, so that mostly the first call shows
// the pace, some 20 ms sooner than the gap after it.
// SDL's audio thread holds the device's lock only while it runs our callback.
// Returns the time of that callback; 0 when the device never came to its pace.
std::int64_t SettleStream(SDL_AudioDeviceID device) {
  const std::int64_t give_up_ns = NowNs() + kSettleTimeoutNs;
  while (NowNs() < give_up_ns) {
    SDL_Delay(1);
    SDL_LockAudioDevice(device);  // the callback does not run meanwhile
    const sound::StreamClock clock = sound::ReadStreamClock();
    const bool paced = sound::AtItsPace(clock, output.buffer_ns);
    if (paced) {
      sound::Reanchor(clock.last_callback_ns,
                      clock.rendered + kMarginMs * kToneSampleRate / 1000);
    }
    SDL_UnlockAudioDevice(device);
    if (paced) return clock.last_callback_ns;
  }
  return 0;
}

// The command's next step comes where the next buffer can still place its
// edge: a fresh schedule moves there, earlier or later; a schedule under way
// only waits for it.
void PlaceFirstStep(std::int64_t paced_ns) {
  const std::int64_t now_ns = NowNs();
  const std::int64_t first_ns = paced_ns - kMarginMs * 1'000'000 + kFirstStepAfterNs +
                                output.half_slope_ns;
  const std::int64_t due_ns = schedule::EdgeAt(now_ns);
  if (due_ns < first_ns) {
    schedule::Postpone(first_ns - due_ns, now_ns);
  } else {
    schedule::Backdate(due_ns - first_ns, now_ns);
  }
}

// What a server of the PulseAudio protocol, asked for `server_ms`, still
// holds when it asks for more, measured against what is heard. PulseAudio
// asks once about a fifth of it has played: 45 ms held of 60, 190 of 240.
// PipeWire's service takes the stream's samples at its graph's pace from
// the start and holds 152 of 240 (PulseAudio's figure made its sound some
// 38 ms earlier than the delay said: PTT came after the first tone's start).
std::int64_t HeldByServerNs(int server_ms, bool pipewire) {
  const std::int64_t asked_ns = std::int64_t{server_ms} * 1'000'000;
  return pipewire ? asked_ns * 19 / 30 : asked_ns * 8 / 10 - 2'000'000;
}

// A device the device thread opened becomes the stream's.
void TakeUp(const Opened& opened) {
  const SDL_AudioSpec& have = opened.have;
  const int channels = have.channels > 0 ? have.channels : 1;
  output.device = opened.device;
  output.frame_bytes = 4 * channels;
  const int server_ms = ServerLatencyMs();
  const std::int64_t ahead_samples = server_ms > 0
      ? std::int64_t{server_ms} * kToneSampleRate / 1000 + have.samples
      : 2 * std::int64_t{have.samples};
  const std::int64_t delay_samples = ahead_samples + kMarginMs * kToneSampleRate / 1000;
  output.buffer_ns = std::int64_t{have.samples} * kNsPerSecond / kToneSampleRate;
  sound::StreamSetup setup;
  setup.type = have.format == AUDIO_F32SYS ? sound::SampleType::kFloat32
                                           : sound::SampleType::kInt32;
  setup.channels = channels;
  setup.delay_samples = delay_samples;
  setup.anchor_ns = NowNs();
  setup.slope_samples = std::int64_t{sdl::RiseMs()} * kToneSampleRate / 1000;
  setup.margin_samples = kMarginMs * kToneSampleRate / 1000;
  const std::int64_t spare_ms =
      server_ms > 0 ? std::max<std::int64_t>(0, std::int64_t{server_ms} * 3 / 4 - kQueueFloorMs) : 0;
  setup.wait_samples = spare_ms * (kToneSampleRate / 1000);
  schedule::SetCatchUp((kMarginMs + spare_ms) * 1'000'000);
  output.half_slope_ns = std::int64_t{sdl::RiseMs()} * 500'000;
  sound::BeginStream(setup);
  SDL_PauseAudioDevice(output.device, 0);  // locks the device: the callback sees the setup
  if (const std::int64_t paced_ns = SettleStream(output.device)) {
    // What is heard: the margin, and what the server still holds when it
    // asks for more; drivers other than PulseAudio's hold about a buffer.
    const std::int64_t held_ns =
        server_ms > 0 ? HeldByServerNs(server_ms, opened.pipewire) : output.buffer_ns;
    output.delay_ns = kMarginMs * 1'000'000 + held_ns;
    PlaceFirstStep(paced_ns);
  } else {
    output.delay_ns = delay_samples * kNsPerSecond / kToneSampleRate;
    // Counted from the opening: a schedule that fell behind during it waits.
    const std::int64_t now_ns = NowNs();
    const std::int64_t late_ns = now_ns - schedule::EdgeAt(now_ns);
    if (late_ns > kMarginMs * 1'000'000 - kOpeningSlackNs) schedule::Postpone(late_ns, now_ns);
  }
}

// To the device thread to be closed, unwaited.
void CloseDevice() {
  if (output.device == 0) return;
  DeviceThread& d = Devices();
  {
    std::lock_guard lock(d.mutex);
    d.to_close.push_back(output.device);
    d.wake.notify_one();
  }
  output.device = 0;
  output.delay_ns = 0;
}

// The device is open and running, or opened now. The first element that
// needs one asks the device thread and waits for it, kDeviceWaitNs at most;
// while that opening is still under way, later elements do not wait again.
// After a failed opening the command keys in silence, and asks again now
// and then without waiting (sound::PlanOpening).
// A device that SDL has given up on (unplugged, server gone) is replaced
// between tones.
bool EnsureDevice() {
  if (output.no_device) return true;
  if (output.device != 0 && !sound::ToneSounding() &&
      (SDL_GetAudioDeviceStatus(output.device) == SDL_AUDIO_STOPPED || !sdl::OutputPresent())) {
    CloseDevice();
  }
  if (output.device != 0) return true;

  DeviceThread& d = Devices();
  std::unique_lock lock(d.mutex);
  if (!output.open_asked) {
    const sound::OpeningPlan plan = sound::PlanOpening(output.failed_ns, NowNs());
    if (!plan.ask) return false;  // keys in silence; tried again later
    StartDeviceThread(d);
    d.open_wanted = true;
    d.wake.notify_one();
    output.open_asked = true;
    if (plan.wait) {
      d.done.wait_for(lock, std::chrono::nanoseconds(kDeviceWaitNs),
                      [&] { return d.has_result; });
    }
  }
  if (!d.has_result) {  // asked kDeviceWaitNs or more ago, or a retry under way
    lock.unlock();
    ReportNoSound("the sound server does not answer");
    return false;
  }
  Opened opened = std::move(d.result);
  d.has_result = false;
  lock.unlock();
  output.open_asked = false;
  if (opened.device == 0) {
    ReportNoSound(opened.error);
    output.failed_ns = NowNs();
    return false;
  }
  output.failed_ns.reset();
  TakeUp(opened);
  return true;
}

}  // namespace

bool OpenSoundOutput() {
  // The element starts now on the schedule; a device opened for it moves
  // that to where its stream can first place an edge (TakeUp).
  schedule::EdgeAt(NowNs());
  // Once a device was opened, a later failure only silences the element's
  // tone (LoadToneSound), as the first success lasts for the process.
  if (!EnsureDevice() && !output.audio_ready) return serial::Active();
  output.audio_ready = true;
  return true;
}

SoundHandle LoadToneSound(const std::uint8_t* image) {
  if (!output.audio_ready || !EnsureDevice()) {
    ptt::SoundLost();  // no sound, so no transmitter
    return serial::Active() ? kLineOnlySound : 0;  // the key line keys on
  }
  return sound::LoadSound(image);
}

void StartToneLoop(SoundHandle sound) {
  if (sound == kLineOnlySound) {
    const std::int64_t at_ns = schedule::EdgeAt(NowNs());
    output.sounding = sound;
    output.last_start_ns = at_ns;
    output.start_steps = schedule::Steps();
    serial::ToneStarts(at_ns + kLineOnlyDelayNs, at_ns + kLineOnlyDelayNs);
    return;
  }
  if (!EnsureDevice()) return;
  const std::int64_t now_ns = NowNs();
  // With push-to-talk, the first tone of a transmission may have to wait
  // until the transmitter can be keyed `lead` before it is heard: the time
  // left until it would be heard counts from now, not from its stamp, which
  // may lie a little behind (the device was opened meanwhile).
  // The first sample heard is the first of the tone's rise.
  const std::int64_t heard_in_ns =
      schedule::EdgeAt(now_ns) + output.delay_ns - output.half_slope_ns - now_ns;
  schedule::Postpone(
      std::max(ptt::FirstToneHoldNs(heard_in_ns), serial::FirstToneHoldNs(heard_in_ns)), now_ns);
  const std::int64_t at_ns = schedule::EdgeAt(now_ns);
  // A time-out runs out before it would be heard: the rest of the
  // transmission is silent.
  if (at_ns + output.delay_ns >= SilentFromNs()) return;
  sound::StartSound(sound, at_ns);
  output.sounding = sound;
  output.last_start_ns = at_ns;
  output.start_steps = schedule::Steps();
  ptt::ToneStarts(at_ns + output.delay_ns - output.half_slope_ns);
  serial::ToneStarts(at_ns + output.delay_ns, at_ns + output.delay_ns - output.half_slope_ns);
}

void StopToneLoop(SoundHandle sound) {
  // A tone with no step of the schedule since its start (a unit of 0 ms)
  // stops on its start's stamp, however long the thread took in between (a
  // repaint, a busy machine): it sounds nothing.
  const bool same_step = output.sounding == sound && schedule::Steps() == output.start_steps;
  if (output.sounding == sound) output.sounding = 0;
  const std::int64_t at_ns = same_step ? output.last_start_ns : schedule::EdgeAt(NowNs());
  if (sound == kLineOnlySound) {
    serial::ToneStops(at_ns + kLineOnlyDelayNs);
    return;
  }
  serial::ToneStops(at_ns + output.delay_ns);
  sound::StopSound(sound, at_ns);
  // The last sample heard is the last of its fall; a tone stopped at its
  // start sounds nothing, slopes or not.
  const bool silent = at_ns == output.last_start_ns;
  ptt::ToneStops(at_ns + output.delay_ns + (silent ? -output.half_slope_ns : output.half_slope_ns));
}

void ReleaseToneSound(SoundHandle sound) {
  if (output.sounding == sound) output.sounding = 0;
  if (sound == kLineOnlySound) return;
  sound::ReleaseSound(sound, schedule::EdgeAt(NowNs()));
}

namespace sdl {

void CutToneOnPttTimeout() {
  if (output.sounding == 0 || output.sounding == kLineOnlySound) return;
  // Stamped so that the tone's fall is heard to end where the silence must
  // begin, whenever this look at the window comes.
  const std::int64_t cut_ns = SilentFromNs() - output.delay_ns - output.half_slope_ns;
  if (NowNs() < cut_ns) return;
  sound::StopSound(output.sounding, std::max(output.last_start_ns, cut_ns));
  output.sounding = 0;
}

void UseNoDevice() {
  output.no_device = true;
  output.audio_ready = true;
  output.delay_ns = 0;
  output.half_slope_ns = std::int64_t{sdl::RiseMs()} * 500'000;
  sound::SetLevelDb(sdl::LevelDb());
}

void PrepareSound() {
  sound::SetLevelDb(sdl::LevelDb());
  // Read by the PulseAudio client library when the stream connects. A value
  // the user set is kept, and the delay follows it.
  setenv("PULSE_LATENCY_MSEC", kServerLatencyMs, /*overwrite=*/0);
  sdl::WatchOutput();
}

void WarmUpSound() {
  DeviceThread& d = Devices();
  std::lock_guard lock(d.mutex);
  StartDeviceThread(d);
  d.init_wanted = true;
  d.wake.notify_one();
}

void EnterIdle() {
  schedule::Release();
  output.reported = false;  // the next command says again what is missing
  output.failed_ns.reset();  // and waits again for its first opening
  if (output.device == 0 || sound::ToneSounding()) return;
  const std::int64_t wait_ns = PlayedOutNs() - NowNs();
  if (wait_ns > 0) SDL_Delay(static_cast<Uint32>((wait_ns + 999'999) / 1'000'000));
  CloseDevice();
}

std::int64_t HeardDelayNs() {
  if (output.device != 0) return output.delay_ns;
  return serial::Active() ? kLineOnlyDelayNs : 0;
}

std::int64_t PlayedOutNs() {
  if (output.device == 0 || sound::ToneSounding() || sound::LastEdgeNs() == 0) return 0;
  // The last edge is heard one delay after its stamp; a buffer more lets the
  // device play it out before the stream is closed.
  return sound::LastEdgeNs() + output.delay_ns + output.half_slope_ns + output.buffer_ns;
}

bool ShutdownSound() {
  CloseDevice();
  DeviceThread& d = Devices();
  std::unique_lock lock(d.mutex);
  if (d.started) {
    d.quit_wanted = true;
    d.wake.notify_one();
    if (!d.done.wait_for(lock, std::chrono::nanoseconds(kDeviceWaitNs), [&] {
          return !d.busy && d.to_close.empty() && !d.open_wanted && !d.quit_wanted;
        })) {
      return false;  // held by the server: the process ends without it
    }
    d.started = false;
    d.result = Opened{};  // an opening nobody took up: SDL's audio is shut down already
    d.has_result = false;
  }
  output = Output{};
  sound::ForgetAll();
  return true;
}


}  // namespace sdl
}  // namespace platform
