// The keyer without a window: the platform of `--no-window --run` (a beacon
// on a machine with no display) and of `--render FILE.wav`. The same contract
// (platform.h) as the Qt window and the tests' fake, with the real keying
// schedule, sound output and push-to-talk; no toolkit is linked.
//
// There is no window: the controls are kept in memory, so that the fields
// the settings fill can be read back as the window's are; a message box is a
// line on standard error; there are no events and no keyboard. The displays
// the caller names (TellLabels) are told on standard output instead, one
// line with a time stamp each time one shows a new text, for a journal.
//
// Rendering: the keying runs in virtual time, an hour ahead of the clock, so
// that no clock re-anchors the schedule; the sound output opens no device,
// and the stream's samples, rendered by the same renderer the sound device
// plays, are kept for a WAV file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::headless {

// The labels, by control number, whose new texts are told on standard output,
// each as "TIME NAME: TEXT" (NAME as a screen reader calls the label). A text
// equal to the one told before, and an empty one, are not told.
void TellLabels(std::span<const int> numbers);

// From now on the keying is rendered (call before InitAdapters): no sound
// device, no PTT, virtual time.
void BeginRender();

// The samples rendered: the stream from the start of the keying to the end
// of its last step, 24-bit values at the tone sample rate. With slopes the
// stream starts half a slope earlier, so that a tone at the very start has
// its whole rise: every edge is then that many samples later in it.
// Nothing when the keying lasted longer than kMaxRenderSeconds.
constexpr int kMaxRenderSeconds = 600;
std::optional<std::vector<std::int32_t>> FinishRender();

// A mono 24-bit PCM RIFF/WAVE file image of `samples` at the tone sample rate.
std::string WaveImage(std::span<const std::int32_t> samples);

// The exit code EndProcess ends with (0 unless set).
void SetExitCode(int code);

}  // namespace platform::headless
