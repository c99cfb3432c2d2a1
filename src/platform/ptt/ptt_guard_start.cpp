// The keyer's side of its guard program (ptt_guard.cpp, and line_guard.cpp
// for the serial lines): found and opened once at start, started for each
// guard from that open file, and paired with only when it says the keyer's
// own version.
//
// The program is opened at Start, while the keyer's thread is the only one,
// and kept open: a package upgrade that replaces the file on disk while the
// keyer runs leaves the keyer's open file the old one, so every guard started
// is of the keyer's own version (execveat on the open file). The guard links
// no library of the window or the sound, so one replaced on disk cannot keep
// it from starting. The environment is copied there too: the window's start
// changes the process's environment later, while the worker may be starting
// a guard.
//
// A seam: the tests link a version of their own (ptt_testing.cpp), which
// starts no process.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ptt/ptt_guard_start.h"

#include "platform/ptt/ptt.h"
#include "platform/ptt/ptt_internal.h"

extern char** environ;

namespace platform::ptt::internal {
namespace {

// The guard's socket to the keyer, in the guard.
constexpr int kKeyerFd = 3;

/* Module state: set once by PrepareGuard, read-only afterwards */
bool prepared = false;
int program_fd = -1;       // the guard program, opened O_PATH
std::string program_why;   // why it could not be opened
std::vector<std::string> environment;
std::vector<char*> environment_pointers;

std::string Directory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// In the child of fork, async-signal-safe calls only: its errno on the
// socket when the program cannot be started.
[[noreturn]] void ExecGuard(int guard_end, const std::vector<int>& lines, char* const* argv,
                            char* const* envp) {
  struct sigaction plain{};
  plain.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number) sigaction(number, &plain, nullptr);
  setsid();
  if (guard_end == kKeyerFd) {
    fcntl(kKeyerFd, F_SETFD, 0);
  } else {
    dup2(guard_end, kKeyerFd);
  }
  // The lines keep their numbers, and are handed down.
  for (int fd : lines)
    if (fd != kKeyerFd) fcntl(fd, F_SETFD, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  syscall(SYS_execveat, program_fd, "", argv, envp, AT_EMPTY_PATH);
  char word[16] = "!";
  int error = errno, length = 1;
  char digits[12];
  int count = 0;
  do digits[count++] = static_cast<char>('0' + error % 10);
  while ((error /= 10) != 0 && count < 11);
  while (count > 0) word[length++] = digits[--count];
  word[length++] = '\n';
  if (write(kKeyerFd, word, static_cast<std::size_t>(length)) < 0) {
    // The keyer sees the socket close all the same.
  }
  _exit(127);
}

}  // namespace

void PrepareGuard() {
  if (prepared) return;
  prepared = true;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    environment.emplace_back(*entry);
  for (std::string& entry : environment) environment_pointers.push_back(entry.data());
  environment_pointers.push_back(nullptr);
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self);
  if (length <= 0 || length >= static_cast<ssize_t>(sizeof self)) {
    program_why = std::string("cannot find the keyer's own program (") + std::strerror(errno) + ")";
    return;
  }
  // Beside the keyer in the build, in its libexec folder once installed.
  const std::string folder = Directory(std::string(self, static_cast<std::size_t>(length)));
  const std::string places[] = {folder + "/" + kGuardProgram,
                                folder + "/" MARLIVOX_GUARD_FROM_BIN "/" + kGuardProgram};
  for (const std::string& place : places) {
    program_fd = open(place.c_str(), O_PATH | O_CLOEXEC);
    if (program_fd >= 0) return;
  }
  program_why = std::string("cannot find the guard program ") + kGuardProgram + " (" +
                std::strerror(errno) + ") at " + places[1];
}

int StartGuardProgram(const std::vector<std::string>& arguments,
                      const std::vector<int>& handed_fds, pid_t& pid, std::string& why) {
  if (program_fd < 0) {
    why = program_why;
    return -1;
  }
  // A line at the guard's socket's number would be lost.
  for (int fd : handed_fds)
    if (fd <= kKeyerFd) {
      why = "cannot hand the serial line (fd " + std::to_string(fd) + ") to the guard process";
      return -1;
    }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    why = std::string("cannot make the guard's socket (") + std::strerror(errno) + ")";
    return -1;
  }
  std::vector<std::string> words = {kGuardProgram};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // No signal handler of the keyer's may run in the child before its exec.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pid = fork();
  if (pid == 0) ExecGuard(pair[1], handed_fds, argv.data(), environment_pointers.data());
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  close(pair[1]);
  if (pid < 0) {
    close(pair[0]);
    why = std::string("cannot start the guard process (") + std::strerror(fork_error) + ")";
    return -1;
  }
  // The guard says its version first.
  std::string inbox, hello;
  bool gone = false;
  const bool said = ReadLine(pair[0], inbox, hello, kGuardHelloMs, gone);
  if (!said || hello != MARLIVOX_VERSION) {
    if (said && !hello.empty() && hello[0] == '!') {
      why = std::string("cannot start the guard process (") +
            std::strerror(std::atoi(hello.c_str() + 1)) + ")";
    } else if (said) {
      why = "the guard program is version " + hello + ", not the keyer's " MARLIVOX_VERSION;
    } else {
      why = gone ? "the guard process ended as it started"
                 : "the guard process did not answer within " + std::to_string(kGuardHelloMs) +
                       " ms";
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(pair[0]);
    return -1;
  }
  fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  return pair[0];
}

int StartGuard(const Guarded& guarded, pid_t& pid, std::string& why) {
  std::vector<std::string> arguments = {guarded.daemon.host, guarded.daemon.port,
                                        std::to_string(guarded.daemon.timeout_ms)};
  for (int fd : guarded.line_fds) arguments.push_back(std::to_string(fd));
  return StartGuardProgram(arguments, guarded.line_fds, pid, why);
}

}  // namespace platform::ptt::internal
