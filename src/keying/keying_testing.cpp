// Test hooks of the keying room; compiled into the test binaries only, never
// into the keyer.
#include "keying/keying_testing.h"

#include <new>

#include "keying/elements.h"
#include "keying/keying_internal.h"

namespace keying {
namespace {

/* Module state */
bool fail_image_allocations = false;

}  // namespace

// Replaces the keyer's tone_block.cpp in the test binaries.
std::uint8_t* internal::NewToneBlock(std::size_t size) {
  if (fail_image_allocations) return nullptr;
  return new (std::nothrow) std::uint8_t[size];
}

void ResetForTesting() {
  internal::transmission_state = {};
  SetKeyingTimes(0);
  FailImageAllocationsForTesting(false);
}

void FailImageAllocationsForTesting(bool fail) { fail_image_allocations = fail; }

const std::u16string& SentText() { return internal::transmission_state.sent_text; }
const std::u16string& CountText() { return internal::transmission_state.count_text; }

}  // namespace keying
