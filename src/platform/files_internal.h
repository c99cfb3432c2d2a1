// What the files of platform/files share; not for other rooms.
//
// The system calls through which they change what is on the disk: their own
// file (files_calls.cpp) passes each straight to POSIX; the test binaries
// replace that file by one that can make a chosen call fail or kill the
// process (files_testing.cpp).
//
// And what each of the files offers the others: the locked open (files.cpp),
// the links followed (files_links.cpp), the temporary files and the sweep of
// those a killed keyer left (files_temp.cpp), the rewrite in place
// (files_in_place.cpp); ReplaceFile (files_replace.cpp) puts them together.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace platform::files::internal {

int Open(const char* path, int flags, mode_t mode);                   // open(2)
ssize_t Write(int fd, const void* data, std::size_t size);            // write(2)
ssize_t WriteAt(int fd, const void* data, std::size_t size, off_t at);  // pwrite(2)
int Sync(int fd);                                                     // fsync(2)
int Truncate(int fd, off_t length);                                   // ftruncate(2)
int Link(int from_dir, const char* from, int to_dir, const char* to, int flags);  // linkat(2)
int Rename(const char* from, const char* to);                         // rename(2)

// files.cpp: whether two stats are of one file; `path` opened and locked
// without waiting, a regular file only (-1 otherwise); all of `data` written.
bool SameFile(const struct stat& a, const struct stat& b);
int OpenLocked(const char* path, int flags, mode_t mode, bool follow);
bool WriteAll(int fd, const char* data, std::size_t size);

// files_links.cpp: the directory part of a path ("." for none); the file
// that the symbolic links from `name` finally name.
std::string DirectoryOf(const std::string& path);
bool ResolveLinks(const char* name, std::string& resolved);

// files_temp.cpp: the sweep of temporary files that killed keyers left
// beside `target`; a new temporary file, locked, and its name once complete.
void RemoveLeftovers(const std::string& target, uid_t owner);
int MakeTempFile(const std::string& target, std::string& temp);
bool NameTempFile(int fd, const std::string& target, std::string& temp);

// files_in_place.cpp: the open, locked file rewritten in place.
bool RewriteInPlace(int fd, std::string_view bytes, const KeepOldMeaning& keep_old);

}  // namespace platform::files::internal
