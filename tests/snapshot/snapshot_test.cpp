// The JPEG snapshot component on the emulated JPU: frames by reference in
// physical memory, pictures judged by djpeg, names, bursts, hand-backs and
// the SD card checks.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "board/emu/display.h"
#include "board/emu/storage.h"
#include "omx/omx_vendor.h"
#include "platform/zel_rtc.h"
#include "recorder/components/omx_jpegenc_component.h"
#include "recorder/components/shared/zel_camera_config.h"
#include "recorder/components/shared/zel_sd_status.h"
#include "tests/support/board_root.h"
#include "tests/support/camera_feed.h"
#include "tests/support/camera_sink_driver.h"
#include "tests/support/jpeg_judge.h"
#include "tests/support/run_tool.h"

namespace {

constexpr uint32_t kFramePhys = 0x40000000u;  // the "camera" region
constexpr uint32_t kFrameSpan = 0x00800000u;

// An I420 test frame (luma, then Cb, then Cr): gradients, a disc that moves
// with the frame number, fine stripes and a little noise.
struct Frame {
  uint32_t w, h;
  std::vector<uint8_t> yuv;

  Frame(uint32_t width, uint32_t height, int number) : w(width), h(height), yuv(size_t(w) * h * 3 / 2) {
    uint32_t seed = 99u + static_cast<uint32_t>(number);
    auto rnd = [&] { return (seed = seed * 1103515245u + 12345u) >> 16 & 7; };
    for (uint32_t r = 0; r < h; ++r)
      for (uint32_t c = 0; c < w; ++c) {
        double v = 40 + 160.0 * c / w + 30 * std::sin(r * 0.05);
        double dx = c - (w * 0.2 + number * w * 0.15), dy = r - h * 0.5;
        if (dx * dx + dy * dy < (h * 0.2) * (h * 0.2)) v = 225;
        if (c < w / 4 && r > h / 2) v += ((c / 2) % 2) ? 25 : -25;
        v += static_cast<int>(rnd()) - 3;
        yuv[size_t(r) * w + c] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    uint8_t* cb = yuv.data() + size_t(w) * h;
    uint8_t* cr = cb + size_t(w) * h / 4;
    for (uint32_t r = 0; r < h / 2; ++r)
      for (uint32_t c = 0; c < w / 2; ++c) {
        cb[size_t(r) * (w / 2) + c] = static_cast<uint8_t>(100 + 50.0 * r / (h / 2));
        cr[size_t(r) * (w / 2) + c] = static_cast<uint8_t>(150 - 40.0 * c / (w / 2));
      }
  }

  Frame(uint32_t width, uint32_t height, const uint8_t* planes)
      : w(width), h(height), yuv(planes, planes + size_t(width) * height * 3 / 2) {}

  // What a decoder without smoothing shows: RGB with chroma repeated.
  std::vector<uint8_t> rgb() const {
    std::vector<uint8_t> out;
    out.reserve(size_t(w) * h * 3);
    const uint8_t* cb = yuv.data() + size_t(w) * h;
    const uint8_t* cr = cb + size_t(w) * h / 4;
    for (uint32_t r = 0; r < h; ++r)
      for (uint32_t c = 0; c < w; ++c) {
        const double Y = yuv[size_t(r) * w + c];
        const size_t ci = size_t(r / 2) * (w / 2) + c / 2;
        const double Cb = cb[ci] - 128.0, Cr = cr[ci] - 128.0;
        for (double v : {Y + 1.402 * Cr, Y - 0.344136 * Cb - 0.714136 * Cr, Y + 1.772 * Cb})
          out.push_back(static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)));
      }
    return out;
  }
};

using zeltest::Decoded;
using zeltest::djpeg;
using zeltest::psnr;

