// The file access's test hook, linked into the test binaries only: faults at
// the system calls through which a save changes the disk (files_internal.h).
#pragma once

#include "platform/files.h"

namespace platform::files {

// The kinds of call a fault can meet.
enum class Call {
  kMake,      // an open that makes a new file (O_CREAT, O_TMPFILE)
  kWrite,     // write, pwrite
  kSync,      // fsync, of a file or of its directory
  kTruncate,  // ftruncate
  kLink,      // linkat: an unnamed file given its name
  kRename,    // rename
};

enum class FaultAction {
  kFail,  // the call fails as the system would: EACCES for making a file (a
          // directory that refuses new files), EIO for any other
  kKill,  // the process is killed on the spot (SIGKILL), before the call
};

struct Fault {
  Call call = Call::kWrite;
  // The call of that kind it meets, counted from the injection (1 = the
  // next); 0 meets every one until the faults are cleared. Any other fault
  // is used once.
  int nth = 1;
  FaultAction action = FaultAction::kFail;
  // A write writes half its bytes first: a failing one returns that count
  // (a short write, as on a full disk) and the next write fails.
  bool half_first = false;
};

// Adds `fault` to the faults waiting for their call.
void InjectFaultForTesting(const Fault& fault);

// No fault waits any more.
void ClearFaultsForTesting();

}  // namespace platform::files
