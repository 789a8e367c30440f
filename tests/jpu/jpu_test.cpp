// The JPU encoder library against the emulated unit, with djpeg as the
// outside judge of every picture.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/emu/jpu.h"
#include "board/emu/physmem.h"
#include "board/jpu.h"
#include "media/record/jpu/jpu_enc.h"
#include "media/record/jpu/jpu_tables.h"
#include "tests/support/board_root.h"
#include "tests/support/jpeg_judge.h"
#include "tests/support/run_tool.h"

namespace {

constexpr uint32_t kSrcPhys = 0x40000000u;  // "camera"
constexpr uint32_t kOutPhys = 0x44000000u;  // "jpeg_raw"
constexpr uint32_t kOutSize = 1024000;      // what the glue gives at quality 30

int interrupt_returns_1(int) { return 1; }

struct Geometry {
  uint32_t aw, ah;  // aligned size: the luma stride and rows
  uint32_t cw, ch;  // one chroma plane
};

Geometry geometry(uint32_t format, uint32_t w, uint32_t h) {
  const bool h2 = format == JPU_SRC_420 || format == JPU_SRC_422;
  const bool v2 = format == JPU_SRC_420 || format == JPU_SRC_440;
  Geometry g;
  g.aw = (w + (h2 ? 15 : 7)) & ~(h2 ? 15u : 7u);
  g.ah = (h + (v2 ? 15 : 7)) & ~(v2 ? 15u : 7u);
  g.cw = format == JPU_SRC_400 ? 0 : (h2 ? g.aw / 2 : g.aw);
  g.ch = format == JPU_SRC_400 ? 0 : (v2 ? g.ah / 2 : g.ah);
  return g;
}

// A test picture: gradients, a disc, fine stripes and some noise, so that
// every frequency band carries energy.
struct Picture {
  uint32_t format = 0, width = 0, height = 0;
  bool interleave = false;
  Geometry g{};
  std::vector<uint8_t> y, cb, cr;  // planes at the aligned size

  static Picture make(uint32_t format, uint32_t w, uint32_t h, bool interleave, bool noisy = false) {
    Picture p;
    p.format = format;
    p.width = w;
    p.height = h;
    p.interleave = interleave;
    p.g = geometry(format, w, h);
    p.y.resize(size_t{p.g.aw} * p.g.ah);
    uint32_t seed = 12345;
    auto rnd = [&] {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) & 0xff;
    };
    for (uint32_t r = 0; r < p.g.ah; ++r)
      for (uint32_t c = 0; c < p.g.aw; ++c) {
        double v = 40 + 160.0 * c / p.g.aw + 30 * std::sin(r * 0.05);
        double dx = c - w * 0.6, dy = r - h * 0.4;
        if (dx * dx + dy * dy < (h * 0.2) * (h * 0.2)) v = 220;
        if (c < w / 4 && r > h / 2) v += ((c / 2) % 2) ? 25 : -25;
        v += noisy ? static_cast<int>(rnd()) - 128 : static_cast<int>(rnd() % 7) - 3;
        p.y[size_t{r} * p.g.aw + c] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    p.cb.resize(size_t{p.g.cw} * p.g.ch);
    p.cr.resize(p.cb.size());
    for (uint32_t r = 0; r < p.g.ch; ++r)
      for (uint32_t c = 0; c < p.g.cw; ++c) {
        p.cb[size_t{r} * p.g.cw + c] = static_cast<uint8_t>(100 + 50.0 * r / p.g.ch);
        p.cr[size_t{r} * p.g.cw + c] = static_cast<uint8_t>(150 - 40.0 * c / p.g.cw);
      }
    return p;
  }

  // The picture as a decoder shows it without smoothing: RGB (or grey) of
  // the visible area, chroma repeated over its samples.
  std::vector<uint8_t> expected() const {
    const bool grey = format == JPU_SRC_400;
    std::vector<uint8_t> out;
    for (uint32_t r = 0; r < height; ++r)
      for (uint32_t c = 0; c < width; ++c) {
        double Y = y[size_t{r} * g.aw + c];
        if (grey) {
          out.push_back(static_cast<uint8_t>(Y));
          continue;
        }
        size_t ci = size_t{r * g.ch / g.ah} * g.cw + c * g.cw / g.aw;
        double Cb = cb[ci] - 128.0, Cr = cr[ci] - 128.0;
        for (double v : {Y + 1.402 * Cr, Y - 0.344136 * Cb - 0.714136 * Cr, Y + 1.772 * Cb})
          out.push_back(static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)));
      }
    return out;
  }
};

using zeltest::Decoded;
using zeltest::psnr;

// The picture through djpeg, from a file of its own in dir.
zeltest::Decoded djpeg(const std::string& dir, const std::vector<uint8_t>& jpeg, const std::string& name) {
  const std::string in = dir + "/" + name + ".jpg", out = dir + "/" + name + ".pnm";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  return zeltest::djpeg(in, out);
}

struct Result {
  int open = -1, encode = -1, close = -1;
  JpuEncOutput out{};
  std::vector<uint8_t> jpeg;  // out.size bytes from the start
  std::vector<uint8_t> area;  // the first JPU_HEADER_AREA + 16 bytes of the buffer
};

