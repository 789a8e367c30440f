/*
 * Opens or creates a file under the board's root, grows it to the wanted size and hands back its
 * bytes as shared memory.
 */
#include "board/emu/state_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "board/board.h"

namespace board::emu {

uint8_t* map_state_file(const char* name, size_t size) {
  if (board_mkdirs("/.board") != 0) return nullptr;
  const std::string path = board_path(std::string("/.board/") + name);
  if (path.empty()) return nullptr;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Only a shorter file is resized: one of 16 bytes asked for at 64 gains 48 zero bytes, while a
  // longer one keeps all its contents.
  if (::fstat(fd, &st) != 0 ||
      (static_cast<size_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)) {
    ::close(fd);
    return nullptr;
  }
  void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return m == MAP_FAILED ? nullptr : static_cast<uint8_t*>(m);
}

void unmap_state_file(uint8_t* bytes, size_t size) {
  if (bytes) ::munmap(bytes, size);
}

}  // namespace board::emu
