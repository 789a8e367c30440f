// Temporary-folder services for callers on a POSIX system. The muxer itself
// never calls them: a caller hands them in with its other file services.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "media/record/mp4mux/mp4mux.h"

int mp4_mux_posix_make_temp_dir(const char* parent, char* path, size_t size) {
  const char* base = parent && *parent ? parent : getenv("TMPDIR");
  if (!base || !*base) base = "/tmp";
  static const char kLeaf[] = "/mp4mux.XXXXXX";
  const size_t n = strlen(base);
  if (!path || n + sizeof(kLeaf) > size) return -1;
  memcpy(path, base, n);
  memcpy(path + n, kLeaf, sizeof(kLeaf));
  // mkdtemp makes the folder with mode 0700 and a name no one else holds.
  if (!mkdtemp(path)) {
    path[0] = 0;
    return -1;
  }
  return 0;
}

int mp4_mux_posix_remove_dir(const char* path) { return rmdir(path); }
