/*
 * Drives the encoder interface against the emulated VPU devices and checks the result from three
 * sides: the returned values, the emulation's own records, and ffmpeg's tools as outside decoders.
 * A typical test draws sources with Pictures, opens an instance from params, takes the headers,
 * then runs encode for each picture and closes. Headers come before the first picture in the tests
 * that encode. The emulated devices, reached through enc and totals, show what the driver and the
 * manager received, and they also take the faults to inject. Stream bytes lie in a ring that later
 * pictures reuse, so tests that need them copy them at once.
 */
#include "media/record/venc/venc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/emu/physmem.h"
#include "board/emu/vpu_enc.h"
#include "board/emu/vpu_mgr.h"
#include "tests/support/board_root.h"
#include "tests/support/run_tool.h"

namespace {

using board::emu::VpuEncoder;
using board::emu::VpuManager;

// I420 test pictures in the camera region, as the camera driver leaves them:
// the three planes back to back at one physical address.
class Pictures {
 public:
  // Each picture has its own allocation, and its index drives the drawing, so pictures of one set
  // differ from each other. The size must be above 32 x 32, because draw takes a modulo by w - 32
  // and h - 32.
  Pictures(uint32_t w, uint32_t h, int count) : w_(w), h_(h) {
    for (int i = 0; i < count; ++i) {
      uint32_t phys = board::emu::phys_alloc("camera", size());
      EXPECT_NE(phys, 0u);
      phys_.push_back(phys);
      draw(i, board::emu::phys_ptr(phys, size()));
    }
  }
  // Requests carry bare physical addresses, so the set must outlive each encode that uses one of
  // its pictures.
  ~Pictures() {
    for (uint32_t p : phys_) board::emu::phys_free(p);
  }
  // One full luma plane and two quarter-size chroma planes: 320 x 240 gives 76800 + 2 * 19200 =
  // 115200 bytes.
  uint32_t size() const { return w_ * h_ * 3 / 2; }
  const uint8_t* bytes(int i) const { return board::emu::phys_ptr(phys_[i], size()); }

  // Only addresses go into the request, no pixels. At 320 x 240, Cb starts 76800 bytes after Y and
  // Cr 96000 bytes after it. The index is not checked against the count.
  VencPictureRequest request(int i, bool intra) const {
    VencPictureRequest r{};
    r.y_phys = phys_[i];
    r.cb_phys = r.y_phys + w_ * h_;
    r.cr_phys = r.cb_phys + w_ * h_ / 4;
    r.force_intra = intra ? 1 : 0;
    return r;
  }

 private:
  // A gradient that scrolls, a bright block that moves across it, and
  // chroma planes that differ from each other.
  void draw(int t, uint8_t* p) const {
    uint8_t* y = p;
    uint8_t* cb = p + w_ * h_;
    uint8_t* cr = cb + w_ * h_ / 4;
    // The modulo keeps the 32 x 32 block wholly inside the picture. At width 176 it wraps at 144,
    // so picture 18 has its left edge back at column 0.
    const uint32_t bx = (8 * t) % (w_ - 32), by = (4 * t) % (h_ - 32);
    for (uint32_t j = 0; j < h_; ++j)
      for (uint32_t i = 0; i < w_; ++i) {
        bool block = i >= bx && i < bx + 32 && j >= by && j < by + 32;
        // The gradient stays within 16 to 195, so the block at 235 stands out wherever it lies.
        y[j * w_ + i] = block ? 235 : static_cast<uint8_t>(16 + (i + j / 2 + 3 * t) % 180);
      }
    for (uint32_t j = 0; j < h_ / 2; ++j)
      for (uint32_t i = 0; i < w_ / 2; ++i) {
        // Cb varies along the row and shifts with t, while Cr varies down the column and stands
        // still. Exchanging the two therefore gives a large mean difference in the plane
        // comparison.
        cb[j * (w_ / 2) + i] = static_cast<uint8_t>(64 + (i + t) % 128);
        cr[j * (w_ / 2) + i] = static_cast<uint8_t>(192 - (j * 2) % 128);
      }
  }

