// The options file: how its lines split into options and values, which
// lines are refused and at which line number, and the command-line parser's
// verdict on the options as a whole (the line it names).
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  struct Case {
    const char* text;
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
      {"# edges\n--ptt-lead 5", {}, "F, line 2: --ptt-lead, --ptt-tail and --ptt-timeout go with --ptt"},
      {"--ptt h:1\n--ptt", {}, "F, line 2: --ptt needs a value on its line"},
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

// What the start keeps for the sound comes from the file as well as from the
// command line: --output, --rise-ms, and the 5 ms slopes that --ptt brings.
TEST(OptionsFile, TheSoundOptionsOfTheFileAreKept) {
  char dir_template[] = "/tmp/marlivox-options-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  std::filesystem::create_directories(dir + "/marlivox");
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  const std::string kept_config = old_config ? old_config : "";
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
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
    std::ofstream(dir + "/marlivox/options") << c.file;
    std::vector<const char*> argv{"marlivox"};
    argv.insert(argv.end(), c.command_line.begin(), c.command_line.end());
    testing::internal::CaptureStderr();
    const options::Start start =
        options::ReadStartOptions(static_cast<int>(argv.size()), argv.data());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(start.action, options::Action::kRun);
    EXPECT_EQ(start.options.sound.rise_ms, c.rise_ms);
    EXPECT_EQ(start.options.sound.output, c.output);
    EXPECT_EQ(start.file_trouble.empty(), std::string(c.file).find("lots") == std::string::npos);
  }
  if (old_config) {
    setenv("XDG_CONFIG_HOME", kept_config.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
