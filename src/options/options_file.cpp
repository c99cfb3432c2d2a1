// The options file and the command line joined. See options_file.h.
#include "options/options_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace options {
namespace {

// More than any options file needs; a larger file is not read.
constexpr std::size_t kMaxFileBytes = 64 * 1024;
constexpr std::string_view kProgramPrefix = "marlivox: ";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The parser's message without the program's name in front.
std::string WhatIsWrong(const std::string& error) {
  if (error.starts_with(kProgramPrefix)) return error.substr(kProgramPrefix.size());
  return error;
}

// The text of the options file; false with `trouble` set when it exists but
// cannot be read. A file that is not there is an empty one.
bool ReadFile(const std::string& path, std::string& text, std::string& trouble) {
  text.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    trouble = path + ": cannot be read (" + std::strerror(errno) + ")";
    return false;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      trouble = path + ": cannot be read (" + std::strerror(errno) + ")";
      close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxFileBytes) {
      trouble = path + ": longer than " + std::to_string(kMaxFileBytes / 1024) +
                " KiB, which is no options file";
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

}  // namespace

FileReading ReadOptionsText(std::string_view text) {
  FileReading reading;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte-order mark
  int number = 0;
  while (!text.empty() || number == 0) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto fail = [&](std::string what) {
      reading.options.clear();
      reading.error_line = number;
      reading.error = std::move(what);
      return reading;
    };
    if (line.front() != '-') {
      return fail("'" + std::string(line) +
                  "' is no option; a line holds an option and its value, such as "
                  "--ptt localhost:4532");
    }
    std::size_t split = 0;
    while (split < line.size() && line[split] != '=' && !IsBlank(line[split])) ++split;
    const std::string name(line.substr(0, split));
    std::string_view value = line.substr(split);
    if (!value.empty() && value.front() == '=') {
      value.remove_prefix(1);
      value = Trim(value);
    } else {
      value = Trim(value);
      if (!value.empty() && value.front() == '=') value = Trim(value.substr(1));
    }
    if (const Row* row = FindRow(name); row && row->where == Where::kCommandLineOnly)
      return fail(name + " belongs on the command line, not in the options file");
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (value.empty()) return fail(name + " needs a value on its line, such as " + name + " VALUE");
    reading.options.push_back({number, name, std::string(value)});
  }
  return reading;
}

std::string OptionsFilePath(const char* xdg_config_home, const char* home) {
  if (xdg_config_home && xdg_config_home[0] == '/') {
    return std::string(xdg_config_home) + "/marlivox/options";
  }
  if (home && home[0] != '\0') return std::string(home) + "/.config/marlivox/options";
  return "";
}

FileVerdict JudgeOptionsFile(std::string_view path, std::string_view text,
                             const std::vector<std::string>& command_line) {
  FileVerdict verdict;
  const FileReading reading = ReadOptionsText(text);
  const auto where = [&](int line) { return std::string(path) + ", line " + std::to_string(line); };
  if (reading.error_line != 0) {
    verdict.trouble = where(reading.error_line) + ": " + reading.error;
    return verdict;
  }
  // An option the command line gives too is the command line's: the file's
  // line is checked on its own (beside its row's example of the option it goes
  // with, if any) and then left out, so that the two never meet twice.
  std::vector<std::string> given;
  for (const std::string& argument : command_line) {
    if (argument.starts_with("--")) given.push_back(argument.substr(0, argument.find('=')));
  }
  std::vector<std::string> arguments;
  std::vector<int> lines;
  for (const FileOption& option : reading.options) {
    const std::string argument = option.name + "=" + option.value;
    if (std::find(given.begin(), given.end(), option.name) == given.end()) {
      arguments.push_back(argument);
      lines.push_back(option.line);
      continue;
    }
    std::vector<std::string> alone{argument};
    if (const Row* row = FindRow(option.name); row && !row->goes_with.empty()) {
      const Row* partner = FindRow(row->goes_with);
      alone.insert(alone.begin(), std::string(partner->name) + "=" + std::string(partner->example));
    }
    Options ignored;
    std::string alone_error;
    if (Parse(alone, ignored, alone_error) != Action::kRun) {
      verdict.trouble = where(option.line) + ": " + WhatIsWrong(alone_error);
      return verdict;
    }
  }
  const auto with_command_line = [&](std::size_t count) {
    std::vector<std::string> joined(arguments.begin(), arguments.begin() + count);
    joined.insert(joined.end(), command_line.begin(), command_line.end());
    return joined;
  };
  Options options;
  std::string error;
  if (Parse(with_command_line(arguments.size()), options, error) == Action::kRun) {
    verdict.arguments = std::move(arguments);
    return verdict;
  }
  // Each argument stands alone ("--name=value"), so the parser meets the
  // same fault after the same lines: the first line whose options up to it
  // give that very message is the one to name. A fault of options that need
  // one another is named at the first line that takes part.
  for (std::size_t count = 1; count <= arguments.size(); ++count) {
    std::string partial_error;
    if (Parse(with_command_line(count), options, partial_error) != Action::kRun &&
        partial_error == error) {
      verdict.trouble = where(lines[count - 1]) + ": " + WhatIsWrong(error);
      return verdict;
    }
  }
  verdict.trouble = std::string(path) + ": does not go with the command line: " + WhatIsWrong(error);
  return verdict;
}

Start ReadStartOptions(int argc, const char* const* argv) {
  Start start;
  std::vector<std::string> command_line(argv + std::min(argc, 1), argv + argc);
  for (const std::string& argument : command_line) {
    if (argument == "--version") {
      std::printf("%s\n", VersionText().c_str());
      std::fflush(stdout);
      start.action = Action::kVersion;
      return start;
    }
  }
  // A bad command line, and whatever else it asks for that ends the keyer,
  // as the command line alone has it.
  std::string error;
  start.action = Parse(command_line, start.options, error);
  switch (start.action) {
    case Action::kHelp:
      std::fputs(UsageText().c_str(), stdout);
      std::fflush(stdout);
      return start;
    case Action::kVersion:  // met above
      return start;
    case Action::kExitError:
      std::fprintf(stderr, "%s\n", error.c_str());
      std::fflush(stderr);
      return start;
    case Action::kListOutputs:
      return start;
    case Action::kRun:
      break;
  }

  const std::string path = OptionsFilePath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  std::string text, trouble;
  FileVerdict verdict;
  if (!path.empty() && ReadFile(path, text, trouble)) {
    verdict = JudgeOptionsFile(path, text, command_line);
    trouble = verdict.trouble;
  }
  if (trouble.empty()) {
    std::vector<std::string> joined = verdict.arguments;
    joined.insert(joined.end(), command_line.begin(), command_line.end());
    Parse(joined, start.options, error);  // judged good just now
  }
  if (!trouble.empty()) {
    start.file_trouble = "The options file is not used: " + trouble +
                         ".\n\nThe keyer starts with the command line's options alone: "
                         "no PTT is keyed from the file.";
    std::fprintf(stderr,
                 "marlivox: options file not used: %s; the keyer starts with the command "
                 "line's options alone\n",
                 trouble.c_str());
    std::fflush(stderr);
  }
  return start;
}

}  // namespace options
