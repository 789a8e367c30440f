// Arbitrary files through the container probe: any head bytes, any length
// (the transport-stream test needs 102400 of them), any extension.
//
// Input: one control byte {bits 0-3 extension length, bit 4 no '.' before
// it, bit 5 repeat the contents up to the transport-stream test's length,
// bits 6-7 packet size of a direct sync count}, the extension, the file's
// contents. The core's file services read the contents from memory, so that
// every probe sees exactly the fuzzer's bytes and no file is left behind.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/core/cdk_core.h"

namespace {

struct Contents {
  const uint8_t* data = nullptr;
  size_t size = 0;
};
Contents g_contents;
int g_opens = 0, g_closes = 0, g_allocs = 0, g_frees = 0;

struct View {
  Contents c;
  off64_t pos = 0;
};

ssize_t view_read(void* cookie, char* buf, size_t size) {
  auto* v = static_cast<View*>(cookie);
  if (v->pos >= static_cast<off64_t>(v->c.size)) return 0;
  size_t n = v->c.size - static_cast<size_t>(v->pos);
  if (n > size) n = size;
  memcpy(buf, v->c.data + v->pos, n);
  v->pos += static_cast<off64_t>(n);
  return static_cast<ssize_t>(n);
}

int view_seek(void* cookie, off64_t* offset, int whence) {
  auto* v = static_cast<View*>(cookie);
  off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? v->pos : static_cast<off64_t>(v->c.size);
  off64_t to = base + *offset;
  if (to < 0) return -1;
  v->pos = *offset = to;
  return 0;
}

int view_close(void* cookie) {
  delete static_cast<View*>(cookie);
  return 0;
}

FILE* mem_open(const char*, const char* mode) {
  if (strcmp(mode, "rb") != 0) abort();  // the probe only ever reads
  cookie_io_functions_t io = {view_read, nullptr, view_seek, view_close};
  FILE* f = fopencookie(new View{g_contents}, "rb", io);
  if (f) ++g_opens;
  return f;
}
int mem_close(FILE* f) {
  ++g_closes;
  return fclose(f);
}
void* count_alloc(size_t n) {
  ++g_allocs;
  return malloc(n);
}
void count_free(void* p) {
  if (p) ++g_frees;
  free(p);
}

cdk_callback_t g_hooks;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_hooks = cdk_callback_t{};
  g_hooks.alloc = count_alloc;
  g_hooks.alloc_contig = count_alloc;
  g_hooks.free = count_free;
  g_hooks.free_contig = count_free;
  g_hooks.copy = memcpy;
  g_hooks.fill = memset;
  g_hooks.resize = realloc;
  g_hooks.move = memmove;
  g_hooks.open = mem_open;
  g_hooks.read = fread;
  g_hooks.seek = fseek;
  g_hooks.tell = ftell;
  g_hooks.close = mem_close;
  void* handle = nullptr;
  cdk_core_command(0, &handle, nullptr, nullptr);
  cdk_core_param_t p{};
  p.word[1] = reinterpret_cast<intptr_t>(&g_hooks);
  if (cdk_core_command(103, &handle, &p, nullptr) != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  size_t ext_len = control & 0x0F;
  if (ext_len > size - 1) ext_len = size - 1;
  std::string path = "/card/clip";
  if (!(control & 0x10)) path += '.';
  path.append(reinterpret_cast<const char*>(data + 1), ext_len);
  const uint8_t* body = data + 1 + ext_len;
  const size_t body_size = size - 1 - ext_len;

  std::vector<uint8_t> tiled;
  g_contents = {body, body_size};
  if ((control & 0x20) && body_size > 0) {
    // Packet-like patterns must reach the sync count, which only short
    // files skip; the fuzzer's inputs are far shorter than a real clip.
    tiled.reserve(CDK_TS_PROBE_BYTES + 2 * body_size);
    while (tiled.size() < CDK_TS_PROBE_BYTES + body_size) tiled.insert(tiled.end(), body, body + body_size);
    g_contents = {tiled.data(), tiled.size()};
  }

  g_opens = g_closes = g_allocs = g_frees = 0;
  const int32_t type = cdk_probe_container(path.c_str());
  switch (type) {
    case CDK_CONTAINER_UNKNOWN:
    case CDK_CONTAINER_MKV:
    case CDK_CONTAINER_MP4:
    case CDK_CONTAINER_AVI:
    case CDK_CONTAINER_MPG:
    case CDK_CONTAINER_TS:
    case CDK_CONTAINER_ASF:
    case CDK_CONTAINER_RM:
    case CDK_CONTAINER_WAV:
    case CDK_CONTAINER_OGG:
    case CDK_CONTAINER_FLV: break;
    default: abort();  // the file opens, so it must get a container type
  }
  // Magic that decides alone, whatever the name and the rest.
  const Contents& c = g_contents;
  if (c.size >= 8 && memcmp(c.data + 4, "ftyp", 4) == 0 && type != CDK_CONTAINER_MP4) abort();
  if (c.size >= 8 && memcmp(c.data, "RIFF", 4) == 0 && memcmp(c.data + 4, "ftyp", 4) != 0 &&
      type != CDK_CONTAINER_AVI && type != CDK_CONTAINER_MPG && type != CDK_CONTAINER_WAV &&
      type != CDK_CONTAINER_UNKNOWN)
    abort();
  // Every probe closes its file and frees its buffer.
  if (g_opens != 1 || g_closes != 1 || g_allocs != g_frees) abort();

  std::vector<char> ext(path.size() + 1);
  cdk_get_file_ext(path.c_str(), ext.data());

  if (tiled.size() >= CDK_TS_PROBE_BYTES) {
    // Packet sizes at and past the phase table's edge.
    static const int32_t kSizes[] = {-188, 0, 216, 217};
    const int32_t count = cdk_probe_mpegts(tiled.data(), kSizes[control >> 6]);
    if (kSizes[control >> 6] != 216 && count != 0) abort();
    if (count < 0 || count > static_cast<int32_t>(CDK_TS_PROBE_BYTES)) abort();
  }
  return 0;
}