class SnapshotTest : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(board_mkdirs("/mnt/SD0/CAPTURE"), 0);
    ASSERT_EQ(ZEL_RTC_Open(), 1);
    ZEL_Camera_Config_Set_Default();
    ZEL_ETC_Store_SD_Status(kZelSdReady);
    mem_ = board_open("/dev/mem", O_RDWR);
    ASSERT_GE(mem_, 0);
    void* m = board_mmap(nullptr, kFrameSpan, PROT_READ | PROT_WRITE, MAP_SHARED, mem_, kFramePhys);
    ASSERT_NE(m, MAP_FAILED);
    frames_ = static_cast<uint8_t*>(m);
  }
  void TearDown() override {
    driver_.reset();
    if (frames_) board_munmap(frames_, kFrameSpan);
    if (mem_ >= 0) board_close(mem_);
    ZEL_RTC_Close();
    ZEL_ETC_Store_SD_Status(kZelSdNoCard);
  }

  // A component for `cameras` cameras of w x h.
  void Start(uint32_t w, uint32_t h, int cameras = 2) {
    driver_.reset();
    ZEL_Camera_Config_Set_Camera_Count(cameras);
    for (int c = 0; c < kZelCameraMax; c++)
      ZEL_Camera_Config_Set_Camera_Size(c, static_cast<int32_t>(w), static_cast<int32_t>(h));
    w_ = w;
    h_ = h;
    driver_ = std::make_unique<zeltest::CameraSinkDriver>();
    driver_->Start(omx_jpegenc_component_Constructor, JPEGENC_COMPONENT_NAME);
  }

  OMX_ERRORTYPE Config(OMX_INDEXTYPE index, const void* payload) {
    return driver_->h()->SetConfig(driver_->h(), index, const_cast<void*>(payload));
  }
  void Snapshot(OMX_S32 channel) { ASSERT_EQ(Config(OMX_IndexVendorConfigSnapshot, &channel), OMX_ErrorNone); }
  void Burst(OMX_S32 channel, OMX_S32 count) {
    ZEL_AutoCapture a{channel, count, 1};
    ASSERT_EQ(Config(OMX_IndexVendorConfigAutoCapture, &a), OMX_ErrorNone);
  }

  // Places frame `number` in capture buffer `index` of physical memory and
  // hands its reference in on the channel's port.
  Frame Feed(OMX_U32 channel, int number, uint8_t index = 0, uint8_t mark = JPEGENC_MARK_LIVE) {
    Frame f(w_, h_, number);
    const uint32_t offset = static_cast<uint32_t>(index) * static_cast<uint32_t>(f.yuv.size());
    memcpy(frames_ + offset, f.yuv.data(), f.yuv.size());
    JpegEncFrameRef ref{kFramePhys + offset, 0, index, mark};
    driver_->Feed(channel, &ref, sizeof ref, static_cast<OMX_U32>(f.yuv.size()));
    return f;
  }

  std::vector<omxtest::Event> Written() { return driver_->Events(OMX_EventVendorSnapshotWritten); }
  std::string PathOf(size_t n) { return driver_->Text(OMX_EventVendorSnapshotWritten, n); }
  std::vector<std::string> CaptureFiles() {
    std::vector<std::string> names;
    if (DIR* d = opendir(root.path("/mnt/SD0/CAPTURE").c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Decodes a picture into the root's top folder, away from the capture folder.
  Decoded Decode(const std::string& device_path) {
    return djpeg(root.path(device_path), root.dir() + "/decoded_" + std::to_string(decoded_++) + ".pnm");
  }
  int decoded_ = 0;

  int mem_ = -1;
  uint8_t* frames_ = nullptr;
  uint32_t w_ = 0, h_ = 0;
  std::unique_ptr<zeltest::CameraSinkDriver> driver_;
};

const std::regex kName("/mnt/SD0//CAPTURE/zel_([01])_\\d{4}-\\d{2}-\\d{2}-\\d{2}-\\d{2}-\\d{2}-(\\d{2})\\.jpg");

// A snapshot: a file in the capture folder that djpeg decodes without a
// word, showing the frame (the camera's own frames at both sizes follow).
TEST_F(SnapshotTest, SnapshotsDecodeCleanlyAndMatchTheFrame) {
  for (auto size : {std::pair<uint32_t, uint32_t>{640, 480}}) {
    Start(size.first, size.second);
    Snapshot(0);
    const Frame f = Feed(0, 1, 3);
    std::vector<omxtest::Event> ev = Written();
    ASSERT_EQ(ev.size(), 1u) << size.first;
    EXPECT_EQ(ev[0].data1, 6u);  // a single snapshot
    EXPECT_EQ(ev[0].data2, 0u);
    const std::string path = PathOf(0);
    EXPECT_TRUE(std::regex_match(path, kName)) << path;
    const Decoded d = Decode(path);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.warnings, "");
    EXPECT_EQ(d.width, size.first);
    EXPECT_EQ(d.height, size.second);
    EXPECT_GE(psnr(f.rgb(), d.pixels), 30.0);
    // The live frame was handed back once, with its buffer index.
    std::vector<omxtest::Event> done = driver_->Events(OMX_EventVendorFrameDone);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].data1, 0u);
    EXPECT_EQ(done[0].data2, 3u);
    // The request is served: the next frame writes nothing.
    Feed(0, 2);
    EXPECT_EQ(Written().size(), 1u);
    driver_.reset();
  }
  EXPECT_EQ(CaptureFiles().size(), 1u);
}

