// The window room against the fake platform: the controls in their order,
// the label-replacing displays, the field captions, the refresh between
// transmissions and the Escape snapshot rule. No setting and no command is
// involved: the window is the leaf below them.
#include <string>
#include <vector>

#include "fixture.h"
#include "window/escape.h"
#include "window/window.h"

namespace {

using fake::What;
using platform::ControlKind;

using WindowTest = LogicTest;

// One snapshot per step: whether the window is in front and whether Escape is
// physically down, and what EscapeReleased must answer.
struct Snapshot {
  // Whether the fake reports the window as in front at this step; the case names treat a step out
  // of front as a read that fails.
  bool foreground;
  // The physical state of Escape that the fake reports at this step.
  bool escape_down;
  // What EscapeReleased must answer at this step: true only on the first up step after a press
  // that was seen while the window was in front and was not forgotten since.
  bool released;
};

// EscapeReleased keeps state between calls, so each case is a run of steps checked in order. The
// answer at a step depends on the steps before it, not only on its own snapshot.
TEST_F(WindowTest, EscapeReleaseIsReportedOnceAndForgottenWhenAReadFails) {
  struct Case {
    const char* name;
    std::vector<Snapshot> steps;
  } cases[] = {
      {"press then release", {{true, true, false}, {true, false, true}, {true, false, false}}},
      {"never pressed", {{true, false, false}, {true, false, false}}},
      {"held stays held", {{true, true, false}, {true, true, false}, {true, false, true}}},
      {"released in the background is not seen",
       {{true, true, false}, {false, false, false}, {true, false, false}}},
      {"held while coming to the front, then let go",
       {{false, true, false}, {true, true, false}, {true, false, true}}},
      {"a failed read forgets a held key even if the window is back at once",
       {{true, true, false}, {false, true, false}, {true, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both resets come before each case so that a press held at the end of one case cannot be
    // reported in the next.
    fake::Reset();
    window::ResetForTesting();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      fake::SetForeground(c.steps[i].foreground);
      fake::SetEscapeDown(c.steps[i].escape_down);
      EXPECT_EQ(window::EscapeReleased(), c.steps[i].released);
    }
  }
}

// The fake records every control made, so order, place, text, font and colour can all be checked
// against one table.
TEST_F(WindowTest, ControlsAreCreatedInOrderWithTheirPlacesTextsFontsAndColours) {
  // Every field is given its own text, not in the order of creation: each
  // lands in its own field whatever the order they come in.
  const window::FieldText texts[] = {{17, u"1"}, {19, u"2"}, {21, u"Tre & tre"}, {23, u"4"},
                                     {27, u"5"}, {29, u"6"}, {25, u"7"}};
  // The calls follow the start-up order. The font handles the controls are checked against come
  // from the two CreateFont entries logged by LoadFonts.
  window::LoadFonts();
  window::OpenMainWindow();
  window::CreateControls(texts);

  struct Row {
    int number;
    ControlKind kind;
    int x, y, w, h;
    std::u16string text;
    bool grey;
  };
  // Rows are in creation order, which is not the order of the numbers. Grey marks the banner and
  // the two warning lines. Field 25 shows "7" and 27 shows "5", as the texts above gave them.
  const std::vector<Row> expected = {
      {9, ControlKind::kLabel, 400, 30, 600, 30, u"MARLIVOX by VALMERA", true},
      {14, ControlKind::kLabel, 120, 140, 600, 20, u"Fyll i alla fält med relevant information!", true},
      {15, ControlKind::kLabel, 120, 170, 600, 20, u"Avbryt ej färdig utsändning med Escape!", true},
      {16, ControlKind::kLabel, 120, 280, 200, 20, u"Ton i Hertz", false},
      {17, ControlKind::kInputField, 320, 280, 50, 20, u"1", false},
      {18, ControlKind::kLabel, 120, 310, 200, 20, u"Teckenlängd i mS", false},
      {19, ControlKind::kInputField, 320, 310, 50, 20, u"2", false},
      {20, ControlKind::kLabel, 120, 340, 200, 20, u"Text du vill sända", false},
      {21, ControlKind::kUpperCaseField, 320, 340, 800, 20, u"Tre & tre", false},
      {11, ControlKind::kLabel, 120, 370, 200, 20, u"Aktuell text som sänds just nu", false},
      {10, ControlKind::kBorderedLabel, 320, 370, 800, 20, u"", false},
      {22, ControlKind::kLabel, 120, 400, 200, 20, u"Ev. bärvåg i mS före texten", false},
      {23, ControlKind::kInputField, 320, 400, 50, 20, u"4", false},
      {24, ControlKind::kLabel, 120, 430, 200, 20, u"Pause i mS mellan bärvåg och text", false},
      {25, ControlKind::kInputField, 320, 430, 50, 20, u"7", false},
      {26, ControlKind::kLabel, 120, 460, 200, 20, u"Pause i mS mellan sändningarna", false},
      {27, ControlKind::kInputField, 320, 460, 50, 20, u"5", false},
      {28, ControlKind::kLabel, 120, 490, 200, 20, u"Antal utsändningar du vill köra", false},
      {29, ControlKind::kInputField, 320, 490, 50, 20, u"6", false},
      {12, ControlKind::kLabel, 120, 520, 200, 20, u"Antal körda utsändningar ", false},
      {13, ControlKind::kBorderedLabel, 320, 520, 50, 20, u"", false},
      {8, ControlKind::kLabel, 420, 520, 200, 20, u"", false},
      {36, ControlKind::kButton, 120, 600, 100, 20, u"Spara", false},
      {37, ControlKind::kButton, 250, 600, 100, 20, u"Test", false},
      {38, ControlKind::kButton, 380, 600, 100, 20, u"Kör", false},
      {39, ControlKind::kButton, 510, 600, 100, 20, u"Avsluta", false},
  };
  const auto& controls = fake::Controls();
  ASSERT_EQ(controls.size(), expected.size());
  // Two fonts are made, both Verdana: size 16 for the banner and size 10 for the grey lines.
  auto fonts = fake::LogOf(What::kCreateFont);
  ASSERT_EQ(fonts.size(), 2u);
  EXPECT_EQ(fonts[0].text, u"Verdana");
  EXPECT_EQ(fonts[0].number, 16);
  EXPECT_TRUE(fonts[0].flag);
  EXPECT_EQ(fonts[1].text, u"Verdana");
  EXPECT_EQ(fonts[1].number, 10);
  EXPECT_TRUE(fonts[1].flag);
  for (size_t i = 0; i < expected.size(); ++i) {
    const Row& e = expected[i];
    const fake::Control& c = controls[i];
    SCOPED_TRACE(e.number);
    EXPECT_EQ(c.number, e.number);
    EXPECT_EQ(c.kind, e.kind);
    // Comparing the four numbers as one vector prints all of them when any one differs.
    EXPECT_EQ(std::vector<int>({c.x, c.y, c.w, c.h}), std::vector<int>({e.x, e.y, e.w, e.h}));
    EXPECT_EQ(c.text, e.text);
    EXPECT_EQ(c.color, e.grey ? 0x646464u : 0u);
    // Example: control 9 takes fonts[0].handle, 14 and 15 take fonts[1].handle, and plain ones
    // such as 17 take 0, the default font.
    int want_font = e.number == 9 ? fonts[0].handle : (e.grey ? fonts[1].handle : 0);
    EXPECT_EQ(c.font, want_font);
  }
  // The surface is white and open for drawing before the banner is made.
  EXPECT_EQ(fake::KindsAmong({What::kOpenWindow, What::kOpenSurface, What::kClearSurface,
                   What::kBeginDraw, What::kCreateControl})
                .front(),
            What::kOpenWindow);
  // The surface is cleared to white, 0xFFFFFF.
  EXPECT_EQ(fake::LogOf(What::kClearSurface).at(0).number, 0xFFFFFF);
}

// Each display is replaced by a new label, not changed in place, so after each step the fake must
// hold exactly one live control with that number.
TEST_F(WindowTest, ReplacingALabelLeavesExactlyOneControlWithItsNumber) {
  window::LoadFonts();
  window::OpenMainWindow();
  window::CreateControls({});
  // The status label starts at x 420 on row 520. After the first ShowStatus it sits at x 390 on
  // whatever row it was given.
  ASSERT_NE(fake::ControlByNumber(window::kStatusLabel), nullptr);
  EXPECT_EQ(fake::ControlByNumber(window::kStatusLabel)->x, 420);

  struct Step {
    const char* name;
    void (*show)();
    int number;
    int x, y, w, h;
    ControlKind kind;
    std::u16string text;
  } steps[] = {
      {"status with text", [] { window::ShowStatus(460, u"Pause mellan utsändningarna"); }, 8, 390, 460, 200, 20, ControlKind::kLabel, u"Pause mellan utsändningarna"},
      {"status emptied stays on its row", [] { window::ShowStatus(460, u""); }, 8, 390, 460, 200, 20, ControlKind::kLabel, u""},
      {"status moves to another row", [] { window::ShowStatus(520, u"Klart"); }, 8, 390, 520, 200, 20, ControlKind::kLabel, u"Klart"},
      {"sent text", [] { window::ShowSentText(u" A&B"); }, 10, 320, 370, 800, 20, ControlKind::kBorderedLabel, u" A&B"},
      {"count", [] { window::ShowCount(u" 3"); }, 13, 320, 520, 50, 20, ControlKind::kBorderedLabel, u" 3"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The log size is taken before the call, so that only the entries this one call adds are
    // counted.
    size_t before = fake::Log().size();
    s.show();
    EXPECT_EQ(fake::LiveControlsWithNumber(s.number), 1);
    const fake::Control* c = fake::ControlByNumber(s.number);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::vector<int>({c->x, c->y, c->w, c->h}), std::vector<int>({s.x, s.y, s.w, s.h}));
    EXPECT_EQ(c->kind, s.kind);
    EXPECT_EQ(c->text, s.text);
    // Replacement labels get no font and no grey colour, whatever the label they replace had.
    EXPECT_EQ(c->font, 0);
    EXPECT_EQ(c->color, 0u);
    // The new label comes first, then the old one goes.
    ASSERT_EQ(fake::Log().size(), before + 2);
    EXPECT_EQ(fake::Log()[before].what, What::kCreateControl);
    // The destroy entry carries the display's own number, so what goes is the old label with the
    // same number.
    EXPECT_EQ(fake::Log()[before + 1].what, What::kDestroyControl);
    EXPECT_EQ(fake::Log()[before + 1].number, s.number);
  }
}

// Two clicks are queued: Save, then Quit. Handling Save would show up in the fake's records, so
// the absence of any sign of it proves the event was only discarded.
TEST_F(WindowTest, RefreshWindowPresentsAndDiscardsOneWaitingEvent) {
  fake::QueueEvents({{{true, window::kSaveButton}}, {{true, window::kQuitButton}}});
  window::RefreshWindow();
  // KindsAmong keeps only these kinds from the log, so this checks their order. Drawing ends, the
  // surface is shown, one event is taken, and drawing begins again.
  EXPECT_EQ(fake::KindsAmong({What::kEndDraw, What::kPresentSurface, What::kPollEvent, What::kBeginDraw}),
            (std::vector<What>{What::kEndDraw, What::kPresentSurface, What::kPollEvent,
                               What::kBeginDraw}));
  EXPECT_TRUE(fake::MessageBoxes().empty());  // the save click was discarded, not handled
  // The next event is the one after it.
  platform::Event next = platform::WaitEvent();
  EXPECT_EQ(next.number, window::kQuitButton);
}

// Captions are looked up by field number and match the label text beside each field. Number 8, the
// status label, has no caption, so the answer is empty.
TEST_F(WindowTest, FieldCaptionsNameTheInputFields) {
  EXPECT_EQ(window::FieldCaption(17), u"Ton i Hertz");
  EXPECT_EQ(window::FieldCaption(25), u"Pause i mS mellan bärvåg och text");
  EXPECT_EQ(window::FieldCaption(27), u"Pause i mS mellan sändningarna");
  EXPECT_EQ(window::FieldCaption(8), u"");
}

}  // namespace