class JpuTest : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    mem_ = board_open("/dev/mem", O_RDWR | O_NONBLOCK);
    ASSERT_GE(mem_, 0);
    regs_ = board_mmap(nullptr, JPU_REG_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, mem_, JPU_REG_PHYS);
    ASSERT_NE(regs_, MAP_FAILED);
    src_ = static_cast<uint8_t*>(board_mmap(nullptr, kSrcSpan, PROT_READ | PROT_WRITE, MAP_SHARED, mem_, kSrcPhys));
    out_ = static_cast<uint8_t*>(board_mmap(nullptr, kOutSize, PROT_READ | PROT_WRITE, MAP_SHARED, mem_, kOutPhys));
    ASSERT_NE(src_, MAP_FAILED);
    ASSERT_NE(out_, MAP_FAILED);
    unit_ = board::emu::register_unit<board::emu::Jpu>(JPU_REG_PHYS);
    ASSERT_TRUE(unit_);
    // The emulated unit codes a 720p picture in seconds under the thread
    // checker on a busy host: only a hung unit may reach the limit.
    jpu_enc_set_poll_limit(60000);
  }
  void TearDown() override {
    jpu_enc_set_poll_limit(3000);
    if (out_ && out_ != MAP_FAILED) board_munmap(out_, kOutSize);
    if (src_ && src_ != MAP_FAILED) board_munmap(src_, kSrcSpan);
    if (regs_ && regs_ != MAP_FAILED) board_munmap(regs_, JPU_REG_SIZE);
    if (mem_ >= 0) board_close(mem_);
  }

  // Puts the planes one after the other at kSrcPhys; returns the addresses.
  void place(const Picture& p, uint32_t addr[3]) {
    size_t luma = p.y.size();
    std::memcpy(src_, p.y.data(), luma);
    addr[0] = kSrcPhys;
    addr[1] = kSrcPhys + static_cast<uint32_t>(luma);
    if (p.interleave) {
      for (size_t i = 0; i < p.cb.size(); ++i) {
        src_[luma + 2 * i] = p.cb[i];
        src_[luma + 2 * i + 1] = p.cr[i];
      }
    } else if (!p.cb.empty()) {
      std::memcpy(src_ + luma, p.cb.data(), p.cb.size());
      std::memcpy(src_ + luma + p.cb.size(), p.cr.data(), p.cr.size());
    }
    addr[2] = p.interleave ? 0 : addr[1] + static_cast<uint32_t>(p.cb.size());
  }

  JpuEncOpenParam open_param(const Picture& p, uint32_t level) {
    JpuEncOpenParam op{};
    op.reg_base = regs_;
    op.source_format = p.format;
    op.width = p.width;
    op.height = p.height;
    op.quant_level = level;
    op.chroma_interleave = p.interleave;
    op.bitstream_phys = kOutPhys;
    op.bitstream_virt = out_;
    op.bitstream_size = kOutSize;
    op.jpu_memcpy = memcpy;
    op.jpu_memset = memset;
    op.jpu_interrupt = interrupt_returns_1;
    return op;
  }

  // Open, encode and close as the glue does, into a cleared output buffer.
  Result encode(const Picture& p, JpuEncOpenParam op, uint32_t header_capacity = kOutSize) {
    Result r;
    uint32_t addr[3];
    place(p, addr);
    std::memset(out_, 0, kOutSize);
    void* handle = nullptr;
    r.open = jpu_enc_api(JPU_ENC_OPEN, &handle, &op, nullptr);
    if (r.open != JPU_RET_SUCCESS) return r;
    JpuEncParam ep{addr[0], addr[1], addr[2], kOutPhys, out_, header_capacity};
    r.encode = jpu_enc_api(JPU_ENC_ENCODE, &handle, &ep, &r.out);
    r.close = jpu_enc_api(JPU_ENC_CLOSE, &handle, nullptr, nullptr);
    if (r.encode == JPU_RET_SUCCESS && r.out.size <= kOutSize) r.jpeg.assign(out_, out_ + r.out.size);
    r.area.assign(out_, out_ + JPU_HEADER_AREA + 16);
    return r;
  }

  static constexpr size_t kSrcSpan = 4 << 20;
  int mem_ = -1;
  void* regs_ = nullptr;
  uint8_t* src_ = nullptr;
  uint8_t* out_ = nullptr;
  std::shared_ptr<board::emu::Jpu> unit_;
};

// ---- Pictures that an outside decoder reads -----------------------------------------

struct FormatCase {
  const char* name;
  uint32_t format;
  bool interleave;
  uint32_t width, height;
};

// Names the case in test listings instead of its raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class JpuFormatTest : public JpuTest, public ::testing::WithParamInterface<FormatCase> {};

