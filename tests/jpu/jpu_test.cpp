// The JPU encoder library against the emulated unit, with djpeg as the
// outside judge of every picture.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/emu/jpu.h"
#include "board/emu/physmem.h"
#include "board/jpu.h"
#include "media/record/jpu/jpu_enc.h"
#include "media/record/jpu/jpu_tables.h"
#include "tests/support/board_root.h"

extern char** environ;

namespace {

constexpr uint32_t kSrcPhys = 0x40000000u;  // "camera"
constexpr uint32_t kOutPhys = 0x44000000u;  // "jpeg_raw"
constexpr uint32_t kOutSize = 1024000;      // what the glue gives at quality 30

int interrupt_returns_1(int) { return 1; }

struct Geometry {
  uint32_t aw, ah;    // aligned size: the luma stride and rows
  uint32_t cw, ch;    // one chroma plane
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

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * double(a[i] - b[i]);
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

// Runs a program with an argument vector, its standard error into a file.
int run_program(const std::vector<std::string>& args, const std::string& err_path) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Decoded {
  int status = -1;
  std::string warnings;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// djpeg without smoothing, so chroma comes back as plain repeats.
Decoded djpeg(const std::string& dir, const std::vector<uint8_t>& jpeg, const std::string& name) {
  const std::string in = dir + "/" + name + ".jpg", out = dir + "/" + name + ".pnm", err = dir + "/" + name + ".err";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  Decoded d;
  d.status = run_program({"djpeg", "-nosmooth", "-outfile", out, in}, err);
  d.warnings = read_all(err);
  std::string pnm = read_all(out);
  std::istringstream s(pnm);
  std::string magic;
  int maxval = 0;
  s >> magic >> d.width >> d.height >> maxval;
  s.get();
  d.pixels.assign(pnm.begin() + s.tellg(), pnm.end());
  return d;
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
    unit_ = board::emu::device<board::emu::Jpu>(board::emu::kJpuDeviceName);
    ASSERT_TRUE(unit_);
  }
  void TearDown() override {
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
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
