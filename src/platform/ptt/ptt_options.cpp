// The keyer's command line: the PTT and sound options and --help.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/ptt/ptt.h"
#include "platform/ptt/ptt_internal.h"

namespace platform::ptt {
namespace {

int rise_ms = 0;
std::string output_name;
int level_db = 0;
bool run_at_start = false;
bool no_window = false;
std::string render_path;

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// HOST:PORT, [IPV6]:PORT. The port is 1 to 65535.
bool ParseAddress(std::string_view text, Options& options) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return false;  // IPv6 needs brackets
  }
  if (host.empty() || !AllDigits(port)) return false;
  port.remove_prefix(std::min(port.find_first_not_of('0'), port.size()));  // 04532 is 4532
  if (port.size() > 5) return false;
  const long number = std::strtol(std::string(port).c_str(), nullptr, 10);
  if (number < 1 || number > 65535) return false;
  options.host = std::string(host);
  options.port = std::to_string(number);
  return true;
}

bool ParseMs(std::string_view text, std::int64_t& ms) {
  if (!AllDigits(text) || text.size() > 6) return false;
  const long value = std::strtol(std::string(text).c_str(), nullptr, 10);
  if (value > kMaxLeadTailMs) return false;
  ms = value;
  return true;
}

// Whole seconds from 1 to kMaxTimeoutS.
bool ParseSeconds(std::string_view text, std::int64_t& ms) {
  if (!AllDigits(text) || text.size() > 6) return false;
  const long value = std::strtol(std::string(text).c_str(), nullptr, 10);
  if (value < 1 || value > kMaxTimeoutS) return false;
  ms = value * 1000;
  return true;
}

}  // namespace

std::string UsageText() {
  return "Usage: marlivox [--ptt HOST:PORT [--ptt-lead MS] [--ptt-tail MS]\n"
         "                 [--ptt-timeout SECONDS]]\n"
         "                [--rise-ms MS] [--level DB] [--output NAME] [--list-outputs]\n"
         "                [--run [--no-window]] [--render FILE.wav]\n"
         "A Morse-code keyer; the message, speed and tone are set in its window.\n"
         "\n"
         "  --ptt HOST:PORT  key the transmitter's push-to-talk through hamlib's\n"
         "                   rig daemon rigctld at HOST:PORT (its default port is\n"
         "                   4532), around every transmission of Test and Run\n"
         "  --ptt-lead MS    PTT goes on MS milliseconds before the first sound of a\n"
         "                   transmission is heard (default 100, at most 10000)\n"
         "  --ptt-tail MS    and off MS milliseconds after its last tone is heard\n"
         "                   (default 50, at most 10000)\n"
         "  --ptt-timeout SECONDS\n"
         "                   no transmission keys PTT longer: then PTT goes off and\n"
         "                   the rest of it is silent (default 300, 1 to 3600).\n"
         "                   A guard process sends 'T 0' also when the keyer is\n"
         "                   killed, crashes or hangs\n"
         "  --rise-ms MS     every tone rises and falls smoothly over MS milliseconds,\n"
         "                   half way at its scheduled edges, so that a keyed\n"
         "                   transmitter sends no key clicks (0 to 20; default 0,\n"
         "                   square edges, or 5 with --ptt)\n"
         "  --level DB       the tone's peak, DB decibels below full scale (0 down\n"
         "                   to -40, whole decibels; default 0), for the ALC of a\n"
         "                   transmitter's microphone input\n"
         "  --output NAME    send the sound to the output NAME (a PulseAudio or\n"
         "                   PipeWire sink, such as the transmitter's sound card)\n"
         "                   rather than the default one\n"
         "  --list-outputs   print the names that --output takes and end\n"
         "  --run            start a Run once the window is up, as a click on Kör\n"
         "                   would, with the fields as loaded (command line only)\n"
         "  --no-window      with --run: key the Run with no window and no display,\n"
         "                   one line on standard output for each change of the\n"
         "                   status and each transmission; end after the last one\n"
         "  --render FILE.wav\n"
         "                   write what a Test would key (the carrier, its pause and\n"
         "                   the message) to FILE.wav, 48000 Hz mono 24-bit, and end\n"
         "                   (no window, no sound, no PTT)\n"
         "  --help           print this and end\n";
}

