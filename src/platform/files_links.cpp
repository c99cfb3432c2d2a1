// The symbolic links from the settings file's name followed to the file they
// name, where a replace makes its new file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files_internal.h"

namespace platform::files::internal {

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

}  // namespace platform::files::internal
