// The module state of the keying room that its test hooks (keying_testing.cpp)
// reset. Not for the rooms above.
#pragma once

#include <cstdint>
#include <string>

namespace keying::internal {

struct TransmissionState {
  std::u16string sent_text;   // SentText
  std::u16string count_text;  // CountText
  // Tones of the running transmission still to sound; the platform is told
  // that the transmission ends as the last one stops (ToneSounded).
  std::int64_t tones_left = 0;
  bool end_told = false;  // EndTransmission came for the running transmission
};
extern TransmissionState transmission_state;  // transmissions.cpp

// A tone of the running transmission has sounded and stopped (elements.cpp):
// after its last tone the transmission ends for the platform, before the
// silence that closes the message.
void ToneSounded();  // transmissions.cpp

// While set, the block of every tone image "cannot be obtained" (tone.cpp).
extern bool fail_image_allocations;

}  // namespace keying::internal
