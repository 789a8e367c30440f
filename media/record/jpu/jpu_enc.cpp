/*
 * Drives the JPEG encoder unit through its registers, one picture at a time. Open checks the
 * parameters, copies the standard tables for the chosen format and quantiser level into the single
 * instance, and hands out a handle. Encode builds the JPEG header in memory, programs the unit to
 * write its data behind the header area, loads the tables, starts the picture and polls until it
 * finishes, fails or times out. Close flushes the unit and voids the handle. The hooks, the
 * instance and the pending mark are process-wide, and `jpu_enc_api` holds one mutex over each
 * whole operation to protect them.
 */
#include "media/record/jpu/jpu_enc.h"

#include <sched.h>

#include <atomic>
#include <mutex>

#include "board/board.h"
#include "board/jpu.h"
#include "media/record/jpu/jpu_tables.h"
#include "platform/zel_time.h"

namespace {

// Encoder commands (the numbering of the library's command interface).
constexpr int JPU_CMD_ENABLE_ROTATION = 0;
constexpr int JPU_CMD_DISABLE_ROTATION = 1;
constexpr int JPU_CMD_ENABLE_MIRRORING = 2;
constexpr int JPU_CMD_DISABLE_MIRRORING = 3;
constexpr int JPU_CMD_SET_MIRROR_DIRECTION = 4;
constexpr int JPU_CMD_SET_ROTATION_ANGLE = 5;
constexpr int JPU_CMD_WRITE_HEADER = 10;

constexpr uint32_t kMinBitstreamSize = 1024;
// 16383 x 1024, the largest multiple of 1024 below 16 MiB; open also demands such a multiple.
constexpr uint32_t kMaxBitstreamSize = 16776192;
constexpr uint32_t kMinPictureSide = 16;
constexpr uint32_t kMaxPictureSide = 8192;

// A hook that never reports a timeout (the glue's returns at once) must not
// keep the caller forever; the unit codes the largest picture well within this.
std::atomic<uint32_t> g_poll_limit_ms{3000};

// The header request of command 10.
struct JpuHeaderRequest {
  uint32_t reserved0;
  uint8_t* out;
  int32_t capacity;  // in: bytes at out; out: the header length (0 on failure)
  uint32_t reserved1;
  uint32_t combined_dqt;  // the four options; the encoder passes 0 for each
  uint32_t combined_dht;
  uint32_t omit_app9;
  uint32_t pad_to_8;
};

// The open record as the instance keeps it, with its tables.
struct JpuEncOpenRecord {
  uint32_t bitstream_phys;
  uint8_t* bitstream_virt;
  uint32_t bitstream_size;
  uint32_t width;
  uint32_t height;
  uint32_t format;
  uint32_t restart_interval;
  uint32_t quant_level;
  uint32_t chroma_interleave;
  uint8_t huff_bits[4][16];
  // Each row has room for 162 symbols. DC tables fill only the front of theirs, and the header
  // writes just that part.
  uint8_t huff_val[4][162];
  // Slots 0 and 2 hold the level's first table, 1 and 3 its second. The header writes slots 0 and
  // 1 only, or 0 alone for a luminance picture.
  uint8_t quant[4][64];
  JpuComponentEntry comp[4];
};

struct JpuEncInstance {
  int in_use;
  JpuEncOpenRecord rec;
  // Bus addresses of the bitstream buffer; `end` is one past its last byte.
  uint32_t start, end, size;
  uint32_t read_ptr, write_ptr;
  uint32_t width, height, aligned_width, aligned_height, format;
  int rotation_enabled, mirroring_enabled;
  uint32_t mirror_direction, rotation_angle;
  int initial_info_obtained;
  // Number of the next picture, written to APP9 as 16 bits. It advances only when a header was
  // built in full.
  uint32_t picture_counter;
  uint32_t chroma_interleave, restart_interval, quant_level;
  // MCU description.
  uint32_t mcu_mode, mcu_blocks, components, luma_code, cb_code, cr_code;
};

struct JpuApiHandle {
  int in_use;
  JpuEncInstance* instance;
  // Turns a bus address in the buffer back into a CPU pointer. With phys 0x1000 and virt 0x5000 it
  // is -0x4000, and 0x1000 - (-0x4000) gives 0x5000 again.
  intptr_t phys_minus_virt;
};

std::mutex g_mutex;  // serialises callers; the state below is the one unit's
JpuMemcpyFn jpu_memcpy;
JpuMemsetFn jpu_memset;
JpuInterruptFn jpu_interrupt;
uint8_t* gVirtualRegBaseAddr;
JpuEncInstance jpu_codecInstPool[1];
// The instance whose picture the unit is working on. Encode sets it after the start and clears it
// on each way out; while it is set, a new encode is refused.
JpuEncInstance* g_pending;
JpuApiHandle g_api;

// Register accesses go through the board, which orders them with the memory
// the unit reads and writes (the header, the picture) as writel/readl do.
void reg_write(uint32_t offset, uint32_t value) { board_reg_write32(gVirtualRegBaseAddr, offset, value); }
uint32_t reg_read(uint32_t offset) { return board_reg_read32(gVirtualRegBaseAddr, offset); }

// ---- MCU description ------------------------------------------------------------

struct McuRow {
  uint32_t mode, blocks, components, luma, cb, cr;
};
// One row per source format, in the order of the format numbers; open rejects larger numbers
// before this is indexed. The luma codes 9 and 6 are the pair `encode_picture` exchanges for a
// sideways turn.
constexpr McuRow kMcu[JPU_FORMATS] = {
    {2, 6, 3, 10, 5, 5}, {3, 4, 3, 9, 5, 5}, {3, 4, 3, 6, 5, 5}, {4, 3, 3, 5, 5, 5}, {4, 1, 1, 5, 0, 0},
};

// A quarter turn swaps width with height and horizontal with vertical sampling, so the header and
// the MCU setup both ask here.
bool rotated_sideways(const JpuEncInstance* inst) {
  return inst->rotation_enabled && (inst->rotation_angle == 90 || inst->rotation_angle == 270);
}

// ---- Header (command 10) ----------------------------------------------------------

class ByteWriter {
 public:
  ByteWriter(uint8_t* out, int32_t capacity) : out_(out), capacity_(capacity) {}
  // A byte that does not fit is dropped and the failure sticks, so the header code can write
  // everything and test `ok()` once at the end.
  void put(uint32_t byte) {
    if (n_ >= capacity_) {
      ok_ = false;
      return;
    }
    out_[n_++] = static_cast<uint8_t>(byte);
  }
  // JPEG stores 16-bit values high byte first: 0xffd8 goes out as ff, then d8.
  void put16(uint32_t v) {
    put(v >> 8 & 0xff);
    put(v & 0xff);
  }
  bool ok() const { return ok_; }
  int32_t length() const { return n_; }