  uint32_t w_, h_;
  std::vector<uint32_t> phys_;
};

// Gives the common settings of 30 pictures per second and a key interval of 30. Tests that need
// another interval or caller word change the returned struct before opening.
VencParams params(uint32_t standard, uint32_t w, uint32_t h, uint32_t kbps) {
  VencParams p{};
  p.codec_standard = standard;
  p.width = w;
  p.height = h;
  p.frame_rate = 30;
  p.bit_rate = kbps;
  p.key_interval = 30;
  p.caller_word_a = 0;
  p.caller_word_b = 11;
  p.instance_number = 1;
  return p;
}

// Produces the stream headers in the ring and returns their bytes.
std::string headers(VencInstance* in) {
  VencHeaderRequest h{};
  EXPECT_EQ(venc_encode_header(in, &h), 0);
  std::string out(reinterpret_cast<const char*>(h.addr), h.length);
  // For H.264 the second request yields the PPS, but its address is again that of the SPS. The two
  // lie back to back, so one read from h.addr over both lengths takes in the whole header. For
  // H.263 the single answer is empty, and so is the string.
  if (in->codec_standard == VPU_STD_H264) {
    VencHeaderRequest pps{};
    EXPECT_EQ(venc_encode_header(in, &pps), 0);
    EXPECT_EQ(pps.addr, h.addr);  // both answers point at the SPS
    out.assign(reinterpret_cast<const char*>(h.addr), h.length + pps.length);
  }
  return out;
}

// Submits a picture and fetches its result as one step, returning the first code that is not 0. If
// the submit fails, no fetch is made and res keeps what it held, so a caller must not read it
// then.
int encode(VencInstance* in, const VencPictureRequest& r, VencPictureResult* res) {
  int rc = venc_encode_picture(in, &r);
  if (rc != 0) return rc;
  // Starting from -1 makes the later check for 0 prove that the fetch really wrote the value.
  int motion = -1;
  rc = venc_get_encoded_picture(in, res, &motion);
  if (rc == 0) {
    EXPECT_EQ(motion, 0);
  }
  return rc;
}

class VencTest : public zeltest::BoardRootTest {
 protected:
  // The default is the device that the first open takes. A second instance running beside it is
  // found under /dev/vpu_enc2.
  std::shared_ptr<VpuEncoder> enc(const char* path = "/dev/vpu_enc") { return board::emu::device<VpuEncoder>(path); }
  // The manager's history of reported sums, in order of sending; back() is the state after the
  // latest open or close.
  std::vector<VpuMgrTotals> totals() { return board::emu::device<VpuManager>("/dev/vpu_mgr")->totals(); }
};

// ---- Real video through the interface ---------------------------------------

struct CodecCase {
  const char* name;
  uint32_t standard;
  const char* format;      // ffmpeg's name of the raw stream
  uint32_t width, height;  // H.263 knows only its standard sizes
};

// Lets a failing test name its case instead of printing the raw bytes of the struct.
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

class VencStreamTest : public VencTest, public ::testing::WithParamInterface<CodecCase> {};

// What an outside decoder sees of each frame of a raw stream: key_frame,
// width, height.
std::vector<std::map<std::string, std::string>> decoded_frames(const std::string& file, const char* format) {
  // ffprobe prints one line per frame, such as key_frame=1|width=320|height=240, which is split at
  // the bars and then at the first equals sign. A failed run is only noted, not fatal, so callers
  // must check the frame count.
  const zeltest::ToolResult r = zeltest::run_tool({"ffprobe", "-v", "error", "-f", format, "-i", file, "-show_entries",
                                                   "frame=key_frame,width,height", "-of", "compact=p=0:nk=0"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::map<std::string, std::string>> frames;
  std::istringstream probe(r.out);
  for (std::string line; std::getline(probe, line);) {
    // A blank line would otherwise count as a picture without fields, and at() on it would throw.
    if (line.empty()) continue;
    std::map<std::string, std::string>& kv = frames.emplace_back();
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, '|');) {
      auto eq = f.find('=');
      if (eq != std::string::npos) kv[f.substr(0, eq)] = f.substr(eq + 1);
    }
  }
  return frames;
}

// The encoder makes an intra picture on its own whenever the key-frame
// interval of its init record has passed since the last one, forced ones
// included.
TEST_P(VencStreamTest, IntraPicturesFollowTheKeyFrameInterval) {
  const uint32_t W = GetParam().width, H = GetParam().height;
  constexpr int N = 16;
  Pictures pics(W, H, N);
  VencParams p = params(GetParam().standard, W, H, 2048);
  // An interval of 5 is short enough to elapse several times within 16 pictures, with the forced
  // picture 7 falling between two regular ones.
  p.key_interval = 5;
  VencInstance* in = nullptr;
  ASSERT_EQ(venc_open(p, &in), 0);
  std::string stream = headers(in);
  std::vector<int> intra;
  for (int i = 0; i < N; ++i) {
    VencPictureResult res{};
    ASSERT_EQ(encode(in, pics.request(i, i == 7), &res), 0) << i;
    if (res.picture_type == VPU_PIC_INTRA) intra.push_back(i);
    stream.append(reinterpret_cast<const char*>(res.addr), res.size);
  }
  ASSERT_EQ(venc_close(in), 0);
  // Picture 0 opens the stream, 5 is due by the interval, 7 is forced, and 12 is 7 + 5. If the
  // forced picture did not restart the count, 10 and 15 would be intra instead. The next one due,
  // 17, lies past the end.
  const std::vector<int> want = {0, 5, 7, 12};
  EXPECT_EQ(intra, want);
  const std::string file = root.dir() + "/gop." + GetParam().format;
  std::ofstream(file, std::ios::binary) << stream;
  std::vector<int> keys;
  const auto frames = decoded_frames(file, GetParam().format);
  // This must be fatal: the two lists of indices can be compared only when each frame found stands
  // for one picture.
  ASSERT_EQ(frames.size(), static_cast<size_t>(N));
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i].at("key_frame") == "1") keys.push_back(static_cast<int>(i));
  // The same list is expected from ffprobe, so the picture type the encoder reports has to agree
  // with what the stream says.
  EXPECT_EQ(keys, want);
}

