#include "platform/files_testing.h"

namespace platform::files {

extern Fault pending_fault;

void InjectFaultForTesting(ReplaceStep step, FaultAction action) {
  pending_fault = Fault{step, action};
}

void InjectInPlaceFaultForTesting(std::size_t index, FaultAction action) {
  pending_fault = Fault{ReplaceStep::kInPlace, action, index};
}

}  // namespace platform::files
