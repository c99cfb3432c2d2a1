// The keyer's side of the line guard (line_guard.cpp): starting it, and
// handing it each port the keyer opens.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ptt/ptt_guard_start.h"
#include "platform/serial/serial_internal.h"

namespace platform::serial::internal {

// Starts the line guard by running the guard program with the guard argument and the time-out in
// milliseconds, and hands it the keyer's open port descriptors over the socket that comes back.
// StartGuard returns that socket, or a negative value with `why` prefixed. SendPort sends one byte
// naming the slot, with the descriptor attached as SCM_RIGHTS ancillary data.
int StartGuard(std::int64_t timeout_ms, pid_t& pid, std::string& why) {
  const int fd = ptt::internal::StartGuardProgram({kGuardArgument, std::to_string(timeout_ms)},
                                                  {}, pid, why);
  if (fd < 0) why = "the line guard: " + why;
  return fd;
}

bool SendPort(int guard, int slot, int fd) {
  char byte = kGuardPort[slot];
  iovec io{&byte, 1};
  // Aligned for the cmsghdr that CMSG_FIRSTHDR places at its start, and sized for exactly one
  // descriptor.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  // MSG_DONTWAIT keeps a full socket from blocking the caller, and MSG_NOSIGNAL avoids SIGPIPE
  // when the guard has ended; true only when the byte, and so the descriptor with it, was sent.
  return sendmsg(guard, &message, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
}

}  // namespace platform::serial::internal
