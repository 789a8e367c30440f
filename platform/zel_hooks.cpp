/*
 * Wraps allocation, stdio and device mapping calls, and sets the time stamps of recording files
 * from the device clock. ZEL_camera_fopen enters a stream and its path in g_open_files; ZEL_fwrite
 * looks the path up and stamps the file after the write, and the close calls take the entry out,
 * close the stream and stamp the file once more. g_write_mutex guards the table and, while
 * g_serialised is set, the writes too. The mapping calls stand apart and work on /dev/mem or on a
 * handle filled by ZEL_Dev_Open.
 */
#include "platform/zel_hooks.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <mutex>
#include <string>

#include "board/board.h"
#include "platform/zel_rtc.h"

namespace {

// Process-wide: guards the table and, when writes are serialised, every write.
std::mutex g_write_mutex;
std::atomic<int> g_write_mutex_users{0};
std::atomic<bool> g_serialised{true};
ZEL_Camera_Open_File g_open_files[kZelOpenFiles];

// The device keeps its clock in local time nine hours ahead of the file
// system's; stamps are moved back by that much.
constexpr time_t kStampShift = 32400;

// The caller must hold g_write_mutex. Searching for null finds a free entry, so callers looking
// for a real stream test it for null themselves.
int table_find(FILE* stream) {
  for (int i = 0; i < kZelOpenFiles; ++i)
    if (g_open_files[i].stream == stream) return i;
  return -1;
}

// Frees the stream's entry, keeping its path. The entry goes before the
// close: once closed, the stream's address may come back from another open.
bool untable(FILE* stream, char (&path)[kZelOpenFilePath]) {
  std::lock_guard<std::mutex> lock(g_write_mutex);
  int i = stream ? table_find(stream) : -1;
  if (i < 0) return false;
  memcpy(path, g_open_files[i].path, sizeof path);
  g_open_files[i] = ZEL_Camera_Open_File{};
  return true;
}

bool copy_path(const char* path, char (&local)[kZelPathMax]) {
  size_t n = strnlen(path, kZelPathMax);
  // A path that does not fit is refused, not cut, as a cut path could name another file.
  if (n >= kZelPathMax) return false;
  memcpy(local, path, n + 1);
  return true;
}

}  // namespace

// ---- Allocation ----

void* ZEL_malloc(size_t size) { return malloc(size); }
void* ZEL_calloc(size_t count, size_t size) { return calloc(count, size); }
void* ZEL_realloc(void* block, size_t size) { return realloc(block, size); }
void ZEL_free(void* block) {
  if (block) free(block);
}
void ZEL_mem_nop(void) {}

// ---- Pass-throughs ----

size_t ZEL_fread(void* data, size_t size, size_t count, FILE* stream) { return fread(data, size, count, stream); }
int ZEL_fputs(const char* text, FILE* stream) { return fputs(text, stream); }
char* ZEL_fgets(char* buffer, int size, FILE* stream) { return fgets(buffer, size, stream); }
int ZEL_fgetc(FILE* stream) { return fgetc(stream); }
int ZEL_feof(FILE* stream) { return feof(stream); }
void ZEL_rewind(FILE* stream) { rewind(stream); }
long ZEL_ftell(FILE* stream) { return ftell(stream); }
int ZEL_fseek(FILE* stream, long offset, int whence) { return fseek(stream, offset, whence); }

int ZEL_fclose(FILE* stream) {
  char path[kZelOpenFilePath];
  bool tabled = untable(stream, path);
  int r = fclose(stream);
  // Stamped after the close, because fclose writes out buffered data and that would move the
  // modification time again.
  if (tabled) ZEL_camera_set_file_time(path);
  return r;
}

// ---- Hooks with error lines ----

FILE* ZEL_fopen(const char* path, const char* mode) {
  char local[kZelPathMax];
  FILE* f = nullptr;
  if (path && mode && copy_path(path, local)) f = board_fopen(local, mode);
  if (!f) fprintf(stderr, "[%s] [%d] In %s : %s open error\n", __func__, __LINE__, __func__, path ? path : "(null)");
  return f;
}

int ZEL_fflush(FILE* stream) {
  int r = fflush(stream);
  if (r != 0) fprintf(stderr, "[%s] [%d] In %s : fflush  error\n", __func__, __LINE__, __func__);
  return r;
}

int64_t ZEL_ftello(FILE* stream) {
  int64_t pos = ftello(stream);
  if (pos < 0) fprintf(stderr, "[%s] [%d] In %s : ftello  error\n", __func__, __LINE__, __func__);
  return pos;
}

int ZEL_fseeko(FILE* stream, int64_t offset, int whence) {
  int r = fseeko(stream, static_cast<off_t>(offset), whence);
  if (r < 0) fprintf(stderr, "[%s] [%d] In %s : fseeko  error :%d\n", __func__, __LINE__, __func__, r);
  return r;
}

size_t ZEL_fread_for_demuxer(void* data, size_t size, size_t count, FILE* stream) {
  return fread(data, size, count, stream);
}

// ---- Recording files ----

