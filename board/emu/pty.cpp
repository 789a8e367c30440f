/*
 * Makes a connected pseudo-terminal pair and hands both descriptors to the caller, who then owns
 * them.
 */
#include "board/emu/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace board::emu {

bool open_pty(int flags, int* master, int* slave) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return false;
  char name[128];
  int s = -1;
  if (grantpt(m) == 0 && unlockpt(m) == 0 && ptsname_r(m, name, sizeof name) == 0)
    s = ::open(name, (flags & ~(O_CREAT | O_TRUNC | O_APPEND)) | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    // close may change errno, so the cause of the failure is kept across it.
    int e = errno;
    ::close(m);
    errno = e;
    return false;
  }
  *master = m;
  *slave = s;
  return true;
}

}  // namespace board::emu
