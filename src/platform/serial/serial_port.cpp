// The port: its opening, its lines, and the names of what is wrong with it.
//
// Opening a serial port raises DTR and RTS (the tty layer does it as the
// port is opened, before any program can act), so a transmitter keyed on
// them sees them up from the open until our first call lowers them: the lock
// and one TIOCMBIC follow the open at once, a few microseconds. A port is
// ours alone: flock (released by the kernel whatever ends the holder, so no
// stale lock file can keep it) keeps out every program that locks as we do,
// and TIOCEXCL every further open but root's. Hardware flow control is
// turned off, or the driver holds RTS itself; HUPCL is kept, so that the
// kernel drops both lines when the last holder closes the port.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/serial/serial_calls.h"
#include "platform/serial/serial_internal.h"

namespace platform::serial::internal {
namespace {

std::string Failed(const std::string& what) { return what + " (" + std::strerror(errno) + ")"; }

}  // namespace

int LineBit(Line line) { return line == Line::kDtr ? TIOCM_DTR : TIOCM_RTS; }

bool PortGone(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

int OpenPort(const std::string& path, std::string& why) {
  const int fd = Open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      why = "no such port";
    else if (errno == EACCES)
      why = Failed("not allowed; is the user in the group 'dialout'?");
    else if (errno == EBUSY)
      why = Failed("busy: another program holds it");
    else
      why = Failed("cannot open it");
    return -1;
  }
  const auto fail = [&](const std::string& what) {
    why = what;
    Close(fd);
    return -1;
  };
  if (Lock(fd) != 0) {
    if (errno == EWOULDBLOCK) return fail("busy: another program holds it");
    return fail(Failed("cannot lock it"));
  }
  int both = TIOCM_DTR | TIOCM_RTS;
  if (Modem(fd, TIOCMBIC, &both) != 0)
    return fail(Failed("not a serial port with modem lines"));
  if (Exclusive(fd) != 0) return fail(Failed("cannot make it exclusive"));
  termios attributes{};
  if (GetAttributes(fd, &attributes) != 0) return fail(Failed("cannot read its settings"));
  attributes.c_cflag &= ~CRTSCTS;
  attributes.c_cflag |= HUPCL | CLOCAL;
  if (SetAttributes(fd, &attributes) != 0)
    return fail(Failed("cannot turn its hardware flow control off"));
  return fd;
}

int SetBits(int fd, int up, int down) {
  if (up != 0 && Modem(fd, TIOCMBIS, &up) != 0) return errno;
  if (down != 0 && Modem(fd, TIOCMBIC, &down) != 0) return errno;
  return 0;
}

void Tell(const std::string& line) {
  std::fprintf(stderr, "MARLIVOX: serial line: %s\n", line.c_str());
  std::fflush(stderr);
}

std::string TimeoutLine(std::int64_t timeout_ms) {
  return "a line was up for " + std::to_string((timeout_ms + 999) / 1000) +
         " s, the time-out (--ptt-timeout): both lines down, the rest of this transmission "
         "silent";
}

}  // namespace platform::serial::internal
