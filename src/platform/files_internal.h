// The system calls through which platform/files changes what is on the disk.
// Their own file (files_calls.cpp) passes each straight to POSIX; the test
// binaries replace that file by one that can make a chosen call fail or kill
// the process (files_testing.cpp). Not for other rooms.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace platform::files::internal {

int Open(const char* path, int flags, mode_t mode);                   // open(2)
ssize_t Write(int fd, const void* data, std::size_t size);            // write(2)
ssize_t WriteAt(int fd, const void* data, std::size_t size, off_t at);  // pwrite(2)
int Sync(int fd);                                                     // fsync(2)
int Truncate(int fd, off_t length);                                   // ftruncate(2)
int Link(int from_dir, const char* from, int to_dir, const char* to, int flags);  // linkat(2)
int Rename(const char* from, const char* to);                         // rename(2)

}  // namespace platform::files::internal
