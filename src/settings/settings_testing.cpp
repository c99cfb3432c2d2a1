// Test hooks of the settings model; compiled into the test binaries only,
// never into the keyer.
#include "settings/settings_testing.h"

#include <utility>

#include "platform/files_testing.h"
#include "settings/settings_internal.h"

namespace settings {

const std::array<std::u16string, 10>& SettingTexts() { return internal::model.texts; }

void SetForTesting(const Numbers& numbers, std::u16string message) {
  internal::model.numbers = numbers;
  internal::model.texts[internal::kMessageKey] = std::move(message);
}

void ResetForTesting() {
  internal::model = {};
  ResetFileForTesting();
  platform::files::ClearFaultsForTesting();
}

}  // namespace settings
