#include "platform/sdl/sound_outputs.h"

#include <SDL.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// A sink that goes away while a stream plays on it does not end the stream:
// the server moves it to another sink, the speakers as a rule. So the chosen
// sink is watched through a connection of our own that the server tells of
// every sink coming and going; while it is gone the audio callback writes
// silence, and the sound output closes the device at the next pause and
// opens it again, on the same sink, once it is back. Without a server, SDL's
// driver itself notices a device unplugged and reports the device stopped.

namespace platform::sdl {
namespace {

constexpr int kConnectTimeoutMs = 1000;
constexpr int kRetryMs = 1000;

enum class Route { kDefault, kSink, kSdlDevice };

Route route = Route::kDefault;
std::atomic<bool> present{true};

// Never destroyed: the watch may still read it while the process ends.
std::string& Chosen() {
  static auto* name = new std::string;
  return *name;
}

// ---- The server's client library, with a deadline ---------------------------------

struct Session {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  ~Session() {
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_mainloop_free(loop);
  }
};

// Runs the loop until `done` holds or the deadline passes.
template <typename Done>
bool RunUntil(Session& s, std::chrono::steady_clock::time_point deadline, Done done) {
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pa_mainloop_prepare(s.loop, static_cast<int>(left.count())) < 0 ||
        pa_mainloop_poll(s.loop) < 0 || pa_mainloop_dispatch(s.loop) < 0) {
      return false;
    }
  }
  return true;
}

bool ContextSettled(pa_context* context) {
  const pa_context_state_t state = pa_context_get_state(context);
  return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
}

// Connects to the server the client library finds (PULSE_SERVER, the
// session's own); never starts one.
bool Connect(Session& s, std::chrono::steady_clock::time_point deadline) {
  s.loop = pa_mainloop_new();
  if (!s.loop) return false;
  s.context = pa_context_new(pa_mainloop_get_api(s.loop), "marlivox");
  if (!s.context || pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return false;
  return RunUntil(s, deadline, [&] { return ContextSettled(s.context); }) &&
         pa_context_get_state(s.context) == PA_CONTEXT_READY;
}

struct SinkList {
  std::vector<std::string> names;
  bool done = false;
};

void OnSink(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* list = static_cast<SinkList*>(user);
  if (eol != 0) {
    list->done = true;
    return;
  }
  if (info && info->name) list->names.emplace_back(info->name);
}

// The server's sinks; false when no server answers.
bool ReadSinks(std::vector<std::string>& names) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  Session s;
  if (!Connect(s, deadline)) return false;
  SinkList list;
  pa_operation* op = pa_context_get_sink_info_list(s.context, OnSink, &list);
  if (!op) return false;
  const bool done = RunUntil(s, deadline, [&] { return list.done; });
  pa_operation_unref(op);
  if (!done) return false;
  names = std::move(list.names);
  return true;
}

// ---- The watch on the chosen sink -------------------------------------------------

struct Watch {
  pa_context* context = nullptr;
  bool found = false;
};

void OnWatchedSink(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* watch = static_cast<Watch*>(user);
  if (info) watch->found = true;
  if (eol == 0) return;
  present.store(eol > 0 && watch->found);
  watch->found = false;
}

void AskForSink(Watch& watch) {
  if (pa_operation* op = pa_context_get_sink_info_by_name(watch.context, Chosen().c_str(),
                                                          OnWatchedSink, &watch)) {
    pa_operation_unref(op);
  }
}

void OnSinkEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* user) {
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK) return;
  if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_CHANGE) return;
  AskForSink(*static_cast<Watch*>(user));
}

// For the life of the process: told by the server of every sink that comes
// or goes, it asks whether the chosen one is there. A server that goes away
// is tried again every second, the sink counted as gone meanwhile.
void WatchMain() {
  for (;;) {
    {
      Session s;
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
      if (Connect(s, deadline)) {
        Watch watch{s.context};
        pa_context_set_subscribe_callback(s.context, OnSinkEvent, &watch);
        if (pa_operation* op = pa_context_subscribe(s.context, PA_SUBSCRIPTION_MASK_SINK,
                                                    nullptr, nullptr)) {
          pa_operation_unref(op);
        }
        AskForSink(watch);
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(s.context))) {
          if (pa_mainloop_iterate(s.loop, 1, nullptr) < 0) break;
        }
      }
    }
    present.store(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
  }
}

