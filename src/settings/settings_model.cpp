#include "settings/settings_model.h"

#include <utility>

#include "platform/files.h"
#include "platform/platform.h"
#include "settings/settings_file.h"
#include "settings/settings_internal.h"
#include "window/window.h"

namespace settings {

namespace {

struct Key {
  const char16_t* key;
  const char16_t* default_text;
};

// Rows 1 to 10 of the settings file.
constexpr std::array<Key, 10> kKeys = {{
    {u"MV001", u"800"},
    {u"MV002", u"50"},
    {u"MV003", u"TEST DE QZ0XYZ ="},
    {u"MV004", u"4000"},
    {u"MV005", u"2000"},
    {u"MV006", u"73"},
    {u"MV007", u"1000"},
    {u"MV008", u"vakant"},
    {u"MV009", u"vakant"},
    {u"MV010", u"vakant"},
}};

// The input field of each of the first seven keys. Field 25 (above 27 on
// screen) holds MV007 and field 27 holds MV005; loading and saving both go
// through this one table.
constexpr std::array<int, 7> kFieldOfKey = {
    window::kToneField,          // MV001
    window::kUnitField,          // MV002
    window::kMessageField,       // MV003
    window::kCarrierField,       // MV004
    window::kRepeatPauseField,   // MV005
    window::kRepeatCountField,   // MV006
    window::kCarrierPauseField,  // MV007
};

using internal::kMessageKey;

internal::Model& model = internal::model;

}  // namespace

// The module state is declared in the room's internal header only so that
// its test hooks (settings_testing.cpp) can reset it; here it is just `model`.
namespace internal {
/* Module state */
Model model;
}  // namespace internal

const Numbers& Current() { return model.numbers; }

const std::u16string& MessageText() { return model.texts[kMessageKey]; }

std::array<window::FieldText, 7> FieldTexts() {
  std::array<window::FieldText, 7> fields;
  for (std::size_t row = 0; row < kFieldOfKey.size(); ++row)
    fields[row] = {kFieldOfKey[row], model.texts[row]};
  return fields;
}

void LoadSettings() {
  // The existence test opens the file as a lookup would: a file that is
  // missing, unreadable or held by another keyer means a first start.
  if (!platform::files::CanOpenForReading(kSettingsFileName)) {
    SettingsRows& table = SettingsTable();
    for (std::size_t row = 0; row < kKeys.size(); ++row)
      table[row] = {kKeys[row].key, kKeys[row].default_text};
    // A failure shows nothing here: the lookups below report it.
    WriteSettingsFile(OpenMode::Append);
    ClearSettingsTable();
  }
  for (std::size_t row = 0; row < kKeys.size(); ++row)
    model.texts[row] = LookupSetting(kKeys[row].key);
}

void ReadFieldsIntoSettings() {
  model.numbers.ToneHz = TextToInteger(window::ReadInputField(window::kToneField));
  model.numbers.UnitMs = TextToInteger(window::ReadInputField(window::kUnitField));
  model.texts[kMessageKey] = window::ReadInputField(window::kMessageField);
  model.numbers.CarrierMs = TextToInteger(window::ReadInputField(window::kCarrierField));
  model.numbers.CarrierPauseMs =
      TextToInteger(window::ReadInputField(window::kCarrierPauseField));
  model.numbers.RepeatPauseMs =
      TextToInteger(window::ReadInputField(window::kRepeatPauseField));
  model.numbers.RepeatCount = TextToInteger(window::ReadInputField(window::kRepeatCountField));
}

void SaveSettings() {
  for (std::size_t row = 0; row < kFieldOfKey.size(); ++row)
    model.texts[row] = window::ReadInputField(kFieldOfKey[row]);

  SettingsRows& table = SettingsTable();
  for (std::size_t row = 0; row < kFieldOfKey.size(); ++row)
    table[row] = {kKeys[row].key, model.texts[row]};
  std::array<std::u16string_view, kKeys.size()> read_keys;
  for (std::size_t row = 0; row < kKeys.size(); ++row) read_keys[row] = kKeys[row].key;
  const bool saved = WriteSettingsFile(OpenMode::Replace, read_keys);

  // A write that failed left the old file as it was, and says so rather than
  // confirming a save that did not happen.
  platform::ShowMessageBox(u"Åtgärd:", saved ? u"Data sparade i filen marlivox.cnf"
                                             : u"Data kunde inte sparas i filen marlivox.cnf");
  ClearSettingsTable();
}

}  // namespace settings
