// Test hooks of the keying room; compiled into the test binaries only, never
// into the keyer.
#include "keying/keying_testing.h"

#include "keying/elements.h"
#include "keying/keying_internal.h"

namespace keying {

void ResetForTesting() {
  internal::transmission_state = {};
  SetKeyingTimes(0);
  FailImageAllocationsForTesting(false);
}

void FailImageAllocationsForTesting(bool fail) { internal::fail_image_allocations = fail; }

}  // namespace keying
