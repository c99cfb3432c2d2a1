// PTT through rigctld: the requests of the keyer's thread, the worker that
// speaks to the daemon, and the release on every ending. See ptt.h.
//
// One file, though longer than most: the three share the queue, the socket
// and the gate below, which only they may touch, and the release must see
// exactly what the worker does to them.
//
// The keyer's thread only queues commands with the time they are due (under
// the mutex) and never touches the socket; the worker sends each when it is
// due and waits for its answer. The queue is in time order and holds what has
// not been sent yet, so a request can be taken back until its time: an "off"
// that the next transmission's "on" would follow at once is dropped (PTT
// stays on), and an "on" asked for by a tone that sounded nothing is dropped.
//
// ReleaseNow may run in a signal handler, so what it reads lives in lock-free
// atomics: the socket, and a gate that orders it against the worker's writes.
// The worker takes the gate (0 -> 1) around each write and gives it back; an
// ending closes it for good (-> 2) once no write is under way, sends "T 0"
// and shuts down its side of the connection, so nothing the worker might send
// afterwards reaches the daemon. The daemon answers what it was sent and then
// closes the connection: that is what ReleaseNow waits for.
#include "platform/ptt/ptt.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/ptt/ptt_internal.h"

namespace platform::ptt {
namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
// A new connection's first answer may take a while: the daemon may open the
// rig for it, and rigctld 4.5 waits some 200 ms before it reads a new client.
// This is the worker's wait alone.
constexpr std::int64_t kFirstAnswerTimeoutMs = 1'500;
// An "on" is sent no sooner than this after it was asked for: the time in
// which a tone that sounds nothing (its stop comes right after its start)
// takes its request back.
constexpr std::int64_t kGraceNs = 1'000'000;
// A tone whose stop is heard less than one sample (at 48000 Hz) after its
// start sounded nothing.
constexpr std::int64_t kSilentToneNs = 20'000;
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

using clock::NowNs;  // plain clock_gettime: also safe in a signal handler

enum Gate : int { kOpen = 0, kWriting = 1, kClosed = 2 };

// Read by ReleaseNow, from any thread or a signal handler.
std::atomic<int> connection_fd{-1};
std::atomic<int> gate{kOpen};
static_assert(std::atomic<int>::is_always_lock_free);

struct Command {
  std::int64_t at_ns = 0;
  bool on = false;
};

/* Module state */
struct State {
  std::mutex mutex;
  std::condition_variable wake;
  // Set before the worker starts; read-only afterwards.
  Options options;
  bool options_kept = false;
  bool active = false;
  std::int64_t lead_ns = 0;
  std::int64_t tail_ns = 0;
  // The keyer's side, under the mutex.
  std::deque<Command> queue;  // not sent yet, in time order
  bool on = false;            // the last command queued or sent is "T 1"
  bool sounded = false;       // a tone of this transmission had a length
  bool tone_open = false;     // a tone started and not stopped yet
  std::int64_t last_start_ns = 0;
  std::int64_t last_stop_ns = 0;
  // The worker's side, under the mutex.
  bool connect_wanted = false;
  bool quit = false;
  bool trouble_told = false;  // the daemon's trouble is on standard error already
  std::string inbox;          // bytes of the daemon's answers not read yet
  std::thread* worker = nullptr;
  // What the window is told, under the mutex.
  Link link = Link::kConnecting;
  void (*link_listener)(Link) = nullptr;
  bool transmitting = false;  // between TransmissionBegins and TransmissionEnds
};
// Never destroyed: the worker may still wait on the condition variable while
// the process ends.
State& state = *new State;

std::string Where() { return state.options.host + ":" + state.options.port; }

void Tell(const std::string& line) {
  std::fprintf(stderr, "MARLIVOX: PTT: %s\n", line.c_str());
  std::fflush(stderr);
}

// Trouble with the daemon: said once, until a PTT command is answered again.
void TellTrouble(const std::string& what) {
  if (state.trouble_told || gate.load() == kClosed) return;
  state.trouble_told = true;
  Tell(what + "; keying sound without PTT, trying again at the next transmission");
}

// What PTT is doing now, told to the listener when it changes (the mutex is
// held).
void SetLink(Link link) {
  if (state.link == link) return;
  state.link = link;
  if (state.link_listener) state.link_listener(link);
}

// Drops the connection, and with it what was asked of it: the rig's PTT is
// not known to be on any more, so the next tone asks for it anew.
void Disconnect() {
  const int fd = connection_fd.exchange(-1);
  if (fd >= 0) close(fd);
  state.inbox.clear();
  state.queue.clear();
  state.on = false;
}

// ---- The worker's side of the socket (the mutex is not held) ---------------

// Writes a whole command through the gate; false when the gate is closed for
// good or the write failed.
bool Write(int fd, const char* command) {
  int expected = kOpen;
  if (!gate.compare_exchange_strong(expected, kWriting)) return false;
  const std::size_t length = std::strlen(command);
  const ssize_t n = send(fd, command, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  gate.store(kOpen);
  return n == static_cast<ssize_t>(length);
}

// One line of the daemon's answer, without its newline, waiting at most
// kReplyTimeoutMs; false when none came (or the daemon closed the connection).
bool ReadLine(int fd, std::string& inbox, std::string& line,
              std::int64_t timeout_ms = kReplyTimeoutMs) {
  const std::int64_t deadline = NowNs() + timeout_ms * kNsPerMs;
  for (;;) {
    const std::size_t newline = inbox.find('\n');
    if (newline != std::string::npos) {
      line = inbox.substr(0, newline);
      inbox.erase(0, newline + 1);
      return true;
    }
    const std::int64_t left_ns = deadline - NowNs();
    if (left_ns <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>((left_ns + kNsPerMs - 1) / kNsPerMs));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[256];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    inbox.append(buffer, static_cast<std::size_t>(n));
  }
}

// Connects within kReplyTimeoutMs per address and asks for the PTT state
// ("t"), which a working daemon answers with a number. The socket, or -1 with
// `why` set.
int OpenConnection(const Options& options, std::string& inbox, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int looked = getaddrinfo(options.host.c_str(), options.port.c_str(), &hints, &found);
  if (looked != 0) {
    why = "cannot find the rig daemon's host " + options.host + " (" + gai_strerror(looked) + ")";
    return -1;
  }
  int fd = -1;
  why = "cannot connect to the rig daemon at " + Where();
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int error = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready;
        do ready = poll(&p, 1, static_cast<int>(kReplyTimeoutMs));
        while (ready < 0 && errno == EINTR);
        socklen_t size = sizeof error;
        if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        if (ready == 0) error = ETIMEDOUT;
      }
    }
    if (error != 0) {
      why = "cannot connect to the rig daemon at " + Where() + " (" + std::strerror(error) + ")";
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  inbox.clear();
  std::string answer;
  if (!Write(fd, "t\n") || !ReadLine(fd, inbox, answer, kFirstAnswerTimeoutMs)) {
    why = "the rig daemon at " + Where() + " does not answer within " +
          std::to_string(kFirstAnswerTimeoutMs) + " ms";
    close(fd);
    return -1;
  }
  if (answer.empty() || answer.find_first_not_of("0123456789") != std::string::npos) {
    why = "the rig daemon at " + Where() + " answered '" + answer + "' when asked for PTT";
    close(fd);
    return -1;
  }
  return fd;
}

// Sends "T 1" or "T 0" and reads its answer. On trouble the connection is
// dropped; after an "on" that was not answered, "T 0" goes after it, so that
// a daemon that wakes up later does not leave the transmitter keyed.
void Send(std::unique_lock<std::mutex>& lock, bool on) {
  const int fd = connection_fd.load();
  if (fd < 0) return;  // no daemon: sound without PTT
  const char* command = on ? "T 1\n" : "T 0\n";
  std::string inbox;
  inbox.swap(state.inbox);
  lock.unlock();
  std::string answer;
  const bool written = Write(fd, command);
  const bool answered = written && ReadLine(fd, inbox, answer);
  if (on && written && (!answered || answer != "RPRT 0")) Write(fd, "T 0\n");
  lock.lock();
  state.inbox.swap(inbox);
  // After an ending has taken the connection over, it is left to the ending.
  if (gate.load() == kClosed) return;
  const std::string name = on ? "'T 1'" : "'T 0'";
  if (!written) {
    TellTrouble("cannot send " + name + " to the rig daemon at " + Where());
  } else if (!answered) {
    TellTrouble("the rig daemon at " + Where() + " did not answer " + name + " within " +
                          std::to_string(kReplyTimeoutMs) + " ms");
  } else if (answer != "RPRT 0") {
    TellTrouble("the rig daemon at " + Where() + " answered '" + answer + "' to " + name);
  } else {
    if (state.trouble_told) Tell("the rig daemon at " + Where() + " answers again");
    state.trouble_told = false;
    SetLink(on ? Link::kKeyed : Link::kReady);
    return;
  }
  SetLink(Link::kNotAnswering);
  Disconnect();
}

void Connect(std::unique_lock<std::mutex>& lock) {
  const Options options = state.options;
  lock.unlock();
  std::string inbox, why;
  const int fd = OpenConnection(options, inbox, why);
  lock.lock();
  if (fd < 0) {
    TellTrouble(why);
    SetLink(Link::kNotAnswering);
    return;
  }
  if (state.quit || gate.load() == kClosed) {
    close(fd);
    return;
  }
  state.inbox = inbox;
  connection_fd.store(fd);
  SetLink(Link::kReady);
}

// The keyer idles: a connection the daemon closed is dropped, and a daemon
// not connected is tried again (the mutex is held). A transmission under way
// is left as it is: what it found at its start holds until its end.
void WatchIdle() {
  if (state.transmitting) return;
  const int fd = connection_fd.load();
  if (fd < 0) {
    state.connect_wanted = true;
    return;
  }
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return;
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return;
  TellTrouble("the rig daemon at " + Where() + " closed the connection");
  SetLink(Link::kNotAnswering);
  Disconnect();
}

void WorkerLoop() {
  // The process's ending signals are taken by another thread, never in the
  // middle of a write here.
  sigset_t endings;
  sigemptyset(&endings);
  for (int signal : kEndingSignals) sigaddset(&endings, signal);
  pthread_sigmask(SIG_BLOCK, &endings, nullptr);

  std::unique_lock<std::mutex> lock(state.mutex);
  while (!state.quit) {
    if (gate.load() == kClosed) break;
    if (state.connect_wanted) {
      state.connect_wanted = false;
      if (connection_fd.load() < 0) Connect(lock);
      continue;
    }
    if (state.queue.empty()) {
      if (state.wake.wait_for(lock, std::chrono::milliseconds(kWatchMs)) ==
              std::cv_status::timeout &&
          state.queue.empty() && !state.quit)
        WatchIdle();
      continue;
    }
    const Command command = state.queue.front();
    if (NowNs() < command.at_ns) {
      const auto due = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(command.at_ns));
      state.wake.wait_until(lock, due);
      continue;
    }
    state.queue.pop_front();
    Send(lock, command.on);
  }
}

