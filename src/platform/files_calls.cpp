// The system calls of platform/files, passed straight on. The test binaries
// link a replacement of this file instead (files_testing.cpp), so that they
// can make a save fail or die at any of its calls while the keyer carries no
// such path.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "platform/files_internal.h"

namespace platform::files::internal {

int Open(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }
ssize_t Write(int fd, const void* data, std::size_t size) { return write(fd, data, size); }
ssize_t WriteAt(int fd, const void* data, std::size_t size, off_t at) {
  return pwrite(fd, data, size, at);
}
int Sync(int fd) { return fsync(fd); }
int Truncate(int fd, off_t length) { return ftruncate(fd, length); }
int Link(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return linkat(from_dir, from, to_dir, to, flags);
}
int Rename(const char* from, const char* to) { return rename(from, to); }

}  // namespace platform::files::internal
