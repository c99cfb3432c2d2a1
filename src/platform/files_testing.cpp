// The file access's test hook, and the replacement of the keyer's
// files_calls.cpp in the test binaries: each call is passed on to POSIX
// unless a fault waits for it.
#include "platform/files_testing.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <vector>

#include "platform/files_internal.h"

namespace platform::files {
namespace {

/* Module state */
std::vector<Fault> pending;

// The fault waiting for this call of kind `call`, if one does (the first
// injected, where two meet it). Every waiting fault of that kind counts the
// call; one that meets a single call is used up.
std::optional<Fault> Take(Call call) {
  std::optional<Fault> met;
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->call != call) {
      ++it;
    } else if (it->nth == 0) {
      if (!met) met = *it;
      ++it;
    } else if (it->nth == 1) {
      if (!met) met = *it;
      it = pending.erase(it);
    } else {
      --it->nth;
      ++it;
    }
  }
  return met;
}

// A kill ends the process here; a failure leaves errno set, for the call to
// return -1.
void Act(const Fault& fault) {
  if (fault.action == FaultAction::kKill) raise(SIGKILL);
  errno = fault.call == Call::kMake ? EACCES : EIO;
}

// A call of kind `call` that runs `run` unless a fault meets it.
template <typename Run>
auto Checked(Call call, Run run) -> decltype(run()) {
  if (const std::optional<Fault> fault = Take(call)) {
    Act(*fault);
    return -1;
  }
  return run();
}

// A write of `size` bytes through `write_some` (which writes as many as it
// is given); a fault with `half_first` lets half of them go in first.
template <typename WriteSome>
ssize_t CheckedWrite(std::size_t size, WriteSome write_some) {
  const std::optional<Fault> fault = Take(Call::kWrite);
  if (!fault) return write_some(size);
  if (!fault->half_first) {
    Act(*fault);
    return -1;
  }
  const ssize_t written = write_some(size / 2);
  if (fault->action == FaultAction::kKill) raise(SIGKILL);
  // A short write, as on a full disk: the next write fails.
  if (fault->nth == 1) pending.insert(pending.begin(), Fault{Call::kWrite, 1});
  return written;
}

}  // namespace

void InjectFaultForTesting(const Fault& fault) { pending.push_back(fault); }

void ClearFaultsForTesting() { pending.clear(); }

// ---- Replaces files_calls.cpp ---------------------------------------------------

int internal::Open(const char* path, int flags, mode_t mode) {
  const auto run = [&] { return open(path, flags, mode); };
  const bool makes = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return makes ? Checked(Call::kMake, run) : run();
}

ssize_t internal::Write(int fd, const void* data, std::size_t size) {
  return CheckedWrite(size, [&](std::size_t n) { return write(fd, data, n); });
}

ssize_t internal::WriteAt(int fd, const void* data, std::size_t size, off_t at) {
  return CheckedWrite(size, [&](std::size_t n) { return pwrite(fd, data, n, at); });
}

int internal::Sync(int fd) {
  return Checked(Call::kSync, [&] { return fsync(fd); });
}

int internal::Truncate(int fd, off_t length) {
  return Checked(Call::kTruncate, [&] { return ftruncate(fd, length); });
}

int internal::Link(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return Checked(Call::kLink, [&] { return linkat(from_dir, from, to_dir, to, flags); });
}

int internal::Rename(const char* from, const char* to) {
  return Checked(Call::kRename, [&] { return rename(from, to); });
}

}  // namespace platform::files
