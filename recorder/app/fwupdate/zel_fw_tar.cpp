#include "recorder/app/fwupdate/zel_fw_tar.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "board/board.h"

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kMaxMembers = 4096;
constexpr size_t kMaxName = 255;

struct Reader {
  int fd = -1;
  ~Reader() {
    if (fd >= 0) board_close(fd);
  }
  // 1 a whole block, 0 clean end of file, -1 a cut block or an error.
  int block(uint8_t* b) {
    size_t got = 0;
    while (got < kBlock) {
      ssize_t n = board_read(fd, b + got, kBlock - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return got == kBlock ? 1 : got == 0 ? 0 : -1;
  }
};

bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// An octal field: digits after optional spaces, ended by a space or a NUL.
bool octal(const uint8_t* f, size_t len, uint64_t* out) {
  size_t i = 0;
  while (i < len && f[i] == ' ') ++i;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < len && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) {
    if (v >> 60) return false;
    v = v * 8 + (f[i] - '0');
  }
  if (i < len && f[i] != ' ' && f[i] != '\0') return false;
  *out = v;
  return digits > 0;
}

std::string field(const uint8_t* f, size_t len) {
  return std::string(reinterpret_cast<const char*>(f), strnlen(reinterpret_cast<const char*>(f), len));
}

bool checksum_ok(const uint8_t* h) {
  uint64_t stored;
  if (!octal(h + 148, 8, &stored)) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  return sum == stored;
}

// Splits a member name into its parts; false when it would leave the folder.
bool safe_parts(const std::string& name, std::vector<std::string>* parts) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts->push_back(part);
    start = end + 1;
  }
  return !parts->empty();
}

// Makes the folders of parts[0 .. count) under base; refuses anything in the
// way that is not a folder (the fresh folder holds nothing but what we made).
bool make_folders(const std::string& base, const std::vector<std::string>& parts, size_t count) {
  std::string path = base;
  for (size_t i = 0; i < count; ++i) {
    path += "/" + parts[i];
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (mkdir(path.c_str(), 0755) != 0) return false;
  }
  return true;
}

bool unpack(Reader& in, const std::string& base, std::string* error) {
  uint8_t h[kBlock];
  std::vector<uint8_t> data(64 * kBlock);
  std::string long_name;
  for (size_t members = 0;; ++members) {
    int got = in.block(h);
    if (got <= 0) return fail(error, "archive ends before its end block");
    bool zero = true;
    for (uint8_t b : h) zero = zero && b == 0;
    if (zero) return true;
    if (members >= kMaxMembers) return fail(error, "too many members");
    if (!checksum_ok(h)) return fail(error, "bad header checksum");
    std::string name = field(h, 100);
    // POSIX ustar ("ustar" NUL) keeps a name prefix; GNU's "ustar  " does not.
    if (memcmp(h + 257, "ustar", 6) == 0) {
      std::string prefix = field(h + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    uint64_t size = 0;
    if (!octal(h + 124, 12, &size)) return fail(error, "bad member size: " + name);
    if (h[156] == 'L') {
      // A GNU long name: the data is the next member's name.
      if (!long_name.empty()) return fail(error, "two long names in a row");
      if (size == 0 || size > kMaxName + 1) return fail(error, "member name too long");
      uint8_t b[kBlock];
      if (in.block(b) != 1) return fail(error, "archive cut off in a long name");
      long_name = field(b, static_cast<size_t>(size));
      if (long_name.empty()) return fail(error, "empty long name");
      continue;
    }
    if (!long_name.empty()) {
      name = long_name;
      long_name.clear();
    }
    if (name.size() > kMaxName) return fail(error, "member name too long");
    uint64_t mode = 0644;
    if (!octal(h + 100, 8, &mode)) mode = 0644;
    std::vector<std::string> parts;
    if (!safe_parts(name, &parts)) return fail(error, "member leaves the folder: " + name);
    const char type = static_cast<char>(h[156]);
    if (type == '5') {
      if (!make_folders(base, parts, parts.size())) return fail(error, "cannot make folder: " + name);
      if (size != 0) return fail(error, "folder with data: " + name);
      continue;
    }
    if (type != '0' && type != '\0' && type != '7') return fail(error, "unsupported member type: " + name);
    if (!make_folders(base, parts, parts.size() - 1)) return fail(error, "cannot make folder: " + name);
    std::string path = base;
    for (const std::string& p : parts) path += "/" + p;
    int out =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode & 0777));
    if (out < 0) return fail(error, "cannot create: " + name);
    uint64_t left = size;
    bool ok = true;
    while (ok && left > 0) {
      const uint64_t blocks = std::min<uint64_t>((left + kBlock - 1) / kBlock, data.size() / kBlock);
      for (uint64_t b = 0; ok && b < blocks; ++b) ok = in.block(data.data() + b * kBlock) == 1;
      if (!ok) break;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, blocks * kBlock));
      ok = ::write(out, data.data(), n) == static_cast<ssize_t>(n);
      left -= n;
    }
    ok = ::close(out) == 0 && ok;
    if (!ok) return fail(error, left > 0 ? "archive cut off in member: " + name : "cannot write: " + name);
  }
}

}  // namespace

int zel_fw_untar(const char* archive, const char* folder, std::string* error) {
  if (!archive || !folder) return fail(error, "no archive"), -1;
  Reader in;
  // The archive comes from the card: a FIFO or device there must not hold
  // the caller in its open or its reads, so it is opened without blocking
  // and refused unless it is a regular file.
  in.fd = board_open(archive, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (in.fd < 0) return fail(error, std::string("cannot open ") + archive), -1;
  struct stat st;
  if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return fail(error, std::string("not a regular file: ") + archive), -1;
  const std::string base = board_path(folder);
  if (base.empty()) return fail(error, std::string("bad folder ") + folder), -1;
  return unpack(in, base, error) ? 0 : -1;
}