Action ParseOptions(int argc, const char* const* argv, Options& options, std::string& error) {
  options = Options{};
  bool lead_given = false, tail_given = false, timeout_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return Action::kExitOk;
    if (arg == "--list-outputs") {
      options.list_outputs = true;
      continue;
    }
    if (arg == "--run" || arg == "--no-window") {
      (arg == "--run" ? options.run : options.no_window) = true;
      continue;
    }
    std::string_view name = arg, value;
    bool has_value = false;
    if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name != "--ptt" && name != "--ptt-lead" && name != "--ptt-tail" &&
        name != "--ptt-timeout" && name != "--rise-ms" && name != "--output" &&
        name != "--render" && name != "--level") {
      error = "marlivox: unknown option '" + std::string(arg) + "' (see marlivox --help)";
      return Action::kExitError;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        error = "marlivox: " + std::string(name) + " needs a value (see marlivox --help)";
        return Action::kExitError;
      }
      value = argv[++i];
    }
    if (name == "--rise-ms") {
      std::int64_t ms = 0;
      if (!AllDigits(value) || value.size() > 2 || !ParseMs(value, ms) || ms > kMaxRiseMs) {
        error = "marlivox: --rise-ms needs whole milliseconds from 0 to " +
                std::to_string(kMaxRiseMs) + ", not '" + std::string(value) + "'";
        return Action::kExitError;
      }
      options.rise_ms = static_cast<int>(ms);
    } else if (name == "--level") {
      const bool negative = value.starts_with('-');
      const std::string_view digits = negative ? value.substr(1) : value;
      if (!AllDigits(digits) || digits.size() > 2 ||
          std::strtol(std::string(digits).c_str(), nullptr, 10) > -kMinLevelDb ||
          (!negative && digits.find_first_not_of('0') != std::string_view::npos)) {
        error = "marlivox: --level needs whole decibels from 0 down to " +
                std::to_string(kMinLevelDb) + ", such as -6, not '" + std::string(value) + "'";
        return Action::kExitError;
      }
      options.level_db = -static_cast<int>(std::strtol(std::string(digits).c_str(), nullptr, 10));
    } else if (name == "--render") {
      if (value.empty()) {
        error = "marlivox: --render needs the name of the WAV file to write";
        return Action::kExitError;
      }
      options.render = std::string(value);
    } else if (name == "--output") {
      if (value.empty()) {
        error = "marlivox: --output needs the name of a sound output (see marlivox --list-outputs)";
        return Action::kExitError;
      }
      options.output = std::string(value);
    } else if (name == "--ptt") {
      if (options.enabled) {
        error = "marlivox: --ptt is given twice; the keyer keys one rig daemon";
        return Action::kExitError;
      }
      if (!ParseAddress(value, options)) {
        error = "marlivox: --ptt needs HOST:PORT, such as localhost:4532, not '" +
                std::string(value) + "'";
        return Action::kExitError;
      }
      options.enabled = true;
    } else if (name == "--ptt-timeout") {
      if (!ParseSeconds(value, options.timeout_ms)) {
        error = "marlivox: --ptt-timeout needs whole seconds from 1 to " +
                std::to_string(kMaxTimeoutS) + ", not '" + std::string(value) + "'";
        return Action::kExitError;
      }
      timeout_given = true;
    } else {
      std::int64_t& ms = name == "--ptt-lead" ? options.lead_ms : options.tail_ms;
      if (!ParseMs(value, ms)) {
        error = "marlivox: " + std::string(name) + " needs whole milliseconds from 0 to " +
                std::to_string(kMaxLeadTailMs) + ", not '" + std::string(value) + "'";
        return Action::kExitError;
      }
      (name == "--ptt-lead" ? lead_given : tail_given) = true;
    }
  }
  if ((lead_given || tail_given || timeout_given) && !options.enabled) {
    error = "marlivox: --ptt-lead, --ptt-tail and --ptt-timeout go with --ptt HOST:PORT";
    return Action::kExitError;
  }
  if (options.no_window && !options.run && options.render.empty()) {
    error = "marlivox: --no-window goes with --run: without a window nothing else would start "
            "a Run";
    return Action::kExitError;
  }
  if (options.run && !options.render.empty()) {
    error = "marlivox: --render writes a Test to a file and ends; it does not go with --run";
    return Action::kExitError;
  }
  if (options.rise_ms < 0) options.rise_ms = options.enabled ? kRiseMsWithPtt : 0;
  return options.list_outputs ? Action::kListOutputs : Action::kRun;
}

void KeepStartOptions(const Options& options) {
  internal::KeepOptions(options);
  rise_ms = options.rise_ms;
  output_name = options.output;
  level_db = options.level_db;
  run_at_start = options.run;
  no_window = options.no_window;
  render_path = options.render;
}

int LevelDb() { return level_db; }
bool RunAtStart() { return run_at_start; }
bool NoWindow() { return no_window; }
const std::string& RenderPath() { return render_path; }

int RiseMs() { return rise_ms; }
const std::string& OutputName() { return output_name; }

}  // namespace platform::ptt
