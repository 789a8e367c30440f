// The emulated JPEG unit: register bus logic and a baseline JPEG coder.
#include "board/emu/jpu.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "board/emu/physmem.h"
#include "board/jpu.h"

namespace board::emu {

namespace {

constexpr uint32_t kWindowWords = JPU_REG_SIZE / 4;
constexpr uint32_t kRegWords = 0x240 / 4;  // the registers a picture is coded from

// ---- The coder ----------------------------------------------------------------------

constexpr uint8_t kZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// A view of one colour plane in emulated memory, which it does not own. Width and height must not
// be 0, or the clamping in at() would wrap; code_picture refuses such sizes.
struct Plane {
  const uint8_t* base = nullptr;
  uint32_t stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t step = 1;  // 2 for an interleaved chroma plane
  uint8_t at(uint32_t x, uint32_t y) const {
    x = x < width ? x : width - 1;  // edge samples repeat past the picture
    y = y < height ? y : height - 1;
    return base[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * step];
  }
};

// Appends bits to the output, highest bit first. Bits of an unfinished byte stay in acc_, so align
// must be called before a marker is pushed to the same vector.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  void put(uint32_t code, uint32_t len) {
    for (int i = static_cast<int>(len) - 1; i >= 0; --i) {
      acc_ = static_cast<uint8_t>(acc_ << 1 | (code >> i & 1));
      if (++n_ == 8) emit();
    }
  }
  // Fills the last byte with ones, the padding JPEG asks for before a marker.
  void align() {
    while (n_ != 0) put(1, 1);
  }

 private:
  void emit() {
    out_.push_back(acc_);
    // A 0xff in the coded data is followed by a zero byte, or a decoder would take it for the
    // start of a marker.
    if (acc_ == 0xff) out_.push_back(0);
    acc_ = 0;
    n_ = 0;
  }
  std::vector<uint8_t>& out_;
  uint8_t acc_ = 0;
  int n_ = 0;
};

// The number of bits the magnitude needs, which is JPEG's size category: 0 gives 0, -5 gives 3 and
// 1023 gives 10.
uint32_t category(int v) {
  uint32_t a = static_cast<uint32_t>(v < 0 ? -v : v);
  uint32_t n = 0;
  while (a) {
    ++n;
    a >>= 1;
  }
  return n;
}

// Transforms, quantises and codes single blocks. It only points to the tables, so they must
// outlive it.
struct Coder {
  const uint32_t* huff;  // the loaded words, in the unit's order
  // Indexed by component, then by zigzag position. Each word is a reciprocal, about 2^19 divided
  // by the quantiser step.
  const uint32_t (*quant)[64];
  double cosines[8][8];

  Coder(const uint32_t* h, const uint32_t (*q)[64]) : huff(h), quant(q) {
    const double pi = std::acos(-1.0);
    // The factors of a one-dimensional DCT. Applied to rows and then columns they give JPEG's
    // scaling: a flat block of value 100 has a DC coefficient of 800.
    for (int u = 0; u < 8; ++u)
      for (int x = 0; x < 8; ++x)
        cosines[u][x] = (u == 0 ? std::sqrt(0.5) : 1.0) * 0.5 * std::cos((2 * x + 1) * u * pi / 16);
  }

  // False when a symbol has no code in the loaded table.
  static bool code(BitWriter& bw, const uint32_t* table, uint32_t symbol) {
    // The low half holds the code and the high half its length less one: 0x00010002 is the two
    // bits 10. A word of 0 means that the symbol has no code.
    uint32_t w = table[symbol];
    if (w == 0) return false;
    bw.put(w & 0xffff, (w >> 16) + 1);
    return true;
  }

