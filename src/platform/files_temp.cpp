// The temporary files of a replace: made without a name where the file
// system can, named only once complete; and the sweep of those that a keyer
// killed in the middle of a save left behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/files_internal.h"

namespace platform::files::internal {
namespace {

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

}  // namespace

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

}  // namespace platform::files::internal
