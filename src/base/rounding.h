// Rounding shared by the rooms that turn real numbers into whole ones: the
// tone samples (keying/) and the numeric input fields (settings/). Standard
// library only; every room may include it.
#pragma once

#include <cmath>

namespace base {

// The nearest integer, a half going to the even neighbour, whatever the
// floating-point rounding mode of the thread (a toolkit that changed it must
// change neither a tone nor a setting). Exact for |value| below 2^52: the
// floor and the rest below it are both exact there.
inline double RoundHalfEven(double value) {
  const double down = std::floor(value);
  const double rest = value - down;
  if (rest > 0.5) return down + 1;
  if (rest < 0.5) return down;
  return std::fmod(down, 2.0) == 0 ? down : down + 1;
}

}  // namespace base