  // Codes the 8x8 block at x0, y0. pred is the component's previous DC value and is replaced by
  // this block's, so blocks must come in scan order. On false, part of the block may already be in
  // the output.
  bool block(BitWriter& bw, const Plane& p, uint32_t x0, uint32_t y0, int comp, int& pred) const {
    double s[8][8], t[8][8];
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) s[y][x] = p.at(x0 + x, y0 + y) - 128.0;
    // Rows first, then columns in the loop below, which takes far fewer products than a direct
    // two-dimensional sum.
    for (int y = 0; y < 8; ++y)
      for (int u = 0; u < 8; ++u) {
        double acc = 0;
        for (int x = 0; x < 8; ++x) acc += cosines[u][x] * s[y][x];
        t[y][u] = acc;
      }
    int zz[64];
    for (int k = 0; k < 64; ++k) {
      int v = kZigzag[k] / 8, u = kZigzag[k] % 8;
      double acc = 0;
      for (int y = 0; y < 8; ++y) acc += cosines[v][y] * t[y][u];
      long c = std::lround(acc);
      // Works on the magnitude so that both signs round alike. With step 16 the word is 32768: 100
      // * 32768 + 2^18, shifted right by 19, gives 6, the rounded value of 100 / 16.
      uint64_t mag = static_cast<uint64_t>(c < 0 ? -c : c);
      int q = static_cast<int>((mag * quant[comp][k] + (1u << 18)) >> 19);
      // Baseline AC sizes end at 10 bits, so larger values are clipped. DC is not clipped here; a
      // difference that needs more than 11 bits fails below.
      if (k > 0 && q > 1023) q = 1023;
      zz[k] = c < 0 ? -q : q;
    }
    const uint32_t* dc = huff + (comp == 0 ? JPU_HUFF_DC_LUMA : JPU_HUFF_DC_CHROMA);
    const uint32_t* ac = huff + (comp == 0 ? JPU_HUFF_AC_LUMA : JPU_HUFF_AC_CHROMA);
    int diff = zz[0] - pred;
    pred = zz[0];
    uint32_t cat = category(diff);
    if (cat > 11 || !code(bw, dc, cat)) return false;
    // A negative value is sent as value + 2^cat - 1: -5 in 3 bits becomes 2, the bits 010, whose
    // leading 0 tells the decoder the sign.
    if (cat) bw.put(static_cast<uint32_t>(diff < 0 ? diff + (1 << cat) - 1 : diff), cat);
    int run = 0;
    for (int k = 1; k < 64; ++k) {
      if (zz[k] == 0) {
        ++run;
        continue;
      }
      // Symbol 0xf0 stands for 16 zeros and is written only once a non-zero value follows. After
      // 20 zeros a 3 is coded as 0xf0, then symbol 0x42 (run 4, size 2), then the bits 11.
      for (; run > 15; run -= 16)
        if (!code(bw, ac, 0xf0)) return false;
      uint32_t size = category(zz[k]);
      if (!code(bw, ac, static_cast<uint32_t>(run) << 4 | size)) return false;
      bw.put(static_cast<uint32_t>(zz[k] < 0 ? zz[k] + (1 << size) - 1 : zz[k]), size);
      run = 0;
    }
    // Trailing zeros shrink to the end-of-block symbol; a block whose last coefficient is not zero
    // has none.
    if (run > 0 && !code(bw, ac, 0x00)) return false;
    return true;
  }
};

// Takes a byte offset. The copy made at the start holds kRegWords words, so the offset must lie
// below that range.
uint32_t reg(const std::vector<uint32_t>& regs, uint32_t offset) { return regs[offset / 4]; }

