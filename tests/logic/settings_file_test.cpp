// The settings file: the bytes the writer produces, the lookup of one key,
// exclusive access, and the replace that never leaves a half-written file.

#include <sys/file.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake/fake_platform.h"
#include "logic/settings_fixture.h"
#include "settings/settings_file.h"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using platform::files::FaultAction;
using settings::OpenMode;

void FillTable(bool with_reserved_rows) {
  const char16_t* rows[10][2] = {
      {u"MV001", u"800"},  {u"MV002", u"50"},     {u"MV003", u"TEST DE QZ0XYZ ="},
      {u"MV004", u"4000"}, {u"MV005", u"2000"},   {u"MV006", u"73"},
      {u"MV007", u"1000"}, {u"MV008", u"vakant"}, {u"MV009", u"vakant"},
      {u"MV010", u"vakant"}};
  settings::ClearSettingsTable();
  const int count = with_reserved_rows ? 10 : 7;
  for (int r = 0; r < count; ++r) settings::SettingsTable()[r] = {rows[r][0], rows[r][1]};
}

int BoxCount() { return static_cast<int>(fake::MessageBoxes().size()); }

class SettingsFileTest : public SettingsDirTest {};

// ---- Writing ---------------------------------------------------------------------

TEST_F(SettingsFileTest, DefaultsMakeTenLinesOf163Bytes) {
  ASSERT_EQ(kDefaultFile.size(), 163u);
  FillTable(true);
  EXPECT_TRUE(settings::WriteSettingsFile(OpenMode::Append));
  EXPECT_EQ(ReadBytes("marlivox.cnf"), kDefaultFile);
}

TEST_F(SettingsFileTest, EmptyRowsAreNineSpaces) {
  ASSERT_EQ(kSavedDefaults.size(), 145u);
  FillTable(false);
  EXPECT_TRUE(settings::WriteSettingsFile(OpenMode::Replace));
  EXPECT_EQ(ReadBytes("marlivox.cnf"), kSavedDefaults);
}

TEST_F(SettingsFileTest, AppendKeepsExistingBytesInFrontAndItsLinesWinLater) {
  const std::string old = "MV001    9\r\nnot a setting\xFF\n";
  WriteBytes("marlivox.cnf", old);
  FillTable(true);
  EXPECT_TRUE(settings::WriteSettingsFile(OpenMode::Append));
  EXPECT_EQ(ReadBytes("marlivox.cnf"), old + kDefaultFile);
  EXPECT_EQ(settings::LookupSetting(u"MV001"), u"800");
}

TEST_F(SettingsFileTest, ReplaceOnALongerFileLeavesExactlyTheTenLines) {
  WriteBytes("marlivox.cnf", kDefaultFile + std::string(5000, 'x') + "\r\nMV001    1\r\n");
  FillTable(false);
  EXPECT_TRUE(settings::WriteSettingsFile(OpenMode::Replace));
  EXPECT_EQ(ReadBytes("marlivox.cnf"), kSavedDefaults);
  EXPECT_EQ(Names(), std::vector<std::string>{"marlivox.cnf"});  // no temporary file left
}

