// The command line's parser and --help, both read from the table of options.
#include "options/options.h"

#include <string>
#include <vector>

#ifndef MARLIVOX_VERSION
#error "MARLIVOX_VERSION is given by the build"
#endif

namespace options {
namespace {

constexpr std::string_view kProgram = "marlivox: ";
constexpr std::size_t kUsageWidth = 72;  // the synopsis wraps before this column
constexpr std::size_t kHelpColumn = 19;  // where an option's lines of --help begin

std::string Synopsis(const Row& row) {
  std::string text(row.name);
  if (!row.value.empty()) text += " " + std::string(row.value);
  return text;
}

// "--a, --b and --c", of the options that go with `partner`.
std::string GoingWith(std::string_view partner) {
  std::vector<std::string_view> names;
  for (const Row& row : Rows())
    if (row.goes_with == partner) names.push_back(row.name);
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// The options that go with another stand inside its brackets. A line that
// holds no more breaks; so does a line of options inside brackets once they
// close, so that what stands together is seen together.
std::string UsageLine() {
  struct Piece {
    std::string text;
    std::size_t depth;
  };
  std::vector<Piece> pieces;
  for (const Row& row : Rows()) {
    if (row.action == Action::kHelp || row.action == Action::kVersion || !row.goes_with.empty())
      continue;
    pieces.push_back({"[" + Synopsis(row), 0});
    for (const Row& partner : Rows()) {
      if (partner.goes_with == row.name) pieces.push_back({"[" + Synopsis(partner) + "]", 1});
    }
    pieces.back().text += "]";
  }
  const std::string start = "Usage: marlivox ";
  std::string text = start;
  std::size_t line_depth = 0, column = start.size();
  bool first_on_line = true;
  for (const Piece& piece : pieces) {
    if (!first_on_line &&
        (column + 1 + piece.text.size() > kUsageWidth || piece.depth < line_depth)) {
      text += "\n" + std::string(start.size() + piece.depth, ' ');
      column = start.size() + piece.depth;
      line_depth = piece.depth;
      first_on_line = true;
    }
    if (!first_on_line) {
      text += " ";
      ++column;
    }
    text += piece.text;
    column += piece.text.size();
    first_on_line = false;
  }
  return text + "\n";
}

}  // namespace

const Row* FindRow(std::string_view name) {
  for (const Row& row : Rows()) {
    if (row.name == name || (!row.alias.empty() && row.alias == name)) return &row;
  }
  return nullptr;
}

Action Parse(const std::vector<std::string>& arguments, Options& options, std::string& error) {
  options = Options{};
  const std::span<const Row> rows = Rows();
  std::vector<bool> given(rows.size(), false);
  Action action = Action::kRun;
  const auto fail = [&](std::string_view what) {
    error = std::string(kProgram) + std::string(what);
    return Action::kExitError;
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    std::string_view name = argument, value;
    bool has_value = false;
    if (const std::size_t eq = argument.find('=');
        argument.starts_with("--") && eq != std::string_view::npos) {
      name = argument.substr(0, eq);
      value = argument.substr(eq + 1);
      has_value = true;
    }
    const Row* row = FindRow(name);
    if (row == nullptr) {
      return fail("unknown option '" + std::string(argument) + "' (see marlivox --help)");
    }
    given[static_cast<std::size_t>(row - rows.data())] = true;
    if (row->value.empty()) {
      if (has_value) return fail(std::string(row->name) + " takes no value (see marlivox --help)");
      if (row->action == Action::kHelp || row->action == Action::kVersion) return row->action;
      if (row->action != Action::kRun) action = row->action;
      // A switch that is kept rather than ending the keyer.
      if (std::string what; row->take && !row->take({}, options, what)) return fail(what);
      continue;
    }
    if (!has_value) {
      if (i + 1 >= arguments.size())
        return fail(std::string(name) + " needs a value (see marlivox --help)");
      value = arguments[++i];
    }
    if (std::string what; !row->take(value, options, what)) return fail(what);
  }
  // An option given without the one it goes with.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (!given[r] || rows[r].goes_with.empty()) continue;
    const Row* partner = FindRow(rows[r].goes_with);
    if (given[static_cast<std::size_t>(partner - rows.data())]) continue;
    // Or one of the others that do instead.
    std::string others;
    bool other_given = false;
    for (std::string_view rest = rows[r].or_with; !rest.empty();) {
      const std::size_t space = rest.find(' ');
      const Row* other = FindRow(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
      if (other == nullptr) continue;
      if (given[static_cast<std::size_t>(other - rows.data())]) other_given = true;
      others += " or " + Synopsis(*other);
    }
    if (other_given) continue;
    if (!others.empty()) return fail(std::string(rows[r].name) + " goes with " +
                                     Synopsis(*partner) + others);
    return fail(GoingWith(partner->name) + " go with " + Synopsis(*partner));
  }
  // PTT is keyed one way; a line keys one thing.
  const platform::serial::LineOptions& lines = options.serial;
  if (options.ptt.enabled && !lines.ptt.port.empty())
    return fail("--ptt and --ptt-line both key PTT; give one of them");
  if (!lines.key.port.empty() && lines.key == lines.ptt)
    return fail("--key-line and --ptt-line name the same line, " +
                std::string(platform::serial::LineName(lines.key.line)) + " of " + lines.key.port);
  // What the options decide together: --no-window needs a Run to key, and
  // --render writes a Test and ends, so it starts no Run; a keyed
  // transmitter gets soft edges unless --rise-ms says otherwise.
  if (action == Action::kRun && options.start.no_window && !options.start.run)
    return fail("--no-window goes with --run: without a window nothing else would start a Run");
  if (action == Action::kRun && options.start.run && !options.start.render.empty())
    return fail("--render writes what a Test keys to a file and ends; it does not go with --run");
  if (!given[static_cast<std::size_t>(FindRow("--rise-ms") - rows.data())] &&
      (options.ptt.enabled || !lines.ptt.port.empty()))
    options.sound.rise_ms = platform::sdl::kRiseMsWithPtt;
  return action;
}

std::string UsageText() {
  std::string text = UsageLine() +
                     "A Morse-code keyer; the message, speed and tone are set in its window.\n"
                     "\n";
  for (const Row& row : Rows()) {
    const std::string synopsis = "  " + Synopsis(row);
    std::string_view help = row.help;
    text += synopsis;
    if (synopsis.size() + 2 > kHelpColumn) {
      text += "\n" + std::string(kHelpColumn, ' ');
    } else {
      text += std::string(kHelpColumn - synopsis.size(), ' ');
    }
    for (std::size_t end; (end = help.find('\n')) != std::string_view::npos;) {
      text += std::string(help.substr(0, end)) + "\n" + std::string(kHelpColumn, ' ');
      help.remove_prefix(end + 1);
    }
    text += std::string(help) + "\n";
  }
  return text +
         "\n"
         "Options are also read from ${XDG_CONFIG_HOME:-~/.config}/marlivox/options,\n"
         "one a line as on the command line (such as --ptt localhost:4532); the\n"
         "command line wins. The window's settings are kept in marlivox.cnf in the\n"
         "directory the keyer is started in.\n";
}

std::string VersionText() { return std::string("marlivox ") + MARLIVOX_VERSION; }

}  // namespace options