 private:
  uint8_t* out_;
  int32_t capacity_;
  int32_t n_ = 0;
  bool ok_ = true;
};

// Writes the markers from SOI to the frame header (SOF0), with no scan header after it. On return
// `capacity` holds the header length, or 0 when the buffer was too small.
int write_header(JpuEncInstance* inst, JpuHeaderRequest* req) {
  if (!req->out || req->capacity < 0) return JPU_RET_INVALID_PARAM;
  // Only the form the encoder asks for is built.
  if (req->combined_dqt || req->combined_dht || req->omit_app9 || req->pad_to_8) return JPU_RET_INVALID_PARAM;
  const JpuEncOpenRecord& rec = inst->rec;
  const bool luma_only = inst->format == JPU_SRC_400;
  ByteWriter w(req->out, req->capacity);

  w.put16(0xffd8);  // SOI
  w.put16(0xffe9);  // APP9: the picture counter
  w.put16(4);
  w.put16(inst->picture_counter & 0xffff);
  // An interval of 0 means no restart markers, so the DRI segment is left out.
  if (inst->restart_interval != 0) {
    w.put16(0xffdd);
    w.put16(4);
    w.put16(inst->restart_interval & 0xffff);
  }
  for (int t = 0; t < (luma_only ? 1 : 2); ++t) {
    w.put16(0xffdb);
    // Segment length 67: 2 for the length itself, 1 for the table number, 64 for the entries.
    w.put16(0x43);
    w.put(static_cast<uint32_t>(t));
    for (int k = 0; k < 64; ++k) w.put(rec.quant[t][k]);
  }
  // Tables 0/1 are DC/AC luminance, 2/3 DC/AC chrominance.
  for (int t = 0; t < (luma_only ? 2 : 4); ++t) {
    const bool ac = t & 1;
    const int values = ac ? JPU_HUFF_AC_VALUES : JPU_HUFF_DC_VALUES;
    w.put16(0xffc4);
    // 2 length bytes and 1 table byte make the 3, then come 16 counts and the symbols; 162 symbols
    // give 181.
    w.put16(static_cast<uint32_t>(3 + 16 + values));
    // Class in the high four bits, table number in the low ones: t = 1 gives 0x10, t = 2 gives
    // 0x01, t = 3 gives 0x11.
    w.put((ac ? 0x10u : 0u) | static_cast<uint32_t>(t >> 1));
    for (int i = 0; i < 16; ++i) w.put(rec.huff_bits[t][i]);
    for (int i = 0; i < values; ++i) w.put(rec.huff_val[t][i]);
  }
  const uint32_t nf = luma_only ? 1 : 3;
  const bool sideways = rotated_sideways(inst);
  w.put16(0xffc0);
  // 8 fixed bytes and 3 per component: 17 for colour, 11 for luminance only.
  w.put16(3 * nf + 8);
  w.put(8);
  // Height comes before width in SOF0. These are the picture's own sides, not the aligned ones the
  // unit is given, so a decoder crops the padding.
  w.put16(sideways ? inst->width : inst->height);
  w.put16(sideways ? inst->height : inst->width);
  w.put(nf);
  for (uint32_t i = 0; i < nf; ++i) {
    const JpuComponentEntry& c = rec.comp[i];
    w.put(i + 1);
    // Horizontal sampling in the high four bits, vertical in the low: h = 2, v = 1 gives 0x21, and
    // 0x12 when turned sideways.
    w.put(sideways ? (c.v * 16u + c.h) : (c.h * 16u + c.v));
    w.put(c.quant_table);
  }
  if (!w.ok()) {
    req->capacity = 0;
    return JPU_RET_INVALID_PARAM;
  }
  inst->picture_counter++;
  req->capacity = w.length();
  return JPU_RET_SUCCESS;
}

// ---- Commands -------------------------------------------------------------------

int give_command(JpuEncInstance* inst, int cmd, void* arg) {
  switch (cmd) {
    case JPU_CMD_ENABLE_ROTATION: inst->rotation_enabled = 1; return JPU_RET_SUCCESS;
    case JPU_CMD_DISABLE_ROTATION: inst->rotation_enabled = 0; return JPU_RET_SUCCESS;
    case JPU_CMD_ENABLE_MIRRORING: inst->mirroring_enabled = 1; return JPU_RET_SUCCESS;
    case JPU_CMD_DISABLE_MIRRORING: inst->mirroring_enabled = 0; return JPU_RET_SUCCESS;
    case JPU_CMD_SET_MIRROR_DIRECTION: {
      if (!arg) return JPU_RET_INVALID_PARAM;
      uint32_t dir = *static_cast<uint32_t*>(arg);
      if (dir > 3) return JPU_RET_INVALID_PARAM;
      inst->mirror_direction = dir;
      return JPU_RET_SUCCESS;
    }
    case JPU_CMD_SET_ROTATION_ANGLE: {
      if (!arg) return JPU_RET_INVALID_PARAM;
      uint32_t angle = *static_cast<uint32_t*>(arg);
      if (angle != 0 && angle != 90 && angle != 180 && angle != 270) return JPU_RET_INVALID_PARAM;
      // The MCU description is fixed once obtained; a sideways turn would change it.
      if (inst->initial_info_obtained && (angle == 90 || angle == 270)) return JPU_RET_INVALID_PARAM;
      inst->rotation_angle = angle;
      return JPU_RET_SUCCESS;
    }
    case JPU_CMD_WRITE_HEADER:
      if (!arg) return JPU_RET_INVALID_PARAM;
      return write_header(inst, static_cast<JpuHeaderRequest*>(arg));
    default: return JPU_RET_INVALID_COMMAND;
  }
}

// ---- Table loads ------------------------------------------------------------------

// Builds the code of every symbol of one table (ITU-T T.81 Annex C) as the
// unit's words; false for a table the unit cannot hold.
bool huffman_words(const uint8_t bits[16], const uint8_t* val, uint32_t symbols, uint32_t* words) {
  uint32_t count = 0;
  for (int i = 0; i < 16; ++i) count += bits[i];
  // More codes than symbols cannot be a valid table, as each symbol has at most one code.
  if (count > symbols) return false;
  // The word buffer is reused between pictures; a symbol without a code must read 0, not the word
  // of an earlier table.
  for (uint32_t s = 0; s < symbols; ++s) words[s] = 0;
  uint32_t code = 0;
  uint32_t k = 0;
  for (uint32_t len = 1; len <= 16; ++len) {
    for (uint32_t i = 0; i < bits[len - 1]; ++i, ++k, ++code) {
      // The code no longer fits its length when the counts are too high: three codes of length 1
      // would be 0, 1 and 2, and 2 needs two bits.
      if (code >= (1u << len) || val[k] >= symbols) return false;
      // Length less one above bit 16, code below. With two codes of length 2 and one of length 3,
      // the first two are 0 and 1; the next value, 2, is shifted to 4 and stored as 0x20004.
      words[val[k]] = (len - 1) << 16 | code;
    }
    // Going to the next length appends a 0 bit to the next free code, which keeps shorter codes
    // from being prefixes of longer ones.
    code <<= 1;
  }
  return true;
}

bool load_huffman(const JpuEncInstance* inst) {
  static uint32_t words[JPU_HUFF_WORDS];  // under g_mutex
  const JpuEncOpenRecord& rec = inst->rec;
  // All four tables are built before the load is opened, so a table that fails never leaves the
  // unit with half a load.
  if (!huffman_words(rec.huff_bits[1], rec.huff_val[1], 256, words + JPU_HUFF_AC_LUMA) ||
      !huffman_words(rec.huff_bits[3], rec.huff_val[3], 256, words + JPU_HUFF_AC_CHROMA) ||
      !huffman_words(rec.huff_bits[0], rec.huff_val[0], 16, words + JPU_HUFF_DC_LUMA) ||
      !huffman_words(rec.huff_bits[2], rec.huff_val[2], 16, words + JPU_HUFF_DC_CHROMA))
    return false;
  reg_write(JPU_REG_HUFF_CTRL, JPU_TABLE_LOAD);
  // The data register takes the words one after another, so the order in the array decides which
  // table each word belongs to.
  for (uint32_t w : words) reg_write(JPU_REG_HUFF_DATA, w);
  reg_write(JPU_REG_HUFF_CTRL, 0);
  return true;
}

bool load_quantisation(const JpuEncInstance* inst) {
  // Loads a table per component, not per table number; the component goes in from bit 6, so
  // component 2 selects 0x80.
  for (uint32_t comp = 0; comp < 3; ++comp) {
    if (inst->rec.comp[comp].quant_table > 3) return false;
    reg_write(JPU_REG_QMAT_CTRL, comp << 6 | JPU_TABLE_LOAD);
    // Chosen by format, level and component. It has to match the tables open put into `rec.quant`
    // for the same level, because decoders dequantise with those from the header.
    const uint64_t* q = QMAT_DATA_TAB[inst->format][inst->quant_level][comp];
    for (int k = 0; k < 64; ++k) reg_write(JPU_REG_QMAT_DATA, static_cast<uint32_t>(q[k]));
    reg_write(JPU_REG_QMAT_CTRL, comp << 6);
  }
  return true;
}

// ---- Open -------------------------------------------------------------------------

int open_encoder(void** handle, const JpuEncOpenParam* p) {
  // The hooks and the register base are needed by everything below, so they are checked before any
  // state changes.
  if (!p || !p->jpu_memcpy || !p->jpu_memset || !p->jpu_interrupt || !p->reg_base) return JPU_RET_INVALID_PARAM;
  jpu_memcpy = p->jpu_memcpy;
  jpu_memset = p->jpu_memset;
  jpu_interrupt = p->jpu_interrupt;
  gVirtualRegBaseAddr = static_cast<uint8_t*>(p->reg_base);

  // Each successful open starts from a zeroed instance, so the picture counter and the command
  // settings of an earlier one are gone.
  jpu_memset(jpu_codecInstPool, 0, sizeof jpu_codecInstPool);
  g_api.in_use = 1;
  if (p->bitstream_phys % 8 != 0 || reinterpret_cast<uintptr_t>(p->bitstream_virt) % 8 != 0)
    return JPU_RET_INVALID_PARAM;

  // The parameters are gathered and checked in a local record; a refused open leaves the instance
  // marked not in use.
  JpuEncOpenRecord rec{};
  rec.bitstream_phys = p->bitstream_phys;
  rec.bitstream_virt = p->bitstream_virt;
  rec.bitstream_size = p->bitstream_size;
  rec.width = p->width;
  rec.height = p->height;
  rec.format = p->source_format;
  rec.restart_interval = p->restart_interval;
  rec.quant_level = p->quant_level;
  rec.chroma_interleave = p->chroma_interleave;
  // Both values index tables in the copies below, so they are bounded first.
  if (rec.format >= JPU_FORMATS || rec.quant_level >= JPU_QUANT_LEVELS) return JPU_RET_INVALID_PARAM;
  jpu_memcpy(rec.huff_bits, cDefHuffBits, sizeof rec.huff_bits);
  jpu_memcpy(rec.huff_val, cDefHuffVal, sizeof rec.huff_val);
  // The header must describe the tables the unit quantises with: those of the
  // level it was opened at.
  for (int slot = 0; slot < 4; ++slot) jpu_memcpy(rec.quant[slot], cJpuQuantTab[rec.quant_level][slot & 1], 64);
  jpu_memcpy(rec.comp, cJpuComponents[rec.format], sizeof rec.comp);

  if (rec.bitstream_phys % 8 != 0 || rec.bitstream_size % 1024 != 0 || rec.bitstream_size < kMinBitstreamSize ||
      rec.bitstream_size > kMaxBitstreamSize || rec.width < kMinPictureSide || rec.width > kMaxPictureSide ||
      rec.height < kMinPictureSide || rec.height > kMaxPictureSide)
    return JPU_RET_INVALID_PARAM;
  JpuEncInstance* inst = &jpu_codecInstPool[0];
  if (inst->in_use) return JPU_RET_FAILURE;
  inst->in_use = 1;

  jpu_memcpy(&inst->rec, &rec, sizeof rec);
  inst->start = rec.bitstream_phys;
  inst->size = rec.bitstream_size;
  inst->end = inst->start + inst->size;
  inst->read_ptr = inst->start;
  inst->write_ptr = inst->start;
  reg_write(JPU_REG_BS_WR_PTR, inst->start);
  inst->width = rec.width;
  inst->height = rec.height;
  inst->format = rec.format;
  const bool h2 = inst->format == JPU_SRC_420 || inst->format == JPU_SRC_422;
  const bool v2 = inst->format == JPU_SRC_420 || inst->format == JPU_SRC_440;
  // Sides are rounded up to whole MCUs: 16 where chroma is halved in that direction, otherwise 8.
  // A 1918 x 1080 picture in 4:2:0 becomes 1920 x 1088, in 4:2:2 it becomes 1920 x 1080.
  inst->aligned_width = (inst->width + (h2 ? 15 : 7)) & ~(h2 ? 15u : 7u);
  inst->aligned_height = (inst->height + (v2 ? 15 : 7)) & ~(v2 ? 15u : 7u);
  inst->chroma_interleave = rec.chroma_interleave;
  inst->restart_interval = rec.restart_interval;
  inst->quant_level = rec.quant_level;
  inst->rotation_enabled = inst->mirroring_enabled = 0;
  inst->rotation_angle = inst->mirror_direction = 0;

  // Both are switched on with angle 0 and direction 0, so the picture is neither turned nor
  // mirrored, and the rotation register gets just the enable bits.
  give_command(inst, JPU_CMD_ENABLE_ROTATION, nullptr);
  give_command(inst, JPU_CMD_ENABLE_MIRRORING, nullptr);

  if (inst->initial_info_obtained) return JPU_RET_ALREADY_INITIALISED;
  const McuRow& m = kMcu[inst->format];
  inst->mcu_mode = m.mode;
  inst->mcu_blocks = m.blocks;
  inst->components = m.components;
  inst->luma_code = m.luma;
  inst->cb_code = m.cb;
  inst->cr_code = m.cr;
  inst->initial_info_obtained = 1;

  g_api.instance = inst;
  g_api.phys_minus_virt = static_cast<intptr_t>(rec.bitstream_phys) -
                          static_cast<intptr_t>(reinterpret_cast<uintptr_t>(rec.bitstream_virt));
  *handle = &g_api;
  return JPU_RET_SUCCESS;
}

// ---- Encode -----------------------------------------------------------------------

JpuEncInstance* instance_of(void** handle) {
  // The handle has to be the one open gave out, and its instance still in use. Close clears
  // `g_api`, so a handle kept past it is refused here.
  if (!handle || *handle != &g_api || !g_api.in_use || !g_api.instance || !g_api.instance->in_use) return nullptr;
  return g_api.instance;
}

void start_picture(JpuEncInstance* inst) {
  // The unit's data goes behind the header area, while both pointers below begin at `start`. That
  // is why the final write pointer less `start` counts the unit's bytes without the header.
  reg_write(JPU_REG_BS_BASE, inst->start + JPU_HEADER_AREA);
  reg_write(JPU_REG_BS_END, inst->end);
  reg_write(JPU_REG_BS_WR_PTR, inst->start);
  reg_write(JPU_REG_BS_RD_PTR, inst->start);
  reg_write(JPU_REG_BS_CUR_POS, 0);
  reg_write(JPU_REG_BS_DATA_CNT, 64);
  reg_write(JPU_REG_BS_EXT_ADDR, inst->start);
  reg_write(JPU_REG_BS_INT_ADDR, 0);
  reg_write(JPU_REG_BBC_BAS_ADDR, 0);
  reg_write(JPU_REG_BBC_END_ADDR, 0);
  reg_write(JPU_REG_BBC_WINDOW0, 0);
  reg_write(JPU_REG_BBC_WINDOW1, 127);
  reg_write(JPU_REG_BBC_WINDOW2, 64);
  reg_write(JPU_REG_BBC_WINDOW3, 64);
  reg_write(JPU_REG_PIC_CTRL, 24);
  reg_write(JPU_REG_MCU_INFO,
            jpu_mcu_info(inst->mcu_blocks, inst->components, inst->luma_code, inst->cb_code, inst->cr_code));
  reg_write(JPU_REG_SCALE, 0);
  reg_write(JPU_REG_FB_CONFIG, inst->chroma_interleave ? 1 : 0);
  reg_write(JPU_REG_RST_INTERVAL, inst->restart_interval);
  reg_write(JPU_REG_BS_CTRL, 1);
  reg_write(JPU_REG_MCU_MODE, inst->mcu_mode);
}

// Runs a picture from header to result and returns only when it is finished or given up. The
// output record is filled on success only.
int encode_picture(void** handle, const JpuEncParam* p, JpuEncOutput* out) {
  JpuEncInstance* inst = instance_of(handle);
  if (!inst) return JPU_RET_INVALID_HANDLE;
  if (!p || !out) return JPU_RET_INVALID_PARAM;
  if (g_pending) return JPU_RET_FRAME_NOT_COMPLETE;

  // Without a header address the area is left untouched, yet the reported size still includes it;
  // filling it is then up to the caller.
  if (p->header_virt) {
    // The unit writes its scan at the end of the header area: a header that
    // does not fit there (or in the given buffer) fails the picture, and the
    // rest of the area becomes fill bytes, which every decoder skips.
    const uint32_t room = p->header_capacity < JPU_HEADER_AREA ? p->header_capacity : JPU_HEADER_AREA;
    JpuHeaderRequest req{};
    req.out = p->header_virt;
    req.capacity = static_cast<int32_t>(room);
    if (give_command(inst, JPU_CMD_WRITE_HEADER, &req) != JPU_RET_SUCCESS) return JPU_RET_INVALID_PARAM;
    // `capacity` now holds the header length. A 600-byte header in a room of 1024 is followed by
    // 424 fill bytes.
    jpu_memset(p->header_virt + req.capacity, 0xff, room - static_cast<uint32_t>(req.capacity));
  }

  start_picture(inst);
  // Tables are loaded before the start bit is written, so a failure here returns with no picture
  // running and nothing pending.
  if (!load_huffman(inst) || !load_quantisation(inst)) return JPU_RET_INVALID_PARAM;
  // Width in the high half, height in the low: 1920 x 1088 is 0x07800440.
  reg_write(JPU_REG_PIC_SIZE, inst->aligned_width << 16 | inst->aligned_height);
  uint32_t rot = 0;
  if (inst->rotation_enabled) {
    rot |= JPU_ROT_MIR_ENABLE;
    if (inst->rotation_angle == 90) rot |= JPU_ROT_90;
    if (inst->rotation_angle == 180) rot |= JPU_ROT_180;
    if (inst->rotation_angle == 270) rot |= JPU_ROT_270;
  }
  if (inst->mirroring_enabled) rot |= JPU_ROT_MIR_ENABLE | inst->mirror_direction << 2;
  reg_write(JPU_REG_ROT_MIR, rot);
  uint32_t luma_code = inst->luma_code;
  if (rotated_sideways(inst)) {
    if (inst->format == JPU_SRC_422) luma_code = 6;
    if (inst->format == JPU_SRC_440) luma_code = 9;
  }
  // Replaces the value from `start_picture`, now with the luma code for the rotation.
  reg_write(JPU_REG_MCU_INFO,
            jpu_mcu_info(inst->mcu_blocks, inst->components, luma_code, inst->cb_code, inst->cr_code));
  reg_write(JPU_REG_SRC_Y, p->y_phys);
  reg_write(JPU_REG_SRC_CB, p->cb_phys);
  reg_write(JPU_REG_SRC_CR, p->cr_phys);
  const bool half = inst->format == JPU_SRC_420 || inst->format == JPU_SRC_422 || inst->format == JPU_SRC_400;
  // Chroma lines are half as long where the format halves them, and interleaving puts Cb and Cr in
  // one line. For an aligned width of 1920, 4:2:0 gives 960, or 1920 interleaved; 4:4:4 gives
  // 1920, or 3840.
  uint32_t chroma_stride = half ? inst->aligned_width / 2 : inst->aligned_width;
  if (inst->chroma_interleave) chroma_stride *= 2;
  reg_write(JPU_REG_STRIDE_Y, inst->aligned_width);
  reg_write(JPU_REG_STRIDE_C, chroma_stride);
  // Starts the unit, so every other register of the picture must have been written by now.
  reg_write(JPU_REG_PIC_START, 1);
  g_pending = inst;

  // Abandons the picture: no status bit may outlive it into the next one.
  auto abandon = [](int result) {
    uint32_t st = reg_read(JPU_REG_PIC_STATUS);
    if (st & JPU_STATUS_BUFFER) reg_write(JPU_REG_PIC_STATUS, JPU_STATUS_BUFFER);
    reg_write(JPU_REG_PIC_STATUS, 1);
    // A second read catches a bit that came up while the first ones were being cleared.
    st = reg_read(JPU_REG_PIC_STATUS) & (JPU_STATUS_FINISHED | JPU_STATUS_BUFFER);
    if (st) reg_write(JPU_REG_PIC_STATUS, st);
    g_pending = nullptr;
    return result;
  };

  // The limit is read once per picture and turned into microseconds: 3000 ms is 3000000. The clock
  // is monotonic, so setting the system time does not move the deadline.
  const int64_t deadline = ZEL_Get_Monotonic_Usec() + int64_t{g_poll_limit_ms.load()} * 1000;
  uint32_t status = reg_read(JPU_REG_PIC_STATUS);
  while ((status & JPU_STATUS_FINISHED) == 0) {
    // Either the hook reports the timeout or the deadline has passed; the second also ends the
    // loop for a hook that never waits.
    if (jpu_interrupt(JPU_INTERRUPT_WAIT) == JPU_RET_TIMEOUT || ZEL_Get_Monotonic_Usec() > deadline)
      return abandon(JPU_RET_TIMEOUT);
    status = reg_read(JPU_REG_PIC_STATUS);
    // With a finished bit the condition ended the picture: that is reported
    // below, whichever read saw it first.
    if ((status & JPU_STATUS_BUFFER) && !(status & JPU_STATUS_FINISHED)) {
      // The hook is given the raw status to deal with the buffer condition. Zero means carry on:
      // the bit is cleared and polling resumes. Any other value gives up the picture and becomes
      // the result.
      int r = jpu_interrupt(static_cast<int>(status));
      if (r != 0) {
        // The flush ends the unit's picture, so a later encode starts clean.
        reg_write(JPU_REG_BS_FLUSH, 0);
        return abandon(r);
      }
      reg_write(JPU_REG_PIC_STATUS, JPU_STATUS_BUFFER);
      status = reg_read(JPU_REG_PIC_STATUS);
    }
    sched_yield();
  }

  // A buffer bit still set beside the finished bit means the picture ended on that condition, so
  // its data is not reported as a result.
  if (g_pending != inst || (status & JPU_STATUS_BUFFER)) {
    reg_write(JPU_REG_PIC_STATUS, status & (JPU_STATUS_FINISHED | JPU_STATUS_BUFFER));
    g_pending = nullptr;
    return JPU_RET_BITSTREAM_ERROR;
  }
  reg_write(JPU_REG_PIC_STATUS, status & JPU_STATUS_FINISHED);
  // The write pointer runs on from the start by the bytes the unit wrote, and
  // those begin after the header area. One that ran past the room the unit
  // had cannot give a size.
  const uint32_t wp = reg_read(JPU_REG_BS_WR_PTR);
  reg_write(JPU_REG_BS_FLUSH, 0);
  g_pending = nullptr;
  // The first test comes before the subtraction because unsigned values would wrap for a pointer
  // below `start`.
  if (wp < inst->start || wp - inst->start > inst->size - JPU_HEADER_AREA) return JPU_RET_BITSTREAM_ERROR;
  inst->write_ptr = wp;

  out->bitstream_phys = inst->start;
  out->bitstream_virt =
      reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(static_cast<intptr_t>(inst->start) - g_api.phys_minus_virt));
  // Counted from the start of the buffer, so address and size together cover header, fill bytes
  // and coded data.
  out->size = (wp - inst->start) + JPU_HEADER_AREA;
  out->header_area = JPU_HEADER_AREA;
  return JPU_RET_SUCCESS;
}