// Codes the picture the registers describe: SOS, the scan, EOI. False when
// the unit cannot read its source or code it with the loaded tables.
bool code_picture(const std::vector<uint32_t>& regs, const uint32_t* huff, const uint32_t (*quant)[64],
                  std::vector<uint8_t>& out) {
  const uint32_t size = reg(regs, JPU_REG_PIC_SIZE);
  const uint32_t aw = size >> 16, ah = size & 0xffff;
  const uint32_t info = reg(regs, JPU_REG_MCU_INFO);
  const uint32_t comps = info >> 12 & 0xf;
  const uint32_t luma = info >> 8 & 0xf;
  // The two upper bits of the nibble are the horizontal sampling, the two lower the vertical: an
  // info word of 0x3a55 means three components with 2x2 luma and 1x1 chroma.
  const uint32_t hmax = luma >> 2, vmax = luma & 3;
  if (aw == 0 || ah == 0 || (comps != 1 && comps != 3) || hmax < 1 || hmax > 2 || vmax < 1 || vmax > 2) return false;
  if (comps == 3 && ((info >> 4 & 0xf) != 5 || (info & 0xf) != 5)) return false;  // chroma is always 1x1
  if ((reg(regs, JPU_REG_ROT_MIR) & 0xf) != 0) return false;                      // not built: turned pictures

  const bool interleaved = reg(regs, JPU_REG_FB_CONFIG) & 1;
  Plane planes[3];
  planes[0].width = aw;
  planes[0].height = ah;
  planes[0].stride = reg(regs, JPU_REG_STRIDE_Y);
  const uint32_t addr[3] = {reg(regs, JPU_REG_SRC_Y), reg(regs, JPU_REG_SRC_CB), reg(regs, JPU_REG_SRC_CR)};
  for (uint32_t c = 1; c < comps; ++c) {
    // Rounded up, so an odd picture keeps its last column: 641 pixels at half width give 321
    // samples.
    planes[c].width = (aw + hmax - 1) / hmax;
    planes[c].height = (ah + vmax - 1) / vmax;
    planes[c].stride = reg(regs, JPU_REG_STRIDE_C);
    planes[c].step = interleaved ? 2 : 1;
  }
  for (uint32_t c = 0; c < comps; ++c) {
    Plane& p = planes[c];
    // An interleaved plane holds Cb, Cr pairs at the Cb address.
    uint64_t phys = (interleaved && c > 0) ? addr[1] + (c == 2 ? 1 : 0) : addr[c];
    // Runs up to the last sample rather than the last stride, so padding after the final row need
    // not be mapped. For 1920x1080 with a stride of 2048 it is 1079 * 2048 + 1920 = 2211712 bytes.
    size_t extent = static_cast<size_t>(p.height - 1) * p.stride + static_cast<size_t>(p.width - 1) * p.step + 1;
    p.base = phys_ptr(phys, extent);
    if (!p.base) return false;
  }

  // SOS: component i + 1 codes with tables 0 (luma) or 1 (chroma).
  out.insert(out.end(), {0xff, 0xda, 0x00, static_cast<uint8_t>(6 + 2 * comps), static_cast<uint8_t>(comps)});
  for (uint32_t c = 0; c < comps; ++c) {
    out.push_back(static_cast<uint8_t>(c + 1));
    out.push_back(c == 0 ? 0x00 : 0x11);
  }
  out.insert(out.end(), {0x00, 0x3f, 0x00});

  Coder coder(huff, quant);
  BitWriter bw(out);
  const uint32_t mcu_w = 8 * hmax, mcu_h = 8 * vmax;
  // Rounded up to whole units: 1080 lines in units of 16 make 68 rows, and the lines past the
  // picture repeat its last one.
  const uint32_t mcus_x = (aw + mcu_w - 1) / mcu_w, mcus_y = (ah + mcu_h - 1) / mcu_h;
  const uint32_t restart = reg(regs, JPU_REG_RST_INTERVAL);
  int pred[3] = {0, 0, 0};
  uint32_t count = 0, marker = 0;
  for (uint32_t my = 0; my < mcus_y; ++my)
    for (uint32_t mx = 0; mx < mcus_x; ++mx) {
      // A marker comes only between units, never before the first or after the last. The number
      // runs from 0xd0 to 0xd7 and round again, and the DC predictions return to 0 because the
      // decoder resets its own there.
      if (restart && count && count % restart == 0) {
        bw.align();
        out.push_back(0xff);
        out.push_back(static_cast<uint8_t>(0xd0 + (marker++ & 7)));
        pred[0] = pred[1] = pred[2] = 0;
      }
      ++count;
      // One unit holds its luma blocks row by row, then one block of each chroma component: Y Y Y
      // Y Cb Cr with 2x2 luma.
      for (uint32_t v = 0; v < vmax; ++v)
        for (uint32_t h = 0; h < hmax; ++h)
          if (!coder.block(bw, planes[0], mx * mcu_w + h * 8, my * mcu_h + v * 8, 0, pred[0])) return false;
      for (uint32_t c = 1; c < comps; ++c)
        if (!coder.block(bw, planes[c], mx * 8, my * 8, static_cast<int>(c), pred[c])) return false;
    }
  bw.align();
  out.push_back(0xff);
  out.push_back(0xd9);
  return true;
}

}  // namespace

// What a picture is coded from, copied at the start so that the coder thread can work without the
// mutex while the program changes registers and tables.
struct Jpu::Started {
  uint32_t picture = 0;  // the value of current_ it was started as
  std::vector<uint32_t> regs;
  std::vector<uint32_t> huff;
  uint32_t quant[3][64];
};

