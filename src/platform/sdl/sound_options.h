// The sound's share of the keyer's options (--rise-ms, --output), as main()
// hands it over before anything starts. The command line and the options
// file are read in options/, which fills this struct; the sound knows no
// other option.
#pragma once

#include <string>

namespace platform::sdl {

// --rise-ms: 0 to kMaxRiseMs; when not given, square edges (0), or
// kRiseMsWithPtt once --ptt keys a transmitter.
constexpr int kMaxRiseMs = 20;
constexpr int kRiseMsWithPtt = 5;

// --level: the tone's peak in whole decibels below the tone image's, 0 down
// to kMinLevelDb.
constexpr int kMinLevelDb = -40;

struct SoundOptions {
  int rise_ms = 0;     // every tone rises and falls over this, in ms
  std::string output;  // --output; empty: the sound system's default
  int level_db = 0;    // --level
};

// Keeps the options the keyer starts with, before the sound output opens.
void KeepSoundOptions(const SoundOptions& options);

// The slope of every tone's rise and fall, in ms, as kept.
int RiseMs();

// The tone's level in decibels, as kept.
int LevelDb();

}  // namespace platform::sdl
