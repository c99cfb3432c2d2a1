#include "window/window.h"

#include "platform/platform.h"
#include "window/window_internal.h"

namespace window {

// The module state is declared in the room's internal header only so that
// its test hooks (window_testing.cpp) can reset it; here it is just `state`.
namespace internal {
/* Module state */
WindowState window_state;
}  // namespace internal

namespace {

internal::WindowState& state = internal::window_state;

using platform::ControlKind;

// The grey of the banner and the two hint lines.
constexpr std::uint8_t kGrey = 100;

enum class Font { kDefault, kBanner, kHint };

struct ControlSpec {
  int number;
  ControlKind kind;
  int x, y, width, height;
  const char16_t* text;  // nullptr: an input field, its text given to CreateControls
  Font font;
};

// Every control after the banner, in creation order, which is also the Tab
// order of the fields and buttons.
constexpr ControlSpec kControls[] = {
    {14, ControlKind::kLabel, 120, 140, 600, 20, u"Fyll i alla fält med relevant information!", Font::kHint},
    {15, ControlKind::kLabel, 120, 170, 600, 20, u"Avbryt ej färdig utsändning med Escape!", Font::kHint},
    {16, ControlKind::kLabel, 120, 280, 200, 20, u"Ton i Hertz", Font::kDefault},
    {17, ControlKind::kInputField, 320, 280, 50, 20, nullptr, Font::kDefault},
    {18, ControlKind::kLabel, 120, 310, 200, 20, u"Teckenlängd i mS", Font::kDefault},
    {19, ControlKind::kInputField, 320, 310, 50, 20, nullptr, Font::kDefault},
    {20, ControlKind::kLabel, 120, 340, 200, 20, u"Text du vill sända", Font::kDefault},
    {21, ControlKind::kUpperCaseField, 320, 340, 800, 20, nullptr, Font::kDefault},
    {11, ControlKind::kLabel, 120, 370, 200, 20, u"Aktuell text som sänds just nu", Font::kDefault},
    {10, ControlKind::kBorderedLabel, 320, 370, 800, 20, u"", Font::kDefault},
    {22, ControlKind::kLabel, 120, 400, 200, 20, u"Ev. bärvåg i mS före texten", Font::kDefault},
    {23, ControlKind::kInputField, 320, 400, 50, 20, nullptr, Font::kDefault},
    {24, ControlKind::kLabel, 120, 430, 200, 20, u"Pause i mS mellan bärvåg och text", Font::kDefault},
    {25, ControlKind::kInputField, 320, 430, 50, 20, nullptr, Font::kDefault},
    {26, ControlKind::kLabel, 120, 460, 200, 20, u"Pause i mS mellan sändningarna", Font::kDefault},
    {27, ControlKind::kInputField, 320, 460, 50, 20, nullptr, Font::kDefault},
    {28, ControlKind::kLabel, 120, 490, 200, 20, u"Antal utsändningar du vill köra", Font::kDefault},
    {29, ControlKind::kInputField, 320, 490, 50, 20, nullptr, Font::kDefault},
    {12, ControlKind::kLabel, 120, 520, 200, 20, u"Antal körda utsändningar ", Font::kDefault},
    {13, ControlKind::kBorderedLabel, 320, 520, 50, 20, u"", Font::kDefault},
    {8, ControlKind::kLabel, 420, 520, 200, 20, u"", Font::kDefault},
    {36, ControlKind::kButton, 120, 600, 100, 20, u"Spara", Font::kDefault},
    {37, ControlKind::kButton, 250, 600, 100, 20, u"Test", Font::kDefault},
    {38, ControlKind::kButton, 380, 600, 100, 20, u"Kör", Font::kDefault},
    {39, ControlKind::kButton, 510, 600, 100, 20, u"Avsluta", Font::kDefault},
};

// The caption label that stands to the left of each input field.
constexpr struct {
  int field;
  int caption;
} kCaptionOf[] = {{17, 16}, {19, 18}, {21, 20}, {23, 22}, {25, 24}, {27, 26}, {29, 28}};

// What a screen reader calls the three displays, whose own text changes.
constexpr struct {
  int number;
  const char16_t* purpose;
} kDisplayPurposes[] = {
    {kSentTextView, u"Aktuell text som sänds just nu"},
    {kCountView, u"Antal körda utsändningar"},
    {kStatusLabel, u"Status"},
};

// An input field is named by its caption, a display by its purpose; the other
// controls are known by their own text.
std::u16string_view AccessibleNameOf(int number) {
  for (auto [display, purpose] : kDisplayPurposes)
    if (display == number) return purpose;
  return FieldCaption(number);
}

void NameForScreenReader(int number, platform::ControlHandle control) {
  const std::u16string_view name = AccessibleNameOf(number);
  if (control != 0 && !name.empty()) platform::SetAccessibleName(control, name);
}

void Create(const ControlSpec& spec, std::u16string_view text) {
  platform::ControlHandle c = platform::CreateControl(
      spec.number, spec.kind, spec.x, spec.y, spec.width, spec.height, text);
  state.controls[spec.number] = c;
  NameForScreenReader(spec.number, c);
  if (spec.font == Font::kDefault) return;
  platform::SetControlFont(c, spec.font == Font::kBanner ? state.banner_font : state.hint_font);
  platform::SetControlTextColor(c, kGrey, kGrey, kGrey);
}

// A new label with the number first, then the old one goes, so the number
// always names a control. If the new label cannot be made, the old one stays.
void Replace(int number, ControlKind kind, int x, int y, int width, int height,
             std::u16string_view text) {
  platform::ControlHandle fresh =
      platform::CreateControl(number, kind, x, y, width, height, text);
  if (fresh == 0) return;
  NameForScreenReader(number, fresh);  // named, and its text announced, as it appears
  auto old = state.controls.find(number);
  if (old != state.controls.end() && old->second != 0) platform::DestroyControl(old->second);
  state.controls[number] = fresh;
}

}  // namespace

void LoadFonts() {
  state.banner_font = platform::CreateFont(u"Verdana", 16, true);
  state.hint_font = platform::CreateFont(u"Verdana", 10, true);
}

void OpenMainWindow() {
  std::u16string title = u"MARLIVOX ver. 024";
  title.append(90, u' ');
  platform::OpenWindow(title, kClientWidth, kClientHeight);
  platform::OpenSurface(0, 0, kClientWidth, kClientHeight);
  platform::ClearSurface(255, 255, 255);
  platform::BeginDraw();
  Create({kBannerLabel, ControlKind::kLabel, 400, 30, 600, 30, nullptr, Font::kBanner},
         u"MARLIVOX by VALMERA");
}

void CreateControls(std::span<const FieldText> field_texts) {
  for (const ControlSpec& spec : kControls) {
    std::u16string_view text = spec.text ? std::u16string_view(spec.text) : std::u16string_view();
    if (!spec.text)
      for (const FieldText& given : field_texts)
        if (given.field == spec.number) text = given.text;
    Create(spec, text);
  }
}

void ShowStatus(int row, std::u16string_view text) {
  Replace(kStatusLabel, ControlKind::kLabel, 390, row, 200, 20, text);
}

void ShowSentText(std::u16string_view text) {
  Replace(kSentTextView, ControlKind::kBorderedLabel, 320, 370, 800, 20, text);
}

void ShowCount(std::u16string_view text) {
  Replace(kCountView, ControlKind::kBorderedLabel, 320, 520, 50, 20, text);
}

std::u16string ReadInputField(int number) {
  auto it = state.controls.find(number);
  if (it == state.controls.end() || it->second == 0) return {};
  return platform::ControlText(it->second);
}

std::u16string_view FieldCaption(int number) {
  for (auto [field, caption] : kCaptionOf) {
    if (field != number) continue;
    for (const ControlSpec& spec : kControls)
      if (spec.number == caption) return spec.text;
  }
  return {};
}

void RefreshWindow() {
  platform::EndDraw();
  platform::PresentSurface();
  (void)platform::PollEvent();  // taken and discarded
  platform::BeginDraw();
}

void CloseMainWindow() {
  platform::CloseWindow();
  state.controls.clear();
}

void QuitProgram() { platform::EndProcess(); }

}  // namespace window