// A finished picture on its way to memory. written counts the bytes already put out and reaches
// bytes.size() when nothing is left to do.
struct Jpu::Coded {
  std::vector<uint8_t> bytes;
  size_t written = 0;
  uint32_t base = 0;       // where the bytes go
  uint32_t write_ptr = 0;  // the write pointer as programmed at the start
};

Jpu::Jpu() : regs_(kWindowWords), huff_(JPU_HUFF_WORDS) {
  for (auto& q : quant_) q.assign(64, 0);
  // Started last, when the registers and tables that run uses have their sizes.
  coder_ = std::thread([this] { run(); });
}

Jpu::~Jpu() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // Joined without the mutex, which run needs. A picture being coded is finished first, since run
  // tests stop_ only at its wait.
  coder_.join();
}

uint32_t Jpu::read(uint32_t offset, unsigned width) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (offset >= JPU_REG_SIZE) return 0;
  const uint32_t word = regs_[offset / 4];
  // Any width other than 4 reads one byte, the lowest at the lowest offset: with 0x11223344 in the
  // register at 4, offset 6 gives 0x22.
  return width == 4 ? word : word >> (offset % 4 * 8) & 0xff;
}

void Jpu::write(uint32_t offset, uint32_t value, unsigned width) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (offset >= JPU_REG_SIZE) return;
  // A narrow write becomes a word write with zeros in the other bytes: 0xab at offset 2 is
  // 0x00ab0000.
  if (width != 4) value = (value & 0xff) << (offset % 4 * 8);
  write_word(offset & ~3u, value);
}

// One bus write, with the mutex.
void Jpu::write_word(uint32_t offset, uint32_t value) {
  uint32_t& reg = regs_[offset / 4];
  switch (offset) {
    case JPU_REG_PIC_START:
      if (value & 1) start_picture();
      break;
    case JPU_REG_PIC_STATUS:
      // Writing a 1 clears that status bit. Once the buffer bit is clear and a picture still has
      // bytes left, the coder thread is asked to go on with the end address it then finds.
      reg &= ~value;
      if (waiting_ && !(reg & JPU_STATUS_BUFFER)) {
        room_asked_ = true;
        wake_.notify_all();
      }
      break;
    case JPU_REG_HUFF_CTRL:
      reg = value;
      // Each write here starts again at word 0. Data words count only while loading is on, and
      // those past the table's end are dropped.
      huff_loading_ = (value & JPU_TABLE_LOAD) == JPU_TABLE_LOAD;
      huff_index_ = 0;
      break;
    case JPU_REG_HUFF_DATA:
      reg = value;
      if (huff_loading_ && huff_index_ < JPU_HUFF_WORDS) huff_[huff_index_++] = value;
      break;
    case JPU_REG_QMAT_CTRL:
      reg = value;
      quant_comp_ = value >> 6 & 3;
      // The field can also hold 3, but there are only three tables, so loading stays off for it.
      quant_loading_ = (value & JPU_TABLE_LOAD) == JPU_TABLE_LOAD && quant_comp_ < 3;
      quant_index_ = 0;
      break;
    case JPU_REG_QMAT_DATA:
      reg = value;
      if (quant_loading_ && quant_index_ < 64) quant_[quant_comp_][quant_index_++] = value;
      break;
    case JPU_REG_BS_FLUSH:
      // Ends the picture in hand, finished or not.
      reg = value;
      // The new number makes run discard a picture it is coding at this moment; the two resets
      // drop one not yet begun and one waiting for room.
      ++current_;
      queued_.reset();
      waiting_.reset();
      break;
    default: reg = value; break;
  }
}

// The start register was written; with the mutex. The start bit clears
// itself and so do the status bits of the picture before.
void Jpu::start_picture() {
  regs_[JPU_REG_PIC_START / 4] = 0;
  regs_[JPU_REG_PIC_STATUS / 4] = 0;
  ++current_;
  waiting_.reset();
  auto pic = std::make_unique<Started>();
  pic->picture = current_;
  pic->regs.assign(regs_.begin(), regs_.begin() + kRegWords);
  pic->huff = huff_;
  for (int c = 0; c < 3; ++c) std::copy(quant_[c].begin(), quant_[c].end(), pic->quant[c]);
  ++pictures_;
  // A separate copy for the test hooks, because pic itself goes to the coder thread. It is kept
  // for a stalled unit too.
  last_ = std::make_unique<Started>(*pic);
  // A stalled unit counts the start but never codes the picture, so no status bit comes up. Ending
  // the stall does not bring that picture back.
  if (stalled_) {
    queued_.reset();
    return;
  }
  queued_ = std::move(pic);
  wake_.notify_all();
}

