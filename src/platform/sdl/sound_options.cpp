// The sound's share of the options, kept for the output's opening.
#include "platform/sdl/sound_options.h"

namespace platform::sdl {
namespace {

/* Module state */
int rise_ms = 0;
int level_db = 0;

}  // namespace

void KeepSoundOptions(const SoundOptions& options) {
  rise_ms = options.rise_ms;
  level_db = options.level_db;
}

int RiseMs() { return rise_ms; }
int LevelDb() { return level_db; }

}  // namespace platform::sdl