FILE* ZEL_camera_fopen(const char* path, const char* mode) {
  char local[kZelPathMax];
  FILE* f = nullptr;
  if (path && mode && copy_path(path, local)) {
    // open() takes the process umask off the 0666.
    int fd = board_open(local, O_RDWR | O_CREAT | O_TRUNC | O_DSYNC, 0666);
    if (fd >= 0) {
      // The open above has already created or emptied the file, whatever the mode says; fdopen
      // only attaches the stream. If it fails, the descriptor is still ours to close.
      f = fdopen(fd, mode);
      if (!f) board_close(fd);
    }
  }
  if (!f) {
    fprintf(stderr, "[%s] [%d] In %s : %s open error\n", __func__, __LINE__, __func__, path ? path : "(null)");
    return nullptr;
  }
  size_t n = strlen(local);
  // A path too long for an entry, or a full table, still gives a usable stream; its file is just
  // not stamped.
  if (n < kZelOpenFilePath) {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    int i = table_find(nullptr);
    if (i >= 0) {
      memcpy(g_open_files[i].path, local, n + 1);
      g_open_files[i].stream = f;
    }
  }
  return f;
}

size_t ZEL_fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  if (g_serialised.load()) {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    size_t written = fwrite(data, size, count, stream);
    int i = table_find(stream);
    // Runs with the lock held, so ZEL_camera_set_file_time must not take g_write_mutex, which is
    // not recursive.
    if (stream && i >= 0) ZEL_camera_set_file_time(g_open_files[i].path);
    return written;
  }
  size_t written = fwrite(data, size, count, stream);
  char path[kZelOpenFilePath] = {};
  {
    std::lock_guard<std::mutex> lock(g_write_mutex);
    int i = table_find(stream);
    // Copied out under the lock, because another thread may free the entry before the stamp is
    // set. A path left empty means the stream is not in the table.
    if (stream && i >= 0) memcpy(path, g_open_files[i].path, sizeof path);
  }
  if (path[0]) ZEL_camera_set_file_time(path);
  return written;
}

int ZEL_ffclose(FILE* stream) {
  char path[kZelOpenFilePath];
  bool tabled = untable(stream, path);
  // A failed flush is only logged; the return value is that of fclose.
  if (fflush(stream) != 0) fprintf(stderr, "[%s] [%d] In %s : fflush  error\n", __func__, __LINE__, __func__);
  int r = fclose(stream);
  if (tabled) ZEL_camera_set_file_time(path);
  return r;
}

int ZEL_camera_set_file_time(const char* path) {
  RtcTime now;
  if (path == nullptr || !ZEL_RTC_Get_Time(&now)) return 0;
  struct utimbuf times;
  // The shift is 9 x 3600 seconds: 100000 local seconds give a stamp of 67600.
  times.actime = times.modtime = ZEL_Time_To_Local_Seconds(&now) - kStampShift;
  return utime(board_path(path).c_str(), &times) == 0 ? 1 : 0;
}

int ZEL_fwrite_mutex_init(void) {
  g_write_mutex_users.fetch_add(1);
  return 0;
}

int ZEL_fwrite_mutex_destroy(void) {
  // Lowers the count by one but never below 0. A failed exchange reloads users, so the loop goes
  // on with the current count.
  int users = g_write_mutex_users.load();
  while (users > 0 && !g_write_mutex_users.compare_exchange_weak(users, users - 1)) {
  }
  return 0;
}

void ZEL_fwrite_set_serialised(int serialised) { g_serialised.store(serialised != 0); }

// Gives a copy taken under the lock; an index out of range gives an empty entry.
ZEL_Camera_Open_File ZEL_camera_open_file(int index) {
  if (index < 0 || index >= kZelOpenFiles) return ZEL_Camera_Open_File{};
  std::lock_guard<std::mutex> lock(g_write_mutex);
  return g_open_files[index];
}

// ---- Device and physical-memory mappings ----

void* ZEL_Mem_Map_Phys(uint32_t phys, size_t length) {
  int fd = board_open("/dev/mem", O_RDWR | O_NONBLOCK);
  if (fd < 0) return nullptr;
  // A mapping's offset must be a multiple of the page size, so phys must be one too.
  void* p = board_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(phys));
  // The mapping outlives the descriptor it was made from.
  board_close(fd);
  return p == MAP_FAILED ? nullptr : p;
}

int ZEL_Dev_Open(ZEL_Dev_Handle* handle, const char* name) {
  if (handle == nullptr) return 0;
  *handle = ZEL_Dev_Handle{{}, -1};
  // The handle already holds -1 here, so after a failure ZEL_Dev_Map and ZEL_Dev_Close refuse it.
  if (name == nullptr || strlen(name) >= sizeof handle->name) return 0;
  int fd = board_open(name, O_RDWR);
  if (fd < 0) return 0;
  memcpy(handle->name, name, strlen(name) + 1);
  handle->fd = fd;
  return 1;
}

void* ZEL_Dev_Map(const ZEL_Dev_Handle* handle, off_t offset, size_t length) {
  if (handle == nullptr || handle->fd < 0) return nullptr;
  void* p = board_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, handle->fd, offset);
  return p == MAP_FAILED ? nullptr : p;
}

int ZEL_Dev_Unmap(void* address, size_t length) {
  return address != nullptr && board_munmap(address, length) == 0 ? 1 : 0;
}

int ZEL_Dev_Close(ZEL_Dev_Handle* handle) {
  if (handle == nullptr || handle->fd < 0) return 0;
  // Mappings made through the handle stay until they are unmapped. The reset below makes a second
  // close return 0.
  board_close(handle->fd);
  *handle = ZEL_Dev_Handle{{}, -1};
  return 1;
}