// Pictures of the emulated camera at both sizes: taken as the render passes
// a live frame on, decoded by djpeg without a word, showing the camera's
// frame; the capture buffer goes back to the camera afterwards.
TEST_F(SnapshotTest, CameraSnapshotsDecodeCleanlyAndMatchTheCameraFrame) {
  for (auto size : {std::pair<uint32_t, uint32_t>{640, 480}, {1280, 720}}) {
    zeltest::CameraFeed feed;
    feed.Start(0, size.first, size.second, 30, board::emu::Camera::Scene::kMoving);
    Start(size.first, size.second);
    Snapshot(0);
    zeltest::CameraFrame cf;
    ASSERT_TRUE(feed.Next(&cf));
    const Frame picture(size.first, size.second, cf.pixels());
    JpegEncFrameRef ref{cf.phys, cf.user, cf.index, JPEGENC_MARK_LIVE};
    driver_->Feed(0, &ref, sizeof ref, cf.bytes);
    std::vector<omxtest::Event> done = driver_->Events(OMX_EventVendorFrameDone);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].data2, cf.index);
    feed.HandBack(done[0].data2);
    ASSERT_EQ(Written().size(), 1u);
    const Decoded d = Decode(PathOf(0));
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.warnings, "");
    EXPECT_EQ(d.width, size.first);
    EXPECT_EQ(d.height, size.second);
    EXPECT_GE(psnr(picture.rgb(), d.pixels), 30.0) << size.first;
    driver_.reset();
  }
}

// A burst of N from the camera: N files of N consecutive camera frames.
TEST_F(SnapshotTest, ACameraBurstWritesConsecutiveFrames) {
  constexpr uint32_t kW = 320, kH = 240;
  constexpr int kN = 3;
  zeltest::CameraFeed feed;
  feed.Start(0, kW, kH, 30, board::emu::Camera::Scene::kMoving);
  Start(kW, kH);
  Burst(0, kN);
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<int> numbers;
  for (int i = 0; i < kN + 1; ++i) {
    zeltest::CameraFrame cf;
    ASSERT_TRUE(feed.Next(&cf));
    pictures.push_back(Frame(kW, kH, cf.pixels()).rgb());
    numbers.push_back(board::emu::Camera::read_frame_number(cf.pixels(), kW, kH));
    JpegEncFrameRef ref{cf.phys, cf.user, cf.index, JPEGENC_MARK_LIVE};
    driver_->Feed(0, &ref, sizeof ref, cf.bytes);
    feed.HandBack(cf.index);
  }
  ASSERT_EQ(Written().size(), static_cast<size_t>(kN));
  EXPECT_EQ(driver_->Count(OMX_EventVendorBurstDone), 1u);
  EXPECT_EQ(CaptureFiles().size(), static_cast<size_t>(kN));
  for (int i = 1; i < kN; ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);  // the sensor's consecutive frames
  for (int i = 0; i < kN; ++i) {
    const Decoded d = Decode(PathOf(i));
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.warnings, "");
    const double own = psnr(pictures[i], d.pixels);
    EXPECT_GE(own, 30.0) << i;
    for (int j = 0; j < kN + 1; ++j) {
      if (j == i) continue;
      EXPECT_LT(psnr(pictures[j], d.pixels), own) << i << " vs " << j;
    }
  }
}

