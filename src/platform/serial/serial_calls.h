// The calls through which the serial lines reach the port: its opening, its
// lock, its modem lines and its settings. Their own file (serial_calls.cpp)
// passes each straight to the system; the test binaries replace that file by
// a port of their own that records every call in virtual time
// (serial_testing.cpp). Not for other rooms.
#pragma once

#include <termios.h>

namespace platform::serial::internal {

int Open(const char* path, int flags);             // open(2)
int Close(int fd);                                  // close(2)
int Lock(int fd);                                   // flock(fd, LOCK_EX | LOCK_NB)
int Modem(int fd, unsigned long request, int* bits);  // ioctl TIOCMGET/TIOCMSET/TIOCMBIS/TIOCMBIC
int Exclusive(int fd);                              // ioctl TIOCEXCL
int GetAttributes(int fd, termios* attributes);     // tcgetattr(3)
int SetAttributes(int fd, const termios* attributes);  // tcsetattr(3), TCSANOW

}  // namespace platform::serial::internal
