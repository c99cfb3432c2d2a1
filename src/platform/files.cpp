#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/files_internal.h"

namespace platform::files {
namespace {

// Every call that makes, writes, flushes or names a file goes through
// files_internal.h.
using internal::Link;
using internal::Open;
using internal::Rename;
using internal::Sync;
using internal::Truncate;
using internal::Write;
using internal::WriteAt;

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

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Follows symbolic links from `name` to the file they finally name, which
// need not exist yet. False on a loop or an unreadable link.
bool ResolveLinks(const char* name, std::string& resolved) {
  std::string path = name;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      resolved = path;
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = path;
      return true;
    }
    std::string link(static_cast<std::size_t>(st.st_size) + 256, '\0');
    ssize_t n = readlink(path.c_str(), link.data(), link.size());
    if (n < 0 || static_cast<std::size_t>(n) >= link.size()) return false;
    link.resize(static_cast<std::size_t>(n));
    if (link.empty()) return false;
    path = link[0] == '/' ? link : DirectoryOf(path) + "/" + link;
  }
  return false;
}

// The process's umask, read without changing it: setting it to 0 and back
// would give a file another thread creates meanwhile the wrong mode. Linux
// shows it in /proc/self/status; where that line is missing, the common
// default is assumed.
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    unsigned long mask = 0;
    if (std::sscanf(line.c_str() + 6, "%lo", &mask) == 1) return static_cast<mode_t>(mask & 0777);
    break;
  }
  return 022;
}

// The names temporary files get: "<target>.tmp-<pid>-<count>-<16 hex digits>",
// the process that made it, a count of the files it made and random noise.
std::string TempName(const std::string& target) {
  static unsigned counter = 0;
  unsigned long long noise = 0;
  if (getrandom(&noise, sizeof noise, GRND_NONBLOCK) != sizeof noise) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    noise = static_cast<unsigned long long>(now.tv_nsec) * 2654435761ULL ^ now.tv_sec;
  }
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%u-%016llx", static_cast<long>(getpid()),
                counter++, noise);
  return target + suffix;
}

// The process id in `name` when it is one of the names TempName makes for
// the file `base`; 0 when it is not.
pid_t MakerOfTempName(const std::string& name, const std::string& base) {
  const std::string prefix = base + ".tmp-";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return 0;
  std::size_t i = prefix.size();
  auto digits = [&](std::size_t max, bool hex) {
    const std::size_t from = i;
    while (i < name.size() && i - from < max &&
           (std::isdigit(static_cast<unsigned char>(name[i])) ||
            (hex && name[i] >= 'a' && name[i] <= 'f'))) {
      ++i;
    }
    return name.substr(from, i - from);
  };
  const std::string pid = digits(10, false);
  if (pid.empty() || i >= name.size() || name[i++] != '-') return 0;
  if (digits(10, false).empty() || i >= name.size() || name[i++] != '-') return 0;
  if (digits(16, true).size() != 16 || i != name.size()) return 0;
  const long value = std::strtol(pid.c_str(), nullptr, 10);
  return value > 0 && value <= INT32_MAX ? static_cast<pid_t>(value) : 0;
}

// When the process `pid` started, in seconds since the epoch; -1 when that
// cannot be told.
long long ProcessStartSeconds(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return -1;
  // The command name in brackets may hold spaces; the fields follow it.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int n = 3; n <= 22 && fields >> field; ++n) {
    if (n == 22) start_ticks = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (start_ticks == 0) return -1;
  std::ifstream system_stat("/proc/stat");
  long long boot = -1;
  while (std::getline(system_stat, line)) {
    if (line.rfind("btime ", 0) == 0) boot = std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  if (boot < 0 || ticks <= 0) return -1;
  return boot + static_cast<long long>(start_ticks / static_cast<unsigned long long>(ticks));
}

// Whether the process that made a temporary file last written at
// `written_s` may still be running as `pid`: a process of that id exists and
// started before the file was written (a later one only reused the id).
bool MakerMayBeAlive(pid_t pid, time_t written_s) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  const long long started = ProcessStartSeconds(pid);
  return started < 0 || started <= static_cast<long long>(written_s) + 1;
}

// Removes the temporary files beside `target` that a keyer made and left
// behind when it was killed in the middle of a save. A temporary file is
// locked by its maker from before it has its name until it is renamed or
// removed, so one that can be locked now has no maker at work on it; the
// maker's process id in the name covers the moment between making a named
// file and locking it where files are made with their names. Only names of
// the keyer's own pattern are looked at, and only regular files with no
// other name, of this user or of `owner` (the settings file's owner, whom a
// save keeps as the new file's owner), are removed.
void RemoveLeftovers(const std::string& target, uid_t owner) {
  const std::string directory = DirectoryOf(target);
  const std::size_t slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  DIR* dir = opendir(directory.c_str());
  if (!dir) return;
  const int dir_fd = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    const pid_t maker = MakerOfTempName(name, base);
    if (maker == 0) continue;
    struct stat first {};
    if (fstatat(dir_fd, name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(first.st_mode))
      continue;  // a device, a FIFO, a link: never opened
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = openat(dir_fd, name.c_str(), O_RDONLY | flags);
    if (fd < 0 && errno == EACCES) fd = openat(dir_fd, name.c_str(), O_WRONLY | flags);
    if (fd < 0) continue;
    struct stat held {}, named {};
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        held.st_nlink == 1 && (held.st_uid == geteuid() || held.st_uid == owner) &&
        (maker == getpid() || !MakerMayBeAlive(maker, held.st_mtime)) &&
        fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(held, named)) {
      unlinkat(dir_fd, name.c_str(), 0);
    }
    close(fd);
  }
  closedir(dir);
}