// A burst of N writes N files of the N frames that follow the request, in
// order, and reports the burst done once.
TEST_F(SnapshotTest, ABurstWritesConsecutiveFrames) {
  Start(320, 240);
  constexpr int kN = 4;
  Burst(0, kN);
  std::vector<std::vector<uint8_t>> fed;
  for (int i = 0; i < kN + 2; ++i) fed.push_back(Feed(0, i, static_cast<uint8_t>(i)).rgb());
  std::vector<omxtest::Event> ev = Written();
  ASSERT_EQ(ev.size(), static_cast<size_t>(kN));
  EXPECT_EQ(driver_->Count(OMX_EventVendorBurstDone), 1u);
  EXPECT_EQ(CaptureFiles().size(), static_cast<size_t>(kN));
  std::set<std::string> paths;
  for (int i = 0; i < kN; ++i) {
    EXPECT_EQ(ev[i].data1, 7u);  // part of a burst
    paths.insert(PathOf(i));
    const Decoded d = Decode(PathOf(i));
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.warnings, "");
    // Each file shows its own frame, not a neighbour.
    const double own = psnr(fed[i], d.pixels);
    EXPECT_GE(own, 30.0) << i;
    for (int j = 0; j < kN + 2; ++j) {
      if (j == i) continue;
      EXPECT_LT(psnr(fed[j], d.pixels), own) << i << " vs " << j;
    }
  }
  EXPECT_EQ(paths.size(), static_cast<size_t>(kN));
  // Every live frame went back, taken or not.
  EXPECT_EQ(driver_->Count(OMX_EventVendorFrameDone), static_cast<size_t>(kN + 2));
}

// A burst of 3 on both channels with frames alternating ends once, when the
// second channel takes its third frame.
TEST_F(SnapshotTest, ABurstOnBothChannelsEndsOnce) {
  Start(320, 240);
  Burst(2, 3);
  for (int i = 0; i < 3; ++i) {
    Feed(0, i);
    EXPECT_EQ(driver_->Count(OMX_EventVendorBurstDone), 0u) << i;
    Feed(1, i);
  }
  EXPECT_EQ(driver_->Count(OMX_EventVendorBurstDone), 1u);
  EXPECT_EQ(Written().size(), 6u);
  Feed(0, 4);
  Feed(1, 4);
  EXPECT_EQ(Written().size(), 6u);
}

// A request for channel 1 waits for a channel 1 frame; a render copy (224)
// is not handed back, a live frame (208) always is.
TEST_F(SnapshotTest, RequestsAreServedPerChannelAndOnlyLiveFramesGoBack) {
  Start(320, 240);
  Snapshot(1);
  Feed(0, 0, 1, JPEGENC_MARK_COPY);
  Feed(0, 1, 2, JPEGENC_MARK_LIVE);
  EXPECT_TRUE(Written().empty());
  Feed(1, 2, 5, JPEGENC_MARK_COPY);
  std::vector<omxtest::Event> ev = Written();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].data2, 1u);
  std::smatch m;
  const std::string path = PathOf(0);
  ASSERT_TRUE(std::regex_match(path, m, kName)) << path;
  EXPECT_EQ(m[1], "1");
  std::vector<omxtest::Event> done = driver_->Events(OMX_EventVendorFrameDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].data1, 0u);
  EXPECT_EQ(done[0].data2, 2u);
  // A snapshot request for all channels, and one channel at a time.
  Snapshot(2);
  Feed(1, 3);
  Feed(0, 3);
  EXPECT_EQ(Written().size(), 3u);
}

