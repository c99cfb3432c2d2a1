#include "platform/ptt/ptt_testing.h"

#include "platform/ptt/ptt_internal.h"

namespace platform::ptt {

void Start(const Options& options) { internal::StartWith(options); }

void ResetForTesting() {
  internal::Stop();
  internal::SetGuardWanted(false);
}

}  // namespace platform::ptt