// ---- The keyer's side (the mutex is held) ----------------------------------

// PTT off, `tail` after the last tone heard; an "on" not sent yet is taken
// back instead when nothing sounded since.
void QueueOff() {
  if (!state.on) return;
  state.on = false;
  if (!state.sounded && !state.queue.empty() && state.queue.back().on) {
    state.queue.pop_back();
    return;
  }
  std::int64_t at = state.sounded ? state.last_stop_ns + state.tail_ns : NowNs();
  if (!state.queue.empty()) at = std::max(at, state.queue.back().at_ns);
  state.queue.push_back({at, false});
}

void OnEndingSignal(int signal) {
  const int saved = errno;
  ReleaseNow();
  // The handler was reset on entry (SA_RESETHAND): the signal, raised again,
  // ends the process as it would have without PTT once this returns.
  raise(signal);
  errno = saved;
}

void InstallSignalHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal : kEndingSignals) {
    struct sigaction current{};
    if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action{};
    action.sa_handler = OnEndingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(signal, &action, nullptr);
  }
  std::atexit(ReleaseNow);
}

}  // namespace

namespace internal {

void KeepOptions(const Options& options) {
  std::lock_guard<std::mutex> lock(state.mutex);
  state.options = options;
  state.options_kept = true;
}

void Stop() {
  std::unique_lock<std::mutex> lock(state.mutex);
  state.quit = true;
  state.wake.notify_all();
  std::thread* worker = state.worker;
  state.worker = nullptr;
  lock.unlock();
  if (worker) {
    worker->join();
    delete worker;
  }
  lock.lock();
  Disconnect();
  gate.store(kOpen);
  state.options = Options{};
  state.options_kept = false;
  state.active = false;
  state.queue.clear();
  state.on = state.sounded = state.tone_open = false;
  state.last_start_ns = state.last_stop_ns = 0;
  state.connect_wanted = state.quit = state.trouble_told = false;
  state.link = Link::kConnecting;
  state.transmitting = false;
}

}  // namespace internal

