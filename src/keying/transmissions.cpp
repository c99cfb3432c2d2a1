#include "keying/transmissions.h"

#include <cstdint>
#include <limits>
#include <string>

#include "keying/elements.h"
#include "keying/keying_internal.h"
#include "keying/morse.h"
#include "keying/tone.h"
#include "platform/platform.h"
#include "settings/settings_model.h"
#include "window/window.h"

namespace keying {

// The module state is declared in the room's internal header only so that
// its test hooks (keying_testing.cpp) can reset it; here it is just `state`.
namespace internal {
/* Module state */
TransmissionState transmission_state;

void ToneSounded() {
  TransmissionState& s = transmission_state;
  if (s.tones_left <= 0 || --s.tones_left > 0) return;
  s.end_told = true;
  platform::EndTransmission();
}
}  // namespace internal

namespace {

constexpr int kRepeatPauseRow = 460;  // beside the repeat pause field
constexpr int kMessageRow = 490;      // beside the repeat count field
constexpr int kDoneRow = 520;         // beside CountView

internal::TransmissionState& state = internal::transmission_state;

std::u16string Decimal(std::int64_t value) {
  std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

// The field whose value the keyer cannot key, or 0 when every value that
// `transmissions` would use can be keyed. Fields are checked in their order on
// screen; the first bad one is named. A value nothing would use is never
// refused: with no transmission nothing is used; the tone only where
// something sounds (the carrier, a character of the table); the unit only
// where something is timed by it (such a character, the space); the carrier
// pause only with a carrier. A count of 0 or below and a carrier of 0 or below
// are valid (nothing is sent, no carrier); a tone above the sample rate is a
// silent one.
int FirstFieldThatCannotBeKeyed(std::int64_t transmissions) {
  if (transmissions <= 0) return 0;
  const settings::Numbers& s = settings::Current();
  bool keys_characters = false, keys_gaps = false;
  for (char16_t c : settings::MessageText()) {
    if (c == u' ') {
      keys_gaps = true;
    } else if (LookupMorse(c) != nullptr) {
      keys_characters = keys_gaps = true;
      break;
    }
  }
  const bool carrier = s.CarrierMs > 0;
  if ((carrier || keys_characters) && s.ToneHz <= 0) return window::kToneField;
  // The word gap is 7 units and must fit its 32-bit field.
  if (keys_gaps && (s.UnitMs < 0 || 7 * static_cast<std::int64_t>(s.UnitMs) >
                                        std::numeric_limits<std::int32_t>::max()))
    return window::kUnitField;
  if (carrier && s.CarrierPauseMs < 0) return window::kCarrierPauseField;
  if (s.RepeatPauseMs < 0) return window::kRepeatPauseField;
  return 0;
}

// The tones one transmission sounds: the carrier, if any, and every element
// of the message's characters of the table.
std::int64_t TonesOf(const std::u16string& message, bool carrier) {
  std::int64_t tones = carrier ? 1 : 0;
  for (char16_t c : message)
    if (const MorsePattern* pattern = LookupMorse(c)) tones += pattern->length;
  return tones;
}

// Before anything is keyed: a value that cannot be keyed is named in a message
// box and the command ends there, with the fields as the user left them.
bool SettingsCanBeKeyed(std::int64_t transmissions) {
  const int field = FirstFieldThatCannotBeKeyed(transmissions);
  if (field == 0) return true;
  std::u16string text = u"Ogiltigt värde i fältet ";
  text += window::FieldCaption(field);
  platform::ShowMessageBox(u"Åtgärd:", text);
  return false;
}

// The transmission up to the pause after the text: the carrier if any, then
// the message with its live display.
void KeyMessage() {
  const settings::Numbers& s = settings::Current();
  SetKeyingTimes(s.UnitMs);
  state.sent_text = u" ";
  // The transmission, for a transmitter keyed around what it sounds: it ends
  // as its last tone stops (see ToneSounded), not after the silence that
  // closes the message, so that the transmitter is released right after the
  // last tone; or here, after the message, when a tone could not sound.
  const std::u16string& message = settings::MessageText();
  state.tones_left = TonesOf(message, s.CarrierMs > 0);
  state.end_told = false;
  platform::BeginTransmission();
  if (s.CarrierMs > 0) PlayCarrier();

  // The display changes before the character sounds, also for characters
  // that key nothing.
  const std::size_t n = message.size();
  for (std::size_t i = 0; i < n; ++i) {
    window::ShowStatus(kMessageRow, u"Meddelandet sänds ut");
    const std::u16string_view c(message.data() + i, 1);
    state.sent_text += c;
    window::ShowSentText(state.sent_text);
    KeyCharacter(c);
  }
  window::ShowStatus(kMessageRow, u"");
  if (!state.end_told) platform::EndTransmission();
  state.tones_left = 0;
  state.end_told = false;
}

}  // namespace

void TransmitOnce() {
  KeyMessage();
  const settings::Numbers& s = settings::Current();
  window::ShowStatus(kRepeatPauseRow, u"Pause mellan utsändningarna");
  platform::SleepMs(s.RepeatPauseMs);
  window::ShowStatus(kRepeatPauseRow, u"");
}

void RunTransmissions() {
  // 64 bits, so that a count of the largest 32-bit value ends.
  const std::int64_t count = settings::Current().RepeatCount;
  for (std::int64_t i = 1; i <= count; ++i) {
    window::RefreshWindow();
    TransmitOnce();
    state.count_text = u" " + Decimal(i);
    window::ShowCount(state.count_text);
  }
}

void TestHandler() {
  settings::ReadFieldsIntoSettings();
  if (!SettingsCanBeKeyed(1)) return;
  TransmitOnce();
  window::ShowStatus(kDoneRow, u"Klart");
}

bool KeyTestMessage() {
  settings::ReadFieldsIntoSettings();
  if (!SettingsCanBeKeyed(1)) return false;
  KeyMessage();
  return true;
}

void RunHandler() {
  settings::ReadFieldsIntoSettings();
  if (!SettingsCanBeKeyed(settings::Current().RepeatCount)) return;
  RunTransmissions();
  window::ShowStatus(kDoneRow, u"Klart");
}

}  // namespace keying