TEST_F(SettingsFileTest, KeysArePaddedInCodeUnitsAndLineBreaksCannotSplitARow) {
  struct Case {
    std::u16string key, value;
    std::string bytes;
  } cases[] = {
      {u"LONGKEY123", u"v", "LONGKEY123v\r\n"},       // nine or more: written whole
      {u"NINECHARS", u"v", "NINECHARSv\r\n"},
      {u"\u00C5", u"", "\xC3\x85        \r\n"},          // one unit, two bytes: 8 spaces
      {u"\U0001F3B5", u"x", "\xF0\x9F\x8E\xB5       x\r\n"},  // two units: 7 spaces
      {u"K", u"a\r\nb\nc\rd", "K        a  b c d\r\n"},   // stays one line
      {u"K", u"lone \xD800 half", "K        lone \xEF\xBF\xBD half\r\n"},
      {u"", u"  spaced  ", "           spaced  \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    settings::ClearSettingsTable();
    settings::SettingsTable()[0] = {c.key, c.value};
    ASSERT_TRUE(settings::WriteSettingsFile(OpenMode::Replace));
    std::string nine_empty_rows;
    for (int r = 0; r < 9; ++r) nine_empty_rows += "         \r\n";
    EXPECT_EQ(ReadBytes("marlivox.cnf"), c.bytes + nine_empty_rows);
  }
}

// A save removes the temporary files that killed keyers left, and no other
// file: not one whose maker is still at work (it holds the file's lock, or
// its process still runs), not a name of another pattern, not a link.
TEST_F(SettingsFileTest, ASaveRemovesTheTemporaryFilesOfKilledKeyersAndNothingElse) {
  // A process that has ended, and one that runs (this one's parent).
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string noise = "-7-0123456789abcdef";
  const std::string of_gone = "marlivox.cnf.tmp-" + std::to_string(gone) + noise;
  const std::string of_parent = "marlivox.cnf.tmp-" + std::to_string(getppid()) + noise;
  const std::string locked = "marlivox.cnf.tmp-" + std::to_string(gone) + "-8-0123456789abcdef";
  const std::string linked = "marlivox.cnf.tmp-" + std::to_string(gone) + "-9-0123456789abcdef";
  const std::vector<std::string> kept = {
      of_parent,
      locked,
      linked,
      "marlivox.cnf.tmp-" + std::to_string(gone) + "-7-0123456789ABCDEF",
      "marlivox.cnf.tmp-" + std::to_string(gone) + noise + "x",
      "other.cnf.tmp-" + std::to_string(gone) + noise,
      "victim",
  };
  WriteBytes("marlivox.cnf", kDefaultFile);
  WriteBytes(of_gone, "half a file");
  for (const std::string& name : kept) {
    if (name != linked) WriteBytes(name, "someone's file");
  }
  ASSERT_EQ(link("victim", linked.c_str()), 0);
  const int holder = open(locked.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);

  FillTable(false);
  EXPECT_TRUE(settings::WriteSettingsFile(OpenMode::Replace));
  close(holder);
  EXPECT_EQ(ReadBytes("marlivox.cnf"), kSavedDefaults);
  std::vector<std::string> expected = kept;
  expected.push_back("marlivox.cnf");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(), expected);
}

// ---- Rewriting in place, cut short at any moment ----------------------------------

constexpr std::u16string_view kReadKeys[] = {u"MV001", u"MV002", u"MV003", u"MV004", u"MV005",
                                             u"MV006", u"MV007", u"MV008", u"MV009", u"MV010"};

// What a start makes of `bytes`: the ten lookups, one line per key.
std::string Meaning(std::string_view bytes) { return settings::KeepValuesOf(bytes, kReadKeys); }

// Old files of every shape a rewrite meets (the new file is always the saved
// defaults, 145 bytes): longer and shorter than the new one, a last line
// without a line end or ending in CR alone, keys missing or given twice.
struct InPlaceCase {
  const char* name;
  std::string old;
} const kInPlaceCases[] = {
    {"the defaults, longer", kDefaultFile},
    {"a long message", "MV001    700\r\nMV002    40\r\nMV003    " + std::string(5000, 'K') +
                           "\r\nMV004    0\r\nMV005    10\r\nMV006    2\r\nMV007    5\r\n"},
    {"shorter, no last line end", "MV001    600\r\nMV003    CQ"},
    {"a last line ending in CR", "MV003    CQ\r\nMV001    900\r"},
    {"a key twice, one missing", "MV001    1\nMV001    2\nMV003    AB\nMV002    3\n"},
    {"empty", ""},
};

