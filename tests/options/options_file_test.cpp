// The options file: how its lines split into options and values, which
// lines are refused and at which line number, and the command-line parser's
// verdict on the options as a whole (the line it names).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "options/options_file.h"

namespace options {

void PrintTo(const FileOption& o, std::ostream* out) {
  *out << "{" << o.line << ", " << o.name << ", '" << o.value << "'}";
}

}  // namespace options

namespace {

using options::FileOption;
using options::JudgeOptionsFile;
using options::OptionsFilePath;
using options::ReadOptionsText;

TEST(OptionsFile, LinesThatHoldOptions) {
  struct Case {
    const char* text;
    std::vector<FileOption> options;
  };
  const Case cases[] = {
      {"", {}},
      {"\n\n", {}},
      {"# a comment\n   # an indented one --ptt x:1\n \t \n", {}},
      {"--ptt localhost:4532", {{1, "--ptt", "localhost:4532"}}},
      {"--ptt=localhost:4532\n", {{1, "--ptt", "localhost:4532"}}},
      {"--ptt = localhost:4532\r\n", {{1, "--ptt", "localhost:4532"}}},
      {"  --ptt-lead \t 150  \r\n", {{1, "--ptt-lead", "150"}}},
      {"\xEF\xBB\xBF--ptt h:1\n", {{1, "--ptt", "h:1"}}},
      // A value is the rest of the line, spaces and '=' included; one pair
      // of quotes around it goes.
      {"--output Built-in Audio Analog Stereo", {{1, "--output", "Built-in Audio Analog Stereo"}}},
      {"--output=a=b c", {{1, "--output", "a=b c"}}},
      {"--output \"USB Audio\"\n--output 'x y'", {{1, "--output", "USB Audio"}, {2, "--output", "x y"}}},
      {"--output \"half", {{1, "--output", "\"half"}}},
      {"# PTT\n\n--ptt 127.0.0.1:4532\n# edges\n--ptt-lead 150\n",
       {{3, "--ptt", "127.0.0.1:4532"}, {5, "--ptt-lead", "150"}}},
      // A value may start with '-', and even look like an option: it is still
      // the value of the option in front of it.
      {"--output -monitor", {{1, "--output", "-monitor"}}},
      {"--output --ptt h:1", {{1, "--output", "--ptt h:1"}}},
      {"--ptt-lead=-5", {{1, "--ptt-lead", "-5"}}},
      // Names are not judged here: the command-line parser does that.
      {"--no-such-option 3", {{1, "--no-such-option", "3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto reading = ReadOptionsText(c.text);
    EXPECT_EQ(reading.error_line, 0) << reading.error;
    EXPECT_EQ(reading.options, c.options);
  }
}

TEST(OptionsFile, LinesThatAreRefusedWithTheirNumber) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    int line;
    const char* error;
  };
  const Case cases[] = {
      {"ptt localhost:4532", 1, "'ptt localhost:4532' is no option"},
      {"# fine\n--ptt h:1\nrise-ms 5", 3, "'rise-ms 5' is no option"},
      {"--ptt", 1, "--ptt needs a value on its line"},
      {"--ptt=\n", 1, "--ptt needs a value on its line"},
      {"--ptt \"\"", 1, "--ptt needs a value on its line"},
      {"\n--help", 2, "--help belongs on the command line"},
      {"-h", 1, "-h belongs on the command line"},
      {"--version", 1, "--version belongs on the command line"},
      {"--list-outputs", 1, "--list-outputs belongs on the command line"},
      // A start from the menu must not key a transmitter by surprise, nor
      // start without a window, nor write a file and end.
      {"--run", 1, "--run belongs on the command line"},
      {"# a beacon\n--no-window", 2, "--no-window belongs on the command line"},
      {"--level -6\n--render id.wav", 2, "--render belongs on the command line"},
      {"--ptt h:1\n--list-outputs yes\n--ptt-lead 5", 2, "--list-outputs belongs on the command line"},
      // A NUL byte anywhere but in a comment, never cut short at it.
      {"--ptt h:1\n--ptt-lead 100\0junk\n"sv, 2, "holds a NUL byte; an options file is plain text"},
      {"--output radio\0"sv, 1, "holds a NUL byte"},
      {"\0--ptt h:1"sv, 1, "holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto reading = ReadOptionsText(c.text);
    EXPECT_EQ(reading.error_line, c.line);
    EXPECT_TRUE(reading.error.starts_with(c.error)) << reading.error;
    EXPECT_TRUE(reading.options.empty()) << "nothing of a refused file half applies";
  }
}

TEST(OptionsFile, TheParserJudgesTheOptionsAndTheLineIsNamed) {
  struct Case {
    const char* text;
    std::vector<std::string> arguments;  // when the file is taken
    const char* trouble;                 // the start of the trouble otherwise
  };
  const Case cases[] = {
      {"--ptt h:4532\n--ptt-lead 150", {"--ptt=h:4532", "--ptt-lead=150"}, ""},
      // An option that needs another may stand before it.
      {"--ptt-tail 20\n--ptt [::1]:4532", {"--ptt-tail=20", "--ptt=[::1]:4532"}, ""},
      {"", {}, ""},
      {"--ptt h:4532\n\n--bogus 1", {}, "F, line 3: unknown option '--bogus=1'"},
      {"--ptt 4532", {}, "F, line 1: --ptt needs HOST:PORT"},
      // Earlier lines that only lack their partner do not take the blame.
      {"--ptt-lead 5\n--ptt h:1\n--ptt-tail many", {}, "F, line 3: --ptt-tail needs whole milliseconds"},
      {"# edges\n--ptt-lead 5", {}, "F, line 2: --ptt-lead goes with --ptt HOST:PORT or --ptt-line PORT[:RTS|:DTR]"},
      {"--ptt h:1\n--ptt", {}, "F, line 2: --ptt needs a value on its line"},
      // A value that starts with '-' is judged as the value it is.
      {"--output -monitor", {"--output=-monitor"}, ""},
      {"--output --ptt h:1", {"--output=--ptt h:1"}, ""},
      {"--ptt h:1\n--ptt-lead -5", {}, "F, line 2: --ptt-lead needs whole milliseconds from 0 to 10000, not '-5'"},
      {"--ptt h:1\n--ptt-tail --ptt-lead 5", {}, "F, line 2: --ptt-tail needs whole milliseconds from 0 to 10000, not '--ptt-lead 5'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto verdict = JudgeOptionsFile("F", c.text);
    EXPECT_TRUE(verdict.trouble.starts_with(c.trouble)) << verdict.trouble;
    EXPECT_EQ(verdict.trouble.empty(), std::string(c.trouble).empty()) << verdict.trouble;
    EXPECT_EQ(verdict.arguments, c.arguments);
  }
}

// The file's options are judged before the command line's, which may supply
// what they go with; the command line's own values win.
TEST(OptionsFile, JudgedWithTheCommandLineAfterIt) {
  const std::vector<std::string> ptt_given = {"--ptt", "h:1"};
  EXPECT_EQ(JudgeOptionsFile("F", "--ptt-lead 150", ptt_given).trouble, "");
  EXPECT_TRUE(JudgeOptionsFile("F", "--ptt-lead 150", {}).trouble.starts_with("F, line 1: "));
  const auto verdict = JudgeOptionsFile("F", "--ptt-lead 150\n--ptt-tail x", ptt_given);
  EXPECT_TRUE(verdict.trouble.starts_with("F, line 2: --ptt-tail needs whole milliseconds"))
      << verdict.trouble;

  // An option on both: the command line's, never "given twice"; the file's
  // line is still checked.
  const auto both = JudgeOptionsFile("F", "--ptt h:2\n--ptt-lead 150", ptt_given);
  EXPECT_EQ(both.trouble, "");
  EXPECT_EQ(both.arguments, std::vector<std::string>{"--ptt-lead=150"});
  EXPECT_TRUE(JudgeOptionsFile("F", "--ptt nowhere", ptt_given).trouble.starts_with(
      "F, line 1: --ptt needs HOST:PORT"));
  EXPECT_TRUE(JudgeOptionsFile("F", "--ptt-lead 1\n--ptt-lead x", {"--ptt-lead=5", "--ptt=h:1"})
                  .trouble.starts_with("F, line 2: --ptt-lead needs whole milliseconds"));
}

TEST(OptionsFile, ItsPlace) {
  EXPECT_EQ(OptionsFilePath("/x/conf", "/home/a"), "/x/conf/marlivox/options");
  EXPECT_EQ(OptionsFilePath(nullptr, "/home/a"), "/home/a/.config/marlivox/options");
  EXPECT_EQ(OptionsFilePath("", "/home/a"), "/home/a/.config/marlivox/options");
  EXPECT_EQ(OptionsFilePath("relative/conf", "/home/a"), "/home/a/.config/marlivox/options");
  EXPECT_EQ(OptionsFilePath(nullptr, nullptr), "");
  EXPECT_EQ(OptionsFilePath(nullptr, ""), "");
}

// A start in a configuration directory of its own, with an options file
// written by the test.
class StartTest : public testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/marlivox-options-XXXXXX";
    dir_ = mkdtemp(dir_template);
    std::filesystem::create_directories(dir_ + "/marlivox");
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_config_ = old;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_config_) {
      setenv("XDG_CONFIG_HOME", old_config_->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    std::filesystem::remove_all(dir_);
  }
  std::string Path() const { return dir_ + "/marlivox/options"; }
  // ReadStartOptions with this file and these arguments; standard error in
  // `said`.
  options::Start StartWith(const char* file, std::vector<const char*> command_line,
                           std::string& said) {
    std::ofstream(Path()) << file;
    std::vector<const char*> argv{"marlivox"};
    argv.insert(argv.end(), command_line.begin(), command_line.end());
    testing::internal::CaptureStderr();
    options::Start start = options::ReadStartOptions(static_cast<int>(argv.size()), argv.data());
    said = testing::internal::GetCapturedStderr();
    return start;
  }

 private:
  std::string dir_;
  std::optional<std::string> old_config_;
};

// What the start keeps for the sound comes from the file as well as from the
// command line: --output, --rise-ms, and the 5 ms slopes that --ptt brings.
TEST_F(StartTest, TheSoundOptionsOfTheFileAreKept) {
  const struct {
    const char* file;
    std::vector<const char*> command_line;
    int rise_ms;
    const char* output;
  } kCases[] = {
      {"--ptt h:1\n--output radio sink\n", {}, 5, "radio sink"},
      {"--rise-ms 8\n", {}, 8, ""},
      {"--output a\n--rise-ms 8\n", {"--rise-ms", "3", "--output=b"}, 3, "b"},
      {"--rise-ms lots\n", {"--output=b"}, 0, "b"},  // a bad file: the command line alone
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    std::string said;
    const options::Start start = StartWith(c.file, c.command_line, said);
    EXPECT_EQ(start.action, options::Action::kRun);
    EXPECT_EQ(start.options.sound.rise_ms, c.rise_ms);
    EXPECT_EQ(start.options.sound.output, c.output);
    EXPECT_EQ(start.file_trouble.empty(), std::string(c.file).find("lots") == std::string::npos);
  }
}

// An option's line that a part refuses after the parser took it (an output
// that is not there): the whole file is then not used, as for a bad line, and
// the line is named on standard error and for the box.
TEST_F(StartTest, ALineThatAPartRefusesTurnsTheFileDown) {
  std::string said;
  options::Start start =
      StartWith("--ptt h:1\n--output radio\n--output radio 2\n", {"--rise-ms", "3"}, said);
  EXPECT_EQ(said, "");
  EXPECT_EQ(options::FileLine(start, "--ptt"), 1);
  EXPECT_EQ(options::FileLine(start, "--output"), 3);  // the last wins
  EXPECT_EQ(options::FileLine(start, "--rise-ms"), 0);  // the command line's
  EXPECT_EQ(options::FileLine(start, "--ptt-lead"), 0);  // nobody's
  ASSERT_TRUE(start.options.ptt.enabled);

  testing::internal::CaptureStderr();
  options::RefuseFileOption(start, "--output",
                            "marlivox: there is no sound output 'radio 2'; the outputs are: a");
  said = testing::internal::GetCapturedStderr();
  const std::string where = Path() + ", line 3: there is no sound output 'radio 2'; the outputs are: a";
  EXPECT_EQ(said, "marlivox: options file not used: " + where +
                      "; the keyer starts with the command line's options alone\n");
  EXPECT_EQ(start.file_trouble, "The options file is not used: " + where +
                                    ".\n\nThe keyer starts with the command line's options "
                                    "alone: no PTT is keyed from the file.");
  EXPECT_FALSE(start.options.ptt.enabled);
  EXPECT_EQ(start.options.sound.output, "");
  EXPECT_EQ(start.options.sound.rise_ms, 3);
  EXPECT_EQ(options::FileLine(start, "--ptt"), 0);

  // Given on the command line too, the output is the command line's.
  start = StartWith("--output radio\n", {"--output", "b"}, said);
  EXPECT_EQ(options::FileLine(start, "--output"), 0);
}

}  // namespace
