// The CDK media core: the one process-wide context through which the codec
// and container libraries reach memory and files, the container probe, the
// demuxer and video-decoder tables and a few string functions.
//
// The core has no lock: its owner opens, configures and closes it on one
// thread before and after the libraries run.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// The hook record the owner fills and hands in with operation 103. Every slot
// behaves as its C library namesake; slots a program does not need stay null.
struct cdk_callback_t {
  void* (*alloc)(size_t size);
  void* (*alloc_contig)(size_t size);  // block for hardware use
  void (*free)(void* block);
  void (*free_contig)(void* block);
  void* (*copy)(void* dst, const void* src, size_t bytes);
  void* (*fill)(void* block, int value, size_t bytes);
  void* (*resize)(void* block, size_t size);
  void* (*move)(void* dst, const void* src, size_t bytes);
  void* (*alloc_zeroed)(size_t count, size_t size);
  int (*compare)(const void* a, const void* b, size_t bytes);
  uint32_t (*phys_alloc)(uint32_t size, uint32_t word1, uint32_t word2);  // physical address
  void (*phys_free)(uint32_t phys, uint32_t size);
  void* (*phys_map)(void* handle, uint32_t phys, uint32_t size);
  void (*phys_unmap)(void* handle, void* virt, uint32_t size);
  void* unused[3];
  FILE* (*open)(const char* path, const char* mode);
  size_t (*read)(void* buf, size_t size, size_t count, FILE* stream);
  int (*seek)(FILE* stream, long offset, int whence);
  long (*tell)(FILE* stream);
  size_t (*write)(const void* buf, size_t size, size_t count, FILE* stream);
  int (*close)(FILE* stream);
  int (*remove)(const char* path);
  int (*eof)(FILE* stream);
  int (*flush)(FILE* stream);
  // 64 bits whatever off_t is on the target (the device's is 32 bits
  // without large-file support), so the 64-bit hooks assign directly.
  int (*seek64)(FILE* stream, int64_t offset, int whence);
  int64_t (*tell64)(FILE* stream);
};

// The process-wide service table: the slots of the hook record that operation
// 103 copies (allocate zeroed, compare, end of file and flush are not copied).
struct cdk_services_t {
  // Slot types follow the hook record, so the two can never disagree.
  decltype(cdk_callback_t::alloc) alloc;
  decltype(cdk_callback_t::alloc_contig) alloc_contig;
  decltype(cdk_callback_t::free) free;
  decltype(cdk_callback_t::free_contig) free_contig;
  decltype(cdk_callback_t::copy) copy;
  decltype(cdk_callback_t::fill) fill;
  decltype(cdk_callback_t::resize) resize;
  decltype(cdk_callback_t::move) move;
  decltype(cdk_callback_t::phys_alloc) phys_alloc;
  decltype(cdk_callback_t::phys_free) phys_free;
  decltype(cdk_callback_t::phys_map) phys_map;
  decltype(cdk_callback_t::phys_unmap) phys_unmap;
  decltype(cdk_callback_t::open) open;
  decltype(cdk_callback_t::read) read;
  decltype(cdk_callback_t::seek) seek;
  decltype(cdk_callback_t::tell) tell;
  decltype(cdk_callback_t::write) write;
  decltype(cdk_callback_t::close) close;
  decltype(cdk_callback_t::remove) remove;
  decltype(cdk_callback_t::seek64) seek64;
  decltype(cdk_callback_t::tell64) tell64;
};

// Entry function of a media library: (operation, handle slot, input, output).
typedef int32_t (*cdk_entry_fn)(int32_t op, void** handle, void* in, void* out);

// The context record. In-process (it holds pointers), so it keeps the host
// layout; the order follows the owner's table.
struct cdk_context_t {
  int32_t param100;
  int32_t param101_word1;
  FILE* dump_stream_a;
  void* dump_buffer_a;
  int32_t param101_word2;
  FILE* dump_stream_b;
  void* dump_buffer_b;
  int32_t param102_word1;
  FILE* dump_stream_c;
  void* dump_buffer_c;
  int32_t param102_word2;
  int32_t param104;
  cdk_callback_t* callbacks;  // operation 103
  void* lib_handle;           // the open library's handle (audio encoder or decoder)
  int32_t mode;               // 1 and 2 let the audio libraries open their codec
  int32_t vdec_open;          // the video decoder is closed only when non-zero
  int32_t flags;              // CDK_FLAG_*
  float real_value;
  int32_t int_value;
  int32_t vdec_options[3];  // handed to the video decoder by the player
  int32_t file_word;        // operation 105
  const char* input_path;
  const char* output_path;
  FILE* spare_stream;
  FILE* input_stream;
  FILE* output_stream;
  int32_t param106[6];
  // Audio fields (operation 107, the audio-encoder core).
  int32_t audio_codec;
  int32_t sample_rate;
  int32_t bits_per_sample;
  int32_t channels;
  int32_t bit_rate;
  int32_t audio_word1;
  int32_t audio_word2;
  int32_t format_tag;
  int32_t class_word;  // selects the program's audio close (see cdk_core_set_audio_close)
  cdk_entry_fn dmx_entry;
  cdk_entry_fn vdec_entry;
  void* vdec_handle;
  cdk_entry_fn extra_entry;
  void* audio_work_buffer;  // the player's audio work buffer, freed by the close
};

enum : int32_t {
  CDK_FLAG_PROFILE_DEMUX = 1 << 0,
  CDK_FLAG_PROFILE_AUDIO = 1 << 1,
  CDK_FLAG_PROFILE_VIDEO = 1 << 2,
  CDK_FLAG_PROFILE_QUIET = 1 << 4,
  CDK_FLAG_INT_VALUE = 0x4000,
};