// Each level gives a picture djpeg decodes without a warning, of exactly the
// reported size, closer to the source the finer the level.
TEST_P(JpuFormatTest, EveryQualityLevelDecodesCloseToTheSource) {
  const FormatCase& fc = GetParam();
  const Picture pic = Picture::make(fc.format, fc.width, fc.height, fc.interleave);
  // The lowest PSNR (dB) accepted at levels 0 to 3.
  const double kMinPsnr[4] = {33, 36, 39, 43};
  double previous = 0;
  for (uint32_t level = 0; level < 4; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    Result r = encode(pic, open_param(pic, level));
    ASSERT_EQ(r.open, JPU_RET_SUCCESS);
    ASSERT_EQ(r.encode, JPU_RET_SUCCESS);
    EXPECT_EQ(r.close, JPU_RET_SUCCESS);
    EXPECT_EQ(r.out.bitstream_phys, kOutPhys);
    EXPECT_EQ(r.out.bitstream_virt, out_);
    EXPECT_EQ(r.out.header_area, JPU_HEADER_AREA);
    ASSERT_GT(r.jpeg.size(), JPU_HEADER_AREA + 4);
    // One JPEG: SOI first, EOI as the last two counted bytes, nothing after.
    EXPECT_EQ(r.jpeg[0], 0xff);
    EXPECT_EQ(r.jpeg[1], 0xd8);
    EXPECT_EQ(r.jpeg[r.jpeg.size() - 2], 0xff);
    EXPECT_EQ(r.jpeg.back(), 0xd9);
    EXPECT_EQ(out_[r.out.size], 0);

    Decoded d = djpeg(root.dir(), r.jpeg, std::string(fc.name) + "_" + std::to_string(level));
    ASSERT_EQ(d.status, 0) << d.warnings;
    EXPECT_EQ(d.warnings, "");
    EXPECT_EQ(d.width, fc.width);
    EXPECT_EQ(d.height, fc.height);
    double db = psnr(pic.expected(), d.pixels);
    EXPECT_GE(db, kMinPsnr[level]);
    EXPECT_GT(db, previous);
    previous = db;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, JpuFormatTest,
                         ::testing::Values(FormatCase{"yuv420", JPU_SRC_420, false, 320, 240},
                                           FormatCase{"yuv420_720p", JPU_SRC_420, false, 1280, 720},
                                           FormatCase{"nv12_odd", JPU_SRC_420, true, 200, 150},
                                           FormatCase{"yuv422", JPU_SRC_422, false, 320, 240},
                                           FormatCase{"yuv440", JPU_SRC_440, false, 320, 240},
                                           FormatCase{"yuv444", JPU_SRC_444, false, 200, 120},
                                           FormatCase{"grey", JPU_SRC_400, false, 100, 60}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- Header -----------------------------------------------------------------------

struct Segment {
  uint8_t marker;
  std::vector<uint8_t> body;  // after the length word
};

// The marker segments of the header area, in order; stops at SOS.
std::vector<Segment> segments(const std::vector<uint8_t>& b, size_t* sos_at) {
  std::vector<Segment> out;
  size_t i = 2;  // after SOI
  while (i + 4 <= b.size()) {
    while (i < b.size() && b[i] == 0xff && b[i + 1] == 0xff) ++i;  // fill bytes
    if (b[i] != 0xff) break;
    uint8_t m = b[i + 1];
    if (m == 0xda) {
      *sos_at = i;
      break;
    }
    size_t len = size_t{b[i + 2]} << 8 | b[i + 3];
    out.push_back({m, std::vector<uint8_t>(b.begin() + i + 4, b.begin() + std::min(b.size(), i + 2 + len))});
    i += 2 + len;
  }
  return out;
}

// The level-2 quantisation tables in zig-zag order: 0 luminance, 1 chrominance.
std::vector<uint8_t> level2_table(int chroma) {
  std::vector<uint8_t> t =
      chroma ? std::vector<uint8_t>{7,  7,  7,  13, 12, 13, 24, 16, 16, 24, 20, 14, 14, 14, 20, 20, 14, 14,
                                    14, 14, 20, 17, 12, 12, 12, 12, 12, 17, 17, 12, 12, 12, 12, 12, 12, 17}
             : std::vector<uint8_t>{6, 4, 4,  4,  5,  4,  6,  5,  5,  6,  9,  6,  5,  6,  9,  11, 8,  6,
                                    6, 8, 11, 12, 10, 10, 11, 10, 10, 12, 16, 12, 12, 12, 12, 12, 12, 16};
  t.resize(64, 12);
  return t;
}

TEST_F(JpuTest, HeaderCarriesTheTablesAndSizeAndEndsInFillBytesBeforeTheScan) {
  struct Case {
    uint32_t format, width, height, restart;
    std::vector<uint8_t> markers;
    std::vector<uint8_t> sof;  // SOF0 body
  };
  const Case cases[] = {
      {JPU_SRC_420,
       1280,
       720,
       0,
       {0xe9, 0xdb, 0xdb, 0xc4, 0xc4, 0xc4, 0xc4, 0xc0},
       {0x08, 0x02, 0xd0, 0x05, 0x00, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01}},
      {JPU_SRC_400, 64, 48, 0, {0xe9, 0xdb, 0xc4, 0xc4, 0xc0}, {0x08, 0x00, 0x30, 0x00, 0x40, 0x01, 0x01, 0x11, 0x00}},
      {JPU_SRC_400,
       64,
       48,
       2,
       {0xe9, 0xdd, 0xdb, 0xc4, 0xc4, 0xc0},
       {0x08, 0x00, 0x30, 0x00, 0x40, 0x01, 0x01, 0x11, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("format " + std::to_string(c.format) + " restart " + std::to_string(c.restart));
    Picture pic = Picture::make(c.format, c.width, c.height, false);
    JpuEncOpenParam op = open_param(pic, 2);
    op.restart_interval = c.restart;
    Result r = encode(pic, op);
    ASSERT_EQ(r.encode, JPU_RET_SUCCESS);
    EXPECT_EQ(r.area[0], 0xff);
    EXPECT_EQ(r.area[1], 0xd8);
    size_t sos = 0;
    std::vector<Segment> seg = segments(r.area, &sos);
    std::vector<uint8_t> markers;
    for (const Segment& sg : seg) markers.push_back(sg.marker);
    EXPECT_EQ(markers, c.markers);
    EXPECT_EQ(sos, JPU_HEADER_AREA);  // the scan starts where the unit writes it
    ASSERT_FALSE(seg.empty());
    EXPECT_EQ(seg.front().body, (std::vector<uint8_t>{0x00, 0x00}));  // picture counter 0
    EXPECT_EQ(seg.back().body, c.sof);
    for (const Segment& sg : seg) {
      if (sg.marker == 0xdd) {
        EXPECT_EQ(sg.body, (std::vector<uint8_t>{0x00, static_cast<uint8_t>(c.restart)}));
      } else if (sg.marker == 0xdb) {
        ASSERT_EQ(sg.body.size(), 65u);
        EXPECT_EQ(std::vector<uint8_t>(sg.body.begin() + 1, sg.body.end()), level2_table(sg.body[0]));
      } else if (sg.marker == 0xc4) {
        EXPECT_EQ(sg.body.size(), (sg.body[0] & 0x10) ? 179u : 29u);
      }
    }
    // A 4:2:0 header is 597 bytes; the three after it are fill bytes.
    if (c.format == JPU_SRC_420) {
      EXPECT_EQ(r.area[596], 0x01);
      EXPECT_EQ(r.area[597], 0xff);
      EXPECT_EQ(r.area[598], 0xff);
      EXPECT_EQ(r.area[599], 0xff);
    }
  }
  // The DQT carries the level the picture was quantised at.
  Picture pic = Picture::make(JPU_SRC_420, 64, 64, false);
  Result r = encode(pic, open_param(pic, 0));
  ASSERT_EQ(r.encode, JPU_RET_SUCCESS);
  size_t sos = 0;
  std::vector<Segment> seg = segments(r.area, &sos);
  ASSERT_EQ(seg[1].marker, 0xdb);
  EXPECT_EQ(seg[1].body[1], 20);
  EXPECT_EQ(0, std::memcmp(seg[1].body.data() + 1, cJpuQuantTab[0][0], 64));
}

TEST_F(JpuTest, RestartIntervalsDecodeAndAHeaderThatDoesNotFitFailsThePicture) {
  Picture grey = Picture::make(JPU_SRC_400, 96, 64, false);
  JpuEncOpenParam op = open_param(grey, 2);
  op.restart_interval = 5;
  Result r = encode(grey, op);
  ASSERT_EQ(r.encode, JPU_RET_SUCCESS);
  int rst = 0;
  for (size_t i = JPU_HEADER_AREA; i + 1 < r.jpeg.size(); ++i)
    if (r.jpeg[i] == 0xff && r.jpeg[i + 1] >= 0xd0 && r.jpeg[i + 1] <= 0xd7) ++rst;
  EXPECT_EQ(rst, (12 * 8 - 1) / 5);
  Decoded d = djpeg(root.dir(), r.jpeg, "restart");
  ASSERT_EQ(d.status, 0);
  EXPECT_EQ(d.warnings, "");
  EXPECT_GE(psnr(grey.expected(), d.pixels), 39);

  // A colour header with DRI needs 603 bytes, more than the area before the
  // scan; a short buffer cannot hold even the plain one. Neither starts the unit.
  const int before = unit_->pictures();
  Picture colour = Picture::make(JPU_SRC_420, 64, 64, false);
  op = open_param(colour, 2);
  op.restart_interval = 1;
  EXPECT_EQ(encode(colour, op).encode, JPU_RET_INVALID_PARAM);
  EXPECT_EQ(encode(colour, open_param(colour, 2), 596).encode, JPU_RET_INVALID_PARAM);
  EXPECT_EQ(unit_->pictures(), before);
  // The library is ready for the next picture.
  EXPECT_EQ(encode(colour, open_param(colour, 2)).encode, JPU_RET_SUCCESS);
  // Room for just the header: nothing is written past it.
  Result exact = encode(colour, open_param(colour, 2), 597);
  EXPECT_EQ(exact.encode, JPU_RET_SUCCESS);
  EXPECT_EQ(exact.area[596], 0x01);
  EXPECT_EQ(exact.area[597], 0x00);
}

// ---- What the unit is given -----------------------------------------------------------

// Codes of ITU-T T.81 tables K.3 to K.6, as the unit must hold them.
TEST_F(JpuTest, UnitHoldsTheAnnexKCodesAndTheLevelReciprocals) {
  Picture pic = Picture::make(JPU_SRC_420, 32, 32, false);
  ASSERT_EQ(encode(pic, open_param(pic, 2)).encode, JPU_RET_SUCCESS);
  std::vector<uint32_t> words = unit_->huffman_words();
  ASSERT_EQ(words.size(), JPU_HUFF_WORDS);
  auto code_of = [&](uint32_t base, uint32_t symbol) {
    uint32_t w = words[base + symbol];
    if (w == 0) return std::string("none");
    std::string bits;
    for (int i = static_cast<int>(w >> 16); i >= 0; --i) bits += ((w & 0xffff) >> i & 1) ? '1' : '0';
    return bits;
  };
  struct Code {
    uint32_t table, symbol;
    const char* bits;
  };
  const Code codes[] = {
      {JPU_HUFF_DC_LUMA, 0, "00"},
      {JPU_HUFF_DC_LUMA, 1, "010"},
      {JPU_HUFF_DC_LUMA, 6, "1110"},
      {JPU_HUFF_DC_LUMA, 11, "111111110"},
      {JPU_HUFF_DC_LUMA, 12, "none"},
      {JPU_HUFF_DC_CHROMA, 0, "00"},
      {JPU_HUFF_DC_CHROMA, 3, "110"},
      {JPU_HUFF_DC_CHROMA, 11, "11111111110"},
      {JPU_HUFF_AC_LUMA, 0x00, "1010"},
      {JPU_HUFF_AC_LUMA, 0x01, "00"},
      {JPU_HUFF_AC_LUMA, 0x03, "100"},
      {JPU_HUFF_AC_LUMA, 0x11, "1100"},
      {JPU_HUFF_AC_LUMA, 0x31, "111010"},
      {JPU_HUFF_AC_LUMA, 0xf0, "11111111001"},
      {JPU_HUFF_AC_LUMA, 0x0a, "1111111110000011"},
      {JPU_HUFF_AC_LUMA, 0xfa, "1111111111111110"},
      {JPU_HUFF_AC_LUMA, 0x0b, "none"},
      {JPU_HUFF_AC_CHROMA, 0x00, "00"},
      {JPU_HUFF_AC_CHROMA, 0x01, "01"},
      {JPU_HUFF_AC_CHROMA, 0x11, "1011"},
      {JPU_HUFF_AC_CHROMA, 0xf0, "1111111010"},
      {JPU_HUFF_AC_CHROMA, 0xfa, "1111111111111110"},
  };
  for (const Code& c : codes) EXPECT_EQ(code_of(c.table, c.symbol), c.bits) << c.table << "/" << c.symbol;
  // Every symbol of the tables got its own code.
  auto coded = [&](uint32_t from, uint32_t n) {
    return std::count_if(words.begin() + from, words.begin() + from + n, [](uint32_t w) { return w != 0; });
  };
  EXPECT_EQ(coded(JPU_HUFF_AC_LUMA, 256), 162);
  EXPECT_EQ(coded(JPU_HUFF_AC_CHROMA, 256), 162);
  EXPECT_EQ(coded(JPU_HUFF_DC_LUMA, 16), 12);
  EXPECT_EQ(coded(JPU_HUFF_DC_CHROMA, 16), 12);

  EXPECT_EQ(unit_->quant_words(0)[0], 87381u);   // q 6
  EXPECT_EQ(unit_->quant_words(0)[1], 131072u);  // q 4
  EXPECT_EQ(unit_->quant_words(1)[0], 74898u);   // q 7
  EXPECT_EQ(unit_->quant_words(2), unit_->quant_words(1));

  // Luma only: every component quantises with the luminance table.
  Picture grey = Picture::make(JPU_SRC_400, 32, 32, false);
  ASSERT_EQ(encode(grey, open_param(grey, 3)).encode, JPU_RET_SUCCESS);
  EXPECT_EQ(unit_->quant_words(0)[0], 524288u);  // q 1
  EXPECT_EQ(unit_->quant_words(1), unit_->quant_words(0));
  EXPECT_EQ(unit_->quant_words(0)[63], (1u << 19) / 8);
}

TEST_F(JpuTest, PictureRegistersFollowTheSourceFormat) {
  struct Case {
    uint32_t format;
    bool interleave;
    uint32_t width, height;
    uint32_t size, mcu_info, mcu_mode, chroma_stride;
  };
  const Case cases[] = {
      {JPU_SRC_420, false, 1280, 720, 1280u << 16 | 720, 0x63a55, 2, 640},
      {JPU_SRC_420, true, 200, 150, 208u << 16 | 160, 0x63a55, 2, 208},
      {JPU_SRC_422, false, 100, 60, 112u << 16 | 64, 0x43955, 3, 56},
      {JPU_SRC_440, false, 100, 60, 104u << 16 | 64, 0x43655, 3, 104},
      {JPU_SRC_444, true, 100, 60, 104u << 16 | 64, 0x33555, 4, 208},
      {JPU_SRC_400, false, 100, 60, 104u << 16 | 64, 0x11500, 4, 52},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("format " + std::to_string(c.format) + (c.interleave ? " interleaved" : ""));
    Picture pic = Picture::make(c.format, c.width, c.height, c.interleave);
    ASSERT_EQ(encode(pic, open_param(pic, 2)).encode, JPU_RET_SUCCESS);
    std::vector<uint32_t> regs = unit_->registers_at_start();
    ASSERT_FALSE(regs.empty());
    auto at = [&](uint32_t offset) { return regs[offset / 4]; };
    EXPECT_EQ(at(JPU_REG_PIC_SIZE), c.size);
    EXPECT_EQ(at(JPU_REG_MCU_INFO), c.mcu_info);
    EXPECT_EQ(at(JPU_REG_MCU_MODE), c.mcu_mode);
    EXPECT_EQ(at(JPU_REG_STRIDE_Y), c.size >> 16);
    EXPECT_EQ(at(JPU_REG_STRIDE_C), c.chroma_stride);
    EXPECT_EQ(at(JPU_REG_FB_CONFIG), c.interleave ? 1u : 0u);
    EXPECT_EQ(at(JPU_REG_ROT_MIR), JPU_ROT_MIR_ENABLE);
    EXPECT_EQ(at(JPU_REG_BS_BASE), kOutPhys + JPU_HEADER_AREA);
    EXPECT_EQ(at(JPU_REG_BS_END), kOutPhys + kOutSize);
  }
}

// ---- Refusals ---------------------------------------------------------------------

TEST_F(JpuTest, OpenRefusesBadParametersAndCallsNeedAnOpenHandle) {
  Picture pic = Picture::make(JPU_SRC_420, 64, 64, false);
  struct Case {
    const char* what;
    void (*change)(JpuEncOpenParam&);
    int result;
  };
  const Case cases[] = {
      {"no interrupt hook", [](JpuEncOpenParam& o) { o.jpu_interrupt = nullptr; }, JPU_RET_INVALID_PARAM},
      {"no fill hook", [](JpuEncOpenParam& o) { o.jpu_memset = nullptr; }, JPU_RET_INVALID_PARAM},
      {"buffer of 1000", [](JpuEncOpenParam& o) { o.bitstream_size = 1000; }, JPU_RET_INVALID_PARAM},
      {"buffer of 1024", [](JpuEncOpenParam& o) { o.bitstream_size = 1024; }, JPU_RET_SUCCESS},
      {"buffer of 16776192", [](JpuEncOpenParam& o) { o.bitstream_size = 16776192; }, JPU_RET_SUCCESS},
      {"buffer of 16777216", [](JpuEncOpenParam& o) { o.bitstream_size = 16777216; }, JPU_RET_INVALID_PARAM},
      {"width 15", [](JpuEncOpenParam& o) { o.width = 15; }, JPU_RET_INVALID_PARAM},
      {"width 8193", [](JpuEncOpenParam& o) { o.width = 8193; }, JPU_RET_INVALID_PARAM},
      {"height 8192", [](JpuEncOpenParam& o) { o.height = 8192; }, JPU_RET_SUCCESS},
      {"height 15", [](JpuEncOpenParam& o) { o.height = 15; }, JPU_RET_INVALID_PARAM},
      {"physical address off 8", [](JpuEncOpenParam& o) { o.bitstream_phys += 4; }, JPU_RET_INVALID_PARAM},
      {"mapped address off 8", [](JpuEncOpenParam& o) { o.bitstream_virt += 4; }, JPU_RET_INVALID_PARAM},
      {"format 5", [](JpuEncOpenParam& o) { o.source_format = 5; }, JPU_RET_INVALID_PARAM},
      {"level 4", [](JpuEncOpenParam& o) { o.quant_level = 4; }, JPU_RET_INVALID_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JpuEncOpenParam op = open_param(pic, 2);
    c.change(op);
    void* handle = nullptr;
    EXPECT_EQ(jpu_enc_api(JPU_ENC_OPEN, &handle, &op, nullptr), c.result);
    EXPECT_EQ(handle != nullptr, c.result == JPU_RET_SUCCESS);
    if (handle) {
      EXPECT_EQ(jpu_enc_api(JPU_ENC_CLOSE, &handle, nullptr, nullptr), JPU_RET_SUCCESS);
    }
  }

  void* none = nullptr;
  EXPECT_EQ(jpu_enc_api(JPU_ENC_CLOSE, &none, nullptr, nullptr), JPU_RET_INVALID_HANDLE);
  JpuEncParam ep{kSrcPhys, 0, 0, kOutPhys, out_, kOutSize};
  JpuEncOutput out{};
  EXPECT_EQ(jpu_enc_api(JPU_ENC_ENCODE, &none, &ep, &out), JPU_RET_INVALID_HANDLE);
  JpuEncOpenParam op = open_param(pic, 2);
  void* handle = nullptr;
  ASSERT_EQ(jpu_enc_api(JPU_ENC_OPEN, &handle, &op, nullptr), JPU_RET_SUCCESS);
  EXPECT_EQ(jpu_enc_api(7, &handle, nullptr, nullptr), JPU_RET_SUCCESS);  // unknown: nothing done
  EXPECT_EQ(jpu_enc_api(JPU_ENC_ENCODE, &handle, nullptr, &out), JPU_RET_INVALID_PARAM);
  EXPECT_EQ(jpu_enc_api(JPU_ENC_CLOSE, &handle, nullptr, nullptr), JPU_RET_SUCCESS);
  EXPECT_EQ(jpu_enc_api(JPU_ENC_ENCODE, &handle, &ep, &out), JPU_RET_INVALID_HANDLE);
  EXPECT_EQ(unit_->pictures(), 0);
}

// ---- Unit faults ----------------------------------------------------------------------

std::atomic<int> g_status_calls{0};
std::atomic<int> g_buffer_acks{0};  // status calls answered "go on" before giving up
int interrupt_times_out(int) { return JPU_RET_TIMEOUT; }
int interrupt_acks_then_gives_up(int value) {
  if (value == JPU_INTERRUPT_WAIT) return 0;
  EXPECT_TRUE(value & JPU_STATUS_BUFFER);
  return g_status_calls.fetch_add(1) < g_buffer_acks ? 0 : 1;
}

TEST_F(JpuTest, AHungUnitTimesOutAndLeavesTheLibraryReady) {
  Picture pic = Picture::make(JPU_SRC_420, 64, 64, false);
  unit_->set_stalled(true);
  // The glue's hook never reports a timeout: the library bounds the wait
  // (shortened here from its 3 s).
  jpu_enc_set_poll_limit(200);
  const auto t0 = std::chrono::steady_clock::now();
  Result r = encode(pic, open_param(pic, 2));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_EQ(r.encode, JPU_RET_TIMEOUT);
  JpuEncOpenParam op = open_param(pic, 2);
  op.jpu_interrupt = interrupt_times_out;
  EXPECT_EQ(encode(pic, op).encode, JPU_RET_TIMEOUT);
  EXPECT_EQ(board_reg_read32(regs_, JPU_REG_PIC_STATUS), 0u);

  unit_->set_stalled(false);
  jpu_enc_set_poll_limit(60000);
  r = encode(pic, open_param(pic, 2));
  ASSERT_EQ(r.encode, JPU_RET_SUCCESS);
  EXPECT_EQ(djpeg(root.dir(), r.jpeg, "after_hang").status, 0);
}

TEST_F(JpuTest, AFullBitstreamBufferEndsWithTheHooksResult) {
  // Noise does not compress: 424 bytes after the header area are far too few.
  Picture noisy = Picture::make(JPU_SRC_420, 320, 240, false, true);
  JpuEncOpenParam op = open_param(noisy, 2);
  op.bitstream_size = 1024;
  EXPECT_EQ(encode(noisy, op).encode, 1);  // the glue's hook answers 1

  // "Go on" lets the unit look for room again; it finds none and says so again.
  g_status_calls = 0;
  g_buffer_acks = 3;
  op.jpu_interrupt = interrupt_acks_then_gives_up;
  EXPECT_EQ(encode(noisy, op).encode, 1);
  EXPECT_EQ(g_status_calls, 4);

  // Nothing of it stays behind for the next picture.
  Result r = encode(noisy, open_param(noisy, 2));
  ASSERT_EQ(r.encode, JPU_RET_SUCCESS);
  Decoded d = djpeg(root.dir(), r.jpeg, "after_full");
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.warnings, "");
}

TEST_F(JpuTest, SourceOutsideMemoryFailsThePicture) {
  Picture pic = Picture::make(JPU_SRC_420, 64, 64, false);
  uint32_t addr[3];
  place(pic, addr);
  JpuEncOpenParam op = open_param(pic, 2);
  void* handle = nullptr;
  ASSERT_EQ(jpu_enc_api(JPU_ENC_OPEN, &handle, &op, nullptr), JPU_RET_SUCCESS);
  JpuEncOutput out{};
  JpuEncParam ep{0x10000000u, addr[1], addr[2], kOutPhys, out_, kOutSize};
  EXPECT_EQ(jpu_enc_api(JPU_ENC_ENCODE, &handle, &ep, &out), JPU_RET_BITSTREAM_ERROR);
  ep = JpuEncParam{addr[0], board::emu::kPhysBase + board::emu::kPhysSize - 16, addr[2], kOutPhys, out_, kOutSize};
  EXPECT_EQ(jpu_enc_api(JPU_ENC_ENCODE, &handle, &ep, &out), JPU_RET_BITSTREAM_ERROR);
  EXPECT_EQ(jpu_enc_api(JPU_ENC_CLOSE, &handle, nullptr, nullptr), JPU_RET_SUCCESS);
}

// The glue maps the window for every picture; every mapping reaches the one
// unit, also two at once.
TEST_F(JpuTest, EachNewMappingOfTheWindowDrivesTheUnit) {
  Picture pic = Picture::make(JPU_SRC_420, 64, 64, false);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(board_munmap(regs_, JPU_REG_SIZE), 0);
    regs_ = board_mmap(nullptr, JPU_REG_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, mem_, JPU_REG_PHYS);
    ASSERT_NE(regs_, MAP_FAILED);
    Result r = encode(pic, open_param(pic, 2));
    ASSERT_EQ(r.encode, JPU_RET_SUCCESS);
    EXPECT_EQ(djpeg(root.dir(), r.jpeg, "remap" + std::to_string(round)).status, 0);
  }
  void* second = board_mmap(nullptr, JPU_REG_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, mem_, JPU_REG_PHYS);
  ASSERT_NE(second, MAP_FAILED);
  board_reg_write32(second, JPU_REG_BS_END, 0x12345678);
  EXPECT_EQ(board_reg_read32(regs_, JPU_REG_BS_END), 0x12345678u);
  EXPECT_EQ(board_munmap(second, JPU_REG_SIZE), 0);
  EXPECT_EQ(board_reg_read32(regs_, JPU_REG_BS_END), 0x12345678u);
}

// ---- The register window's bus -------------------------------------------------------

// Any thread may write the window, two at once too: each write is one bus
// cycle of the unit. Byte accesses see the byte lanes of the 32-bit registers.
TEST_F(JpuTest, WritesFromTwoThreadsAtOnceAreBothTaken) {
  auto hammer = [this](uint32_t offset) {
    for (uint32_t i = 0; i < 20000; ++i) board_reg_write32(regs_, offset, i);
  };
  std::thread a(hammer, 0x100), b(hammer, 0x104);
  a.join();
  b.join();
  EXPECT_EQ(board_reg_read32(regs_, 0x100), 19999u);
  EXPECT_EQ(board_reg_read32(regs_, 0x104), 19999u);
  EXPECT_EQ(board_reg_read8(regs_, 0x101), 19999u >> 8 & 0xff);

  // Two threads loading a table port at once: every word is taken, none twice.
  board_reg_write32(regs_, JPU_REG_HUFF_CTRL, JPU_TABLE_LOAD);
  auto load = [this](uint32_t first) {
    for (uint32_t i = 0; i < JPU_HUFF_WORDS / 2; ++i) board_reg_write32(regs_, JPU_REG_HUFF_DATA, first + i);
  };
  std::thread c(load, 1), d(load, 1 + JPU_HUFF_WORDS / 2);
  c.join();
  d.join();
  board_reg_write32(regs_, JPU_REG_HUFF_CTRL, 0);
  board_reg_write32(regs_, JPU_REG_PIC_START, 1);
  std::vector<uint32_t> words = unit_->huffman_words();
  std::sort(words.begin(), words.end());
  std::vector<uint32_t> all(JPU_HUFF_WORDS);
  for (uint32_t i = 0; i < JPU_HUFF_WORDS; ++i) all[i] = 1 + i;
  EXPECT_EQ(words, all);

  // That start had no picture size: the unit gives up on it with both bits.
  // The status register clears the bits written to it, also a byte at a time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (board_reg_read32(regs_, JPU_REG_PIC_STATUS) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(board_reg_read32(regs_, JPU_REG_PIC_STATUS), JPU_STATUS_DONE | JPU_STATUS_BUFFER);
  board_reg_write8(regs_, JPU_REG_PIC_STATUS, JPU_STATUS_BUFFER);
  EXPECT_EQ(board_reg_read32(regs_, JPU_REG_PIC_STATUS), JPU_STATUS_DONE);
  board_reg_write32(regs_, JPU_REG_PIC_STATUS, JPU_STATUS_DONE);
  EXPECT_EQ(board_reg_read32(regs_, JPU_REG_PIC_STATUS), 0u);
  Picture pic = Picture::make(JPU_SRC_420, 32, 32, false);
  EXPECT_EQ(encode(pic, open_param(pic, 2)).encode, JPU_RET_SUCCESS);
}

// ---- The program around the library -----------------------------------------------------

volatile sig_atomic_t g_faults = 0;
// As the recorder's handler does, the signal is recorded; the default action
// is put back so that a fault that comes again ends the test at once.
void recording_handler(int sig) {
  g_faults = g_faults + 1;
  signal(sig, SIG_DFL);
}

bool handler_is(int sig, void (*handler)(int)) {
  struct sigaction now {};
  return sigaction(sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == handler;
}

// The recorder installs its fault handler at start, before or after the
// window is mapped: register accesses never fault, and nothing takes the
// handler's place.
TEST_F(JpuTest, AProgramsFaultHandlerNeverFiresAndStaysInPlace) {
  ASSERT_TRUE(handler_is(SIGTRAP, SIG_DFL));
  g_faults = 0;
  struct sigaction own {
  }, old{};
  own.sa_handler = recording_handler;
  sigemptyset(&own.sa_mask);
  Picture pic = Picture::make(JPU_SRC_420, 64, 64, false);

  // Before: the window is mapped again after the handler is in place.
  ASSERT_EQ(sigaction(SIGSEGV, &own, &old), 0);
  ASSERT_EQ(board_munmap(regs_, JPU_REG_SIZE), 0);
  regs_ = board_mmap(nullptr, JPU_REG_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, mem_, JPU_REG_PHYS);
  ASSERT_NE(regs_, MAP_FAILED);
  Result before = encode(pic, open_param(pic, 2));
  EXPECT_EQ(before.encode, JPU_RET_SUCCESS);
  EXPECT_TRUE(handler_is(SIGSEGV, recording_handler));

  // After: the handler replaces whatever was there while the window is mapped.
  ASSERT_EQ(sigaction(SIGSEGV, &old, nullptr), 0);
  ASSERT_EQ(sigaction(SIGSEGV, &own, nullptr), 0);
  Result after = encode(pic, open_param(pic, 2));
  EXPECT_EQ(after.encode, JPU_RET_SUCCESS);
  EXPECT_TRUE(handler_is(SIGSEGV, recording_handler));
  EXPECT_TRUE(handler_is(SIGTRAP, SIG_DFL));
  EXPECT_EQ(g_faults, 0);
  sigaction(SIGSEGV, &old, nullptr);

  EXPECT_EQ(before.jpeg, after.jpeg);
  EXPECT_EQ(djpeg(root.dir(), after.jpeg, "with_handler").status, 0);
}

// Two threads take turns with the library (as the recorder's snapshot
// component and a second caller would, serialised by their own lock):
// every picture comes out whole, whichever thread started it.
TEST_F(JpuTest, TwoThreadsEncodingOneAfterTheOtherBothGetTheirPictures) {
  const Picture pics[2] = {Picture::make(JPU_SRC_420, 96, 64, false), Picture::make(JPU_SRC_400, 64, 48, false)};
  std::mutex turn;
  Result results[2][2];
  auto caller = [&](int who) {
    for (int round = 0; round < 2; ++round) {
      std::lock_guard<std::mutex> lock(turn);
      results[who][round] = encode(pics[who], open_param(pics[who], 2));
    }
  };
  std::thread a(caller, 0), b(caller, 1);
  a.join();
  b.join();
  for (int who = 0; who < 2; ++who)
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("thread " + std::to_string(who) + " round " + std::to_string(round));
      const Result& r = results[who][round];
      ASSERT_EQ(r.encode, JPU_RET_SUCCESS);
      EXPECT_EQ(r.jpeg, results[who][0].jpeg);
      Decoded d = djpeg(root.dir(), r.jpeg, "turn" + std::to_string(who) + std::to_string(round));
      ASSERT_EQ(d.status, 0) << d.warnings;
      EXPECT_EQ(d.warnings, "");
      EXPECT_EQ(d.width, pics[who].width);
      EXPECT_GE(psnr(pics[who].expected(), d.pixels), 39);
    }
  EXPECT_EQ(unit_->pictures(), 4);
}

}  // namespace
