// The file access's test hook, linked into the test binaries only.
#pragma once

#include "platform/files.h"

namespace platform::files {

// The next ReplaceFile meets the fault at `step`; kNone switches it off.
// A fault is used once.
void InjectFaultForTesting(ReplaceStep step, FaultAction action);

}  // namespace platform::files