void Start() {
  Options options;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.options_kept) return;
    options = state.options;
  }
  Start(options);
}

void Start(const Options& options) {
  if (!options.enabled) return;
  std::unique_lock<std::mutex> lock(state.mutex);
  if (state.active) return;
  state.options = options;
  state.lead_ns = options.lead_ms * kNsPerMs;
  state.tail_ns = options.tail_ms * kNsPerMs;
  state.active = true;
  state.connect_wanted = true;
  SetLink(Link::kConnecting);
  state.worker = new std::thread(WorkerLoop);
  lock.unlock();
  InstallSignalHandlers();
}

bool Active() {
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.active;
}

std::int64_t FirstToneHoldNs(std::int64_t delay_ns) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.active || state.on || state.lead_ns <= delay_ns) return 0;
  return state.lead_ns - delay_ns + kGraceNs;
}

void ToneStarts(std::int64_t heard_ns) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.active) return;
  state.last_start_ns = heard_ns;
  state.tone_open = true;
  if (state.on) return;
  state.on = true;
  const std::int64_t on_at = std::max(heard_ns - state.lead_ns, NowNs() + kGraceNs);
  if (!state.queue.empty() && !state.queue.back().on && state.queue.back().at_ns >= on_at) {
    state.queue.pop_back();  // the "off" before would be followed at once: PTT stays on
    return;
  }
  if (!state.queue.empty() && state.queue.back().at_ns > on_at) {
    state.queue.push_back({state.queue.back().at_ns, true});
  } else {
    state.queue.push_back({on_at, true});
  }
  state.wake.notify_all();
}

