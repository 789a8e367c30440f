// The emulated cameras as a V4L2 client sees them: formats, buffers in the
// camera region, pacing and wall-clock stamps, the test scene and the faults.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <sys/time.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/emu/camera.h"
#include "board/emu/physmem.h"
#include "board/storage.h"
#include "tests/support/board_root.h"

namespace {

using board::emu::Camera;
using namespace std::chrono_literals;

class CameraDevice : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    cam = board::emu::device<Camera>("/dev/video0");
    ASSERT_NE(cam, nullptr);
  }
  void TearDown() override {
    for (auto& m : maps) board_munmap(m.first, m.second);
    if (fd >= 0) board_close(fd);
  }
  void Open() {
    fd = board_open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
  }
  v4l2_pix_format SetFormat(uint32_t w, uint32_t h, uint32_t fourcc) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = w;
    f.fmt.pix.height = h;
    f.fmt.pix.pixelformat = fourcc;
    f.fmt.pix.field = V4L2_FIELD_INTERLACED;
    EXPECT_EQ(board_ioctl(fd, VIDIOC_S_FMT, &f), 0);
    return f.fmt.pix;
  }
  // Requests, queries, maps and queues n buffers.
  uint32_t Buffers(uint32_t n) {
    v4l2_requestbuffers r{};
    r.count = n;
    r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(board_ioctl(fd, VIDIOC_REQBUFS, &r), 0);
    for (uint32_t i = 0; i < r.count; ++i) {
      v4l2_buffer b = Record(i);
      EXPECT_EQ(board_ioctl(fd, VIDIOC_QUERYBUF, &b), 0);
      void* m = board_mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
      EXPECT_NE(m, MAP_FAILED);
      maps.push_back({m, b.length});
      phys.push_back(b.m.offset);
      EXPECT_EQ(board_ioctl(fd, VIDIOC_QBUF, &b), 0);
    }
    return r.count;
  }
  static v4l2_buffer Record(uint32_t i) {
    v4l2_buffer b{};
    b.index = i;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    return b;
  }
  void StreamOn() {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(board_ioctl(fd, VIDIOC_STREAMON, &type), 0);
  }
  int Dequeue(v4l2_buffer* b) {
    *b = Record(0);
    return board_ioctl(fd, VIDIOC_DQBUF, b);
  }

  std::shared_ptr<Camera> cam;
  int fd = -1;
  std::vector<std::pair<void*, size_t>> maps;
  std::vector<uint32_t> phys;
};

