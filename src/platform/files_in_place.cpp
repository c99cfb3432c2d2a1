// A settings file rewritten in place, where the directory lets no new file be
// made beside it: the plan of its writes (InPlaceSteps), so ordered that a kill
// at any moment leaves the old meaning or the new content, and its carrying
// out on the open, locked file.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/files_internal.h"

namespace platform::files {
namespace {

using internal::Sync;
using internal::Truncate;
using internal::WriteAt;

bool WriteAllAt(int fd, std::string_view bytes, off_t at) {
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    ssize_t n = WriteAt(fd, data, size, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The whole content of the open file `fd`, read from its start; nothing when
// it cannot be read (opened for writing only).
std::optional<std::string> ReadAllAt(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::vector<InPlaceStep> InPlaceSteps(std::string_view old, std::string_view bytes,
                                      std::string_view keep, std::size_t page) {
  std::vector<InPlaceStep> steps;
  const auto length = [](std::size_t n) { return static_cast<std::int64_t>(n); };
  if (!keep.empty()) {
    std::int64_t end = length(old.size());
    if (!old.empty() && old.back() != '\r' && old.back() != '\n') {
      steps.push_back({end, "\n"});
      ++end;
    }
    const std::int64_t line_end = std::max(end, length(bytes.size()));
    const std::int64_t keep_at = line_end + 1;
    const std::int64_t total = keep_at + length(keep.size());
    steps.push_back({end, std::string(static_cast<std::size_t>(total - end), ' ')});
    std::string tail = std::string(static_cast<std::size_t>(line_end - end), ' ') + "\n";
    tail += keep;
    const std::int64_t page_bytes = length(page);
    for (std::int64_t to = total; to > end;) {
      const std::int64_t from = std::max(end, (to - 1) / page_bytes * page_bytes);
      steps.push_back({from, tail.substr(static_cast<std::size_t>(from - end),
                                         static_cast<std::size_t>(to - from))});
      to = from;
    }
  }
  steps.push_back({0, std::string(bytes)});
  steps.push_back({length(bytes.size()), {}, true});
  return steps;
}

namespace internal {

// Rewrites the open, locked file `fd` in place with `bytes`, step by step as
// InPlaceSteps orders it, each step flushed before the next. Where the old
// content cannot be read, or `keep_old` gives nothing, the bytes are written
// over the old ones and the file is cut to their length: a kill in between
// then leaves the new lines followed by the end of the old ones. A failure
// before the new bytes go in cuts the file back to its old length; one while
// they go in, or at the cut after them, puts the old content back as far as
// the disk lets it.
bool RewriteInPlace(int fd, std::string_view bytes, const KeepOldMeaning& keep_old) {
  std::optional<std::string> old = ReadAllAt(fd);
  const std::string keep = old && keep_old ? keep_old(*old) : std::string();
  const long page = sysconf(_SC_PAGESIZE);
  const std::vector<InPlaceStep> steps =
      InPlaceSteps(old ? std::string_view(*old) : std::string_view(), bytes, keep,
                   page > 0 ? static_cast<std::size_t>(page) : 4096);
  for (const InPlaceStep& step : steps) {
    const bool ok = (step.cut ? Truncate(fd, static_cast<off_t>(step.at)) == 0
                              : WriteAllAt(fd, step.bytes, static_cast<off_t>(step.at))) &&
                    Sync(fd) == 0;
    if (ok) continue;
    if (old && !keep.empty()) {
      // From the new bytes on (the last step, the cut, comes after them) the
      // old ones go back over them before the file is cut to its old length.
      const bool new_bytes_begun = step.at == 0 || step.cut;
      if (new_bytes_begun) WriteAllAt(fd, *old, 0);
      if (Truncate(fd, static_cast<off_t>(old->size())) == 0) Sync(fd);
    }
    return false;
  }
  return true;
}

}  // namespace internal
}  // namespace platform::files