// Every write of the rewrite may be cut short at any page of the file by a
// kill; whatever has been written by then, a start reads either every old
// value or every new one, and at the end the new bytes alone.
TEST_F(SettingsFileTest, ARewriteInPlaceCutShortAnywhereReadsAllOldOrAllNew) {
  for (const InPlaceCase& c : kInPlaceCases) {
    for (const std::size_t page : {std::size_t{16}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", pages of " + std::to_string(page));
      const std::string old_meaning = Meaning(c.old);
      const std::string new_meaning = Meaning(kSavedDefaults);
      ASSERT_NE(old_meaning, new_meaning);
      const auto steps = platform::files::InPlaceSteps(c.old, kSavedDefaults,
                                                       Meaning(c.old), page);
      std::string file = c.old;
      int states = 0;
      auto check = [&](const std::string& state) {
        ++states;
        const std::string meaning = Meaning(state);
        ASSERT_TRUE(meaning == old_meaning || meaning == new_meaning)
            << "state " << states << ":\n" << state << "\nreads\n" << meaning;
        // Nothing is written that the keyer would not write itself.
        EXPECT_EQ(state.find('\0'), std::string::npos);
      };
      for (const auto& step : steps) {
        if (step.cut) {
          file.resize(static_cast<std::size_t>(step.at));
          check(file);
          continue;
        }
        // The write cut short after each page it reaches into.
        const std::size_t at = static_cast<std::size_t>(step.at);
        std::size_t done = 0;
        while (done < step.bytes.size()) {
          const std::size_t page_end = (at + done) / page * page + page;
          done = std::min(step.bytes.size(), page_end - at);
          std::string partial = file;
          if (partial.size() < at + done) partial.resize(at + done, ' ');
          partial.replace(at, done, step.bytes, 0, done);
          check(partial);
          if (HasFatalFailure()) return;
        }
        if (file.size() < at + step.bytes.size()) file.resize(at + step.bytes.size());
        file.replace(at, step.bytes.size(), step.bytes);
      }
      EXPECT_EQ(file, kSavedDefaults);
    }
  }
}

// The fault that meets step `index` of a rewrite in place before it runs:
// each step is one write, the last one cut.
platform::files::Fault BeforeInPlaceStep(const std::vector<platform::files::InPlaceStep>& steps,
                                         std::size_t index, FaultAction action) {
  using platform::files::Call;
  if (steps[index].cut) return {.call = Call::kTruncate, .action = action};
  const auto writes_before =
      std::count_if(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(index),
                    [](const platform::files::InPlaceStep& step) { return !step.cut; });
  return {.call = Call::kWrite, .nth = static_cast<int>(writes_before) + 1, .action = action};
}

// The same with the real file: the keyer killed before each step of a
// rewrite in place (the directory refusing new files), then a start reads
// all old or all new values, and the next save leaves the new file.
TEST_F(SettingsFileTest, AKeyerKilledRewritingInPlaceLeavesAllOldOrAllNew) {
  for (const InPlaceCase& c : kInPlaceCases) {
    SCOPED_TRACE(c.name);
    const auto steps = platform::files::InPlaceSteps(c.old, kSavedDefaults, Meaning(c.old), 4096);
    for (std::size_t index = 0; index <= steps.size(); ++index) {
      SCOPED_TRACE("killed before step " + std::to_string(index));
      WriteBytes("marlivox.cnf", c.old);
      const int status = RunInChild([&] {
        FillTable(false);
        platform::files::InjectFaultForTesting(save_faults::kDirectoryRefuses);
        if (index < steps.size()) {
          platform::files::InjectFaultForTesting(
              BeforeInPlaceStep(steps, index, FaultAction::kKill));
        }
        return settings::WriteSettingsFile(OpenMode::Replace, kReadKeys) ? 0 : 1;
      });
      const std::string meaning = Meaning(ReadBytes("marlivox.cnf").value_or(""));
      if (index < steps.size()) {
        EXPECT_EQ(status, -SIGKILL);
        EXPECT_TRUE(meaning == Meaning(c.old) || meaning == Meaning(kSavedDefaults)) << meaning;
      } else {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ReadBytes("marlivox.cnf"), kSavedDefaults);
      }
      FillTable(false);
      platform::files::ClearFaultsForTesting();
      platform::files::InjectFaultForTesting(save_faults::kDirectoryRefuses);
      EXPECT_TRUE(settings::WriteSettingsFile(OpenMode::Replace, kReadKeys));
      EXPECT_EQ(ReadBytes("marlivox.cnf"), kSavedDefaults);
    }
  }
}