TEST_F(CameraDevice, AnswersCapabilitiesAndTheThreeFormats) {
  Open();
  v4l2_capability cap{};
  ASSERT_EQ(board_ioctl(fd, VIDIOC_QUERYCAP, &cap), 0);
  EXPECT_TRUE(cap.capabilities & V4L2_CAP_VIDEO_CAPTURE);
  EXPECT_TRUE(cap.capabilities & V4L2_CAP_STREAMING);
  struct Case {
    uint32_t fourcc, size;
  } cases[] = {
      {V4L2_PIX_FMT_YVU420, 64 * 48 * 3 / 2}, {V4L2_PIX_FMT_YUYV, 64 * 48 * 2}, {V4L2_PIX_FMT_NV12, 64 * 48 * 3 / 2}};
  for (const Case& c : cases) {
    v4l2_pix_format p = SetFormat(64, 48, c.fourcc);
    EXPECT_EQ(p.pixelformat, c.fourcc);
    EXPECT_EQ(p.sizeimage, c.size);
    EXPECT_EQ(p.field, static_cast<uint32_t>(V4L2_FIELD_INTERLACED));
    v4l2_format g{};
    g.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(board_ioctl(fd, VIDIOC_G_FMT, &g), 0);
    EXPECT_EQ(g.fmt.pix.pixelformat, c.fourcc);
    EXPECT_EQ(g.fmt.pix.width, 64u);
  }
  v4l2_pix_format other = SetFormat(64, 48, V4L2_PIX_FMT_RGB565);
  EXPECT_EQ(other.pixelformat, static_cast<uint32_t>(V4L2_PIX_FMT_YVU420)) << "the nearest format it delivers";
  struct stat st;
  ASSERT_EQ(board_stat("/dev/video0", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(CameraDevice, GrantsSixteenBuffersInTheCameraRegion) {
  Open();
  SetFormat(64, 48, V4L2_PIX_FMT_YVU420);
  ASSERT_EQ(Buffers(40), 16u);
  const board::emu::PhysRegion* region = board::emu::phys_region("camera");
  for (size_t i = 0; i < phys.size(); ++i) {
    EXPECT_GE(phys[i], region->base);
    EXPECT_LE(phys[i] + 64 * 48 * 3 / 2, region->base + region->size);
    EXPECT_LE(reinterpret_cast<uintptr_t>(maps[i].first), UINT32_MAX) << "low 4 GiB";
  }
  // Already queued: refused.
  v4l2_buffer b = Record(3);
  EXPECT_EQ(board_ioctl(fd, VIDIOC_QBUF, &b), -1);
  EXPECT_EQ(errno, EINVAL);
  b = Record(16);
  EXPECT_EQ(board_ioctl(fd, VIDIOC_QBUF, &b), -1);
  EXPECT_EQ(cam->buffers_in_driver(), 16u);
}

TEST_F(CameraDevice, DeliversPacedWallClockFramesWithTheSceneInPlaneOrder) {
  cam->set_frame_rate(50);
  Open();
  SetFormat(64, 48, V4L2_PIX_FMT_YVU420);
  ASSERT_EQ(Buffers(4), 4u);
  auto t0 = std::chrono::steady_clock::now();
  StreamOn();
  std::vector<v4l2_buffer> got;
  std::vector<std::vector<uint8_t>> pictures;
  for (int i = 0; i < 6; ++i) {
    v4l2_buffer b;
    ASSERT_EQ(Dequeue(&b), 0);
    got.push_back(b);
    const uint8_t* mapped = static_cast<const uint8_t*>(maps[b.index].first);
    // The same bytes through the mapping and through physical memory.
    ASSERT_EQ(memcmp(mapped, board::emu::phys_ptr(phys[b.index], b.bytesused), b.bytesused), 0);
    pictures.emplace_back(mapped, mapped + b.bytesused);
    EXPECT_EQ(Camera::read_frame_number(mapped, 64, 48), static_cast<int>(b.sequence));
    ASSERT_EQ(board_ioctl(fd, VIDIOC_QBUF, &b), 0);
  }
  auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(elapsed, 6 * 20ms - 2ms) << "DQBUF waits until each frame is due";
  timeval now;
  gettimeofday(&now, nullptr);
  // A frame that finds every buffer filled is lost (this thread may run late
  // on a busy machine): the sequence numbers skip exactly the frames the
  // driver counted as lost, and the time stamps stay on the sensor's 20 ms
  // grid across the gap.
  EXPECT_EQ(got[0].sequence, 0u) << "four buffers were queued for the first frame";
  uint32_t skipped = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytesused, 64u * 48 * 3 / 2);
    int64_t us = got[i].timestamp.tv_sec * 1000000LL + got[i].timestamp.tv_usec;
    EXPECT_LE(us, now.tv_sec * 1000000LL + now.tv_usec);
    EXPECT_GT(us, now.tv_sec * 1000000LL + now.tv_usec - 5000000) << "calendar time, not monotonic";
    if (i) {
      ASSERT_GT(got[i].sequence, got[i - 1].sequence);
      const uint32_t step = got[i].sequence - got[i - 1].sequence;
      skipped += step - 1;
      int64_t prev = got[i - 1].timestamp.tv_sec * 1000000LL + got[i - 1].timestamp.tv_usec;
      EXPECT_NEAR(us - prev, 20000LL * step, 1);
    }
  }
  EXPECT_EQ(skipped, cam->frames_lost()) << "only lost frames are missing";
  // Something changes every frame, in every plane; U lies before V.
  const size_t y = 64 * 48, c = 32 * 24;
  for (size_t i = 1; i < pictures.size(); ++i) {
    EXPECT_NE(memcmp(pictures[i].data(), pictures[i - 1].data(), y), 0);
    EXPECT_NE(memcmp(pictures[i].data() + y, pictures[i - 1].data() + y, c), 0);
    EXPECT_NE(memcmp(pictures[i].data() + y + c, pictures[i - 1].data() + y + c, c), 0);
  }
  // The scene's U plane varies along x, its V plane along y.
  EXPECT_NE(pictures[0][y], pictures[0][y + 1]);
  EXPECT_EQ(pictures[0][y + c], pictures[0][y + c + 1]);
}

// The stamp a reader outside the programs relies on, read by its published
// layout alone: 4 rows of 16 blocks below the digits, bit 63 first, the
// camera, the frame number, the capture time in ms and a check nibble.
TEST_F(CameraDevice, EveryPictureCarriesItsCameraFrameAndCaptureTimeInBlocks) {
  struct Case {
    uint32_t w, h, fourcc, side, top;
  };
  for (const Case& c : {Case{1280, 720, V4L2_PIX_FMT_YVU420, 16, 32}, Case{640, 480, V4L2_PIX_FMT_NV12, 16, 32},
                        Case{320, 240, V4L2_PIX_FMT_YUYV, 16, 32}, Case{64, 48, V4L2_PIX_FMT_YVU420, 4, 16}}) {
    SCOPED_TRACE(c.w);
    Open();
    SetFormat(c.w, c.h, c.fourcc);
    Buffers(4);
    StreamOn();
    const uint32_t step = c.fourcc == V4L2_PIX_FMT_YUYV ? 2 : 1;
    for (int i = 0; i < 3; ++i) {
      v4l2_buffer b;
      ASSERT_EQ(Dequeue(&b), 0);
      const uint8_t* y = static_cast<const uint8_t*>(maps[b.index].first);
      uint64_t word = 0;
      for (uint32_t bit = 0; bit < 64; ++bit) {
        const uint32_t px = (bit % 16) * c.side + c.side / 2, py = c.top + (bit / 16) * c.side + c.side / 2;
        const uint8_t v = y[(py * c.w + px) * step];
        ASSERT_TRUE(v == Camera::kStampInk || v == Camera::kStampPaper) << bit;
        word = word << 1 | (v == Camera::kStampInk);
      }
      uint64_t check = 0x5;
      for (int n = 1; n < 16; ++n) check ^= (word >> (4 * n)) & 0xF;
      EXPECT_EQ(word & 0xF, check);
      EXPECT_EQ(word >> 60, 0u) << "camera 0";
      EXPECT_EQ((word >> 36) & 0xFFFFFF, b.sequence);
      const uint64_t ms = (b.timestamp.tv_sec * 1000000ULL + b.timestamp.tv_usec) / 1000;
      EXPECT_EQ((word >> 4) & 0xFFFFFFFF, ms & 0xFFFFFFFF);
      if (step == 1) {
        EXPECT_EQ(Camera::read_frame_number(y, c.w, c.h), static_cast<int>(b.sequence)) << "the digits stay above it";
      }
      ASSERT_EQ(board_ioctl(fd, VIDIOC_QBUF, &b), 0);
    }
    for (auto& m : maps) board_munmap(m.first, m.second);
    maps.clear();
    phys.clear();
    board_close(fd);
    fd = -1;
  }
}

TEST_F(CameraDevice, AbsentCameraCannotBeOpened) {
  cam->set_present(false);
  EXPECT_LT(board_open("/dev/video0", O_RDWR), 0);
  struct stat st;
  EXPECT_EQ(board_stat("/dev/video0", &st), -1);
  cam->set_present(true);
  Open();
}

TEST_F(CameraDevice, StalledCameraTimesOutThenResumes) {
  cam->set_frame_rate(100);
  cam->set_dequeue_timeout(30ms);
  Open();
  SetFormat(32, 32, V4L2_PIX_FMT_YVU420);
  Buffers(4);
  StreamOn();
  v4l2_buffer b;
  ASSERT_EQ(Dequeue(&b), 0);
  timeval before_stall = b.timestamp;
  ASSERT_EQ(board_ioctl(fd, VIDIOC_QBUF, &b), 0);
  // The stall is ten time-outs long, so that several are seen even when this
  // thread is scheduled late; its length is judged by the sensor's own time
  // stamps, which a late thread cannot shorten. Frames filled before the
  // stall began (this thread may come late to its first DQBUF) come first.
  cam->stall(300ms);
  int failures = 0;
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 100) << "the stall was never seen";
    const auto t0 = std::chrono::steady_clock::now();
    if (Dequeue(&b) == 0) {
      if (failures > 0) break;
      before_stall = b.timestamp;
      ASSERT_EQ(board_ioctl(fd, VIDIOC_QBUF, &b), 0);
      continue;
    }
    EXPECT_EQ(errno, EIO);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms) << "a failed DQBUF waits its whole time-out";
    ++failures;
  }
  EXPECT_GE(failures, 3);
  const auto us = [](const timeval& t) { return t.tv_sec * 1000000LL + t.tv_usec; };
  EXPECT_GE(us(b.timestamp) - us(before_stall), 300000) << "no frame is delivered during the stall";
  int stopped = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(board_ioctl(fd, VIDIOC_STREAMOFF, &stopped), 0);
  EXPECT_EQ(Dequeue(&b), -1);
  EXPECT_EQ(cam->buffers_in_driver(), 0u) << "STREAMOFF takes every buffer out of the driver";
}

