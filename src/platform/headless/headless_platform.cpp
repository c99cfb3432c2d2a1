// The platform without a window: start-up and end, the controls kept in
// memory, message boxes on standard error, the labels told on standard
// output as what they say is heard (display_timing.h): the keying runs ahead
// of the sound by the sound output's delay. The sleep is in headless_sleep.cpp, the render in
// headless_render.cpp; the sound output (platform/sdl) and the transmissions'
// push-to-talk (platform/ptt) are the window's own.
#include <stdio.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/display_timing.h"
#include "platform/headless/headless.h"
#include "platform/headless/headless_internal.h"
#include "platform/platform.h"
#include "platform/ptt/ptt.h"
#include "platform/serial/serial.h"
#include "platform/sdl/sound_sdl.h"
#include "platform/start_notes.h"

namespace platform {
namespace {

struct Control {
  int number = 0;
  std::u16string text;
};

/* Module state */
std::map<ControlHandle, Control> controls;
ControlHandle last_handle = 0;
std::set<int> told_numbers;
std::map<int, std::u16string> last_told;  // by control number
std::map<int, std::string> waiting_lines;  // told, not yet heard, by id
int last_line_id = 0;
int exit_code = 0;

// UTF-16 as UTF-8; a lone surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// "2026-05-01 12:00:00.250", local time: when the line was told.
std::string TimeStamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[40];
  const std::size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%03ld", now.tv_nsec / 1'000'000);
  return text;
}

// A display's new text, told once: the same text again, or an emptied
// display, says nothing new.
void Tell(int number, std::u16string_view name, std::u16string_view text) {
  if (!told_numbers.contains(number)) return;
  const std::size_t first = text.find_first_not_of(u' ');
  const std::u16string_view shown = first == std::u16string_view::npos ? u"" : text.substr(first);
  std::u16string& last = last_told[number];
  if (shown == last) return;
  last = shown;
  if (shown.empty()) return;
  waiting_lines[++last_line_id] = ToUtf8(name) + ": " + ToUtf8(shown);
  display_timing::Changed(last_line_id);
}

void WriteLines(const std::vector<int>& ids) {
  for (int id : ids) {
    const auto it = waiting_lines.find(id);
    if (it == waiting_lines.end()) continue;
    std::printf("%s %s\n", TimeStamp().c_str(), it->second.c_str());
    waiting_lines.erase(it);
  }
  if (!ids.empty()) std::fflush(stdout);
}

}  // namespace

namespace headless::internal {

void TimeLines() { display_timing::Pause(clock::NowNs(), sdl::HeardDelayNs()); }

void WriteDueLines() { WriteLines(display_timing::TakeDue(clock::NowNs())); }

}  // namespace headless::internal

namespace headless {

void TellLabels(std::span<const int> numbers) { told_numbers.insert(numbers.begin(), numbers.end()); }

void SetExitCode(int code) { exit_code = code; }

}  // namespace headless

// ---- Start-up and end -------------------------------------------------------

// Without a window there is no box to show a note in: the line on standard
// error that the caller wrote is all.
void NoteForStart(std::string, std::string) {}

void InitAdapters() {
  if (headless::internal::Rendering()) {
    sdl::UseNoDevice();
    return;
  }
  sdl::PrepareSound();  // the environment is changed while no other thread runs
  ptt::Start();         // the first other thread, with the --ptt option only
  sdl::WarmUpSound();
}

// There is no surface to draw and no keyboard to poll: the steps that need
// them are not taken without a window.
bool PrepareSurface() { return true; }
bool PrepareInput() { return true; }

void EndProcess() {
  serial::ReleaseNow();  // the transmitter first
  ptt::ReleaseNow();
  if (!headless::internal::Rendering()) {
    // The last tone is heard out, and the last lines are told as what they
    // say is heard (the end of the last pause).
    headless::internal::TimeLines();
    headless::internal::WriteLinesUntil(sdl::PlayedOutNs());
    sdl::EnterIdle();
    while (const std::optional<std::int64_t> due_ns = display_timing::NextDue())
      headless::internal::WriteLinesUntil(*due_ns);
  }
  WriteLines(display_timing::TakeAll());
  const bool sound_closed = sdl::ShutdownSound();
  std::fflush(nullptr);
  if (!sound_closed) _exit(exit_code);
  std::exit(exit_code);
}

void ShowMessageBox(std::u16string_view title, std::u16string_view text) {
  std::fprintf(stderr, "%s: %s\n", ToUtf8(title).c_str(), ToUtf8(text).c_str());
  std::fflush(stderr);
}

// ---- Window, surface, fonts: nothing to show them on ------------------------

void OpenWindow(std::u16string_view, int, int) {}
void CloseWindow() { controls.clear(); }
void OpenSurface(int, int, int, int) {}
void ClearSurface(std::uint8_t, std::uint8_t, std::uint8_t) {}
void BeginDraw() {}
void EndDraw() {}
void PresentSurface() {}
FontHandle CreateFont(std::u16string_view, int, bool) { return 1; }

// ---- Controls: kept in memory ------------------------------------------------

ControlHandle CreateControl(int number, ControlKind, int, int, int, int,
                            std::u16string_view text) {
  controls[++last_handle] = Control{number, std::u16string(text)};
  return last_handle;
}

void DestroyControl(ControlHandle control) { controls.erase(control); }
void SetControlFont(ControlHandle, FontHandle) {}
void SetControlTextColor(ControlHandle, std::uint8_t, std::uint8_t, std::uint8_t) {}

std::u16string ControlText(ControlHandle control) {
  const auto it = controls.find(control);
  return it == controls.end() ? std::u16string() : it->second.text;
}

// Where a screen reader would hear a display's new text, it is told.
void SetAccessibleName(ControlHandle control, std::u16string_view name) {
  const auto it = controls.find(control);
  if (it != controls.end()) Tell(it->second.number, name, it->second.text);
}

// ---- Events and keyboard: none ------------------------------------------------

// Without a window nothing raises an event; the keyer without one never
// waits for the user (it runs and ends), so a wait is only an idle one.
Event WaitEvent() {
  for (;;) pause();
}
std::optional<Event> PollEvent() { return std::nullopt; }

bool BindKeyboard() { return false; }
bool ReadKeyboard(KeyStates&) { return false; }
int EscapeKey() { return 0; }

}  // namespace platform