TEST_P(VencStreamTest, OutsideDecoderReadsEveryPictureWithKeyFramesWhereForced) {
  const uint32_t W = GetParam().width, H = GetParam().height;
  constexpr int N = 20;
  // The interval of 30 from params is longer than the 20 pictures, so apart from the first picture
  // only these two can be intra.
  const std::set<int> forced = {7, 15};
  Pictures pics(W, H, N);
  VencInstance* in = nullptr;
  ASSERT_EQ(venc_open(params(GetParam().standard, W, H, 2048), &in), 0);
  std::string stream = headers(in);  // copied at once: pictures may later reuse the ring
  // H.263 carries its headers in every picture.
  ASSERT_EQ(stream.empty(), GetParam().standard == VPU_STD_H263);
  for (int i = 0; i < N; ++i) {
    VencPictureResult res{};
    ASSERT_EQ(encode(in, pics.request(i, forced.count(i) > 0), &res), 0) << i;
    ASSERT_GT(res.size, 0u);
    // The first picture is intra without being asked; later ones only when forced.
    EXPECT_EQ(res.picture_type == VPU_PIC_INTRA, i == 0 || forced.count(i) > 0) << i;
    stream.append(reinterpret_cast<const char*>(res.addr), res.size);
  }
  ASSERT_EQ(venc_close(in), 0);

  const std::string dir = root.dir();
  const std::string file = dir + "/stream." + GetParam().format;
  std::ofstream(file, std::ios::binary) << stream;

  std::vector<int> keys;
  const auto frames = decoded_frames(file, GetParam().format);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].at("width"), std::to_string(W));
    EXPECT_EQ(frames[i].at("height"), std::to_string(H));
    if (frames[i].at("key_frame") == "1") keys.push_back(static_cast<int>(i));
  }
  EXPECT_EQ(frames.size(), static_cast<size_t>(N));
  EXPECT_EQ(keys, (std::vector<int>{0, 7, 15}));

  // The pictures are the ones at the addresses given: decoded planes stay
  // close to the sources (a swapped or misplaced plane would not).
  const zeltest::ToolResult decoding = zeltest::run_tool({"ffmpeg", "-v", "error", "-f", GetParam().format, "-i", file,
                                                          "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
  ASSERT_EQ(decoding.status, 0);
  const std::string& decoded = decoding.out;
  // yuv420p output has the same plane layout as the sources, so picture i starts at i * size() in
  // both views. At 320 x 240 the 20 pictures make 2304000 bytes.
  ASSERT_EQ(decoded.size(), static_cast<size_t>(N) * pics.size());
  for (int i = 0; i < N; ++i) {
    const uint8_t* src = pics.bytes(i);
    const auto* out = reinterpret_cast<const uint8_t*>(decoded.data()) + static_cast<size_t>(i) * pics.size();
    // Offset and length of Y, Cb and Cr. For 320 x 240 these are 0 and 76800, 76800 and 19200,
    // 96000 and 19200.
    const size_t planes[3][2] = {{0, W * H}, {W * H, W * H / 4}, {W * H * 5 / 4, W * H / 4}};
    for (const auto& pl : planes) {
      double diff = 0;
      // Coding is lossy, so the planes are held to a mean absolute difference below 6 levels and
      // not to equality. Taking each plane by itself keeps a good luma plane from hiding wrong
      // chroma.
      for (size_t k = 0; k < pl[1]; ++k) diff += std::abs(int(src[pl[0] + k]) - int(out[pl[0] + k]));
      EXPECT_LT(diff / pl[1], 6.0) << "picture " << i << " plane at " << pl[0];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, VencStreamTest,
                         ::testing::Values(CodecCase{"H264", VPU_STD_H264, "h264", 320, 240},
                                           CodecCase{"MPEG4", VPU_STD_MPEG4, "m4v", 320, 240},
                                           CodecCase{"H263", VPU_STD_H263, "h263", 352, 288}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- Headers and ring placement ---------------------------------------------

TEST_F(VencTest, H264HeaderIsSpsDirectlyFollowedByPpsAtTheRingBase) {
  Pictures pics(176, 144, 1);
  VencInstance* in = nullptr;
  ASSERT_EQ(venc_open(params(VPU_STD_H264, 176, 144, 1000), &in), 0);
  // The last argument selects the view of the ring: 1 gives the address this process can read, 0
  // the physical one used further down.
  const auto* base = reinterpret_cast<const uint8_t*>(venc_get_bitstream_addr(in, 1));
  VencHeaderRequest sps{}, pps{};
  ASSERT_EQ(venc_encode_header(in, &sps), 0);
  ASSERT_EQ(venc_encode_header(in, &pps), 0);
  EXPECT_EQ(sps.addr, base);
  // More than five bytes means a four-byte start code, the NAL header byte and some content, so
  // the reads of base[4] and its PPS counterpart stay inside the units.
  ASSERT_GT(sps.length, 5u);
  ASSERT_GT(pps.length, 5u);
  const uint8_t sc[4] = {0, 0, 0, 1};
  EXPECT_EQ(memcmp(base, sc, 4), 0);
  // The low five bits of the byte after the start code are the NAL unit type: 7 is an SPS, and 8,
  // expected below, a PPS.
  EXPECT_EQ(base[4] & 0x1f, 7);
  EXPECT_EQ(memcmp(base + sps.length, sc, 4), 0);
  EXPECT_EQ(base[sps.length + 4] & 0x1f, 8);
  EXPECT_EQ(in->header_length[0] + in->header_length[1], sps.length + pps.length);
  // The next picture starts a slice past the headers' page.
  VencPictureResult res{};
  ASSERT_EQ(encode(in, pics.request(0, false), &res), 0);
  // The headers use up one page of 4096 bytes, and the write position moves on by a slice before
  // the first picture is placed.
  EXPECT_EQ(res.addr - base, static_cast<ptrdiff_t>(4096 + in->slice_size));
  EXPECT_EQ(venc_bitstream_phys_addr(in, reinterpret_cast<uintptr_t>(res.addr), 1),
            static_cast<uint32_t>(venc_get_bitstream_addr(in, 0)) + 4096 + in->slice_size);
  // The translation takes the address of either mapping of the ring, told apart by its last
  // argument. The same distance of 4096 from the second mapping's start has to give the same
  // distance in physical space.
  EXPECT_EQ(venc_bitstream_phys_addr(in, in->ring.second + 4096, 2), in->ring.phys + 4096);
  venc_close(in);
}

// The units of an Annex B picture, by NAL unit type.
std::vector<int> nal_types(const uint8_t* p, size_t n) {
  std::vector<int> types;
  // Only the three bytes 00 00 01 are sought, so a four-byte start code also matches once, at its
  // second zero. The bound i + 3 < n keeps the type byte inside the data and gives an empty list
  // for fewer than four bytes.
  for (size_t i = 0; i + 3 < n; ++i)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) types.push_back(p[i + 3] & 0x1f);
  return types;
}

// A picture is one slice, as the board's hardware codes it: no SEI, no
// repeated headers, whether it is intra or not.
TEST_F(VencTest, H264PictureIsOneSliceWithoutSei) {
  constexpr int N = 6;
  Pictures pics(320, 240, N);
  VencInstance* in = nullptr;
  ASSERT_EQ(venc_open(params(VPU_STD_H264, 320, 240, 4000), &in), 0);
  headers(in);
  for (int i = 0; i < N; ++i) {
    VencPictureResult res{};
    ASSERT_EQ(encode(in, pics.request(i, i == 3), &res), 0) << i;
    // Type 5 is a slice of an IDR picture and type 1 a slice of another picture. Comparing the
    // whole list also catches a second slice, an SEI unit (6) or repeated parameter sets (7 and
    // 8).
    const std::vector<int> want = {res.picture_type == VPU_PIC_INTRA ? 5 : 1};
    EXPECT_EQ(nal_types(res.addr, res.size), want) << "picture " << i;
    EXPECT_EQ(res.picture_type == VPU_PIC_INTRA, i == 0 || i == 3) << i;
  }
  ASSERT_EQ(venc_close(in), 0);
}

TEST_F(VencTest, Mpeg4HeaderIsOneSequenceHeader) {
  VencInstance* in = nullptr;
  ASSERT_EQ(venc_open(params(VPU_STD_MPEG4, 176, 144, 1000), &in), 0);
  VencHeaderRequest h{};
  ASSERT_EQ(venc_encode_header(in, &h), 0);
  ASSERT_GT(h.length, 4u);
  // visual_object_sequence_start_code or a video object start code
  EXPECT_EQ(h.addr[0], 0);
  EXPECT_EQ(h.addr[1], 0);
  EXPECT_EQ(h.addr[2], 1);
  // The write position moves past the header plus 1024 bytes, rounded up to whole pages. A 30-byte
  // header takes 4096 bytes, while one of 3073 bytes would take 8192.
  EXPECT_EQ(in->ring_cur.virt - in->ring_base.virt, static_cast<ptrdiff_t>((h.length + 1024 + 4095) / 4096 * 4096));
  venc_close(in);
}

// One bit rate and the ring layout that must follow from it. In both cases used here the slice is
// an eighth of the ring.
struct RingCase {
  uint32_t kbps;
  uint32_t ring;
  uint32_t slice;
  uint32_t quantiser;
  // These are absolute offsets, so they show the wrap as well as the step between pictures.
  std::vector<uint32_t> offsets;  // of pictures 1, 2, ... from the ring base
};

void PrintTo(const RingCase& c, std::ostream* os) { *os << c.kbps << " kbit/s"; }

class VencRingTest : public VencTest, public ::testing::WithParamInterface<RingCase> {};

// At 8192 kbit/s, picture 6 starts at 4096 + 6 * 655360 = 3936256, with 1306624 bytes left. One
// slice further only 651264 would be left, less than a megabyte, so picture 7 goes to offset 0 and
// picture 8 to 655360. Picture 7 thus lands where the headers were, which is why headers must be
// copied early.
TEST_P(VencRingTest, PicturesTakeOneSliceEachAndWrapBeforeTheLastMegabyte) {
  const RingCase& c = GetParam();
  EXPECT_EQ(venc_ring_size(c.kbps), c.ring);
  Pictures pics(176, 144, 2);
  VencInstance* in = nullptr;
  ASSERT_EQ(venc_open(params(VPU_STD_H264, 176, 144, c.kbps), &in), 0);
  EXPECT_EQ(in->ring.size, c.ring);
  EXPECT_EQ(in->slice_size, c.slice);
  // The driver has to be told the same ring size that the instance holds.
  EXPECT_EQ(enc()->last_init().ring_size, c.ring);
  headers(in);
  const auto* base = reinterpret_cast<const uint8_t*>(venc_get_bitstream_addr(in, 1));
  for (size_t i = 0; i < c.offsets.size(); ++i) {
    VencPictureResult res{};
    // Two sources in turn are enough, since the test looks at placement and not at content.
    ASSERT_EQ(encode(in, pics.request(static_cast<int>(i % 2), false), &res), 0);
    EXPECT_EQ(res.addr - base, static_cast<ptrdiff_t>(c.offsets[i])) << "picture " << i + 1;
    const VpuEncPictureRecord seen = enc()->last_picture();
    EXPECT_EQ(seen.quantiser, c.quantiser);
    // The space offered runs to the end of the ring, not just to the end of the slice. For the
    // first picture at 8192 kbit/s that is 5242880 - 659456 = 4583424 bytes.
    EXPECT_EQ(seen.out_space, c.ring - c.offsets[i]);
    // A picture larger than its slice would reach into the place of the next one.
    EXPECT_LE(res.size, c.slice);
  }
  venc_close(in);
}

// The second case is the smallest ring, one megabyte. Any step forward leaves less than a
// megabyte, so each picture starts at the base again.
INSTANTIATE_TEST_SUITE_P(BitRates, VencRingTest,
                         ::testing::Values(RingCase{8192,
                                                    5242880,
                                                    655360,
                                                    10,
                                                    {4096 + 655360, 4096 + 2 * 655360, 4096 + 3 * 655360,
                                                     4096 + 4 * 655360, 4096 + 5 * 655360, 4096 + 6 * 655360, 0,
                                                     655360}},
                                           RingCase{0, 1048576, 131072, 23, {0, 0, 0}}),
                         [](const auto& i) { return "kbps" + std::to_string(i.param.kbps); });

TEST_F(VencTest, FrameRateChangeTravelsOnlyWithThePictureThatAsksForIt) {
  Pictures pics(176, 144, 1);
  VencInstance* in = nullptr;
  ASSERT_EQ(venc_open(params(VPU_STD_H264, 176, 144, 1000), &in), 0);
  headers(in);
  VencPictureRequest r = pics.request(0, false);
  // With a new rate in both words, the flags reach the driver unchanged.
  r.change_flags = 0x25;
  r.new_frame_rate[0] = r.new_frame_rate[1] = 15;
  VencPictureResult res{};
  ASSERT_EQ(encode(in, r, &res), 0);
  VpuEncPictureRecord seen = enc()->last_picture();
  EXPECT_EQ(seen.change_flags, 0x25u);
  EXPECT_EQ(seen.new_frame_rate, 15u);
  EXPECT_EQ(seen.new_frame_rate2, 15u);
  // The new frame rate also becomes the key interval held by the instance, replacing the 30 set at
  // open. The second picture, which carries no rate, must leave it at 15.
  EXPECT_EQ(in->init.key_interval, 15u);
  EXPECT_EQ(seen.y_phys, r.y_phys);
  EXPECT_EQ(seen.cb_phys, r.cb_phys);
  EXPECT_EQ(seen.cr_phys, r.cr_phys);
  // A bit-rate change alone carries no frame rate, so no change words go out.
  r.change_flags = 0x23;
  r.new_frame_rate[0] = r.new_frame_rate[1] = 0;
  ASSERT_EQ(encode(in, r, &res), 0);
  seen = enc()->last_picture();
  EXPECT_EQ(seen.change_flags, 0u);
  EXPECT_EQ(seen.new_frame_rate, 0u);
  EXPECT_EQ(seen.new_frame_rate2, 0u);
  EXPECT_EQ(in->init.key_interval, 15u);
  venc_close(in);
}

// ---- Devices, manager, concurrency --------------------------------------------

TEST_F(VencTest, TwoEncodersRunTogetherAThirdFindsNoDevice) {
  Pictures a_pics(320, 240, 4), b_pics(176, 144, 4);
  VencInstance* a = nullptr;
  VencInstance* b = nullptr;
  ASSERT_EQ(venc_open(params(VPU_STD_H264, 320, 240, 2048), &a), 0);
  ASSERT_EQ(venc_open(params(VPU_STD_MPEG4, 176, 144, 1024), &b), 0);
  EXPECT_TRUE(enc("/dev/vpu_enc")->is_open());
  EXPECT_TRUE(enc("/dev/vpu_enc2")->is_open());
  // A recognizable value that is never dereferenced; finding it unchanged shows that a refused
  // open does not write to the caller's pointer.
  VencInstance* c = reinterpret_cast<VencInstance*>(0x1);
  EXPECT_EQ(venc_open(params(VPU_STD_H264, 640, 480, 2048), &c), VENC_ERR_NO_DEVICE);
  EXPECT_EQ(c, reinterpret_cast<VencInstance*>(0x1));
  // The manager gets running sums over the open encoders: 320 x 240 first, then 320 + 176 = 496 by
  // 240 + 144 = 384.
  auto sent = totals();
  ASSERT_EQ(sent.size(), 2u);  // the refused open told the manager nothing
  EXPECT_EQ(sent[0].kind, 2u);
  EXPECT_EQ(sent[0].width_sum, 320u);
  EXPECT_EQ(sent[1].width_sum, 496u);
  EXPECT_EQ(sent[1].height_sum, 384u);

  // Each thread works on its own instance, picture set and counter. The counters need no lock
  // because they are read only after the joins.
  auto work = [](VencInstance* in, const Pictures* p, int* ok) {
    headers(in);
    for (int i = 0; i < 8; ++i) {
      VencPictureResult res{};
      if (encode(in, p->request(i % 4, false), &res) == 0 && res.size > 0) ++*ok;
    }
  };
  int ok_a = 0, ok_b = 0;
  std::thread ta(work, a, &a_pics, &ok_a), tb(work, b, &b_pics, &ok_b);
  ta.join();
  tb.join();
  EXPECT_EQ(ok_a, 8);
  EXPECT_EQ(ok_b, 8);
  // The count per device shows that each instance stayed on its own encoder while both were
  // running.
  EXPECT_EQ(enc("/dev/vpu_enc")->pictures_encoded(), 8u);
  EXPECT_EQ(enc("/dev/vpu_enc2")->pictures_encoded(), 8u);

  ASSERT_EQ(venc_close(b), 0);
  // Closing the smaller encoder takes its 176 off the sum again and leaves 320.
  EXPECT_EQ(totals().back().width_sum, 320u);
  // The freed device serves the next open.
  ASSERT_EQ(venc_open(params(VPU_STD_H264, 176, 144, 1024), &b), 0);
  ASSERT_EQ(venc_close(b), 0);
  ASSERT_EQ(venc_close(a), 0);
  const VpuMgrTotals last = totals().back();
  EXPECT_EQ(last.kind, 2u);
  // With no encoder open the manager is told 64 x 64 and not 0.
  EXPECT_EQ(last.width_sum, 64u);
  EXPECT_EQ(last.height_sum, 64u);
  EXPECT_FALSE(enc("/dev/vpu_enc")->is_open());
  EXPECT_EQ(enc("/dev/vpu_enc")->buffer_bytes(), 0u);
  EXPECT_EQ(enc("/dev/vpu_enc2")->buffer_bytes(), 0u);
  // The 64 x 64 floor of an idle VPU is not counted into the next open.
  ASSERT_EQ(venc_open(params(VPU_STD_H264, 320, 240, 2048), &a), 0);
  // The sum is 320 and not 384, so it starts from the open encoders alone.
  EXPECT_EQ(totals().back().width_sum, 320u);
  EXPECT_EQ(totals().back().height_sum, 240u);
  ASSERT_EQ(venc_close(a), 0);
}

// Reads back the record as the driver got it at open, which shows both the caller's values and
// those the interface fills in itself.
TEST_F(VencTest, InitRecordCarriesTheParametersAndNoHostAddresses) {
  VencInstance* in = nullptr;
  VencParams p = params(VPU_STD_H264, 320, 240, 3000);
  p.key_interval = 15;
  p.caller_word_a = 5;
  ASSERT_EQ(venc_open(p, &in), 0);
  const VpuEncInitRecord r = enc()->last_init();
  EXPECT_EQ(r.codec_standard, VPU_STD_H264);
  EXPECT_EQ(r.width, 320u);
  EXPECT_EQ(r.height, 240u);
  EXPECT_EQ(r.frame_rate, 30u);
  EXPECT_EQ(r.bit_rate, 3000u);
  EXPECT_EQ(r.key_interval, 15u);
  EXPECT_EQ(r.word48, 1u);
  EXPECT_EQ(r.word76, -1);
  EXPECT_EQ(r.word84, 2u);
  EXPECT_EQ(r.word96, 1u);
  EXPECT_EQ(r.word144, 0x60u);
  EXPECT_EQ(r.caller_word_a, 5u);
  EXPECT_EQ(r.caller_word_b, 11u);
  // The work buffer and the ring are passed by physical address, and these must be the very
  // buffers the instance holds.
  EXPECT_EQ(r.work_phys, in->work.phys);
  EXPECT_EQ(in->work.size, VENC_WORK_SIZE);
  EXPECT_EQ(r.ring_phys, in->ring.phys);
  EXPECT_EQ(r.ring_second, in->ring.second);
  // Both routine words must be 0, so no function address of this process goes to the driver.
  EXPECT_EQ(r.copy_routine, 0u);
  EXPECT_EQ(r.fill_routine, 0u);
  // The frame buffers are the driver's factors, page rounded.
  EXPECT_EQ(in->frames.size, (in->init.factor_a_out * in->init.factor_b_out + 4095) / 4096 * 4096);
  // Without this, factors of 0 would satisfy the size equation just above.
  EXPECT_GT(in->frames.size, 0u);
  venc_close(in);
}

// ---- Failures -------------------------------------------------------------------

struct OpenFault {
  const char* name;
  // A plain function pointer is enough, because the lambdas in the case list capture nothing.
  void (*inject)(VpuEncoder&);
  int code;
};

void PrintTo(const OpenFault& c, std::ostream* os) { *os << c.name; }

class VencOpenFaultTest : public VencTest, public ::testing::WithParamInterface<OpenFault> {};

TEST_P(VencOpenFaultTest, FailedOpenGivesEverythingBack) {
  // The fault is set before the open and used up by it, so the second open in this test meets a
  // working device.
  GetParam().inject(*enc());
  VencInstance* in = nullptr;
  EXPECT_EQ(venc_open(params(VPU_STD_H264, 320, 240, 2048), &in), GetParam().code);
  EXPECT_EQ(in, nullptr);
  EXPECT_FALSE(enc()->is_open());
  EXPECT_EQ(enc()->buffer_bytes(), 0u);
  // The last report is the idle size of 64, so the failed encoder's 320 is no longer counted.
  EXPECT_EQ(totals().back().width_sum, 64u);
  // Nothing stays taken: the same device opens again.
  ASSERT_EQ(venc_open(params(VPU_STD_H264, 320, 240, 2048), &in), 0);
  EXPECT_TRUE(enc()->is_open());
  venc_close(in);
}

// The faults strike at different depths. Ring memory is needed before INIT, whose record carries
// the ring's address, and the frame buffers come after it, since their size is computed from its
// answer. Each depth leaves a different amount to give back. Only a failure of INIT itself has a
// code of its own.
INSTANTIATE_TEST_SUITE_P(
    Faults, VencOpenFaultTest,
    ::testing::Values(OpenFault{"InitRefused", [](VpuEncoder& e) { e.fail_next(VPU_ENC_INIT, -1); }, VENC_ERR_INIT},
                      OpenFault{"InitTimesOut", [](VpuEncoder& e) { e.drop_next(VPU_ENC_INIT); }, VENC_ERR_INIT},
                      OpenFault{"NoRingMemory", [](VpuEncoder& e) { e.fail_buffer_request(1); }, VENC_ERR},
                      OpenFault{"NoFrameBufferMemory", [](VpuEncoder& e) { e.fail_buffer_request(3); }, VENC_ERR},
                      OpenFault{"FrameBuffersRefused",
                                [](VpuEncoder& e) { e.fail_next(VPU_ENC_SET_FRAME_BUFFERS, -1); }, VENC_ERR}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(VencTest, OpenFailsWhenTheDeviceIsHeldElsewhere) {
  // Only the first encoder is held here. The open fails all the same and does not turn to
  // /dev/vpu_enc2; it works once the descriptor is closed.
  int fd = board_open("/dev/vpu_enc", O_RDWR);
  ASSERT_GE(fd, 0);
  VencInstance* in = nullptr;
  EXPECT_EQ(venc_open(params(VPU_STD_H264, 320, 240, 2048), &in), VENC_ERR_NO_DEVICE);
  board_close(fd);
  ASSERT_EQ(venc_open(params(VPU_STD_H264, 320, 240, 2048), &in), 0);
  venc_close(in);
}

struct PictureFault {
  const char* name;
  void (*inject)(VpuEncoder&);
  int code;
};

void PrintTo(const PictureFault& c, std::ostream* os) { *os << c.name; }

class VencPictureFaultTest : public VencTest, public ::testing::WithParamInterface<PictureFault> {};

TEST_P(VencPictureFaultTest, FailedPictureIsReportedAndTheNextOneEncodes) {
  Pictures pics(176, 144, 2);
  VencInstance* in = nullptr;
  ASSERT_EQ(venc_open(params(VPU_STD_H264, 176, 144, 1000), &in), 0);
  headers(in);
  VencPictureResult res{};
  // A good picture first makes the fault hit an encoder in the middle of a stream.
  ASSERT_EQ(encode(in, pics.request(0, false), &res), 0);
  GetParam().inject(*enc());
  EXPECT_EQ(encode(in, pics.request(1, false), &res), GetParam().code);
  // Clearing the result ensures that the size and type checked next come from the new picture and
  // not from the one before the fault.
  res = {};
  // Forcing intra makes this picture independent of the one that failed.
  ASSERT_EQ(encode(in, pics.request(0, true), &res), 0);
  EXPECT_GT(res.size, 0u);
  EXPECT_EQ(res.picture_type, VPU_PIC_INTRA);
  EXPECT_EQ(venc_close(in), 0);
}

// The delay-frame result is passed on as it is, while a result word of 3 comes back as -3. A poll
// error, a time-out and the completion of a different command all end in VENC_ERR.
INSTANTIATE_TEST_SUITE_P(
    Faults, VencPictureFaultTest,
    ::testing::Values(PictureFault{"DelayFrame",
                                   [](VpuEncoder& e) { e.fail_next(VPU_ENC_PICTURE, VPU_RESULT_DELAY_FRAME); },
                                   VPU_RESULT_DELAY_FRAME},
                      PictureFault{"ResultWord", [](VpuEncoder& e) { e.fail_next(VPU_ENC_PICTURE, 3); }, -3},
                      PictureFault{"PollError", [](VpuEncoder& e) { e.error_next(VPU_ENC_PICTURE); }, VENC_ERR},
                      PictureFault{"TimeOut", [](VpuEncoder& e) { e.drop_next(VPU_ENC_PICTURE); }, VENC_ERR},
                      PictureFault{"OtherCommandCompletes",
                                   [](VpuEncoder& e) { e.stale_before_next(VPU_ENC_PICTURE, 12); }, VENC_ERR}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(VencTest, CommandWaitsPastTheCompletionOfAnotherCommand) {
  VencInstance* in = nullptr;
  ASSERT_EQ(venc_open(params(VPU_STD_H264, 176, 144, 1000), &in), 0);
  // The completion of another command is delivered ahead of the header's own. Here the wait goes
  // on until the right one arrives, whereas a picture command in the same position fails.
  enc()->stale_before_next(VPU_ENC_HEADER, VPU_ENC_SET_FRAME_BUFFERS);
  testing::internal::CaptureStdout();
  VencHeaderRequest h{};
  EXPECT_EQ(venc_encode_header(in, &h), 0);
  // Capture ends before the checks, so their messages are not swallowed. The text is matched in
  // two pieces, leaving out the part between them.
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("][tid:"), std::string::npos) << out;
  EXPECT_NE(out.find("]Wait Poll!!! \n"), std::string::npos) << out;
  EXPECT_GT(h.length, 0u);
  venc_close(in);
}

TEST_F(VencTest, DriverRefusesAddressesItDidNotHandOut) {
  Pictures pics(176, 144, 1);
  VencInstance* in = nullptr;
  ASSERT_EQ(venc_open(params(VPU_STD_H264, 176, 144, 1000), &in), 0);
  headers(in);
  // A plane outside the physical space: the picture fails, nothing is read.
  VencPictureRequest bad = pics.request(0, false);
  // Only 100 bytes remain from here to the end of the physical space, but the Cr plane of a 176 x
  // 144 picture needs 6336.
  bad.cr_phys = board::emu::kPhysBase + board::emu::kPhysSize - 100;
  VencPictureResult res{};
  EXPECT_LT(encode(in, bad, &res), 0);
  EXPECT_EQ(enc()->pictures_encoded(), 0u);
  // The device maps its own buffers only.
  EXPECT_EQ(board_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, in->enc_fd, static_cast<off_t>(pics.request(0, 0).y_phys)),
            MAP_FAILED);
  // The physical address serves as the mapping offset. The ring belongs to this device, so it
  // maps, unlike the camera picture just tried.
  void* ring = board_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, in->enc_fd, static_cast<off_t>(in->ring.phys));
  ASSERT_NE(ring, MAP_FAILED);
  // Equal bytes at the start, where the headers were written, show that both mappings reach the
  // same memory.
  EXPECT_EQ(memcmp(ring, in->ring.virt, 64), 0);
  board_munmap(ring, 4096);
  // The refused picture must not have damaged the instance, so a good request still encodes.
  ASSERT_EQ(encode(in, pics.request(0, false), &res), 0);

  // A null instance is answered with its own code, even when the request is null too.
  EXPECT_EQ(venc_encode_header(nullptr, nullptr), VENC_ERR_NULL);
  EXPECT_EQ(venc_encode_picture(nullptr, &bad), VENC_ERR_NULL);
  EXPECT_EQ(venc_get_encoded_picture(nullptr, &res, nullptr), VENC_ERR_NULL);
  EXPECT_EQ(venc_close(nullptr), VENC_ERR_NULL);
  venc_close(in);
}

}  // namespace