// Results of cdk_core_command.
enum : int32_t {
  CDK_ERR_UNKNOWN_OP = -1,
  CDK_ERR_NO_HANDLE = -5,
};

// Container types given by cdk_probe_container.
enum : int32_t {
  CDK_CONTAINER_OPEN_FAILED = -1,
  CDK_CONTAINER_UNKNOWN = 0,
  CDK_CONTAINER_MKV = 1,
  CDK_CONTAINER_MP4 = 2,
  CDK_CONTAINER_AVI = 3,
  CDK_CONTAINER_MPG = 4,
  CDK_CONTAINER_TS = 5,
  CDK_CONTAINER_ASF = 6,
  CDK_CONTAINER_RM = 7,
  CDK_CONTAINER_WAV = 8,
  CDK_CONTAINER_OGG = 9,
  CDK_CONTAINER_FLV = 11,
};

constexpr int32_t CDK_DMX_TABLE_SIZE = 13;
constexpr int32_t CDK_VDEC_TABLE_SIZE = 11;
constexpr size_t CDK_SCRATCH_BYTES = 4096;
// Bytes that the transport-stream test reads and scans.
constexpr size_t CDK_TS_PROBE_BYTES = 102400;

// The state operation 0 hands out: the scratch area, then the context.
struct cdk_core_state_t {
  uint8_t scratch[CDK_SCRATCH_BYTES];
  cdk_context_t context;
};

// The parameter record of a command: word 0 is not read; pointer words (the
// hook record, the paths) are passed as intptr_t; words an operation does not
// use stay 0. A fixed record, so a short block can never be read past.
constexpr int CDK_PARAM_WORDS = 9;
struct cdk_core_param_t {
  intptr_t word[CDK_PARAM_WORDS];
};

// The command entry: 0, CDK_ERR_NO_HANDLE for an operation other than 0
// without a handle slot, CDK_ERR_UNKNOWN_OP for an operation outside the table.
int32_t cdk_core_command(int32_t op, void** handle, const cdk_core_param_t* param, void* unused);

// The words of operation 103 by name, in their order after the leading 3.
struct cdk_hook_params_t {
  cdk_callback_t* hooks = nullptr;
  int32_t mode = 0;       // 1 and 2 let the audio libraries open their codec
  int32_t vdec_open = 0;  // the close closes the video decoder only when non-zero
  int32_t flags = 0;      // CDK_FLAG_* and the owner's own bits
  int32_t value = 0;      // the real value in tenths, or the integer value under CDK_FLAG_INT_VALUE
  int32_t vdec_options[3] = {};
};
// Hands the core its hook record: operation 103 with the parameter record
// {3, hooks, mode, vdec_open, flags, value, vdec_options}. Its result.
int32_t cdk_core_set_hooks(void** handle, const cdk_hook_params_t& params);

cdk_context_t* cdk_get_callbacks();
// The service table filled by operation 103 (all null before).
const cdk_services_t* cdk_services();

// The program's audio close: the context's close calls fn when the class word
// equals class_word (the recorder registers its encoder close for 32, the
// player its decoder close for 16). Null fn removes it.
typedef int32_t (*cdk_audio_close_fn)(cdk_context_t* ctx);
void cdk_core_set_audio_close(int32_t class_word, cdk_audio_close_fn fn);

// Profiling: the streams the totals are written to (opened by the owner
// through the file services; the close closes them) and the read wrapper
// that keeps the file-read total.
void cdk_profile_set_streams(FILE* demux, FILE* audio, FILE* video);
void cdk_profile_add_demux_us(int64_t us);
void cdk_profile_add_audio_us(int64_t us);
void cdk_profile_add_video_us(int64_t us);
// Registers fn as the read the timed wrapper calls; gives the wrapper.
typedef size_t (*cdk_read_fn)(void* buf, size_t size, size_t count, FILE* stream);
cdk_read_fn cdk_timed_read_register(cdk_read_fn fn);
int64_t cdk_profile_read_us();
uint64_t cdk_profile_read_bytes();

// Container probe.
int32_t cdk_probe_container(const char* path);
// buf holds CDK_TS_PROBE_BYTES bytes; packet sizes above 216 give 0.
int32_t cdk_probe_mpegts(const uint8_t* buf, int32_t packet_size);
// Copies the text after the last '.' (the whole path when it has none); out
// must hold strlen(path) + 1 bytes.
void cdk_get_file_ext(const char* path, char* out);

// Demuxer and video-decoder tables. Lookups give null for an empty entry and
// for any index outside the table.
extern cdk_entry_fn cdk_dmx_table[CDK_DMX_TABLE_SIZE];
extern cdk_entry_fn cdk_vdec_table[CDK_VDEC_TABLE_SIZE];
cdk_entry_fn cdk_dmx_get_demuxer(int32_t type);
cdk_entry_fn cdk_vdec_get_decoder(int32_t id);
// Fill an entry; 0, or -1 for an index outside the table.
int32_t cdk_dmx_set_demuxer(int32_t type, cdk_entry_fn entry);
int32_t cdk_vdec_set_decoder(int32_t id, cdk_entry_fn entry);

// Strings, with the C library's behaviour.
char* cdk_strcpy(char* dst, const char* src);
int cdk_strncmp(const char* a, const char* b, size_t n);
size_t cdk_strlen(const char* s);
int cdk_strcmp(const char* a, const char* b);
char* cdk_strstr(const char* haystack, const char* needle);
char* cdk_strcat(char* dst, const char* src);
char* cdk_strchr(const char* s, int c);
int cdk_toupper(int c);
