// Test hooks of the keying room, linked into the test binaries only.
#pragma once

namespace keying {

// Back to the state at process start.
void ResetForTesting();

// While set, the block of every image "cannot be obtained", as when memory is
// exhausted.
void FailImageAllocationsForTesting(bool fail);

}  // namespace keying
