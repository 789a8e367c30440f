// Serial ports of the emulated board are real pseudo-terminals: the port's
// program opens the slave side (so termios is the kernel's), the emulated
// far end holds the master side.
#pragma once

#include <poll.h>

#include "board/emu/device.h"

namespace board::emu {

// Opens a master and its slave, the slave with the caller's open flags (less
// the file-creation ones); false with errno, nothing left open.
bool open_pty(int flags, int* master, int* slave);

// An open of a serial port: the slave's descriptor, which reports what the
// terminal itself would to a poller.
class PtyPortFile : public File {
 public:
  explicit PtyPortFile(int slave) : File(slave) {}
  short poll_events() override {
    struct pollfd p {
      fd(), static_cast<short>(POLLIN | POLLPRI | POLLOUT), 0
    };
    return ::poll(&p, 1, 0) > 0 ? p.revents : 0;
  }
};

}  // namespace board::emu
