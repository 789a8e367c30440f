// uarttest: a serial console, file receiver or file sender on a UART.
#include <fcntl.h>
#include <getopt.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board.h"
#include "platform/zel_time.h"
#include "recorder/app/fwupdate/zel_fw_rom.h"
#include "tools/zelbox/zelbox.h"

namespace {

constexpr size_t kBlock = 1024;
// Matched byte by byte in console_test, where the run may be spread over several reads.
constexpr char kExit[] = "exit!";

void usage(const char* name) {
  zelbox_usage_line();
  printf("|  %s [USAGE]\n", name);
  printf("|  -f : UART device, -s : file to receive into, -t : file to send\n");
  printf("|  ex) zelbox uarttest -f /dev/ttyZEL0            (console, type exit! to end)\n");
  printf("|  ex) zelbox uarttest -f /dev/ttyZEL0 -t /tmp/send.bin\n");
  printf("|  ex) zelbox uarttest -f /dev/ttyZEL0 -s /tmp/recv.bin\n");
  zelbox_usage_line();
}

// Sends the file in reads of at most 1024 bytes until one returns 0, so with full reads 2500 bytes
// go out as 1024, 1024 and 452. A short write counts as a failure, since nothing here resends the
// rest. The file is opened for writing too and without O_CREAT, so it must already exist and be
// writable.
int file_transfer_test(int uart, const char* path) {
  printf("\n########## transfer file mode ##########\n");
  int fd = board_open(path, O_RDWR | O_SYNC);
  if (fd < 0) {
    printf("(%s:%d) cannot open file [%s]\n", "file_transfer_test", __LINE__, path);
    return -1;
  }
  char buf[kBlock];
  int result = 0;
  for (;;) {
    ssize_t n = board_read(fd, buf, sizeof buf);
    if (n < 0) result = -1;
    if (n <= 0) break;
    if (board_write(uart, buf, static_cast<size_t>(n)) != n) {
      printf("[%s:%d] write error !!! \n", "file_transfer_test", __LINE__);
      result = -1;
      break;
    }
  }
  board_close(fd);
  return result;
}

// Copies what the line delivers into the file until the far end hangs up.
int file_recv_test(int uart, const char* path) {
  printf("\n########## receive file mode ##########\n");
  int fd = board_open(path, O_RDWR | O_SYNC | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    printf("(%s:%d) cannot open file [%s]\n", "file_recv_test", __LINE__, path);
    return -1;
  }
  char buf[kBlock];
  // Stays 0 when a hang-up ends the loop, which is the normal finish here; a failed write to the
  // file is what turns it to -1.
  int result = 0;
  long total = 0;
  for (;;) {
    ssize_t n = board_read(uart, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      ZEL_Sleep_Usec(1);
      continue;
    }
    // The line hung up: a read that was waiting fails, and every read after
    // the hang-up finds the end of the file (the port blocks for a byte, so
    // an empty read never means "nothing yet").
    if (n <= 0) break;
    if (board_write(fd, buf, static_cast<size_t>(n)) != n) {
      printf("[%s:%d] write error !!! \n", "file_recv_test", __LINE__);
      result = -1;
      break;
    }
    total += n;
  }
  printf("received %ld bytes\n", total);
  board_close(fd);
  return result;
}

void console_put(int uart, const char* bytes, size_t n) {
  (void)fwrite(bytes, 1, n, stdout);  // console output
  fflush(stdout);
  if (board_write(uart, bytes, n) < 0) {
  }
}

// Reads from the UART, not the keyboard, and echoes the bytes both to stdout and back down the
// line, so the exit string has to arrive from the far end. Returns 0 once it does and -1 on a
// hang-up.
int console_test(int uart) {
  printf("\n########## console mode ##########\n");
  printf("Exit string: 'exit!'\n");
  fflush(stdout);
  size_t matched = 0;
  char buf[256];
  for (;;) {
    ssize_t n = board_read(uart, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      printf("\nthe line hung up\n");
      return -1;
    }
    for (ssize_t i = 0; i < n; ++i) {
      char ch = buf[i];
      if (ch == '\r' || ch == '\n') {
        // Either character becomes a full pair, so an incoming "\r\n" is echoed as two line ends.
        console_put(uart, "\r\n", 2);
      } else {
        console_put(uart, &ch, 1);
      }
      // A character that breaks the run may start a new one.
      if (ch == kExit[matched]) {
        ++matched;
      } else {
        // Falling back to 1 or 0 is enough because 'e' occurs only at the start of the exit
        // string: for "exexit!" the count runs 1, 2, 1, 2, 3, 4, 5. A string that repeats its
        // first character would need a fuller fallback.
        matched = ch == kExit[0] ? 1 : 0;
      }
      // sizeof counts the terminating zero, so the target is 5. Returning here also keeps matched
      // a valid index into kExit; bytes left in buf are dropped.
      if (matched == sizeof kExit - 1) return 0;
    }
  }
}

}  // namespace