// Names count the pictures of a channel within one second; a file that
// already has the name is never overwritten, the next name is taken.
TEST_F(SnapshotTest, NamesAreSequencedAndExistingFilesAreKept) {
  Start(320, 240);
  Snapshot(0);
  Feed(0, 0);
  Snapshot(0);
  Feed(0, 1);
  std::vector<omxtest::Event> ev = Written();
  ASSERT_EQ(ev.size(), 2u);
  std::smatch a, b;
  const std::string pa = PathOf(0), pb = PathOf(1);
  ASSERT_TRUE(std::regex_match(pa, a, kName));
  ASSERT_TRUE(std::regex_match(pb, b, kName));
  EXPECT_EQ(a[2], "00");
  // Within one second the second picture counts 01; in the next, 00 again.
  const std::string sa = pa.substr(0, pa.size() - 7), sb = pb.substr(0, pb.size() - 7);
  EXPECT_EQ(b[2], sa == sb ? "01" : "00");

  // Files of this and the next seconds' first names are already there.
  std::set<std::string> planted, kept;
  for (const std::string& name : CaptureFiles()) planted.insert(name);
  RtcTime now{};
  ASSERT_EQ(ZEL_RTC_Get_Time(&now), 1);
  for (int ahead = 0; ahead < 3; ++ahead) {
    RtcTime t = now;
    time_t secs = ZEL_Time_To_Local_Seconds(&t) + ahead;
    struct tm tm {};
    localtime_r(&secs, &tm);
    for (int seq = 0; seq < 6; ++seq) {
      char name[64];
      snprintf(name, sizeof name, "zel_0_%04d-%02d-%02d-%02d-%02d-%02d-%02d.jpg", tm.tm_year + 1900, tm.tm_mon + 1,
               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, seq);
      if (planted.count(name)) continue;
      root.write_file(std::string("/mnt/SD0/CAPTURE/") + name, "keep");
      planted.insert(name);
      kept.insert(name);
    }
  }
  Snapshot(0);
  Feed(0, 2);
  ev = Written();
  ASSERT_EQ(ev.size(), 3u);
  const std::string fresh = PathOf(2);
  const std::string leaf = fresh.substr(fresh.rfind('/') + 1);
  EXPECT_EQ(planted.count(leaf), 0u) << leaf;
  for (const std::string& name : kept) EXPECT_EQ(root.read_file("/mnt/SD0/CAPTURE/" + name), "keep") << name;
  EXPECT_EQ(Decode(fresh).status, 0);
}

// The card may hold links: at the names the next pictures would take (to a
// file inside the root) or in place of the capture folder (to a folder
// outside it). No picture is written through either, and the refusal says why.
TEST_F(SnapshotTest, LinksOnTheCardReachNothingThroughThem) {
  char tmpl[] = "/tmp/zel-outside-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string outside = tmpl;
  root.write_file("/mnt/SD0/target", "kept");
  std::set<std::string> planted;
  RtcTime now{};
  ASSERT_EQ(ZEL_RTC_Get_Time(&now), 1);
  for (int ahead = 0; ahead < 3; ++ahead) {
    time_t secs = ZEL_Time_To_Local_Seconds(&now) + ahead;
    struct tm tm {};
    localtime_r(&secs, &tm);
    for (int seq = 0; seq < 6; ++seq) {
      char name[64];
      snprintf(name, sizeof name, "zel_0_%04d-%02d-%02d-%02d-%02d-%02d-%02d.jpg", tm.tm_year + 1900, tm.tm_mon + 1,
               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, seq);
      ASSERT_EQ(symlink("../target", root.path(std::string("/mnt/SD0/CAPTURE/") + name).c_str()), 0);
      planted.insert(name);
    }
  }
  Start(320, 240);
  Snapshot(0);
  Feed(0, 0);
  ASSERT_EQ(Written().size(), 1u);
  const std::string fresh = PathOf(0);
  EXPECT_EQ(planted.count(fresh.substr(fresh.rfind('/') + 1)), 0u) << fresh;
  EXPECT_EQ(root.read_file("/mnt/SD0/target"), "kept");
  EXPECT_EQ(Decode(fresh).status, 0);

  std::filesystem::remove_all(root.path("/mnt/SD0/CAPTURE"));
  std::filesystem::create_directory_symlink(outside, root.path("/mnt/SD0/CAPTURE"));
  testing::internal::CaptureStderr();
  Snapshot(0);
  Feed(0, 1);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Written().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_NE(said.find("refused, a symbolic link leads out of the board's root"), std::string::npos) << said;
  std::filesystem::remove_all(outside);
}