// ---- Close ------------------------------------------------------------------------

int close_encoder(void** handle) {
  if (!handle || !*handle || *handle != &g_api) return JPU_RET_INVALID_HANDLE;
  JpuEncInstance* inst = g_api.instance;
  // The flush and the release of the instance are skipped if no open completed, as there is no
  // instance then.
  if (inst && g_pending != inst) {
    reg_write(JPU_REG_BS_FLUSH, 0);
    inst->in_use = 0;
    g_pending = nullptr;
  }
  // Clears the instance pointer and the in-use mark, which makes later encodes with this handle
  // fail until the next open.
  jpu_memset(&g_api, 0, sizeof g_api);
  return JPU_RET_SUCCESS;
}

}  // namespace

int jpu_enc_api(int op, void** handle, void* in, void* out) {
  // Held during the whole wait for a picture, so another caller may block for as long as the poll
  // limit allows.
  std::lock_guard<std::mutex> lock(g_mutex);
  switch (op) {
    case JPU_ENC_OPEN:
      if (!handle) return JPU_RET_INVALID_PARAM;
      return open_encoder(handle, static_cast<const JpuEncOpenParam*>(in));
    case JPU_ENC_ENCODE:
      return encode_picture(handle, static_cast<const JpuEncParam*>(in), static_cast<JpuEncOutput*>(out));
    case JPU_ENC_CLOSE: return close_encoder(handle);
    // An unknown operation does nothing and reports success.
    default: return JPU_RET_SUCCESS;
  }
}

// Takes no lock, the value being atomic, so it can be called during an encode. A picture whose
// deadline is already set keeps it.
void jpu_enc_set_poll_limit(uint32_t ms) { g_poll_limit_ms = ms; }
