// Test hook of the settings file module; compiled into the test binaries (and
// the fuzz target of the file reader) only, never into the keyer.
#include "settings/settings_internal.h"
#include "settings/settings_testing.h"

namespace settings {

void ResetFileForTesting() { internal::file_state = {}; }

const std::u16string& LookupResult() { return internal::file_state.lookup_result; }

}  // namespace settings
