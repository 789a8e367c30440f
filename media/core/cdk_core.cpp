// The core's state, its command entry, the service table and the close.
#include "media/core/cdk_core.h"

#include <string.h>

#include <string>

#include "platform/zel_time.h"

namespace {

// Operation 0 gives out its address, but every operation works on this one object directly and
// only tests the handle for null. The context is therefore shared by all holders of a handle.
cdk_core_state_t g_state;
cdk_services_t g_services;

int32_t g_audio_close_class = 0;
cdk_audio_close_fn g_audio_close = nullptr;

// Nothing sets the totals back to zero: the close writes them and leaves them standing, so a
// second session in the same process adds to the first.
struct Profile {
  FILE* demux_stream = nullptr;
  FILE* audio_stream = nullptr;
  FILE* video_stream = nullptr;
  int64_t demux_us = 0;
  int64_t audio_us = 0;
  int64_t video_us = 0;
  int64_t read_us = 0;
  uint64_t read_bytes = 0;
  cdk_read_fn read = nullptr;
};
Profile g_profile;

// Takes the place of a null parameter record, so each operation reads zeros instead of testing the
// pointer again.
const cdk_core_param_t kNoParam{};

// Clears the table first, so a null record leaves every service null. The slots are copied one by
// one because the record has slots the table lacks. Changing the record later has no effect here
// until operation 103 runs again.
void copy_services(const cdk_callback_t* cb) {
  g_services = cdk_services_t{};
  if (cb == nullptr) return;
  g_services.alloc = cb->alloc;
  g_services.alloc_contig = cb->alloc_contig;
  g_services.free = cb->free;
  g_services.free_contig = cb->free_contig;
  g_services.copy = cb->copy;
  g_services.fill = cb->fill;
  g_services.resize = cb->resize;
  g_services.move = cb->move;
  g_services.phys_alloc = cb->phys_alloc;
  g_services.phys_free = cb->phys_free;
  g_services.phys_map = cb->phys_map;
  g_services.phys_unmap = cb->phys_unmap;
  g_services.open = cb->open;
  g_services.read = cb->read;
  g_services.seek = cb->seek;
  g_services.tell = cb->tell;
  g_services.write = cb->write;
  g_services.close = cb->close;
  g_services.remove = cb->remove;
  g_services.seek64 = cb->seek64;
  g_services.tell64 = cb->tell64;
}

// Takes the pointer by reference and nulls it even without a close hook, so a second close of the
// core finds nothing left to do.
void close_stream(FILE*& stream) {
  if (stream == nullptr) return;
  if (g_services.close != nullptr) g_services.close(stream);
  stream = nullptr;
}

void free_block(void*& block) {
  if (block == nullptr) return;
  if (g_services.free != nullptr) g_services.free(block);
  block = nullptr;
}

// The totals go through the file services like every other write of the core.
void write_total(FILE* stream, const std::string& text) {
  // A null stream or an absent write hook drops the text, so the close still runs to its end.
  if (stream == nullptr || g_services.write == nullptr) return;
  g_services.write(text.data(), 1, text.size(), stream);
}

const char kRule[] = "================================================================================\n";

std::string format_us(const char* label, int64_t us) {
  // A label of this file needs far less than 96 characters even with a 20-character number;
  // snprintf would cut a longer line rather than overrun the buffer.
  char line[96];
  snprintf(line, sizeof line, "Total %s Time: %lld us \n", label, static_cast<long long>(us));
  return line;
}

// Each total needs its own flag bit and its stream. With flags 0x3 the demux and audio totals are
// written; with 0x11 the quiet bit holds back the text.
void write_profile(int32_t flags) {
  if ((flags & CDK_FLAG_PROFILE_QUIET) == 0) {
    if ((flags & CDK_FLAG_PROFILE_DEMUX) != 0 && g_profile.demux_stream != nullptr) {
      write_total(g_profile.demux_stream,
                  kRule + format_us("Demuxing", g_profile.demux_us) + format_us("File Read", g_profile.read_us));
    }
    if ((flags & CDK_FLAG_PROFILE_AUDIO) != 0 && g_profile.audio_stream != nullptr) {
      write_total(g_profile.audio_stream, kRule + format_us("Audio Decoding", g_profile.audio_us));
    }
    if ((flags & CDK_FLAG_PROFILE_VIDEO) != 0 && g_profile.video_stream != nullptr) {
      write_total(g_profile.video_stream, kRule + format_us("Video Decoding", g_profile.video_us));
    }
  }
  // Outside the quiet test, because the core has to close the streams whether or not anything was
  // written.
  close_stream(g_profile.demux_stream);
  close_stream(g_profile.audio_stream);
  close_stream(g_profile.video_stream);
}

// Closes the libraries first, then the buffers and streams of the context. The result is that of
// the last library close that ran, in the order demuxer, video, extra, audio, or 0 when none ran.
int32_t core_close() {
  cdk_context_t& c = g_state.context;
  int32_t result = 0;
  // Operation 0 keeps the context, so a closed core must hold no entry that
  // a later close could call a second time.
  if (c.dmx_entry != nullptr) result = c.dmx_entry(4, nullptr, nullptr, nullptr);
  c.dmx_entry = nullptr;
  if (c.vdec_entry != nullptr && c.vdec_open != 0) result = c.vdec_entry(4, &c.vdec_handle, nullptr, nullptr);
  c.vdec_entry = nullptr;
  if (c.extra_entry != nullptr) {
    // This entry gets operation 1, where the demuxer and the video decoder get 4.
    result = c.extra_entry(1, nullptr, nullptr, nullptr);
    c.extra_entry = nullptr;
  }
  // Must run before the audio work buffer is freed, since the hook receives the whole context and
  // can still reach the buffer through it.
  if (g_audio_close != nullptr && c.class_word == g_audio_close_class) result = g_audio_close(&c);
  // The audio work buffer belongs to the context, whichever decoder used it.
  free_block(c.audio_work_buffer);
  close_stream(c.dump_stream_a);
  free_block(c.dump_buffer_a);
  close_stream(c.dump_stream_b);
  free_block(c.dump_buffer_b);
  close_stream(c.dump_stream_c);
  free_block(c.dump_buffer_c);
  // Comes after the library closes, so time they add while closing is still in the totals.
  write_profile(c.flags);
  close_stream(c.spare_stream);
  close_stream(c.input_stream);
  close_stream(c.output_stream);
  return result;
}

// Cuts the word to 32 bits. Pointer words must be read from the record directly, or a 64-bit
// address would lose its upper half.
int32_t word(const cdk_core_param_t* p, int i) { return static_cast<int32_t>(p->word[i]); }

}  // namespace

