/*
 * Records what programs write to the printk terminal: TtyFile::write() hands the bytes to the
 * shared device, whose add() appends one entry to a list and the same text to a log. Both happen
 * under one lock, so list and log keep the same order.
 */
#include "board/emu/ttyprintk.h"

#include <errno.h>

#include <cstdio>

#include "board/board.h"

namespace board::emu {

namespace {

class TtyFile : public File {
 public:
  explicit TtyFile(std::shared_ptr<TtyPrintk> dev) : dev_(std::move(dev)) {}
  ssize_t write(const void* buf, size_t len) override {
    dev_->add(std::string(static_cast<const char*>(buf), len));
    return static_cast<ssize_t>(len);
  }
  ssize_t read(void*, size_t) override {
    // No input ever arrives, so a read fails as on an empty non-blocking terminal.
    errno = EAGAIN;
    return -1;
  }
  short poll_events() override { return POLLOUT; }

 private:
  std::shared_ptr<TtyPrintk> dev_;
};

}  // namespace

std::unique_ptr<File> TtyPrintk::open(const std::string&, int, mode_t) {
  return std::make_unique<TtyFile>(std::static_pointer_cast<TtyPrintk>(shared_from_this()));
}

void TtyPrintk::add(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  writes_.push_back(text);
  board_mkdirs("/.board");
  // If the log cannot be opened, the entry still counts.
  if (FILE* f = board_fopen("/.board/ttyprintk.log", "a")) {
    (void)fwrite(text.data(), 1, text.size(), f);  // a copy of writes_, for a reader of the board root
    fputc('\n', f);
    fclose(f);
  }
}

std::vector<std::string> TtyPrintk::writes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

ZEL_BOARD_DEVICE(TtyPrintk, "/dev/ttyprintk");

}  // namespace board::emu
