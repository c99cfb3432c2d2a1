// The port's calls replaced for the tests (see serial_testing.h): each is
// recorded, and fails on demand. An opening gives a descriptor of /dev/null,
// so that it can be closed and handed on as a real one.
#include "platform/serial/serial_testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/serial/serial_calls.h"

namespace platform::serial {
namespace {

struct Failure {
  PortCall call;
  int error;
  unsigned long request;
};

struct Fake {
  std::mutex mutex;  // the guard's loop may run on a thread of its own
  std::vector<PortCallRecord> calls;
  std::vector<Failure> failures;
};
Fake& fake = *new Fake;

// Records the call; -1 with errno set when it is to fail.
int Take(PortCallRecord record) {
  std::lock_guard<std::mutex> lock(fake.mutex);
  fake.calls.push_back(record);
  for (const Failure& f : fake.failures) {
    if (f.call == record.call && (f.request == 0 || f.request == record.request)) {
      errno = f.error;
      return -1;
    }
  }
  return 0;
}

}  // namespace

std::vector<PortCallRecord> PortCallsForTesting() {
  std::lock_guard<std::mutex> lock(fake.mutex);
  return fake.calls;
}

void FailPortCallForTesting(PortCall call, int error, unsigned long request) {
  std::lock_guard<std::mutex> lock(fake.mutex);
  fake.failures.push_back({call, error, request});
}

void ResetPortForTesting() {
  std::lock_guard<std::mutex> lock(fake.mutex);
  fake.calls.clear();
  fake.failures.clear();
}

namespace internal {

int Open(const char* path, int flags) {
  PortCallRecord record;
  record.call = PortCall::kOpen;
  record.path = path;
  record.flags = flags;
  {
    std::lock_guard<std::mutex> lock(fake.mutex);
    for (const Failure& f : fake.failures) {
      if (f.call == PortCall::kOpen) {
        fake.calls.push_back(record);
        errno = f.error;
        return -1;
      }
    }
  }
  record.fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  std::lock_guard<std::mutex> lock(fake.mutex);
  fake.calls.push_back(record);
  return record.fd;
}

int Close(int fd) {
  PortCallRecord record;
  record.call = PortCall::kClose;
  record.fd = fd;
  Take(record);
  return close(fd);
}

int Lock(int fd) {
  PortCallRecord record;
  record.call = PortCall::kLock;
  record.fd = fd;
  return Take(record);
}

int Modem(int fd, unsigned long request, int* bits) {
  PortCallRecord record;
  record.call = PortCall::kModem;
  record.fd = fd;
  record.request = request;
  record.bits = *bits;
  return Take(record);
}

int Exclusive(int fd) {
  PortCallRecord record;
  record.call = PortCall::kExclusive;
  record.fd = fd;
  return Take(record);
}

int GetAttributes(int fd, termios* attributes) {
  PortCallRecord record;
  record.call = PortCall::kGetAttributes;
  record.fd = fd;
  *attributes = termios{};
  attributes->c_cflag = CRTSCTS | CS8 | CREAD;  // flow control on, as a port may be left
  return Take(record);
}

int SetAttributes(int fd, const termios* attributes) {
  PortCallRecord record;
  record.call = PortCall::kSetAttributes;
  record.fd = fd;
  record.flags = static_cast<int>(attributes->c_cflag);
  return Take(record);
}

}  // namespace internal
}  // namespace platform::serial