// Without a card since start every attempt fails and the eleventh in a row
// reports the card; once the card was ready, another status fails the
// attempt without being counted.
TEST_F(SnapshotTest, SdFailuresAreCountedUntilTheCardWasOnceReady) {
  board::emu::storage()->remove_mount("/mnt/SD0");
  Start(320, 240);
  for (int i = 0; i < 11; ++i) {
    Snapshot(0);
    Feed(0, i);
    EXPECT_EQ(driver_->Count(OMX_EventVendorSdCheckFailed), i < 10 ? 0u : 1u) << i;
  }
  std::vector<omxtest::Event> sd = driver_->Events(OMX_EventVendorSdCheckFailed);
  ASSERT_EQ(sd.size(), 1u);
  EXPECT_EQ(sd[0].data1, 4u);
  EXPECT_EQ(static_cast<OMX_S32>(sd[0].data2), -2);  // not mounted
  EXPECT_TRUE(Written().empty());
  // A failed single snapshot is not retried on the next frame.
  Feed(0, 20);
  EXPECT_EQ(driver_->Count(OMX_EventVendorSdCheckFailed), 1u);

  board::emu::storage()->insert_card(true);
  Snapshot(0);
  Feed(0, 21);
  EXPECT_EQ(Written().size(), 1u);
  ZEL_ETC_Store_SD_Status(3);
  for (int i = 0; i < 12; ++i) {
    Snapshot(0);
    Feed(0, 30 + i);
  }
  EXPECT_EQ(driver_->Count(OMX_EventVendorSdCheckFailed), 1u);
  EXPECT_EQ(Written().size(), 1u);
}

// The JPU clock is on for the component's whole life.
TEST_F(SnapshotTest, TheJpuClockIsOnWhileTheComponentLives) {
  auto clock = board::emu::device<board::emu::ClockCtrlDevice>("/dev/clockctrl");
  ASSERT_TRUE(clock);
  EXPECT_FALSE(clock->jpu_clock_on());
  Start(320, 240);
  EXPECT_TRUE(clock->jpu_clock_on());
  driver_.reset();
  EXPECT_FALSE(clock->jpu_clock_on());
}

TEST_F(SnapshotTest, ParametersAndPictureDescription) {
  Start(320, 240, 1);
  OMX_COMPONENTTYPE* h = driver_->h();
  OMX_PORT_PARAM_TYPE ports{};
  setHeader(&ports, sizeof ports);
  ASSERT_EQ(h->GetParameter(h, OMX_IndexParamVideoInit, &ports), OMX_ErrorNone);
  EXPECT_EQ(ports.nPorts, 1u);
  OMX_PARAM_PORTDEFINITIONTYPE def{};
  setHeader(&def, sizeof def);
  def.nPortIndex = 1;
  EXPECT_EQ(h->SetParameter(h, OMX_IndexParamPortDefinition, &def), OMX_ErrorBadPortIndex);
  JpegEncPicture pic{300, 201, {1, 2, 3, 4}};
  ASSERT_EQ(Config(OMX_IndexVendorConfigPicture, &pic), OMX_ErrorNone);
  def.nPortIndex = 0;
  ASSERT_EQ(h->GetParameter(h, OMX_IndexParamPortDefinition, &def), OMX_ErrorNone);
  EXPECT_EQ(def.format.video.nFrameWidth, 304u);
  EXPECT_EQ(def.format.video.nFrameHeight, 202u);
  EXPECT_EQ(def.nBufferSize, 10240u);
  const std::string long_name = "/tmp/" + std::string(200, 'a') + ".mp4";
  EXPECT_EQ(h->SetParameter(h, OMX_IndexVendorParamInputFileName, const_cast<char*>(long_name.c_str())),
            OMX_ErrorBadParameter);
  EXPECT_EQ(Config(OMX_IndexVendorConfigSnapshot, nullptr), OMX_ErrorBadParameter);
}

}  // namespace
