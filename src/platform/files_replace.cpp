// The replace: the settings file's new content written to a temporary file
// beside it and renamed over it, or, where the directory refuses new names,
// the old file rewritten in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/files_internal.h"

namespace platform::files {
namespace {

using namespace internal;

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

// Whether a failure to make or rename a file beside the old one means the
// directory (or its file system) does not let new names be made there, so
// the old file is rewritten in place instead. A full disk is not one of them:
// rewriting in place could then lose the old content as well.
bool DirectoryRefuses(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ENAMETOOLONG ||
         error == EEXIST;
}

void SyncDirectory(const std::string& directory) {
  int fd = Open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  Sync(fd);
  close(fd);
}

}  // namespace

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