// A failing step of the rewrite leaves the old content: before the new bytes
// go in and while they do, a write failing at once or after half its bytes.
TEST_F(SettingsFileTest, AFailedRewriteInPlaceLeavesTheOldFile) {
  const std::string old = kInPlaceCases[1].old;
  const auto steps = platform::files::InPlaceSteps(old, kSavedDefaults, Meaning(old), 4096);
  for (std::size_t index = 0; index < steps.size(); ++index) {
    for (bool half_first : {false, true}) {
      SCOPED_TRACE("failing step " + std::to_string(index) + (half_first ? " halfway" : ""));
      WriteBytes("marlivox.cnf", old);
      FillTable(false);
      platform::files::ClearFaultsForTesting();
      platform::files::InjectFaultForTesting(save_faults::kDirectoryRefuses);
      platform::files::Fault fault = BeforeInPlaceStep(steps, index, FaultAction::kFail);
      fault.half_first = half_first;
      platform::files::InjectFaultForTesting(fault);
      EXPECT_FALSE(settings::WriteSettingsFile(OpenMode::Replace, kReadKeys));
      EXPECT_EQ(ReadBytes("marlivox.cnf"), old);
    }
  }
}

// A new file gets the mode the process's umask leaves, and the umask is read
// without being changed.
TEST_F(SettingsFileTest, ReplaceCreatesAMissingFile) {
  const mode_t old_mask = umask(027);
  FillTable(false);
  EXPECT_TRUE(settings::WriteSettingsFile(OpenMode::Replace));
  EXPECT_EQ(ReadBytes("marlivox.cnf"), kSavedDefaults);
  struct stat st {};
  ASSERT_EQ(stat("marlivox.cnf", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(umask(old_mask), 027u);
}

// ---- Exclusive access ----------------------------------------------------------------

// Another holder of the lock (another open of the file, as another keyer
// would have) makes the lookup fail with its box and every write do nothing.
TEST_F(SettingsFileTest, AFileHeldByAnotherOpenerCanBeNeitherReadNorWritten) {
  WriteBytes("marlivox.cnf", kDefaultFile);
  ASSERT_EQ(settings::LookupSetting(u"MV002"), u"50");
  const int holder = open("marlivox.cnf", O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

  EXPECT_EQ(settings::LookupSetting(u"MV001"), u"50");
  EXPECT_EQ(BoxCount(), 1);
  EXPECT_FALSE(platform::files::CanOpenForReading("marlivox.cnf"));
  FillTable(false);
  EXPECT_FALSE(settings::WriteSettingsFile(OpenMode::Replace));
  EXPECT_FALSE(settings::WriteSettingsFile(OpenMode::Append));
  EXPECT_EQ(ReadBytes("marlivox.cnf"), kDefaultFile);
  EXPECT_EQ(Names(), std::vector<std::string>{"marlivox.cnf"});  // no temporary file made

  close(holder);
  EXPECT_EQ(settings::LookupSetting(u"MV001"), u"800");
  EXPECT_TRUE(settings::WriteSettingsFile(OpenMode::Replace));
  EXPECT_EQ(BoxCount(), 1);
}

// ---- Lookup ----------------------------------------------------------------------------

// Each case starts with "before" as the previous lookup's result, so a line
// that does not match shows as "before" and an empty value as "".
TEST_F(SettingsFileTest, LookupFindsTheKeyFieldExactly) {
  const std::u16string before = u"before";
  const std::string long_value(1'000'000, 'v');
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string key, expected;
  } cases[] = {
      {"plain", "MV001    800\r\n", u"MV001", u"800"},
      {"duplicate key: the later line wins", "MV001    1\r\nMV002    x\r\nMV001    2\r\n",
       u"MV001", u"2"},
      {"lower-case key", "mv001    800\r\n", u"MV001", before},
      {"space before the key", " MV001    800\r\n", u"MV001", before},
      {"key, one space, value", "MV001 800\r\n", u"MV001", before},
      {"key, one space, long value", "MV001 800000\r\n", u"MV001", before},
      {"key and a tab", "MV001\t800\r\n", u"MV001", before},
      {"key, tab, spaces", "MV001\t    800\r\n", u"MV001", before},
      {"key field of nine letters", "MV001xxxx800\r\n", u"MV001", before},
      {"the key alone", "MV001", u"MV001", u""},
      {"the key alone with a line end", "MV001\r\n", u"MV001", u""},
      {"the key and four spaces", "MV001    ", u"MV001", u""},
      {"the key and four spaces with a line end", "MV001    \n", u"MV001", u""},
      {"trailing spaces kept", "MV001    800  \r\n", u"MV001", u"800  "},
      {"leading spaces kept", "MV001      800\r\n", u"MV001", u"  800"},
      {"a shorter key", "MV00     800\r\n", u"MV001", before},
      {"an empty file", "", u"MV001", before},
      {"LF only", "MV002    a\nMV001    800\nMV003    c\n", u"MV001", u"800"},
      {"CR only", "MV002    a\rMV001    800\rMV003    c\r", u"MV001", u"800"},
      {"mixed line ends", "MV002    a\rMV001    800\nMV003    c\r\nMV004    d", u"MV001",
       u"800"},
      {"CR then a line at once", "MV001    1\rMV002    2", u"MV002", u"2"},
      {"no final line end", "MV001    1\r\nMV002    2", u"MV002", u"2"},
      {"empty lines between", "\r\n\n\rMV002    2\r\n\r\n", u"MV002", u"2"},
      {"byte-order mark hides the first key", "\xEF\xBB\xBFMV001    800\r\nMV002    50\r\n",
       u"MV001", before},
      {"byte-order mark, later line found", "\xEF\xBB\xBFMV001    800\r\nMV002    50\r\n",
       u"MV002", u"50"},
      {"non-ASCII value", "MV003    \xC3\x85sa \xF0\x9F\x8E\xB5\r\n", u"MV003",
       u"\u00C5sa \U0001F3B5"},
      {"malformed UTF-8 becomes U+FFFD per broken sequence",
       "MV001    a\xFF" "b\xE2\x82" "c\xC0\xAF" "d\xED\xA0\x80" "e\x80\r\n", u"MV001",
       u"a\uFFFDb\uFFFDc\uFFFD\uFFFDd\uFFFD\uFFFD\uFFFDe\uFFFD"},
      {"a broken sequence at the end of the file", "MV001    x\xF0\x9F\x8E", u"MV001",
       u"x\uFFFD"},
      {"a broken sequence does not swallow a line end", "MV001    x\xE2\nMV002    y", u"MV002",
       u"y"},
      {"malformed UTF-8 in the key field", "MV\xFF" "01    800\r\n", u"MV001", before},
      {"NUL is an ordinary character", "MV001    a\0b\r\n"s, u"MV001", u"a\0b"s},
      {"NUL in the key field", "MV001\0   800\r\n"s, u"MV001", before},
      {"a very long line", "MV001    " + long_value + "\r\nMV002    2",
       u"MV001", std::u16string(long_value.begin(), long_value.end())},
      {"a very long line before the key", std::string(3'000'000, 'x') + "\nMV002    2",
       u"MV002", u"2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings::ResetForTesting();
    WriteBytes("marlivox.cnf", "MV099    before\r\n");
    ASSERT_EQ(settings::LookupSetting(u"MV099"), before);
    WriteBytes("marlivox.cnf", c.bytes);
    EXPECT_EQ(settings::LookupSetting(c.key), c.expected);
    EXPECT_EQ(settings::LookupResult(), c.expected);
    // The same bytes straight from memory give the same answer.
    EXPECT_EQ(settings::LookupSettingInBytes(c.bytes, c.key), c.expected);
  }
  EXPECT_EQ(BoxCount(), 0);
}

// A line of tens of megabytes, with characters of two and four bytes, is read
// whole: its value exactly, and the lines around it as usual.
TEST_F(SettingsFileTest, AVeryLongLineIsReadWhole) {
  std::string value_bytes;
  std::u16string value;
  for (int i = 0; i < 4'000'000; ++i) {
    value_bytes += "ab\xc3\xa5\xf0\x9f\x98\x80 ";  // a, b, å, U+1F600, space
    value += u"ab\u00e5\U0001F600 ";
  }
  WriteBytes("marlivox.cnf", "MV001    800\r\nMV003    " + value_bytes + "\r\nMV004    4000\r\n");
  EXPECT_EQ(settings::LookupSetting(u"MV001"), u"800");
  const std::u16string found = settings::LookupSetting(u"MV003");
  EXPECT_EQ(found.size(), value.size());
  EXPECT_TRUE(found == value);
  EXPECT_EQ(settings::LookupSetting(u"MV004"), u"4000");
  EXPECT_TRUE(settings::LookupSetting(u"MV999") == u"4000");
  EXPECT_EQ(BoxCount(), 0);
}

TEST_F(SettingsFileTest, AMissingKeyReturnsWhatTheLookupBeforeReturned) {
  WriteBytes("marlivox.cnf", "MV002    two\r\nMV004    \r\n");
  EXPECT_EQ(settings::LookupSetting(u"MV001"), u"");  // the first lookup of the process
  EXPECT_EQ(settings::LookupSetting(u"MV002"), u"two");
  EXPECT_EQ(settings::LookupSetting(u"MV003"), u"two");
  EXPECT_EQ(settings::LookupSetting(u"MV004"), u"");  // found, empty
  EXPECT_EQ(settings::LookupSetting(u"MV005"), u"");
}

TEST_F(SettingsFileTest, AMissingFileShowsOneBoxPerLookupAndReturnsThePreviousResult) {
  WriteBytes("marlivox.cnf", "MV001    800\r\n");
  ASSERT_EQ(settings::LookupSetting(u"MV001"), u"800");
  std::filesystem::remove("marlivox.cnf");
  EXPECT_EQ(settings::LookupSetting(u"MV002"), u"800");
  EXPECT_EQ(settings::LookupSetting(u"MV001"), u"800");
  using Box = std::pair<std::u16string, std::u16string>;
  EXPECT_EQ(fake::MessageBoxes(),
            (std::vector<Box>{{u"Information", u"Couldn't open the file"},
                              {u"Information", u"Couldn't open the file"}}));
  EXPECT_FALSE(Exists("marlivox.cnf"));  // a lookup never creates the file
}

TEST_F(SettingsFileTest, WhatIsNotARegularFileCannotBeOpened) {
  std::filesystem::create_directory("marlivox.cnf");
  EXPECT_EQ(settings::LookupSetting(u"MV001"), u"");
  EXPECT_EQ(BoxCount(), 1);
  std::filesystem::remove("marlivox.cnf");
  ASSERT_EQ(mkfifo("marlivox.cnf", 0600), 0);  // must not hang waiting for a writer
  EXPECT_EQ(settings::LookupSetting(u"MV001"), u"");
  EXPECT_EQ(BoxCount(), 2);
  FillTable(false);
  EXPECT_FALSE(settings::WriteSettingsFile(OpenMode::Append));
  EXPECT_FALSE(settings::WriteSettingsFile(OpenMode::Replace));
}

}  // namespace
