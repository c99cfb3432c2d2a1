// The state that the release on every ending reads, and the one way the
// worker writes to the daemon, ordered against that release. Shared by
// ptt.cpp, ptt_worker.cpp and ptt_release.cpp, and by serial/serial.cpp for
// the handlers of the ending signals, which drop the serial lines too.
#pragma once

#include <signal.h>

#include <atomic>

namespace platform::ptt::internal {

// The signals that end the process and release PTT on their way.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

enum Gate : int { kOpen = 0, kWriting = 1, kClosed = 2 };

// Read by ReleaseNow, from any thread or a signal handler (ptt_release.cpp).
extern std::atomic<int> connection_fd;
extern std::atomic<int> guard_fd;
extern std::atomic<int> gate;
// The commands on the connection that the daemon has not answered yet, as the
// control last counted them (a count that lags makes the release count as
// unconfirmed, never the other way).
extern std::atomic<int> unanswered;
static_assert(std::atomic<int>::is_always_lock_free);

// Writes a whole command through the gate; false when the gate is closed for
// good or the write failed.
bool Write(int fd, const char* command);

// Installs the handlers of kEndingSignals that release PTT, and ReleaseNow at
// exit; once.
void InstallSignalHandlers();

}  // namespace platform::ptt::internal
