// When the keying thread asks for the sound device, and whether it waits for
// the answer.
//
// The device is opened for the first element of a command that sounds, and
// the keying thread waits for it (the first tone is then heard). An opening
// that fails is tried again, so that a server that comes back in the middle
// of a Run is heard again; but a failed opening may take the device thread
// tens of milliseconds (SDL starts its ALSA back-end and stops it again), so
// within a command a new try comes no sooner than kRetryNs after the last
// failure, and the keying thread does not wait for it: the element keys in
// silence and a later one takes the device once it is open. The rhythm never
// waits for a sound system that is not there.
//
// No clock of its own: times come in as arguments.
#pragma once

#include <cstdint>
#include <optional>

namespace platform::sound {

inline constexpr std::int64_t kRetryNs = 1'000'000'000;

struct OpeningPlan {
  bool ask = false;   // ask the device thread for an opening now
  bool wait = false;  // and wait for its answer
};

// `failed_ns`: when the last opening of this command failed; nothing when
// none has failed since the command began or since a device was open.
OpeningPlan PlanOpening(std::optional<std::int64_t> failed_ns, std::int64_t now_ns);

}  // namespace platform::sound
