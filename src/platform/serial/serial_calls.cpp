// The port's calls, passed straight on. The test binaries link a replacement
// of this file instead (serial_testing.cpp), a port that records which line
// went where and when, so that the keyer carries no such path.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/serial/serial_calls.h"

namespace platform::serial::internal {

int Open(const char* path, int flags) { return open(path, flags); }
int Close(int fd) { return close(fd); }
int Lock(int fd) { return flock(fd, LOCK_EX | LOCK_NB); }
int Modem(int fd, unsigned long request, int* bits) { return ioctl(fd, request, bits); }
int Exclusive(int fd) { return ioctl(fd, TIOCEXCL); }
int GetAttributes(int fd, termios* attributes) { return tcgetattr(fd, attributes); }
int SetAttributes(int fd, const termios* attributes) {
  return tcsetattr(fd, TCSANOW, attributes);
}

}  // namespace platform::serial::internal
