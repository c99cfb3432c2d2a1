// The PTT worker: a thin shell around the transmitter control
// (ptt_control.h). It carries out the control's commands on the daemon's
// connection and the guard's socket, hands back what came of them, and
// waits for whichever comes first: a wake-up from the keyer's side, an
// answer or the end of the daemon's connection, word from the guard, or the
// time the control asked to be looked at again. It decides nothing.
//
// The mutex is held but while a socket is waited for (a connection being
// made, a guard being started, the wait itself). Every write to the daemon
// goes through the gate of ptt_release.cpp, so that the release sees exactly
// what the worker does: once an ending has closed the gate, the worker sends
// nothing more and leaves the connection to the ending.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/ptt/ptt_internal.h"
#include "platform/ptt/ptt_release.h"
#include "platform/ptt/ptt_worker.h"

namespace platform::ptt::internal {
namespace {

using clock::NowNs;
using Lock = std::unique_lock<std::mutex>;

bool Ending() { return state.run.quit || gate.load() == kClosed; }

// Tells the listener what the window should say, when that changed.
void ShowLink() {
  const Link link = state.run.control.link();
  if (state.run.link == link) return;
  state.run.link = link;
  if (state.link_listener) state.link_listener(link);
}

bool TellGuard(char what) {
  const int fd = guard_fd.load();
  return fd >= 0 && send(fd, &what, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
}

void CloseConnection(bool off_first) {
  const int fd = connection_fd.exchange(-1);
  if (fd >= 0) {
    if (off_first) Write(fd, "T 0\n");
    close(fd);
  }
  state.run.inbox.clear();
}

void Connect(Lock& lock) {
  const Options options = state.run.options;
  lock.unlock();
  std::string inbox, why;
  int rig_on = -1;
  const int fd = OpenConnection(options, inbox, rig_on, why);
  lock.lock();
  if (fd >= 0 && Ending()) {
    close(fd);
    return;
  }
  if (fd < 0) {
    state.run.control.ConnectFailed(NowNs(), why);
    return;
  }
  state.run.inbox = inbox;
  connection_fd.store(fd);
  state.run.control.Connected(NowNs(), rig_on);
}

void StartTheGuard(Lock& lock) {
  GuardSpec spec;
  spec.daemon = state.run.options;
  lock.unlock();
  pid_t pid = 0;
  std::string why;
  const int fd = StartGuard(spec, pid, why);
  lock.lock();
  if (fd < 0) {
    state.run.guard_trouble = why;
    state.run.control.GuardFailed(NowNs(), why);
    return;
  }
  state.run.guard_trouble.clear();
  state.run.guard_pid = pid;
  guard_fd.store(fd);
  state.run.control.GuardStarted(NowNs());
}

// A guard that cannot be told is of no use: it is ended (it may only be
// stopped) and reaped.
void EndGuard(Lock& lock) {
  const int fd = guard_fd.exchange(-1);
  if (fd >= 0) close(fd);
  const pid_t pid = state.run.guard_pid;
  state.run.guard_pid = 0;
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  lock.unlock();
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  lock.lock();
}

}  // namespace

void CarryOut(Lock& lock, const Command& command) {
  Control& control = state.run.control;
  switch (command.what) {
    case Do::kConnect:
      Connect(lock);
      break;
    case Do::kSend: {
      if (command.on && !TellGuard(kGuardOn)) {
        control.GuardGone(NowNs());  // and no "T 1" without it
        break;
      }
      const int fd = connection_fd.load();
      if (fd < 0 || !Write(fd, command.on ? "T 1\n" : "T 0\n")) control.ConnectionLost(NowNs());
      break;
    }
    case Do::kDisconnect:
      CloseConnection(command.on);
      break;
    case Do::kStartGuard:
      StartTheGuard(lock);
      break;
    case Do::kTellGuard:
      if (!TellGuard(command.byte)) control.GuardGone(NowNs());
      break;
    case Do::kEndGuard:
      EndGuard(lock);
      break;
    case Do::kSay:
      Tell(command.text);
      break;
  }
}

namespace {

// The daemon's connection is readable: its answers, one line each, or its
// end.
void ReadConnection(int fd) {
  char buffer[256];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      state.run.control.ConnectionLost(NowNs());
      return;
    }
    state.run.inbox.append(buffer, static_cast<std::size_t>(n));
  }
  std::string& inbox = state.run.inbox;
  for (std::size_t newline; (newline = inbox.find('\n')) != std::string::npos;) {
    const std::string line = inbox.substr(0, newline);
    inbox.erase(0, newline + 1);
    state.run.control.Answered(NowNs(), line);
  }
  unanswered.store(state.run.control.unanswered());
}

// Reads what the guard sent: its word of a time-out, or its end.
void ReadGuard(int fd) {
  char bytes[16];
  for (;;) {
    const ssize_t n = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      state.run.control.GuardGone(NowNs());
      return;
    }
    for (ssize_t i = 0; i < n; ++i)
      if (bytes[i] == kGuardCut) state.run.control.GuardCut(NowNs());
  }
}

// Waits until `until_ns` (kNever: until woken), for a wake-up, for word from
// the guard, or for the daemon's connection.
void WaitUntil(Lock& lock, std::int64_t until_ns) {
  const int guard = guard_fd.load();
  const int connection = connection_fd.load();
  lock.unlock();
  pollfd p[3] = {{state.wake_fd, POLLIN, 0}, {guard, POLLIN, 0}, {connection, POLLIN, 0}};
  timespec left{};
  timespec* timeout = nullptr;
  if (until_ns != TimeoutRule::kNever) {
    const std::int64_t ns = std::max<std::int64_t>(0, until_ns - NowNs());
    left = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    timeout = &left;
  }
  const int ready = ppoll(p, 3, timeout, nullptr);  // a negative fd is left out
  lock.lock();
  if (ready <= 0) return;
  if (p[0].revents != 0) {
    std::uint64_t count;
    if (read(state.wake_fd, &count, sizeof count) < 0) {
      // Nothing to read: another wait took it.
    }
  }
  if (guard >= 0 && p[1].revents != 0 && guard_fd.load() == guard) ReadGuard(guard);
  if (connection >= 0 && p[2].revents != 0 && connection_fd.load() == connection && !Ending())
    ReadConnection(connection);
}

}  // namespace

void WorkerLoop() {
  // The process's ending signals are taken by another thread, never in the
  // middle of a write here.
  sigset_t endings;
  sigemptyset(&endings);
  for (int signal : kEndingSignals) sigaddset(&endings, signal);
  pthread_sigmask(SIG_BLOCK, &endings, nullptr);

  Lock lock(state.mutex);
  while (!Ending()) {
    Control& control = state.run.control;
    control.Tick(NowNs());
    std::vector<Command> commands;
    commands.swap(state.run.first);
    for (Command& command : control.TakeCommands()) commands.push_back(std::move(command));
    // What the release expects to be answered before its own "T 0".
    unanswered.store(control.unanswered());
    for (const Command& command : commands) {
      if (Ending()) break;
      CarryOut(lock, command);
    }
    unanswered.store(state.run.control.unanswered());
    ShowLink();
    if (commands.empty()) WaitUntil(lock, state.run.control.WakeNs());
  }
}

}  // namespace platform::ptt::internal