void Jpu::set_stalled(bool stalled) {
  std::lock_guard<std::mutex> lock(mutex_);
  stalled_ = stalled;
}

int Jpu::pictures() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pictures_;
}

std::vector<uint32_t> Jpu::registers_at_start() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_ ? last_->regs : std::vector<uint32_t>{};
}

std::vector<uint32_t> Jpu::huffman_words() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_ ? last_->huff : std::vector<uint32_t>{};
}

std::vector<uint32_t> Jpu::quant_words(int component) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!last_ || component < 0 || component >= 3) return {};
  return std::vector<uint32_t>(last_->quant[component], last_->quant[component] + 64);
}

// Writes what fits below the end address and raises the status bits; the
// rest waits for an acknowledged bitstream-buffer condition and more room.
// With the mutex.
void Jpu::write_out(Coded& pic) {
  uint32_t& status = regs_[JPU_REG_PIC_STATUS / 4];
  // Read from the live registers on each call, since the program may move the end while a picture
  // waits.
  const uint32_t end = regs_[JPU_REG_BS_END / 4];
  if (end < pic.base) {
    status |= JPU_STATUS_DONE | JPU_STATUS_BUFFER;
    // Counting all bytes as written ends the picture; otherwise run would keep it waiting for
    // room.
    pic.written = pic.bytes.size();
    return;
  }
  // The end address is exclusive. For 5000 bytes at 0x1000 with the end at 0x1800, 2048 are
  // written and the buffer bit rises; with the end moved to 0x3000 and the bit acknowledged, the
  // other 2952 follow and the picture is done.
  const size_t upto = std::min<size_t>(end - pic.base, pic.bytes.size());
  if (upto > pic.written) {
    uint8_t* dst = phys_ptr(static_cast<uint64_t>(pic.base) + pic.written, upto - pic.written);
    if (!dst) {
      status |= JPU_STATUS_DONE | JPU_STATUS_BUFFER;
      pic.written = pic.bytes.size();
      return;
    }
    std::memcpy(dst, pic.bytes.data() + pic.written, upto - pic.written);
    pic.written = upto;
  }
  regs_[JPU_REG_BS_WR_PTR / 4] = static_cast<uint32_t>(pic.write_ptr + pic.written);
  status |= pic.written == pic.bytes.size() ? JPU_STATUS_DONE : JPU_STATUS_BUFFER;
}

// The coder thread: codes each started picture outside the lock, and puts it
// out only if the program has not moved on meanwhile.
void Jpu::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || queued_ || (waiting_ && room_asked_); });
    if (stop_) return;
    if (!queued_) {
      // Each further attempt needs a new acknowledgement; if the end has not moved, write_out
      // copies nothing and raises the buffer bit again.
      room_asked_ = false;
      write_out(*waiting_);
      if (waiting_->written == waiting_->bytes.size()) waiting_.reset();
      continue;
    }
    std::unique_ptr<Started> job = std::move(queued_);
    // Bus reads and writes go on while the picture is coded, which touches only job and pic.
    lock.unlock();
    auto pic = std::make_unique<Coded>();
    const bool coded = code_picture(job->regs, job->huff.data(), job->quant, pic->bytes);
    lock.lock();
    // A flush or a newer start came meanwhile, so the result must touch neither memory nor the
    // status register.
    if (job->picture != current_) continue;
    if (!coded) {
      regs_[JPU_REG_PIC_STATUS / 4] |= JPU_STATUS_DONE | JPU_STATUS_BUFFER;
      continue;
    }
    // Base and write pointer are those of the start, even if the program has changed the registers
    // since.
    pic->base = reg(job->regs, JPU_REG_BS_BASE);
    pic->write_ptr = reg(job->regs, JPU_REG_BS_WR_PTR);
    write_out(*pic);
    if (pic->written < pic->bytes.size()) {
      // Drops an older request for room, so that only an acknowledgement made from now on
      // continues this picture.
      room_asked_ = false;
      waiting_ = std::move(pic);
    }
  }
}

ZEL_BOARD_REGISTERS(Jpu, JPU_REG_PHYS, JPU_REG_SIZE);

}  // namespace board::emu
