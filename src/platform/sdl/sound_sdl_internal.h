// What the two files of the sound output offer each other: the device thread
// (sound_device_thread.cpp), which initialises SDL's audio and opens and
// closes the device, and the adapter (sound_sdl.cpp), which asks it for a
// device, takes up the one opened and renders into it through the callback.
// Seen by these two files only.
#pragma once

#include <SDL.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace platform::sdl::internal {

// How long the keying thread waits for an opening, and the process end for
// the device thread's last work.
constexpr std::int64_t kDeviceWaitNs = 200'000'000;

struct Opened {
  SDL_AudioDeviceID device = 0;  // 0: the opening failed
  SDL_AudioSpec have{};
  std::string error;             // why it failed, in the sound library's words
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

}  // namespace platform::sdl::internal
