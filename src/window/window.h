// The main window as the keyer sees it: its title, size, fonts and every
// control, the three displays that the keying shows progress on, the reading
// of the input fields, and the end of the program. Below keying and settings,
// above the platform: it knows no setting and no command, only controls.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace window {

// Control numbers.
constexpr int kStatusLabel = 8;
constexpr int kBannerLabel = 9;
constexpr int kSentTextView = 10;
constexpr int kCountView = 13;
constexpr int kToneField = 17;
constexpr int kUnitField = 19;
constexpr int kMessageField = 21;
constexpr int kCarrierField = 23;
constexpr int kCarrierPauseField = 25;
constexpr int kRepeatPauseField = 27;
constexpr int kRepeatCountField = 29;
constexpr int kSaveButton = 36;
constexpr int kTestButton = 37;
constexpr int kRunButton = 38;
constexpr int kQuitButton = 39;

constexpr int kClientWidth = 1280;
constexpr int kClientHeight = 800;

// Creates BannerFont (16 pt bold) and HintFont (10 pt bold), face "Verdana".
void LoadFonts();

// Opens MainWindow with its title, the white background and the banner.
void OpenMainWindow();

// The text an input field starts with.
struct FieldText {
  int field;  // its control number
  std::u16string_view text;
};

// Creates every other control in its order, each input field filled with its
// text among `field_texts` (a field not among them starts empty). Needs
// LoadFonts and OpenMainWindow first.
void CreateControls(std::span<const FieldText> field_texts);

// Replace StatusLabel (moved to `row`), SentTextView and CountView by new
// labels with the given text; an empty text leaves an empty label.
void ShowStatus(int row, std::u16string_view text);
void ShowSentText(std::u16string_view text);
void ShowCount(std::u16string_view text);

// The whole current text of the input field with this number.
std::u16string ReadInputField(int number);

// The caption shown beside an input field ("Ton i Hertz" for 17, ...).
std::u16string_view FieldCaption(int number);

// Between the transmissions of a run: presents the window and takes (and
// discards) at most one pending event, without waiting.
void RefreshWindow();

// Destroys the main window and forgets its controls.
void CloseMainWindow();

// Releases every facility and ends the process with exit code 0. Saves nothing.
[[noreturn]] void QuitProgram();

}  // namespace window