int uarttest(int argc, char** argv) {
  static const struct option longopts[] = {{"filename", required_argument, nullptr, 'f'},
                                           {"save filename", required_argument, nullptr, 's'},
                                           {"transfer filename", required_argument, nullptr, 't'},
                                           {nullptr, 0, nullptr, 0}};
  char* dev = nullptr;
  char* save = nullptr;
  char* send = nullptr;
  int c;
  while ((c = getopt_long(argc, argv, "f:s:t:", longopts, nullptr)) != -1) {
    switch (c) {
      case 'f':
        free(dev);
        dev = zel_fw_strdup(optarg);
        break;
      case 's':
        free(save);
        save = zel_fw_strdup(optarg);
        break;
      case 't':
        free(send);
        send = zel_fw_strdup(optarg);
        break;
      default: printf("invalid argument: optarg[%s]\n", optarg ? optarg : ""); break;
    }
  }
  int result = -1;
  int uart = -1;
  struct termios saved {
  }, raw{};
  if (!dev) {
    usage(argv[0]);
    goto done;
  }
  // Checked before the device is opened, so a refused path leaves the line untouched.
  if (!zelbox_device_path('s', save) || !zelbox_device_path('t', send)) goto done;
  uart = board_open(dev, O_RDWR | O_NOCTTY | O_SYNC);
  if (uart < 0) {
    printf("Cannot open device [%s]\n", dev);
    goto done;
  }
  if (board_tcgetattr(uart, &saved) != 0) {
    printf("Cannot read the line settings of [%s]\n", dev);
    // The done label only frees the option strings, so the descriptor must be closed here.
    board_close(uart);
    goto done;
  }
  raw.c_cflag = B9600 | CS8 | CLOCAL | CREAD;
  raw.c_iflag = IGNPAR;
  raw.c_oflag = OPOST;
  // No line editing, echo or signal characters, so bytes are delivered as they come and not line
  // by line.
  raw.c_lflag = 0;
  raw.c_cc[VTIME] = 0;
  // With VTIME 0, a read waits without limit for one byte and then returns what is there. Both
  // receiving loops rely on this when they take a read of 0 as the end.
  raw.c_cc[VMIN] = 1;
  cfsetispeed(&raw, B9600);
  cfsetospeed(&raw, B9600);
  board_tcsetattr(uart, TCSANOW, &raw);
  board_tcflush(uart, TCIFLUSH);
  printf("UART GPS TEST: baudrate(%s) h/w flow control(%s)\n", "B9600", "no CRTSCTS");
  // -t wins when both files are given.
  if (send) {
    result = file_transfer_test(uart, send);
  } else if (save) {
    result = file_recv_test(uart, save);
  } else {
    result = console_test(uart);
  }
  board_tcsetattr(uart, TCSANOW, &saved);
  board_close(uart);
done:
  free(dev);
  free(save);
  free(send);
  return result;
}
