// The sound output's device thread: SDL's audio initialised, a device opened
// and closed, each on a thread of its own, and the reason given when no
// device can be opened. The adapter (sound_sdl.cpp) asks it for these through
// the shared state of sound_sdl_internal.h and waits a bounded time.
//
// A sound server that stops answering must not freeze the keyer: SDL's
// initialisation, opening and closing of a device wait for the server (the
// closing joins an audio thread that may hang in the server's client library).
// They run on this thread. The keying thread waits at most kDeviceWaitNs for
// an opening, and not at all for a closing; while the device thread is still
// held, every element goes without sound at once, and the device it opens
// once the server answers again is taken up by the next element.
//
// The device is opened at the tone's rate (kToneSampleRate), mono, 32-bit
// samples with a callback. SDL may give float samples or more channels
// instead; both are taken as they come, since a 24-bit sample fits a 32-bit
// integer and a float exactly and the renderer writes every channel. Any
// other sample format (a device that cannot take 32 bits) is opened again
// without that freedom, and SDL converts the 32-bit stream to what the
// device takes.
#include "platform/sdl/sound_sdl_internal.h"

#include <SDL.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "platform/sdl/sound_outputs.h"
#include "platform/sdl/sound_rates.h"

namespace platform::sdl::internal {

// Never destroyed: the thread may still hang in the server's client library
// when the process ends.
DeviceThread& Devices() {
  static DeviceThread* devices = new DeviceThread;
  return *devices;
}

namespace {

constexpr Uint16 kBufferFrames = 512;

// The sound library's ALSA back-end prints its failures itself, a batch of
// lines for every opening that finds no card; the keyer says once per
// command what went wrong instead (ReportNoSound in sound_sdl.cpp).
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

void KeepLibraryChatterOffStandardError() {
  using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
  void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
  if (!alsa) return;  // kept open: SDL loads the same library later
  if (auto set = reinterpret_cast<int (*)(Handler)>(dlsym(alsa, "snd_lib_error_set_handler")))
    set(QuietAlsa);
}

// On the device thread: SDL's audio made ready if it is not. False, with
// SDL's reason, when it cannot be.
bool InitOnDeviceThread(bool& audio_initialised) {
  if (!audio_initialised) {
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "marlivox");
    // SDL would otherwise catch SIGINT and SIGTERM and turn them into quit
    // events that nobody reads: the keyer could no longer be ended by a plain
    // kill or by the session ending.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // The audio thread renders in real time where the desktop grants it
    // (directly, or through RealtimeKit over D-Bus); elsewhere it runs as
    // before. Its work per buffer is a few microseconds.
    SDL_SetHint(SDL_HINT_THREAD_FORCE_REALTIME_TIME_CRITICAL, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    audio_initialised = true;
  }
  return true;
}

// On the device thread, after SDL's audio failed and was shut down: why,
// driver by driver. SDL takes the first driver in its order that starts (a
// sound server's when one answers), so each one before `chosen` (all of
// them when none started) is started again alone for its reason. The
// reason of `chosen` is `error`. When the user named the driver in
// SDL_AUDIODRIVER, SDL's reason alone.
std::string WhatWasTried(const std::string& chosen, const std::string& error) {
  // "alsa: ALSA: Couldn't open" says the name twice.
  const auto without_name = [](const std::string& driver, const std::string& reason) {
    if (reason.size() > driver.size() + 2 && reason.compare(driver.size(), 2, ": ") == 0 &&
        SDL_strncasecmp(reason.c_str(), driver.c_str(), driver.size()) == 0)
      return reason.substr(driver.size() + 2);
    return reason;
  };
  const char* named = std::getenv("SDL_AUDIODRIVER");
  if (named && *named) return error;
  std::string servers, others;
  for (int i = 0; i < SDL_GetNumAudioDrivers(); ++i) {
    const std::string driver = SDL_GetAudioDriver(i);
    if (driver == chosen) break;
    if (driver == "disk" || driver == "dummy") continue;  // SDL takes them only when named
    std::string reason = "started, but was not taken";
    if (SDL_AudioInit(driver.c_str()) != 0) {
      reason = SDL_GetError();
    } else {
      SDL_AudioQuit();
    }
    const bool server = driver == "pulseaudio" || driver == "pipewire";
    std::string& list = server ? servers : others;
    list += (list.empty() ? "" : "; ") + driver + ": " + without_name(driver, reason);
  }
  std::string said;
  if (!servers.empty()) said = "no sound server answered (" + servers + ")";
  if (!others.empty()) said += (said.empty() ? "" : "; ") + others;
  if (!chosen.empty()) said += (said.empty() ? "" : "; ") + chosen + ": " + without_name(chosen, error);
  return said.empty() ? error : said;
}

// On the device thread: SDL's audio made ready if it is not, and a device
// opened, paused.
Opened OpenOnDeviceThread(bool& audio_initialised) {
  Opened opened;
  if (!InitOnDeviceThread(audio_initialised)) {
    opened.error = WhatWasTried("", SDL_GetError());
    return opened;
  }
  // SDL would open the default output in place of one that is missing.
  if (!sdl::OutputReady(opened.error)) return opened;
  SDL_AudioSpec want{};
  want.freq = kToneSampleRate;
  want.format = AUDIO_S32SYS;
  want.channels = 1;
  want.samples = kBufferFrames;
  want.callback = RenderCallback;
  const char* name = sdl::OutputDeviceName();
  SDL_AudioDeviceID device = SDL_OpenAudioDevice(
      name, 0, &want, &opened.have,
      SDL_AUDIO_ALLOW_FORMAT_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
  if (device != 0 && opened.have.format != AUDIO_S32SYS && opened.have.format != AUDIO_F32SYS) {
    SDL_CloseAudioDevice(device);
    device = SDL_OpenAudioDevice(name, 0, &want, &opened.have, SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
  }
  if (device == 0) {
    const std::string error = SDL_GetError();
    const char* driver = SDL_GetCurrentAudioDriver();
    const std::string chosen = driver ? driver : "";
    // The next try starts from scratch, and may find a server that was not
    // there before.
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    audio_initialised = false;
    opened.error = WhatWasTried(chosen, error);
  }
  opened.device = device;
  // The server's queue differs between PulseAudio and PipeWire's service of
  // its protocol (see TakeUp).
  const char* driver = SDL_GetCurrentAudioDriver();
  const bool pulse = driver && std::strcmp(driver, "pulseaudio") == 0;
  const sdl::ServerFacts server = device != 0 && pulse ? sdl::AskServer() : sdl::ServerFacts{};
  opened.pipewire = server.pipewire;
  // The rate kept for the output it plays on: a card that takes the place of
  // another as the default output is not given the other's rate.
  if (device != 0) {
    sdl::TakeKeptRate(std::string(driver ? driver : "") + (server.pipewire ? " pipewire " : " ") +
                      sdl::PlayingOn(server));
  }
  return opened;
}

// On the device thread, with no device open and none asked for: SDL's ALSA
// back-end keeps a thread that looks for new sound cards ten times a second
// for as long as SDL's audio is ready, so on ALSA the audio is shut down
// while the keyer is idle and readied again by the next opening (a few
// milliseconds; the library and its configuration stay loaded). The other
// back-ends wait for their server's word and cost nothing idle.
void ReleaseWhileIdle(bool& audio_initialised) {
  if (!audio_initialised) return;
  const char* driver = SDL_GetCurrentAudioDriver();
  if (!driver || std::strcmp(driver, "alsa") != 0) return;
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  audio_initialised = false;
}

void DeviceThreadMain() {
  DeviceThread& d = Devices();
  bool audio_initialised = false;
  int devices_open = 0;
  KeepLibraryChatterOffStandardError();
  std::unique_lock lock(d.mutex);
  for (;;) {
    if (devices_open == 0 && d.to_close.empty() && !d.open_wanted && !d.quit_wanted) {
      lock.unlock();
      ReleaseWhileIdle(audio_initialised);
      lock.lock();
    }
    d.wake.wait(lock, [&] {
      return !d.to_close.empty() || d.init_wanted || d.open_wanted || d.quit_wanted;
    });
    d.busy = true;
    if (!d.to_close.empty()) {
      const SDL_AudioDeviceID device = d.to_close.front();
      d.to_close.pop_front();
      lock.unlock();
      SDL_CloseAudioDevice(device);
      --devices_open;
      sdl::KeepRate(/*ending=*/false);
      lock.lock();
    } else if (d.init_wanted) {
      d.init_wanted = false;
      lock.unlock();
      InitOnDeviceThread(audio_initialised);
      lock.lock();
    } else if (d.open_wanted) {
      d.open_wanted = false;
      lock.unlock();
      Opened opened = OpenOnDeviceThread(audio_initialised);
      if (opened.device != 0) ++devices_open;
      lock.lock();
      d.result = std::move(opened);
      d.has_result = true;
    } else {
      lock.unlock();
      if (devices_open == 0) sdl::KeepRate(/*ending=*/true);
      if (audio_initialised) SDL_QuitSubSystem(SDL_INIT_AUDIO);
      lock.lock();
      d.busy = false;
      d.quit_wanted = false;
      d.done.notify_all();
      return;  // started again by the next opening
    }
    d.busy = false;
    d.done.notify_all();
  }
}

}  // namespace

void StartDeviceThread(DeviceThread& d) {
  if (d.started) return;
  d.started = true;
  std::thread(DeviceThreadMain).detach();
}

}  // namespace platform::sdl::internal
