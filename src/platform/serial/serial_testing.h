// The serial lines' test hook, linked into the test binaries only: a port of
// its own in place of the system's (serial_calls.h), which records every call
// and fails the kind asked for.
#pragma once

#include <string>
#include <vector>

namespace platform::serial {

enum class PortCall { kOpen, kClose, kLock, kModem, kExclusive, kGetAttributes, kSetAttributes };

struct PortCallRecord {
  PortCall call = PortCall::kOpen;
  int fd = -1;                // the descriptor it was given, or the one an open returned
  std::string path;           // kOpen
  int flags = 0;              // kOpen: the open's flags; kSetAttributes: c_cflag
  unsigned long request = 0;  // kModem
  int bits = 0;               // kModem
};

// Every call since the last reset, in order.
std::vector<PortCallRecord> PortCallsForTesting();

// The next call of `call` (and each after it) fails with `error` (errno);
// for kModem only the calls with `request` (0: any).
void FailPortCallForTesting(PortCall call, int error, unsigned long request = 0);

// No call is recorded or fails any more.
void ResetPortForTesting();

}  // namespace platform::serial
