// Test hook of the keying schedule; compiled into the test binaries only,
// never into the keyer.
#include "platform/schedule_testing.h"

#include "platform/schedule_internal.h"

namespace platform::schedule {

int Reanchors() { return internal::schedule.reanchors; }

}  // namespace platform::schedule
