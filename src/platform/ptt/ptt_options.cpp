// PTT's share of the keyer's options, handed over by main() (they are read
// and checked in options/).
#include "platform/ptt/ptt.h"
#include "platform/ptt/ptt_internal.h"

namespace platform::ptt {

void KeepStartOptions(const Options& options) { internal::KeepOptions(options); }

}  // namespace platform::ptt
