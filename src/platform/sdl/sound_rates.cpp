/*
 * Keeps each sound output's learned rate in a state file between runs. TakeKeptRate records the
 * output's key and, when the renderer has learned no rate yet, restores the one stored under that
 * key. KeepRate later writes the renderer's current rate back under the same key, merged into the
 * file's existing text. The file-scope key and windows_kept tie the two calls together: KeepRate
 * writes nothing until TakeKeptRate has set a non-empty key.
 */
#include "platform/sdl/sound_rates.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/files.h"
#include "platform/sound/rate_file.h"
#include "platform/sound/tone_renderer.h"

namespace platform::sdl {
namespace {

std::string key;        // the output open last
int windows_kept = -1;  // the windows of the rate last read or written for it
bool told = false;      // a failed write was reported

std::string StateDirectory() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // Only absolute paths count; a relative value falls through to HOME, and an empty result means
  // no file at all.
  if (state && state[0] == '/') return std::string(state) + "/marlivox";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/state/marlivox";
  return "";
}

// The directory and those above it, made where missing (private to the user,
// as a state directory is).
bool MakeDirectories(const std::string& path) {
  // Searching from index 1 skips the leading slash: "/a/b" makes "/a", then "/a/b" once find
  // returns npos.
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) return true;
  }
}

}  // namespace

void TakeKeptRate(const std::string& output_key) {
  key = output_key;
  sound::RateMemory memory = sound::ReadRateMemory();
  // Zero windows means nothing learned in this process; windows_kept then holds the restored
  // rate's windows for TimeToKeep to compare.
  if (memory.windows == 0) {
    const std::string directory = StateDirectory();
    if (directory.empty()) return;
    const std::string path = directory + "/sound-rates";
    if (const auto text = files::ReadWholeFile(path.c_str())) {
      if (const auto kept = sound::FindRate(*text, key)) {
        memory = *kept;
        sound::RestoreRateMemory(memory);
      }
    }
  }
  windows_kept = memory.windows;
}

void KeepRate(bool ending) {
  const sound::RateMemory memory = sound::ReadRateMemory();
  if (key.empty() || !sound::TimeToKeep(memory.windows, windows_kept, ending)) return;
  const std::string directory = StateDirectory();
  if (directory.empty()) return;
  const std::string path = directory + "/sound-rates";
  // A missing file reads as empty text.
  const std::string old = files::ReadWholeFile(path.c_str()).value_or("");
  if (MakeDirectories(directory) &&
      files::ReplaceFile(path.c_str(), sound::WithRate(old, key, memory))) {
    // Advanced only on success, so TimeToKeep keeps comparing against the last rate actually
    // written.
    windows_kept = memory.windows;
  } else if (!told) {
    // Never reset, so at most one report per process.
    told = true;
    std::fprintf(stderr,
                 "MARLIVOX: the sound output's rate could not be kept in %s; the next start "
                 "learns it again\n",
                 path.c_str());
    std::fflush(stderr);
  }
}

}  // namespace platform::sdl
