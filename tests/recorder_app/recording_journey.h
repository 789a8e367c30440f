// A recording journey as the controller drives it: a card prepared by the
// bench tool, the recorder program on a board root and keys of its own,
// commands and their answers over the System V queues, the status block's
// recording path; afterwards what the store holds, read back by the bench
// tool and judged by ffprobe.
#pragma once

#include <stdio.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board/emu/camera.h"
#include "platform/zel_status_block.h"
#include "tests/rec_demux/recorder_recording.h"
#include "tests/recorder_app/recorder_process.h"
#include "tests/support/board_root.h"
#include "tests/support/run_tool.h"

namespace rectest {

// Opening, running and closing the graph take well under a second; only a
// recorder that hangs takes this long on a loaded machine.
constexpr int kAnswerMs = 30000;

// The camera's frame number of each picture of an H.264 stream file, in the
// order stored (-1 for a picture whose number cannot be read); empty when
// ffmpeg cannot decode it. The number is read from the stamp the emulated
// camera draws below its digits (a 64-bit word of flat blocks with a check
// nibble): the few pictures after a key picture get few bits from the
// encoder's rate control, which blurs the digits' fine strokes (up to
// reading as the number before) but leaves flat blocks whole.
inline std::vector<int> StampedNumbers(const std::string& file) {
  using board::emu::Camera;
  std::vector<int> numbers;
  const zeltest::ToolResult size =
      zeltest::run_tool({"ffprobe", "-v", "error", "-f", "h264", "-select_streams", "v:0", "-show_entries",
                         "stream=width,height", "-of", "csv=p=0:s=x", file},
                        {true, zeltest::ToolErr::discard});
  uint32_t width = 0, height = 0;
  if (size.status != 0 || sscanf(size.out.c_str(), "%ux%u", &width, &height) != 2) return numbers;
  const uint32_t side = Camera::stamp_side(width, height), top = Camera::stamp_origin_y(width, height);
  const uint32_t strip_w = side * Camera::kStampColumns, strip_h = side * Camera::kStampRows;
  if (strip_w > width || top + strip_h > height) return numbers;
  const std::string crop =
      "crop=" + std::to_string(strip_w) + ":" + std::to_string(strip_h) + ":0:" + std::to_string(top);
  const zeltest::ToolResult raw = zeltest::run_tool({"ffmpeg", "-v", "error", "-f", "h264", "-i", file, "-vf", crop,
                                                     "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                                                    {true, zeltest::ToolErr::discard});
  if (raw.status != 0) return numbers;
  const size_t frame = static_cast<size_t>(strip_w) * strip_h;
  const auto* luma = reinterpret_cast<const uint8_t*>(raw.out.data());
  for (size_t at = 0; at + frame <= raw.out.size(); at += frame) {
    // Each block by the mean of its middle, half a side across: the edges
    // take in the neighbours' ringing.
    uint64_t word = 0;
    for (uint32_t bit = 0; bit < Camera::kStampColumns * Camera::kStampRows; ++bit) {
      const uint32_t x0 = (bit % Camera::kStampColumns) * side + side / 4;
      const uint32_t y0 = (bit / Camera::kStampColumns) * side + side / 4;
      const uint32_t n = std::max<uint32_t>(1, side / 2);
      uint32_t sum = 0;
      for (uint32_t y = y0; y < y0 + n; ++y)
        for (uint32_t x = x0; x < x0 + n; ++x) sum += luma[at + static_cast<size_t>(y) * strip_w + x];
      word = word << 1 | (sum / (n * n) >= (Camera::kStampInk + Camera::kStampPaper) / 2 ? 1 : 0);
    }
    uint64_t check = 0x5;
    for (int k = 1; k < 16; ++k) check ^= (word >> (4 * k)) & 0xF;
    numbers.push_back(check == (word & 0xF) ? static_cast<int>((word >> 36) & 0xFFFFFF) : -1);
  }
  return numbers;
}

// One channel of a record, as the store hands it out.
struct StoredVideo {
  int pictures = -1;  // decoded by ffprobe; -1 when it could not read them
  int width = 0, height = 0;
};

struct StoredRecord {
  int zone = -1;
  std::string name;  // "EVT_20261224_181449_2.qrx" (_1: one channel)
  StoredVideo channel[2];
  // The store's own time of the record's start, "20261224_181449".
  std::string time() const { return name.size() >= 19 ? name.substr(4, 15) : ""; }
  bool event() const { return name.starts_with("EVT_"); }
};

class RecordingJourney : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    keys = fresh_keys();
    remove_ipc(keys);
    zeltest::ToolResult card = zeltest::run_tool(card_tool({"prepare"}), {true, zeltest::ToolErr::capture});
    ASSERT_EQ(card.status, 0) << card.err;
  }
  void TearDown() override {
    if (block_) shmdt(block_);
    rec.reset();
    remove_ipc(keys);
  }

  // Starts the recorder and waits until the card supervision has checked the
  // card. "SD Mount Finish" comes as the check begins; until the device
  // console shows its end the recorder refuses to record on the card.
  void start(std::vector<std::string> extra = {}, const std::string& workdir = "") {
    extra.push_back("ZEL_IPC_REMOVE_AT_EXIT=1");
    rec = std::make_unique<RecorderProcess>(root.dir(), keys, extra, std::vector<std::string>{}, workdir);
    ASSERT_TRUE(rec->wait_started(kAnswerMs)) << rec->out() << rec->err();
    ASSERT_TRUE(rec->wait_output("SD Mount Finish", kAnswerMs)) << rec->out() << rec->err();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
    auto checked = [&] {
      return root.read_file("/.board/ttyprintk.log").find("@@@@ [MKFS CHECK FINISH]\n") != std::string::npos;
    };
    while (!checked() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(checked()) << "the card check never ended\n" << rec->out() << rec->err();
  }

  // Sends a line and returns the value of the answer with that code
  // (0 when none came in time); camera reports (code 12) are passed over
  // and kept in reports.
  int32_t ask(const std::string& line, int32_t code, int timeout_ms = kAnswerMs) {
    if (!send_command(keys.request, line)) return 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      Reply r{};
      if (!receive_reply(keys.reply, &r, static_cast<int>(std::max<long>(left.count(), 0)))) return 0;
      if (r.code == 12) {
        reports.push_back(r);
        continue;
      }
      EXPECT_EQ(r.code, code) << line;
      return r.code == code ? r.value : 0;
    }
  }
  void tell(const std::string& line) { ASSERT_TRUE(send_command(keys.request, line)); }
  // Whatever else came on the reply queue within the time (camera reports
  // included).
  std::vector<Reply> replies_within(int timeout_ms) {
    std::vector<Reply> got;
    Reply r{};
    while (receive_reply(keys.reply, &r, timeout_ms)) got.push_back(r);
    return got;
  }

  ZelCameraStatusBlock* block() {
    if (!block_) {
      const int id = shmget(keys.status, 0, 0);
      if (id < 0) return nullptr;
      void* at = shmat(id, nullptr, SHM_RDONLY);
      if (at == reinterpret_cast<void*>(-1)) return nullptr;
      block_ = static_cast<ZelCameraStatusBlock*>(at);
    }
    return block_;
  }
  // A word of the status block, written as the controller does.
  bool set_block_word(size_t offset, int32_t value) {
    const int id = shmget(keys.status, 0, 0);
    if (id < 0) return false;
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) return false;
    memcpy(static_cast<char*>(at) + offset, &value, sizeof value);
    shmdt(at);
    return true;
  }
  // The type of the recording being written, as the controller reads it.
  int32_t recording_type() {
    ZelCameraStatusBlock* b = block();
    return b ? std::atomic_ref<int32_t>(b->recording_type).load() : -1;
  }
  // Channel 0's open recording file, as the controller reads it.
  std::string rec_path() {
    ZelCameraStatusBlock* b = block();
    if (!b) return "";
    char copy[sizeof b->rec_path + 1] = {};
    memcpy(copy, const_cast<const char*>(b->rec_path), sizeof b->rec_path);
    return copy;
  }
  template <typename Pred>
  bool wait_path(Pred pred, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (pred(rec_path())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred(rec_path());
  }
  // "autorec" until the continuous recording's file is open (asked again
  // while the card is not yet found checked).
  bool record_continuously(int timeout_ms = kAnswerMs) { return RecordContinuously(keys, *rec, timeout_ms); }
  static bool in_event(const std::string& path) { return path.find("/EVENT/") != std::string::npos; }
  static bool continuous(const std::string& path) { return path.find("/INFINITE/") != std::string::npos; }

  // "exit", and the recorder ends in order.
  void finish() {
    ASSERT_TRUE(send_command(keys.request, "exit"));
    const int status = rec->wait_exit(kAnswerMs);
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << rec->out() << rec->err();
  }

  // Every record the store holds, newest first, each channel exported and
  // decoded.
  std::vector<StoredRecord> stored() {
    std::vector<StoredRecord> found;
    zeltest::ToolResult list = zeltest::run_tool(card_tool({"list"}), {true, zeltest::ToolErr::discard});
    const std::regex line(R"(zone ([0-3]) ((EVT|REC)_\d{8}_\d{6}_[12]\.qrx) )");
    for (auto it = std::sregex_iterator(list.out.begin(), list.out.end(), line); it != std::sregex_iterator(); ++it) {
      StoredRecord r;
      r.zone = std::stoi((*it)[1]);
      r.name = (*it)[2];
      for (int ch = 0; ch < 2; ++ch) r.channel[ch] = exported(r, ch);
      found.push_back(r);
    }
    return found;
  }

  // The numbers the emulated camera drew into the pictures of a record's
  // channel, in the stored order (-1 for a picture whose number cannot be
  // read); empty when the channel cannot be exported or decoded.
  std::vector<int> frame_numbers(const StoredRecord& r, int ch) {
    const std::string file = root.dir() + "/" + r.name + "_" + std::to_string(ch) + ".numbers.h264";
    std::vector<int> numbers;
    if (zeltest::run_tool(card_tool({"export", std::to_string(r.zone), r.name, std::to_string(ch), file}),
                          {true, zeltest::ToolErr::discard})
            .status != 0)
      return numbers;
    numbers = StampedNumbers(file);
    std::remove(file.c_str());
    return numbers;
  }
  // The number the emulated camera drew into a snapshot, read back through
  // djpeg; -1 when it does not decode or shows none.
  static int snapshot_number(const std::string& jpeg) {
    zeltest::ToolResult pgm =
        zeltest::run_tool({"djpeg", "-grayscale", "-pnm", jpeg}, {true, zeltest::ToolErr::discard});
    std::smatch m;
    if (pgm.status != 0 || !std::regex_search(pgm.out.cbegin(), pgm.out.cbegin() + std::min<size_t>(pgm.out.size(), 32),
                                              m, std::regex(R"(^P5\s+(\d+)\s+(\d+)\s+255\s)")))
      return -1;
    const uint32_t w = std::stoul(m[1]), h = std::stoul(m[2]);
    if (pgm.out.size() < m[0].length() + static_cast<size_t>(w) * h) return -1;
    return board::emu::Camera::read_frame_number(reinterpret_cast<const uint8_t*>(pgm.out.data()) + m[0].length(), w,
                                                 h);
  }

  std::unique_ptr<RecorderProcess> rec;
  Keys keys{};
  std::vector<Reply> reports;

  // The bench tool on this test's card.
  std::vector<std::string> card_tool(std::vector<std::string> args) {
    std::vector<std::string> words = {"env", "ZEL_BOARD_ROOT=" + root.dir()};
    for (const std::string& w : zeltest::program_command(ZEL_CARD_PROGRAM)) words.push_back(w);
    words.insert(words.end(), args.begin(), args.end());
    return words;
  }

 private:
  StoredVideo exported(const StoredRecord& r, int ch) {
    StoredVideo v;
    const std::string file = root.dir() + "/" + r.name + "_" + std::to_string(ch) + ".h264";
    if (zeltest::run_tool(card_tool({"export", std::to_string(r.zone), r.name, std::to_string(ch), file}),
                          {true, zeltest::ToolErr::discard})
            .status != 0)
      return v;
    zeltest::ToolResult probe =
        zeltest::run_tool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                           "stream=codec_name,width,height,nb_read_frames", "-of", "default=noprint_wrappers=1", file},
                          {true, zeltest::ToolErr::discard});
    std::smatch m;
    if (probe.status == 0 &&
        std::regex_search(
            probe.out, m,
            std::regex(R"(codec_name=h264\nwidth=(\d+)\nheight=(\d+)\n(?:[\s\S]*\n)?nb_read_frames=(\d+))"))) {
      v.width = std::stoi(m[1]);
      v.height = std::stoi(m[2]);
      v.pictures = std::stoi(m[3]);
    }
    std::remove(file.c_str());
    return v;
  }

  ZelCameraStatusBlock* block_ = nullptr;
};

}  // namespace rectest
