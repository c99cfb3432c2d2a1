// The transmissions of platform.h, as the PTT sees them.
#include "platform/platform.h"
#include "platform/ptt/ptt.h"

namespace platform {

void BeginTransmission() { ptt::TransmissionBegins(); }
void EndTransmission() { ptt::TransmissionEnds(); }

}  // namespace platform
