// The conversation with the rig daemon, the keyer's worker's and the guard
// program's alike: the TCP connection made (Dial), one line of an answer
// read within a time (ReadLine), a connection opened that answers the first
// question (OpenConnection), and the words both say on standard error.
// Plain sockets and no state: the guard program links this file and
// ptt_guard.cpp alone.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/ptt/ptt.h"
#include "platform/ptt/ptt_internal.h"

namespace platform::ptt::internal {
namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
// A new connection's first answer may take a while: the daemon may open the
// rig for it, and rigctld 4.5 waits some 200 ms before it reads a new client.
// This is the worker's wait alone.
constexpr std::int64_t kFirstAnswerTimeoutMs = 1'500;

using clock::NowNs;

}  // namespace

std::string Where(const Options& options) {
  if (options.host.find(':') != std::string::npos)
    return "[" + options.host + "]:" + options.port;
  return options.host + ":" + options.port;
}

std::string TimeoutLine(std::int64_t timeout_ms) {
  const std::int64_t seconds = (timeout_ms + 999) / 1000;
  return "PTT was on for " + std::to_string(seconds) +
         " s, its time-out (--ptt-timeout): PTT off, the rest of this transmission silent";
}

void Tell(const std::string& line) {
  std::fprintf(stderr, "MARLIVOX: PTT: %s\n", line.c_str());
  std::fflush(stderr);
}

int Dial(const Options& options, std::string& why) {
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
  why = "cannot connect to the rig daemon at " + Where(options);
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
      why = "cannot connect to the rig daemon at " + Where(options) + " (" +
            std::strerror(error) + ")";
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One line of the daemon's answer, without its newline, waiting at most
// `timeout_ms`; false when none came. `gone` tells a daemon that closed the
// connection from one that is slow.
bool ReadLine(int fd, std::string& inbox, std::string& line, std::int64_t timeout_ms,
              bool& gone) {
  gone = false;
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
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      gone = true;
      return false;
    }
    inbox.append(buffer, static_cast<std::size_t>(n));
  }
}

// Connects and asks for the PTT state ("t"), which a working daemon answers
// with a number: the socket and that state, or -1 with `why` set.
int OpenConnection(const Options& options, std::string& inbox, int& rig_on, std::string& why) {
  const int fd = internal::Dial(options, why);
  if (fd < 0) return -1;
  inbox.clear();
  std::string answer;
  bool gone = false;
  // Not through the release's gate: nobody else knows this socket yet.
  if (send(fd, "t\n", 2, MSG_NOSIGNAL) != 2 || !ReadLine(fd, inbox, answer, kFirstAnswerTimeoutMs, gone)) {
    why = gone ? "the rig daemon at " + internal::Where(options) + " closed the connection"
               : "the rig daemon at " + internal::Where(options) + " does not answer within " +
                     std::to_string(kFirstAnswerTimeoutMs) + " ms";
    close(fd);
    return -1;
  }
  if (answer.empty() || answer.find_first_not_of("0123456789") != std::string::npos) {
    why = "the rig daemon at " + internal::Where(options) + " answered '" + answer +
          "' when asked for PTT";
    close(fd);
    return -1;
  }
  rig_on = answer == "0" ? 0 : 1;
  return fd;
}

}  // namespace platform::ptt::internal
