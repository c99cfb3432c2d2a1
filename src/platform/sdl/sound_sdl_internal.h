// What the two files of the sound output offer each other: the device thread
// (sound_device_thread.cpp), which initialises SDL's audio and opens and
// closes the device, and the adapter (sound_sdl.cpp), which asks it for a
// device, takes up the one opened and renders into it through the callback.
// Seen by these two files only, and by the tests' hook
// (sound_sdl_testing.cpp), which reads the output's delay.
#pragma once

#include <SDL.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace platform::sdl::internal {

// How long the keying thread waits for an opening, and the process end for
// the device thread's last work.
constexpr std::int64_t kDeviceWaitNs = 200'000'000;

struct Opened {
  SDL_AudioDeviceID device = 0;  // 0: the opening failed
  SDL_AudioSpec have{};
  std::string error;             // why it failed, in the sound library's words
  bool pipewire = false;         // a PulseAudio stream served by PipeWire
};

// Shared between the keying thread and the device thread, under `mutex`.
struct DeviceThread {
  std::mutex mutex;
  std::condition_variable wake;  // a job for the device thread
  std::condition_variable done;  // a job finished
  bool started = false;
  std::deque<SDL_AudioDeviceID> to_close;
  bool init_wanted = false;
  bool open_wanted = false;
  bool quit_wanted = false;
  bool busy = false;
  bool has_result = false;
  Opened result;
};

// The one device thread's shared state; never destroyed (see the .cpp).
DeviceThread& Devices();

// Starts the device thread if it is not running. Under the lock.
void StartDeviceThread(DeviceThread& d);

// The adapter's audio callback, which every opening hands to SDL.
void SDLCALL RenderCallback(void*, Uint8* stream, int len);

// The sound output as the keying thread keeps it (sound_sdl.cpp).
struct Output {
  bool audio_ready = false;   // a device was opened once: OpenSoundOutput succeeds from now on
  bool open_asked = false;    // an opening was asked and its answer not taken yet
  bool reported = false;      // the no-sound line of this command was written
  std::optional<std::int64_t> failed_ns;  // when this command's last opening failed
  bool no_device = false;     // --render: the caller renders the stream
  SDL_AudioDeviceID device = 0;
  std::int64_t delay_ns = 0;
  std::int64_t buffer_ns = 0;
  int frame_bytes = 4;  // read by the callback; set before the device runs
  SoundHandle sounding = 0;  // the tone started and not stopped yet
  std::int64_t half_slope_ns = 0;  // half a tone's rise: it begins that much before its edge
  std::int64_t last_start_ns = 0;  // the stamp of the last start edge
  std::uint64_t start_steps = 0;   // the schedule's steps at that edge
};
extern Output output;

}  // namespace platform::sdl::internal
