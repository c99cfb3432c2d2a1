// The keyer's start-up options: the command line, and the options file that
// every start reads, from the desktop's menu as from a terminal:
// ${XDG_CONFIG_HOME:-~/.config}/marlivox/options.
//
// The file holds one option a line, written as on the command line: the
// option, then its value after a space or '=' ("--ptt localhost:4532",
// "--ptt-lead=150"). The value is the rest of the line, spaces and all (a
// sound output's name may hold spaces); one pair of quotes around it is
// taken off. Blank lines and lines whose first non-blank character is '#'
// are skipped. Every line is an option with a value: the options marked for
// the command line only in the table (--help, --version and the others that
// only do something and end) are refused here, their line named.
//
// The file's options go first and the command line's after them, through the
// same parser (options.h): a value given on the command line wins. A file with any line
// the keyer cannot take is not used at all (nothing of it half applies, so
// no PTT is keyed from it): its path, the line number and what is wrong go to
// standard error, and the same text is handed back for a message box before
// the window is used. The command line, checked on its own first, still
// applies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "options/options.h"

namespace options {

// One option of the file, as it would be given on the command line.
struct FileOption {
  int line = 0;        // 1 for the first line
  std::string name;    // such as "--ptt"
  std::string value;   // without the separator and surrounding blanks or quotes
  bool operator==(const FileOption&) const = default;
};

struct FileReading {
  std::vector<FileOption> options;
  int error_line = 0;  // 0: no error
  std::string error;   // what is wrong with that line
};

// Splits the text of an options file into its options; stops at the first
// line that is no option with a value, or names an option of the command line
// only. Does not judge the other names and values: the command-line parser
// does.
FileReading ReadOptionsText(std::string_view text);

// Where the options file is, from the values of XDG_CONFIG_HOME and HOME
// (nullptr when unset); "" when neither gives a place. A relative
// XDG_CONFIG_HOME is ignored, as the desktop's rules say.
std::string OptionsFilePath(const char* xdg_config_home, const char* home);

// The options of one file's text, checked by the command-line parser as
// they would be given: before `command_line` (the arguments after the
// program's name, which must be good by themselves). The arguments to use,
// or the whole file refused with `trouble` saying where ("PATH, line N: what
// is wrong").
struct FileVerdict {
  std::vector<std::string> arguments;  // "--name=value", in the file's order
  std::string trouble;                 // empty when the file can be used
};
FileVerdict JudgeOptionsFile(std::string_view path, std::string_view text,
                             const std::vector<std::string>& command_line = {});

// Everything main() needs of the options at the start: --version and --help
// printed, a bad command line named on standard error; otherwise the options
// file read (its place from the environment) and joined with the command
// line.
struct Start {
  Action action = Action::kRun;
  Options options;           // with kRun and kListOutputs
  std::string file_trouble;  // for a message box: what was wrong with the
                             // options file, and that it is not used; or ""
};
Start ReadStartOptions(int argc, const char* const* argv);

}  // namespace options