int32_t cdk_core_command(int32_t op, void** handle, const cdk_core_param_t* param, void*) {
  if (op == 0) {
    // Only the scratch area is cleared; the context keeps its earlier settings.
    memset(g_state.scratch, 0, sizeof g_state.scratch);
    if (handle != nullptr) *handle = &g_state;
    return 0;
  }
  if (handle == nullptr || *handle == nullptr) return CDK_ERR_NO_HANDLE;
  const cdk_core_param_t* p = param != nullptr ? param : &kNoParam;
  cdk_context_t& c = g_state.context;
  switch (op) {
    case 1:
    case 2:
    case 3: return 0;
    case 4: return core_close();
    case 100: c.param100 = word(p, 1); return 0;
    case 101:
      c.param101_word1 = word(p, 1);
      c.param101_word2 = word(p, 2);
      return 0;
    case 102:
      c.param102_word1 = word(p, 1);
      c.param102_word2 = word(p, 2);
      return 0;
    case 103:
      // The pointer itself is kept too, so the record must live as long as anything reads it
      // through the context.
      c.callbacks = reinterpret_cast<cdk_callback_t*>(p->word[1]);
      c.mode = word(p, 2);
      c.vdec_open = word(p, 3);
      c.flags = word(p, 4);
      // Word 4 has to be stored before this test, as it decides how word 5 is read: 125 becomes
      // 12.5, or the integer 125 under CDK_FLAG_INT_VALUE. The field not chosen keeps its old
      // value.
      if ((c.flags & CDK_FLAG_INT_VALUE) != 0) {
        c.int_value = word(p, 5);
      } else {
        c.real_value = static_cast<float>(word(p, 5)) / 10.0f;
      }
      c.vdec_options[0] = word(p, 6);
      c.vdec_options[1] = word(p, 7);
      c.vdec_options[2] = word(p, 8);
      copy_services(c.callbacks);
      return 0;
    case 104: c.param104 = word(p, 1); return 0;
    case 105:
      c.file_word = word(p, 1);
      // Both paths are kept as pointers, not copied, so the caller's strings must outlive their
      // use.
      c.input_path = reinterpret_cast<const char*>(p->word[2]);
      c.output_path = reinterpret_cast<const char*>(p->word[3]);
      return 0;
    case 106:
      for (int i = 0; i < 6; ++i) c.param106[i] = word(p, i + 1);
      return 0;
    case 107:
      c.audio_codec = word(p, 1);
      c.sample_rate = word(p, 2);
      c.bits_per_sample = word(p, 3);
      c.channels = word(p, 4);
      c.bit_rate = word(p, 5);
      c.audio_word1 = word(p, 6);
      c.audio_word2 = word(p, 7);
      return 0;
    default: return CDK_ERR_UNKNOWN_OP;
  }
}

