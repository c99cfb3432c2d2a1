/*
 * Parses and rewrites the text of kept rates line by line. Lines splits the text, and ReadLine
 * turns each line into a rate and a key or rejects it. FindRate keeps the last readable line of
 * the key. WithRate rebuilds the text under the header, and TimeToKeep decides when such a rewrite
 * is due.
 */
#include "platform/sound/rate_file.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace platform::sound {
namespace {

constexpr double kMaxPpm = 1000;      // the loop's own limit
constexpr int kMaxWindows = 1'000'000'000;
constexpr std::string_view kHeader =
    "# marlivox: how fast each sound output's clock runs against the system's (ppm),\n"
    "# and the two-second windows measured; written by the keyer, read at each opening\n";

struct Line {
  RateMemory memory;
  std::string_view key;
};

// One line "<ppm> <windows> <key>"; nothing when it is not one.
std::optional<Line> ReadLine(std::string_view line) {
  // A trailing carriage return is dropped, so that a file with CRLF endings still reads.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return std::nullopt;
  const char* p = line.data();
  const char* end = line.data() + line.size();
  double ppm = 0;
  auto [after_ppm, ppm_error] = std::from_chars(p, end, ppm);
  if (ppm_error != std::errc() || after_ppm == end || *after_ppm != ' ') return std::nullopt;
  int windows = 0;
  auto [after_windows, windows_error] = std::from_chars(after_ppm + 1, end, windows);
  if (windows_error != std::errc() || after_windows == end || *after_windows != ' ')
    return std::nullopt;
  const std::string_view key(after_windows + 1, static_cast<std::size_t>(end - after_windows - 1));
  if (!std::isfinite(ppm) || std::abs(ppm) > kMaxPpm || windows < 0 || windows > kMaxWindows ||
      key.empty())
    return std::nullopt;
  // The file holds ppm and the memory holds a plain fraction, so -101.2345 becomes about
  // -1.012e-4.
  return Line{RateMemory{ppm * 1e-6, windows}, key};
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t n = text.find('\n');
    lines.push_back(text.substr(0, n));
    // A last piece with no newline is kept; a text ending in a newline gives no empty last line,
    // since the loop stops on the empty rest.
    if (n == std::string_view::npos) break;
    text.remove_prefix(n + 1);
  }
  return lines;
}

std::string OneLine(std::string_view key) {
  std::string flat(key);
  for (char& c : flat) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return flat;
}

std::string Format(const RateMemory& memory, std::string_view key) {
  // Locale-free, and fine enough that the rate read back keys a 20-minute
  // Run within a fraction of a sample of the one written.
  char number[64];
  auto [end, error] = std::to_chars(number, number + sizeof number, memory.integral * 1e6,
                                    std::chars_format::fixed, 4);
  std::string line(number, error == std::errc() ? end : number);
  line += ' ';
  line += std::to_string(memory.windows);
  line += ' ';
  line += key;
  line += '\n';
  return line;
}

}  // namespace

std::optional<RateMemory> FindRate(std::string_view text, std::string_view key) {
  std::optional<RateMemory> found;
  for (std::string_view line : Lines(text)) {
    const std::optional<Line> read = ReadLine(line);
    // Later lines win, so of two lines for one key the last one decides.
    if (read && read->key == key) found = read->memory;
  }
  return found;
}

std::string WithRate(std::string_view text, std::string_view key, const RateMemory& memory) {
  const std::string own = OneLine(key);
  std::string out(kHeader);
  bool placed = false;
  for (std::string_view line : Lines(text)) {
    const std::optional<Line> read = ReadLine(line);
    if (!read) continue;
    if (read->key != own) {
      out += Format(read->memory, read->key);
    } else if (!placed) {
      out += Format(memory, own);
      placed = true;
    }
  }
  if (!placed) out += Format(memory, own);
  return out;
}

bool TimeToKeep(int windows, int kept, bool ending) {
  // With kept 20: 36 windows writes at once, 30 only at the ending, and 5 at once (the loop went
  // back to locking).
  if (windows == 0 || windows == kept) return false;
  return ending || windows < kept || windows >= kept + kKeepEvery;
}

}  // namespace platform::sound
