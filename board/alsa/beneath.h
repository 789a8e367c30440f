// Opening the board's own files from the ALSA plugins, which run without the
// board layer: a file named by the configuration beneath the board's root is
// opened folder by folder from the root, following no link on the way and
// none at the file's own name, so that a link planted under the root cannot
// lead a write out of it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace board::sound {

// Opens path, which lies beneath root (both absolute, as the configuration
// gives them). With an empty root, or a path that is not beneath it, only a
// link at the file's own name is refused. -1 with errno (ELOOP for a link).
inline int open_beneath_root(const std::string& root, const std::string& path, int flags, mode_t mode = 0644) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.empty() || path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
      path[base.size()] != '/')
    return ::open(path.c_str(), flags, mode);
  int dir = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  size_t at = base.size() + 1;
  for (;;) {
    const size_t slash = path.find('/', at);
    const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part == "..") {
      ::close(dir);
      errno = EXDEV;
      return -1;
    }
    if (slash == std::string::npos) {
      const int fd = ::openat(dir, part.c_str(), flags, mode);
      const int saved = errno;
      ::close(dir);
      errno = saved;
      return fd;
    }
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    const int sub = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    ::close(dir);
    errno = saved;
    if (sub < 0) return -1;
    dir = sub;
  }
}

}  // namespace board::sound
