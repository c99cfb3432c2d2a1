// Test hook of the keying schedule, linked into the test binaries only.
#pragma once

namespace platform::schedule {

// How many times the schedule started again from now while anchored, since
// the program started.
int Reanchors();

}  // namespace platform::schedule
