// The memory of the tone images, on its own: the test binaries link a
// replacement of this file instead (keying_testing.cpp), so that they can make
// an image's block unobtainable while the keyer carries no such path.
#include <new>

#include "keying/keying_internal.h"

namespace keying::internal {

std::uint8_t* NewToneBlock(std::size_t size) { return new (std::nothrow) std::uint8_t[size]; }

}  // namespace keying::internal
