// The module state of the keying room that its test hooks (keying_testing.cpp)
// reset. Not for the rooms above.
#pragma once

#include <cstddef>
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

// The block of one tone image, of `size` bytes, for the caller to own
// (delete[]); null when it cannot be obtained. Its own file (tone_block.cpp),
// which the test binaries replace by one that can fail on demand
// (keying_testing.cpp).
std::uint8_t* NewToneBlock(std::size_t size);

}  // namespace keying::internal
