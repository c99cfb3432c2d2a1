// The module state of the keying room that its test hooks (keying_testing.cpp)
// reset. Not for the rooms above.
#pragma once

#include <string>

namespace keying::internal {

struct TransmissionState {
  std::u16string sent_text;   // SentText
  std::u16string count_text;  // CountText
};
extern TransmissionState transmission_state;  // transmissions.cpp

// While set, the block of every tone image "cannot be obtained" (tone.cpp).
extern bool fail_image_allocations;

}  // namespace keying::internal