// A frame that finds no buffer queued is lost, and the sensor tells its
// number where a judge outside the program reads it: exactly the numbers
// the delivered frames skip.
TEST_F(CameraDevice, TellsTheNumbersOfTheFramesItLost) {
  cam->set_frame_rate(100);
  cam->set_dequeue_timeout(100ms);
  Open();
  SetFormat(32, 32, V4L2_PIX_FMT_YVU420);
  Buffers(1);
  StreamOn();
  v4l2_buffer first, next;
  ASSERT_EQ(Dequeue(&first), 0);
  ASSERT_EQ(Dequeue(&next), -1) << "no buffer is queued: ten frames find none";
  ASSERT_EQ(board_ioctl(fd, VIDIOC_QBUF, &first), 0);
  ASSERT_EQ(Dequeue(&next), 0);
  int stopped = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(board_ioctl(fd, VIDIOC_STREAMOFF, &stopped), 0);
  ASSERT_GE(next.sequence, first.sequence + 5);
  std::vector<int> skipped, told;
  for (uint32_t n = first.sequence + 1; n < next.sequence; ++n) skipped.push_back(static_cast<int>(n));
  const std::string path = board_path("/.board/camera/video0.lost");
  for (int tries = 0; tries < 500 && told.size() < skipped.size(); ++tries) {
    std::this_thread::sleep_for(10ms);  // the emulation's writer writes in its own time
    told.clear();
    std::ifstream in(path);
    for (int x; in >> x;)
      if (x < static_cast<int>(next.sequence)) told.push_back(x);  // not those lost before the STREAMOFF
  }
  EXPECT_EQ(told, skipped);
}

