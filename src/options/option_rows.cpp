// The table of the keyer's options. An option is a row here and a field in
// its part's share (options.h); the parser and --help read only this table.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "options/options.h"

namespace options {
namespace {

namespace ptt = platform::ptt;
namespace sdl = platform::sdl;

// An empty text is refused, and so is any sign or space: "+5", "-1" and " 5" all fail, so only
// plain ASCII digits reach strtol.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Whole numbers from `low` to `high`, written with at most `digits` digits.
bool ParseWhole(std::string_view text, std::size_t digits, long low, long high, long& value) {
  // The digit limit counts every character, leading zeros included: ParseWhole("0100", 3, …) fails
  // although the value is 100. Checking it before strtol also keeps the value well inside a long.
  if (!AllDigits(text) || text.size() > digits) return false;
  // The view is copied into a std::string because strtol needs a terminated string, and a
  // string_view need not be one.
  value = std::strtol(std::string(text).c_str(), nullptr, 10);
  return value >= low && value <= high;
}

// HOST:PORT, [IPV6]:PORT. The port is 1 to 65535.
bool ParseAddress(std::string_view text, ptt::Options& options) {
  std::string_view host, port;
  // In the bracketed form, "[::1]:4532" has its close at 4 and a ':' at 5, which gives the host
  // "::1" and the port "4532". "[::1]" alone fails, because nothing follows the bracket.
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits host from port. A host that still holds a colon is refused, so
    // "::1:4532" fails and IPv6 must be bracketed.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return false;  // IPv6 needs brackets
  }
  // ":4532" fails for its empty host; an empty or signed port fails AllDigits.
  if (host.empty() || !AllDigits(port)) return false;
  // Stripping zeros makes the five-digit limit count significant digits only. For "00000",
  // find_first_not_of gives npos, min clamps it to the size, and the port becomes empty;
  // ParseWhole then fails on it, so port 0 is refused.
  port.remove_prefix(std::min(port.find_first_not_of('0'), port.size()));  // 04532 is 4532
  long number = 0;
  if (!ParseWhole(port, 5, 1, 65535, number)) return false;
  options.host = std::string(host);
  // The port is stored as it was parsed, so "04532" is kept as "4532".
  options.port = std::to_string(number);
  return true;
}

bool TakePtt(std::string_view value, Options& options, std::string& error) {
  // A second --ptt is refused before its value is looked at, whatever that value is.
  if (options.ptt.enabled) {
    error = "--ptt is given twice; the keyer keys one rig daemon";
    return false;
  }
  if (!ParseAddress(value, options.ptt)) {
    error = "--ptt needs HOST:PORT, such as localhost:4532, not '" + std::string(value) + "'";
    return false;
  }
  // The flag is set only after the address has parsed. A refused value therefore leaves --ptt
  // counted as not given by this option.
  options.ptt.enabled = true;
  return true;
}

bool TakeLeadOrTail(std::string_view name, std::string_view value, std::int64_t& ms,
                    std::string& error) {
  long number = 0;
  // Six digits admit at most 999999, and the range check then applies ptt::kMaxLeadTailMs. Both
  // --ptt-lead and --ptt-tail go through here, so they share one message shape.
  if (!ParseWhole(value, 6, 0, ptt::kMaxLeadTailMs, number)) {
    error = std::string(name) + " needs whole milliseconds from 0 to " +
            std::to_string(ptt::kMaxLeadTailMs) + ", not '" + std::string(value) + "'";
    return false;
  }
  ms = number;
  return true;
}

bool TakeLead(std::string_view value, Options& options, std::string& error) {
  return TakeLeadOrTail("--ptt-lead", value, options.ptt.lead_ms, error);
}

bool TakeTail(std::string_view value, Options& options, std::string& error) {
  return TakeLeadOrTail("--ptt-tail", value, options.ptt.tail_ms, error);
}

bool TakeTimeout(std::string_view value, Options& options, std::string& error) {
  long seconds = 0;
  if (!ParseWhole(value, 6, 1, ptt::kMaxTimeoutS, seconds)) {
    error = "--ptt-timeout needs whole seconds from 1 to " + std::to_string(ptt::kMaxTimeoutS) +
            ", not '" + std::string(value) + "'";
    return false;
  }
  // The multiplication is done in 64 bits, so the seconds can become milliseconds without
  // overflowing a long.
  options.ptt.timeout_ms = std::int64_t{seconds} * 1000;
  return true;
}

bool TakeRiseMs(std::string_view value, Options& options, std::string& error) {
  long ms = 0;
  // At most two digits are read, and then the range check applies sdl::kMaxRiseMs.
  if (!ParseWhole(value, 2, 0, sdl::kMaxRiseMs, ms)) {
    error = "--rise-ms needs whole milliseconds from 0 to " + std::to_string(sdl::kMaxRiseMs) +
            ", not '" + std::string(value) + "'";
    return false;
  }
  options.sound.rise_ms = static_cast<int>(ms);
  return true;
}

bool TakeOutput(std::string_view value, Options& options, std::string& error) {
  if (value.empty()) {
    error = "--output needs the name of a sound output (see marlivox --list-outputs)";
    return false;
  }
  options.sound.output = std::string(value);
  return true;
}

// PORT[:DTR|:RTS], the line `line` when none is named.
bool TakeLine(std::string_view name, std::string_view value, platform::serial::Line line,
              platform::serial::LineSpec& spec, std::string& error) {
  // A line spec whose port is already non-empty counts as given earlier in the same parse.
  if (!spec.port.empty()) {
    error = std::string(name) + " is given twice";
    return false;
  }
  if (!platform::serial::ParseLineSpec(value, line, spec)) {
    error = std::string(name) + " needs PORT, PORT:DTR or PORT:RTS, such as /dev/ttyUSB0:" +
            platform::serial::LineName(line) + ", not '" + std::string(value) + "'";
    return false;
  }
  return true;
}

bool TakeKeyLine(std::string_view value, Options& options, std::string& error) {
  // The key line defaults to DTR and the PTT line to RTS. Given the same port with neither line
  // named, the two are therefore different lines.
  return TakeLine("--key-line", value, platform::serial::Line::kDtr, options.serial.key, error);
}

bool TakePttLine(std::string_view value, Options& options, std::string& error) {
  return TakeLine("--ptt-line", value, platform::serial::Line::kRts, options.serial.ptt, error);
}

bool TakeLevel(std::string_view value, Options& options, std::string& error) {
  // "-6" gives db 6 and level_db -6. "0" and "-0" both give 0. "6" is refused because a value
  // without a minus must be zero. The largest magnitude taken is -sdl::kMinLevelDb.
  const bool negative = value.starts_with('-');
  long db = 0;
  if (!ParseWhole(negative ? value.substr(1) : value, 2, 0, -sdl::kMinLevelDb, db) ||
      (!negative && db != 0)) {
    error = "--level needs whole decibels from 0 down to " + std::to_string(sdl::kMinLevelDb) +
            ", such as -6, not '" + std::string(value) + "'";
    return false;
  }
  options.sound.level_db = -static_cast<int>(db);
  return true;
}

// Switches ignore the value and the error. Parse calls them with an empty value, once for each
// time they are given, so repeating one changes nothing.
bool TakeRun(std::string_view, Options& options, std::string&) {
  options.start.run = true;
  return true;
}

bool TakeNoWindow(std::string_view, Options& options, std::string&) {
  options.start.no_window = true;
  return true;
}

bool TakeRender(std::string_view value, Options& options, std::string& error) {
  if (value.empty()) {
    error = "--render needs the name of the WAV file to write";
    return false;
  }
  options.start.render = std::string(value);
  return true;
}

// The order of the rows is the order of --help and of the usage line. .goes_with names a row that
// must also be given; .or_with lists space-separated alternatives that satisfy it instead. A row
// with an .action other than kRun ends or redirects the start rather than keeping a value.
constexpr std::array kRows = {
    Row{.name = "--ptt", .value = "HOST:PORT", .example = "localhost:4532", .take = TakePtt,
        .help = "key the transmitter's push-to-talk through hamlib's\n"
                "rig daemon rigctld at HOST:PORT (its default port is\n"
                "4532), around every transmission of Test and Run"},
    Row{.name = "--ptt-line", .value = "PORT[:RTS|:DTR]", .take = TakePttLine,
        .help = "key push-to-talk on the serial port's RTS (the default)\n"
                "or DTR line instead of through a rig daemon, with the\n"
                "same lead, tail and time-out; one port serves both\n"
                "lines. Not together with --ptt"},
    Row{.name = "--key-line", .value = "PORT[:DTR|:RTS]", .take = TakeKeyLine,
        .help = "key a CW transmitter on the serial port's DTR (the\n"
                "default) or RTS line, in step with every tone heard;\n"
                "the sound plays on as the sidetone. PORT is best given\n"
                "by its stable name under /dev/serial/by-id/ (the user\n"
                "must be in the group 'dialout')"},
    Row{.name = "--ptt-lead", .value = "MS", .goes_with = "--ptt", .or_with = "--ptt-line",
        .take = TakeLead,
        .help = "PTT goes on MS milliseconds before the first sound of a\n"
                "transmission is heard (default 100, at most 10000)"},
    Row{.name = "--ptt-tail", .value = "MS", .goes_with = "--ptt", .or_with = "--ptt-line",
        .take = TakeTail,
        .help = "and off MS milliseconds after its last tone is heard\n"
                "(default 50, at most 10000)"},
    Row{.name = "--ptt-timeout", .value = "SECONDS", .goes_with = "--ptt",
        .or_with = "--ptt-line --key-line", .take = TakeTimeout,
        .help = "no transmission keys PTT longer, nor holds the key\n"
                "line down or the PTT line on: then they go off and the\n"
                "rest of it is silent (default 300, 1 to 3600). A guard\n"
                "process turns PTT and both serial lines off also when\n"
                "the keyer is killed, crashes or hangs"},
    Row{.name = "--rise-ms", .value = "MS", .take = TakeRiseMs,
        .help = "every tone rises and falls smoothly over MS milliseconds,\n"
                "half way at its scheduled edges, so that a keyed\n"
                "transmitter sends no key clicks (0 to 20; default 0,\n"
                "square edges, or 5 with --ptt or --ptt-line)"},
    Row{.name = "--level", .value = "DB", .take = TakeLevel,
        .help = "the tone's peak, DB decibels below full scale (whole\n"
                "decibels, 0 down to -40; default 0), so that a\n"
                "transmitter's ALC is not overdriven"},
    Row{.name = "--output", .value = "NAME", .take = TakeOutput,
        .help = "send the sound to the output NAME (a PulseAudio or\n"
                "PipeWire sink, such as the transmitter's sound card)\n"
                "rather than the default one"},
    Row{.name = "--run", .where = Where::kCommandLineOnly, .take = TakeRun,
        .help = "start a Run once the window is up, as a click on \"Kör\"\n"
                "would, with the fields as loaded"},
    Row{.name = "--no-window", .where = Where::kCommandLineOnly, .take = TakeNoWindow,
        .help = "with --run: key the Run without a window or display, from\n"
                "marlivox.cnf in the working directory; one line on\n"
                "standard output for each change of the status and each\n"
                "transmission; end after the last one"},
    Row{.name = "--render", .value = "FILE.wav", .where = Where::kCommandLineOnly,
        .take = TakeRender,
        .help = "write what a Test would key (the carrier, its pause and\n"
                "the message) to FILE.wav, 48000 Hz mono 24-bit, and end:\n"
                "no window, no sound, no PTT"},
    Row{.name = "--list-outputs", .where = Where::kCommandLineOnly,
        .action = Action::kListOutputs, .help = "print the names that --output takes and end"},
    Row{.name = "--help", .alias = "-h", .where = Where::kCommandLineOnly,
        .action = Action::kHelp, .help = "print this and end"},
    Row{.name = "--version", .where = Where::kCommandLineOnly, .action = Action::kVersion,
        .help = "print the name and version and end"},
};

}  // namespace

// The span covers the static table, so pointers from FindRow stay valid, and Parse turns them into
// indices by subtracting rows.data().
std::span<const Row> Rows() { return kRows; }

}  // namespace options
