// The shell against the fake platform: start-up order and its two checks, and
// the event loop.
#include <unistd.h>

#include <filesystem>

#include "app/shell.h"
#include "fixture.h"
#include "window/window.h"
#include "window/window_testing.h"

namespace {

using fake::What;
using platform::Event;

Event Control(int number) { return {true, number}; }
Event Other() { return {false, 0}; }

// Runs each test in an empty temporary working directory, where the settings
// file is created.
class AppTest : public LogicTest {
 protected:
  void SetUp() override {
    LogicTest::SetUp();
    old_dir_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() /
           ("marlivox-app-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_dir_);
    std::filesystem::remove_all(dir_);
  }

  // Runs the whole program until the process would end.
  static void RunMain() { EXPECT_THROW(app::Main(), fake::ProcessEnded); }

  std::filesystem::path old_dir_, dir_;
};

TEST_F(AppTest, StartsInOrderAndQuitClosesTheWindowFirst) {
  fake::QueueEvents({{Control(window::kQuitButton)}});
  RunMain();
  EXPECT_EQ(fake::KindsAmong({What::kInitAdapters, What::kPrepareSurface, What::kPrepareInput,
                   What::kCreateFont, What::kOpenWindow, What::kWaitEvent,
                   What::kCloseWindow, What::kEndProcess}),
            (std::vector<What>{What::kInitAdapters, What::kPrepareSurface,
                               What::kPrepareInput, What::kCreateFont, What::kCreateFont,
                               What::kOpenWindow, What::kWaitEvent, What::kCloseWindow,
                               What::kEndProcess}));
  // The settings file was made before the fields, which show its texts.
  EXPECT_TRUE(std::filesystem::exists("marlivox.cnf"));
  auto windows = fake::LogOf(What::kOpenWindow);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].text, u"MARLIVOX ver. 024" + std::u16string(90, u' '));
  EXPECT_EQ(windows[0].w, 1280);
  EXPECT_EQ(windows[0].h, 800);
  EXPECT_TRUE(fake::MessageBoxes().empty());
}

TEST_F(AppTest, AFailedStartupStepShowsOnlyItsMessageAndOpensNoWindow) {
  struct Case {
    bool surface_ok, input_ok;
    const char16_t* message;
    bool input_tried;
  } cases[] = {
      {false, true, u"PrepareSurface() command failed.", false},
      {false, false, u"PrepareSurface() command failed.", false},
      {true, false, u"PrepareInput() command failed.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message, c.message + 14));
    fake::Reset();
    window::ResetForTesting();
    fake::SetPrepareSurfaceResult(c.surface_ok);
    fake::SetPrepareInputResult(c.input_ok);
    RunMain();
    EXPECT_EQ(fake::MessageBoxes(),
              (std::vector<std::pair<std::u16string, std::u16string>>{{u"Error", c.message}}));
    EXPECT_EQ(fake::LogOf(What::kPrepareInput).size(), c.input_tried ? 1u : 0u);
    EXPECT_TRUE(fake::LogOf(What::kOpenWindow).empty());
    EXPECT_TRUE(fake::LogOf(What::kCreateControl).empty());
    EXPECT_FALSE(std::filesystem::exists("marlivox.cnf"));
  }
}

TEST_F(AppTest, AClickAndAnEscapeReleaseInOneWakeUpEndWithoutHandlingTheClick) {
  fake::QueueEvents({{Other(), true}, {Control(window::kTestButton), false}});
  RunMain();
  EXPECT_EQ(fake::LogOf(What::kWaitEvent).size(), 2u);
  EXPECT_TRUE(fake::LogOf(What::kCloseWindow).empty());  // Escape does not close first
  EXPECT_TRUE(fake::TextsShown(window::kStatusLabel).size() == 1);  // only the initial empty one
  EXPECT_TRUE(fake::LogOf(What::kSleep).empty());
  EXPECT_TRUE(fake::LogOf(What::kOpenSound).empty());
}

TEST_F(AppTest, InputFieldEventsAndOtherEventsChangeNothing) {
  std::vector<fake::ScriptedEvent> events;
  for (int field : {17, 19, 21, 23, 25, 27, 29}) events.push_back({Control(field)});
  events.push_back({Other()});  // a close request is only an other event
  events.push_back({Control(window::kQuitButton)});
  fake::QueueEvents(events);
  RunMain();
  std::filesystem::path file = "marlivox.cnf";
  auto created = fake::LogOf(What::kCreateControl).size();
  EXPECT_EQ(created, 26u);  // the banner and the 25 controls, nothing replaced
  EXPECT_TRUE(fake::LogOf(What::kDestroyControl).empty());
  EXPECT_TRUE(fake::MessageBoxes().empty());
  EXPECT_TRUE(fake::LogOf(What::kSleep).empty());
  EXPECT_EQ(fake::LogOf(What::kReadKeyboard).size(), 9u);  // a snapshot at every wake-up
}

}  // namespace
