// The file access's test hook, linked into the test binaries only.
#pragma once

#include "platform/files.h"

namespace platform::files {

// The next ReplaceFile meets the fault at `step`; kNone switches it off.
// A fault is used once.
void InjectFaultForTesting(ReplaceStep step, FaultAction action);

// The next ReplaceFile that rewrites in place meets the fault before its
// step number `index` (InPlaceSteps, from 0); an index past the last step
// means none.
void InjectInPlaceFaultForTesting(std::size_t index, FaultAction action);

}  // namespace platform::files