void ToneStops(std::int64_t heard_ns) {
  std::lock_guard<std::mutex> lock(state.mutex);
  // A stop of a tone that never started (the sound output could not start
  // it) is no end of a sound.
  if (!state.active || !state.tone_open) return;
  state.tone_open = false;
  if (heard_ns - state.last_start_ns < kSilentToneNs) {  // sounded nothing
    if (!state.sounded && state.on && !state.queue.empty() && state.queue.back().on) {
      state.queue.pop_back();
      state.on = false;
      state.wake.notify_all();
    }
    return;
  }
  state.sounded = true;
  state.last_stop_ns = std::max(state.last_stop_ns, heard_ns);
}

void SoundLost() {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.active) return;
  QueueOff();
  state.wake.notify_all();
}

void TransmissionBegins() {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.active) return;
  state.sounded = false;
  state.transmitting = true;
  if (connection_fd.load() < 0) {
    state.connect_wanted = true;
    state.wake.notify_all();
  }
}

void TransmissionEnds() {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.active) return;
  QueueOff();
  state.sounded = false;
  state.transmitting = false;
  state.wake.notify_all();
}

void ReleaseNow() {
  // Wait for a write under way (it never blocks), then close the gate.
  for (int spins = 0; spins < 1'000'000; ++spins) {
    int expected = kOpen;
    if (gate.compare_exchange_strong(expected, kClosed) || expected == kClosed) break;
  }
  gate.store(kClosed);
  const int fd = connection_fd.load();
  if (fd < 0) return;
  send(fd, "T 0\n", 4, MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  const std::int64_t deadline = NowNs() + kReplyTimeoutMs * kNsPerMs;
  for (;;) {
    const std::int64_t left_ns = deadline - NowNs();
    if (left_ns <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>((left_ns + kNsPerMs - 1) / kNsPerMs));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLNVAL | POLLERR))) return;
    char buffer[256];
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return;  // the daemon has taken everything and closed
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
  }
}

Link CurrentLink() {
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.link;
}

void SetLinkListener(void (*listener)(Link)) {
  std::lock_guard<std::mutex> lock(state.mutex);
  state.link_listener = listener;
}

std::string DaemonAddress() {
  std::lock_guard<std::mutex> lock(state.mutex);
  const Options& options = state.options;
  if (options.host.find(':') != std::string::npos) return "[" + options.host + "]:" + options.port;
  return options.host + ":" + options.port;
}

}  // namespace platform::ptt