struct ServerAnswer {
  bool done = false;
  ServerFacts facts;
};

void OnServer(pa_context*, const pa_server_info* info, void* user) {
  auto* answer = static_cast<ServerAnswer*>(user);
  answer->done = true;
  if (!info) return;
  answer->facts.pipewire = info->server_name && std::strstr(info->server_name, "PipeWire");
  if (info->default_sink_name) answer->facts.default_sink = info->default_sink_name;
}

bool ReadSdlDevices(std::vector<std::string>& names, std::string& why) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    why = SDL_GetError();
    return false;
  }
  const int count = SDL_GetNumAudioDevices(0);
  for (int i = 0; i < count; ++i) {
    if (const char* name = SDL_GetAudioDeviceName(i, 0)) names.emplace_back(name);
  }
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  return true;
}

// The outputs: a server's sinks when SDL plays through its PulseAudio driver
// (the first it tries unless told to use another) and a server answers, else
// the devices of the driver SDL finds. False when neither can be read.
bool ReadOutputs(std::vector<std::string>& names, std::string& why, bool& sinks) {
  names.clear();
  const char* driver = std::getenv("SDL_AUDIODRIVER");
  sinks = (!driver || !*driver || std::strcmp(driver, "pulseaudio") == 0) && ReadSinks(names);
  return sinks || ReadSdlDevices(names, why);
}

std::string Listed(const std::vector<std::string>& names) {
  if (names.empty()) return "there is none";
  std::string text = "the outputs are";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? " '" : ", '") + names[i] + "'";
  return text;
}

}  // namespace

bool ListOutputs(std::vector<std::string>& names, std::string& why) {
  bool sinks = false;
  return ReadOutputs(names, why, sinks);
}

int PrintOutputs() {
  std::vector<std::string> names;
  std::string why;
  if (!ListOutputs(names, why)) {
    std::fprintf(stderr, "marlivox: cannot list the sound outputs: %s\n", why.c_str());
    return 2;
  }
  for (const std::string& name : names) std::printf("%s\n", name.c_str());
  return 0;
}

bool ChooseOutput(const std::string& name, std::string& error) {
  route = Route::kDefault;
  Chosen() = name;
  present.store(true);
  if (name.empty()) return true;
  std::vector<std::string> names;
  std::string why;
  bool sinks = false;
  if (!ReadOutputs(names, why, sinks)) {
    error = "marlivox: cannot reach the sound output '" + name + "': " +
            (why.empty() ? std::string("the sound system does not answer") : why);
    return false;
  }
  bool found = false;
  for (const std::string& n : names) found = found || n == name;
  if (!found) {
    error = "marlivox: there is no sound output '" + name + "'; " + Listed(names) +
            " (see marlivox --list-outputs)";
    return false;
  }
  route = sinks ? Route::kSink : Route::kSdlDevice;
  if (route == Route::kSink) setenv("PULSE_SINK", name.c_str(), /*overwrite=*/1);
  return true;
}

ServerFacts AskServer() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
  Session s;
  if (!Connect(s, deadline)) return {};
  ServerAnswer answer;
  pa_operation* op = pa_context_get_server_info(s.context, OnServer, &answer);
  if (!op) return {};
  const bool done = RunUntil(s, deadline, [&] { return answer.done; });
  pa_operation_unref(op);
  return done ? answer.facts : ServerFacts{};
}

std::string PlayingOn(const ServerFacts& server) {
  if (route != Route::kDefault) return Chosen();
  return server.default_sink.empty() ? "default" : server.default_sink;
}

void WatchOutput() {
  if (route == Route::kSink) std::thread(WatchMain).detach();
}

const char* OutputDeviceName() {
  return route == Route::kSdlDevice ? Chosen().c_str() : nullptr;
}

bool OutputPresent() { return present.load(std::memory_order_relaxed); }

bool OutputReady(std::string& why) {
  bool there = true;
  if (route == Route::kSink) {
    there = present.load();
  } else if (route == Route::kSdlDevice) {
    // SDL keeps its list of devices up to date (or reads it again here).
    there = false;
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count && !there; ++i) {
      const char* name = SDL_GetAudioDeviceName(i, 0);
      there = name && Chosen() == name;
    }
  }
  if (!there) why = "the output '" + Chosen() + "' is not there";
  return there;
}

}  // namespace platform::sdl