// The scene for motion detection: nothing moves before the onset, the
// object moves in every frame from then on.
TEST_F(CameraDevice, StillSceneObjectStartsMovingAtTheOnset) {
  cam->set_frame_rate(100);
  cam->set_scene(Camera::Scene::kStillThenObject, 55ms);
  Open();
  SetFormat(64, 48, V4L2_PIX_FMT_YVU420);
  Buffers(4);
  StreamOn();
  // A test held off the CPU may miss frames: the driver drops a frame that
  // finds no buffer and counts on, so each picture is judged by its sequence.
  // The four buffers queued before STREAMON take frames 0..3 whatever happens.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pictures;
  for (int i = 0; i < 9; ++i) {
    v4l2_buffer b;
    ASSERT_EQ(Dequeue(&b), 0);
    if (i < 4) {
      ASSERT_EQ(b.sequence, static_cast<uint32_t>(i));
    } else {
      ASSERT_GT(b.sequence, pictures.back().first);
    }
    const uint8_t* m = static_cast<const uint8_t*>(maps[b.index].first);
    pictures.emplace_back(b.sequence, std::vector<uint8_t>(m, m + b.bytesused));
    ASSERT_EQ(board_ioctl(fd, VIDIOC_QBUF, &b), 0);
  }
  // Frame k is due (k + 1) * 10 ms after STREAMON: frames 0..4 before 55 ms.
  for (size_t i = 1; i < pictures.size(); ++i) {
    const auto& [sequence, picture] = pictures[i];
    if (sequence < 5)
      EXPECT_EQ(picture, pictures[0].second) << "frame " << sequence;
    else
      EXPECT_NE(picture, pictures[i - 1].second) << "frame " << sequence;
  }
}

}  // namespace
