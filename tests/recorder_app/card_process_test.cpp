// The recorder program on a fresh card, driven through the controller's
// queues: the card has no folders until the recorder checks it, and a
// snapshot asked for then is a picture an outside decoder reads.
#include <dirent.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/recorder_app/recorder_process.h"
#include "tests/support/board_root.h"
#include "tests/support/jpeg_judge.h"

namespace {

constexpr int kAnswerMs = 30000;

class RecorderCardTest : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
    keys = rectest::fresh_keys();
    rectest::remove_ipc(keys);
  }
  void TearDown() override { rectest::remove_ipc(keys); }
  std::vector<std::string> pictures() const {
    std::vector<std::string> found;
    if (DIR* d = opendir(root.path("/mnt/SD0/CAPTURE").c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name).ends_with(".jpg")) found.push_back(root.path("/mnt/SD0/CAPTURE/") + e->d_name);
      closedir(d);
    }
    return found;
  }
  rectest::Keys keys{};
};

TEST_F(RecorderCardTest, ASnapshotOnAFreshCardIsAPicture) {
  rectest::RecorderProcess rec(root.dir(), keys, {"ZEL_IPC_REMOVE_AT_EXIT=1"});
  ASSERT_TRUE(rec.wait_started(kAnswerMs)) << rec.out() << rec.err();
  ASSERT_TRUE(rec.wait_output("SD Mount Finish", kAnswerMs)) << rec.out();
  for (const char* line : {"open", "on"}) {
    ASSERT_TRUE(rectest::send_command(keys.request, line));
    rectest::Reply r{};
    ASSERT_TRUE(rectest::receive_answer(keys.reply, &r, kAnswerMs)) << rec.out() << rec.err();
    EXPECT_EQ(r.value, 1) << line;
  }
  ASSERT_TRUE(rectest::send_command(keys.request, "cap -i0"));
  ASSERT_TRUE(rec.wait_error("Camera Capture Information", kAnswerMs)) << rec.err();
  // The picture is taken from one of the next frames: wait until its file is
  // there and whole (djpeg reads it without a complaint).
  zeltest::Decoded jpeg;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerMs);
  while (std::chrono::steady_clock::now() < end) {
    const std::vector<std::string> found = pictures();
    if (!found.empty()) {
      jpeg = zeltest::djpeg(found[0], root.dir() + "/snapshot.pnm");
      if (jpeg.status == 0 && jpeg.warnings.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(jpeg.status, 0) << jpeg.warnings << rec.err();
  EXPECT_GT(jpeg.width, 0u);
  EXPECT_GT(jpeg.height, 0u);
  for (const char* line : {"off", "close", "exit"}) ASSERT_TRUE(rectest::send_command(keys.request, line));
  const int status = rec.wait_exit(kAnswerMs);
  ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << rec.err();
  EXPECT_EQ(rec.err().find("Capture Failed"), std::string::npos) << rec.err();

  EXPECT_EQ(pictures().size(), 1u) << rec.err();
}

}  // namespace
