/*
 * Before any failure, asks and waits; after one, asks only once kRetryNs has passed, never
 * waiting.
 */
#include "platform/sound/opening.h"

namespace platform::sound {

OpeningPlan PlanOpening(std::optional<std::int64_t> failed_ns, std::int64_t now_ns) {
  if (!failed_ns) return {.ask = true, .wait = true};
  return {.ask = now_ns - *failed_ns >= kRetryNs, .wait = false};
}

}  // namespace platform::sound
