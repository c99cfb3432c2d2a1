#include "app/shell.h"

#include "keying/transmissions.h"
#include "platform/platform.h"
#include "settings/settings_model.h"
#include "window/escape.h"
#include "window/window.h"

namespace app {

void Main(Start start) {
  platform::InitAdapters();
  InitFacilities();
  window::OpenMainWindow();
  settings::LoadSettings();
  window::CreateControls(settings::FieldTexts());
  if (start == Start::kRun) keying::RunHandler();
  RunEventLoop();
  window::CloseMainWindow();
  window::QuitProgram();
}

namespace {

// The start without a window: no surface, no keyboard, no fonts; the fields
// filled from the settings as the window fills them.
void StartWithoutWindow() {
  platform::InitAdapters();
  settings::LoadSettings();
  window::CreateControls(settings::FieldTexts());
}

}  // namespace

void RunWithoutWindow() {
  StartWithoutWindow();
  keying::RunHandler();
  window::QuitProgram();
}

bool KeyTestForRecording() {
  StartWithoutWindow();
  return keying::KeyTestMessage();
}

void InitFacilities() {
  CheckStartupStep(platform::PrepareSurface(), u"PrepareSurface() command failed.");
  CheckStartupStep(platform::PrepareInput(), u"PrepareInput() command failed.");
  window::LoadFonts();
}

void CheckStartupStep(bool ok, std::u16string_view message) {
  if (ok) return;
  platform::ShowMessageBox(u"Error", message);
  window::QuitProgram();
}

void RunEventLoop() {
  for (;;) {
    platform::Event event = platform::WaitEvent();
    // Escape wins over whatever woke the loop: the event is not handled.
    if (window::EscapeReleased()) window::QuitProgram();
    if (!event.is_control) continue;
    switch (event.number) {
      case window::kSaveButton:
        settings::SaveSettings();
        break;
      case window::kTestButton:
        keying::TestHandler();
        break;
      case window::kRunButton:
        keying::RunHandler();
        break;
      case window::kQuitButton:
        return;
      default:  // the input fields' focus and edit events change nothing
        break;
    }
  }
}

}  // namespace app
