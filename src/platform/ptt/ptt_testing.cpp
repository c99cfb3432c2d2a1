#include "platform/ptt/ptt_testing.h"

#include "platform/ptt/ptt_internal.h"

namespace platform::ptt {

void ResetForTesting() {
  internal::Stop();
  internal::SetGuardWanted(false);
}

}  // namespace platform::ptt
