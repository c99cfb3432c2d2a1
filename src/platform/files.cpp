// The settings file opened under its lock, read, and added to; the other
// concerns of platform/files live beside this file: links (files_links.cpp),
// temporary files (files_temp.cpp), the replace (files_replace.cpp) and the
// rewrite in place (files_in_place.cpp).
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files_internal.h"

namespace platform::files {
namespace internal {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens `path` and takes the exclusive lock without waiting; -1 on failure.
// Between the open and the lock another keyer may have renamed a new file
// over `path`; the locked file is then no longer the one with that name, so
// the open is tried again. `follow` says whether `path` is looked up through
// a symbolic link, as the open does.
int OpenLocked(const char* path, int flags, mode_t mode, bool follow) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = Open(path, flags | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    int locked;
    do {
      locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      close(fd);
      return -1;
    }
    struct stat held {}, named {};
    int named_ok = follow ? stat(path, &named) : lstat(path, &named);
    if (fstat(fd, &held) == 0 && named_ok == 0 && SameFile(held, named)) {
      if (S_ISREG(held.st_mode)) return fd;
      close(fd);  // a directory, a FIFO, a device: not a settings file
      return -1;
    }
    close(fd);
  }
  return -1;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = Write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace internal

using internal::OpenLocked;
using internal::ResolveLinks;
using internal::Sync;
using internal::Truncate;
using internal::WriteAll;

bool CanOpenForReading(const char* name) {
  int fd = OpenLocked(name, O_RDONLY, 0, true);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::optional<std::string> ReadWholeFile(const char* name) {
  int fd = OpenLocked(name, O_RDONLY, 0, true);
  if (fd < 0) return std::nullopt;
  // Read straight into a string of the file's size, so a large file is held
  // once, not copied as the string grows; a file that grows meanwhile is
  // read to its end all the same.
  std::string bytes;
  struct stat st {};
  std::size_t size = 0;
  if (fstat(fd, &st) == 0 && st.st_size > 0) size = static_cast<std::size_t>(st.st_size);
  bytes.resize(size + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    ssize_t n = read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  close(fd);
  bytes.resize(used);
  return bytes;
}

// A file that is missing is made whole, as ReplaceFile makes one: a failed
// first write leaves no file rather than an empty or partial one. On a file
// that exists, a failed append cuts it back to its old length.
bool AppendToFile(const char* name, std::string_view bytes) {
  std::string target;
  if (!ResolveLinks(name, target)) return false;
  struct stat st {};
  if (stat(target.c_str(), &st) != 0 && errno == ENOENT) return ReplaceFile(name, bytes);

  int fd = OpenLocked(name, O_RDWR | O_APPEND, 0, true);
  if (fd < 0) return false;
  const off_t old_size = lseek(fd, 0, SEEK_END);
  bool ok = old_size >= 0 && WriteAll(fd, bytes.data(), bytes.size()) && Sync(fd) == 0;
  if (!ok && old_size >= 0 && Truncate(fd, old_size) == 0) Sync(fd);
  close(fd);
  return ok;
}

}  // namespace platform::files
