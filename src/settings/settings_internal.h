// The module state of the settings room, in one place, shared only with its
// test hooks (settings_testing.cpp, settings_file_testing.cpp). Not for the
// rooms above.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "settings/settings_file.h"
#include "settings/settings_model.h"

namespace settings::internal {

// settings_model.cpp
struct Model {
  Numbers numbers;
  std::array<std::u16string, 10> texts;  // MV001 first
};
extern Model model;

inline constexpr std::size_t kMessageKey = 2;  // MV003: the message, third of the ten keys

// settings_file.cpp
struct FileState {
  SettingsRows table;
  std::u16string lookup_result;
};
extern FileState file_state;

}  // namespace settings::internal
