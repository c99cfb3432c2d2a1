// Test hooks of the settings room, linked into the test binaries only.
#pragma once

#include <array>
#include <string>

#include "settings/settings_model.h"

namespace settings {

// The ten setting texts, MV001 first; empty until LoadSettings. The keyer
// reads them through FieldTexts and MessageText.
const std::array<std::u16string, 10>& SettingTexts();

// Sets the numbers and the message directly, as a reading of the fields would.
void SetForTesting(const Numbers& numbers, std::u16string message);

// Back to the state at process start, the file's included, and no injected
// file fault.
void ResetForTesting();

// LookupResult and SettingsTable back to empty (settings_file_testing.cpp:
// needs only the settings file module).
void ResetFileForTesting();

// LookupResult as it stands: what the next lookup that finds nothing returns
// (settings_file_testing.cpp).
const std::u16string& LookupResult();

}  // namespace settings