// Makes a new, empty file beside `target`, locked. Where the file system
// can, the file has no name at all until it is complete (`temp` stays
// empty; NameTempFile gives it one): a kill before then leaves nothing
// behind. Elsewhere it is made at once under a name nobody used before,
// created here and exclusively, never opened through an existing name, hard
// link or symbolic link, and its name goes to `temp`. -1 with errno on
// failure.
int MakeTempFile(const std::string& target, std::string& temp) {
  temp.clear();
  int fd = Open(DirectoryOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // The name is given through /proc; without it, the file is made named.
    if (access("/proc/self/fd", X_OK) == 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    close(fd);
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOTDIR) {
    return -1;  // the directory refuses new files, or the disk is full
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = TempName(target);
    fd = Open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
      unlink(temp.c_str());
      close(fd);
      return -1;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Gives the complete, unnamed temporary file `fd` a name beside `target`,
// which goes to `temp`. Nothing to do when it was made with one.
bool NameTempFile(int fd, const std::string& target, std::string& temp) {
  if (!temp.empty()) return true;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = TempName(target);
    if (Link(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp = std::move(name);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

// Whether a failure to make or rename a file beside the old one means the
// directory (or its file system) does not let new names be made there, so
// the old file is rewritten in place instead. A full disk is not one of them:
// rewriting in place could then lose the old content as well.
bool DirectoryRefuses(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ENAMETOOLONG ||
         error == EEXIST;
}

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

void SyncDirectory(const std::string& directory) {
  int fd = Open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  Sync(fd);
  close(fd);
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

// The old file is locked first, then the new content goes to a temporary file
// that gets its name (one made here and nowhere else) only once it is
// complete and flushed, and is renamed over the old one. The temporary file
// is locked too and keeps its lock after the rename, when it has become the
// settings file, until everything is closed. What a keyer killed between the
// naming and the rename left behind is removed by the next save.
//
// Where no new file can be made beside the old one (a directory its user may
// not write, a sticky directory that forbids the rename), the old file, which
// its user may write, is rewritten in place instead.
bool ReplaceFile(const char* name, std::string_view bytes, const KeepOldMeaning& keep_old) {
  std::string target;
  if (!ResolveLinks(name, target)) return false;

  int old_fd = -1;
  struct stat old_stat {};
  mode_t mode;
  if (stat(target.c_str(), &old_stat) == 0) {
    // Opening for writing checks what writing in place would need: a file
    // its user may not write is not replaced behind its back either.
    // Read as well where allowed: a rewrite in place needs the old content.
    old_fd = OpenLocked(target.c_str(), O_RDWR, 0, true);
    if (old_fd < 0 && errno == EACCES) old_fd = OpenLocked(target.c_str(), O_WRONLY, 0, true);
    if (old_fd < 0 || fstat(old_fd, &old_stat) != 0) {
      if (old_fd >= 0) close(old_fd);
      return false;
    }
    mode = old_stat.st_mode & 07777;
  } else if (errno == ENOENT) {
    mode = 0666 & ~CurrentUmask();
  } else {
    return false;
  }

  // The old file, still locked, is rewritten in place; closed in every case.
  auto rewrite_old = [&] {
    const bool ok = RewriteInPlace(old_fd, bytes, keep_old);
    close(old_fd);
    return ok;
  };

  RemoveLeftovers(target, old_fd >= 0 ? old_stat.st_uid : geteuid());
  std::string temp;
  int temp_fd = MakeTempFile(target, temp);
  if (temp_fd < 0) {
    if (old_fd >= 0 && DirectoryRefuses(errno)) return rewrite_old();
    if (old_fd >= 0) close(old_fd);
    return false;
  }

  bool ok = true;
  if (old_fd >= 0) {
    // Keep the owner where allowed; a failure here only leaves the new file
    // owned by whoever saved it.
    (void)!fchown(temp_fd, old_stat.st_uid, old_stat.st_gid);
  }
  ok = ok && fchmod(temp_fd, mode) == 0;
  ok = ok && WriteAll(temp_fd, bytes.data(), bytes.size());
  ok = ok && Sync(temp_fd) == 0;
  ok = ok && NameTempFile(temp_fd, target, temp);
  bool renamed = ok && Rename(temp.c_str(), target.c_str()) == 0;
  if (!renamed) {
    const int error = errno;
    // Still ours: made here under a new name, and not renamed.
    if (!temp.empty()) unlink(temp.c_str());
    close(temp_fd);
    if (ok && old_fd >= 0 && DirectoryRefuses(error)) return rewrite_old();
    if (old_fd >= 0) close(old_fd);
    return false;
  }
  // The new content is in place whatever happens now. A failed flush of the
  // directory entry is not reported: the old file is already gone.
  SyncDirectory(DirectoryOf(target));
  close(temp_fd);
  if (old_fd >= 0) close(old_fd);
  return true;
}

}  // namespace platform::files
