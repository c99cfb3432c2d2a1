// Test hooks of the keying room, linked into the test binaries only.
#pragma once

#include <string>

namespace keying {

// Back to the state at process start.
void ResetForTesting();

// While set, the block of every image "cannot be obtained", as when memory is
// exhausted.
void FailImageAllocationsForTesting(bool fail);

// What SentTextView shows: a space and the characters of the message taken
// so far by the last transmission. Empty before the first.
const std::u16string& SentText();

// What CountView shows: a space and the number of transmissions the current
// (or last) Run has completed. Empty until a Run completes one.
const std::u16string& CountText();

}  // namespace keying