int32_t cdk_core_set_hooks(void** handle, const cdk_hook_params_t& params) {
  // The leading 3 fills word 0, which is not read, and so puts the hook record in word 1, where
  // operation 103 looks for it.
  const cdk_core_param_t p{{3, reinterpret_cast<intptr_t>(params.hooks), params.mode, params.vdec_open, params.flags,
                            params.value, params.vdec_options[0], params.vdec_options[1], params.vdec_options[2]}};
  return cdk_core_command(103, handle, &p, nullptr);
}

cdk_context_t* cdk_get_callbacks() { return &g_state.context; }

// The address stays the same while operation 103 changes the contents in place, so a caller may
// keep the pointer.
const cdk_services_t* cdk_services() { return &g_services; }

void cdk_core_set_audio_close(int32_t class_word, cdk_audio_close_fn fn) {
  g_audio_close_class = class_word;
  g_audio_close = fn;
}

// Replaces the pointers without closing the streams set before.
void cdk_profile_set_streams(FILE* demux, FILE* audio, FILE* video) {
  g_profile.demux_stream = demux;
  g_profile.audio_stream = audio;
  g_profile.video_stream = video;
}

void cdk_profile_add_demux_us(int64_t us) { g_profile.demux_us += us; }
void cdk_profile_add_audio_us(int64_t us) { g_profile.audio_us += us; }
void cdk_profile_add_video_us(int64_t us) { g_profile.video_us += us; }

namespace {
size_t timed_read(void* buf, size_t size, size_t count, FILE* stream) {
  if (g_profile.read == nullptr) return 0;
  int64_t start = ZEL_Get_Time_Usec();
  size_t n = g_profile.read(buf, size, count, stream);
  g_profile.read_us += ZEL_Get_Time_Usec() - start;
  // Counts the bytes asked for, not those that came.
  g_profile.read_bytes += static_cast<uint64_t>(size) * count;
  return n;
}
}  // namespace

// fn must be the underlying read: registering the wrapper itself would make it call itself without
// end. After a null fn the wrapper gives 0.
cdk_read_fn cdk_timed_read_register(cdk_read_fn fn) {
  g_profile.read = fn;
  return timed_read;
}

int64_t cdk_profile_read_us() { return g_profile.read_us; }
uint64_t cdk_profile_read_bytes() { return g_profile.read_bytes; }

// Static storage starts out zeroed, so an entry is null until it is set.
cdk_entry_fn cdk_dmx_table[CDK_DMX_TABLE_SIZE];
cdk_entry_fn cdk_vdec_table[CDK_VDEC_TABLE_SIZE];

cdk_entry_fn cdk_dmx_get_demuxer(int32_t type) {
  if (type < 0 || type >= CDK_DMX_TABLE_SIZE) return nullptr;
  return cdk_dmx_table[type];
}

cdk_entry_fn cdk_vdec_get_decoder(int32_t id) {
  if (id < 0 || id >= CDK_VDEC_TABLE_SIZE) return nullptr;
  return cdk_vdec_table[id];
}

// A second call for the same type replaces the entry, and a null entry empties it.
int32_t cdk_dmx_set_demuxer(int32_t type, cdk_entry_fn entry) {
  if (type < 0 || type >= CDK_DMX_TABLE_SIZE) return -1;
  cdk_dmx_table[type] = entry;
  return 0;
}

int32_t cdk_vdec_set_decoder(int32_t id, cdk_entry_fn entry) {
  if (id < 0 || id >= CDK_VDEC_TABLE_SIZE) return -1;
  cdk_vdec_table[id] = entry;
  return 0;
}
