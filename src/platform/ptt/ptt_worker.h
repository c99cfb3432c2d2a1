// The PTT module's state, shared by the keyer's side (ptt.cpp), the worker
// (ptt_worker.cpp) and the tests' hooks (ptt_testing.cpp) only.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ptt/ptt.h"
#include "platform/ptt/ptt_control.h"

namespace platform::ptt::internal {

// What one start of PTT holds; a new start begins with a fresh one.
struct Run {
  Options options;
  bool active = false;
  Control control;
  std::thread* worker = nullptr;
  bool quit = false;
  pid_t guard_pid = 0;
  std::string inbox;  // bytes of the daemon's answers not read yet
  Link link = Link::kConnecting;  // what the window was told last
  std::vector<Command> first;     // the start's commands, for the worker
  std::string guard_trouble;      // why the start's guard could not be started
};

struct State {
  std::mutex mutex;
  int wake_fd = -1;  // an eventfd: the worker's wake-up, made once
  Options kept;      // the command line's options, for Start
  bool options_kept = false;
  void (*link_listener)(Link) = nullptr;
  Run run;  // under the mutex
};
// Never destroyed: the worker may still wait while the process ends.
extern State& state;

// Wakes the worker to look at the control again.
void Wake();

// The worker's thread (ptt_worker.cpp).
void WorkerLoop();

// Carries out one of the control's commands (the mutex held by `lock`, given
// up while a socket is waited for). The worker's, and the start's for the
// first guard.
void CarryOut(std::unique_lock<std::mutex>& lock, const Command& command);

}  // namespace platform::ptt::internal
