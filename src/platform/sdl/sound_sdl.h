// The sound output over SDL2 (OpenSoundOutput ... ReleaseToneSound of
// platform.h), plus the two hooks that the event source and the process end
// call. The samples are rendered by platform/sound/tone_renderer.
#pragma once

#include <cstdint>

namespace platform::sdl {

// At start-up, before any thread but the first exists: sets what the sound
// server's client library reads from the environment (the latency asked of a
// PulseAudio server), and the tone's level (--level).
void PrepareSound();

// Readies SDL's audio in the background (finding the sound system and
// connecting to a sound server take some tens of milliseconds), so that the
// first command's first tone comes as soon as the later ones'. Nothing is
// said when it fails: the first element tries again and says why.
void WarmUpSound();

// The keyer is about to wait for user input: the next command starts a fresh
// keying schedule and says again what sound it lacks. Once the last tone has been heard
// the sound device is closed, so that an idle keyer costs no processor time;
// the next element opens it again. May wait for the few milliseconds that the
// last tone still takes to play out. Does nothing while a tone sounds.
void EnterIdle();

// How long after its stamp on the keying schedule an edge keyed now is
// heard (or keys the key line, with no sound output); 0 with neither.
std::int64_t HeardDelayNs();

// When the last tone stamped so far has played out of the sound device, as
// EnterIdle waits for it; 0 when nothing waits (no device, a tone sounding).
std::int64_t PlayedOutNs();

// Called while a sleep serves the window: a tone that would be heard past
// the time PTT's time-out silences the transmission from is stopped, its
// fall ending as that time is heard.
void CutToneOnPttTimeout();

// Closes the sound device and SDL's audio; the end of the process. False when
// the sound server held that up for longer than a fifth of a second: the
// process then ends without waiting for it.
bool ShutdownSound();

// --render: no device is opened; the caller begins the stream and renders
// its samples itself (sound::BeginStream, sound::RenderSamples), and every
// edge is placed on the sample of its stamp (no delay). Call before the
// first element.
void UseNoDevice();

}  // namespace platform::sdl
