// The transmissions of platform.h, as the PTT sees them.
#include "platform/platform.h"
#include "platform/ptt/ptt.h"
#include "platform/serial/serial.h"

namespace platform {

void BeginTransmission() {
  ptt::TransmissionBegins();
  serial::TransmissionBegins();
}
void EndTransmission() {
  ptt::TransmissionEnds();
  serial::TransmissionEnds();
}

}  // namespace platform
