// The main job that the README's first command runs: a fresh emulated board,
// the card prepared, the recorder driven through its controller queues from
// open to exit, and what it recorded shown. Run here on this build's
// programs with short recording times; what it reports must be on the card.
#include <stdlib.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/board_root.h"
#include "tests/support/run_tool.h"

namespace {

struct Record {
  int zone;
  std::string name;
};

std::vector<Record> records_in(const std::string& out) {
  std::vector<Record> found;
  const std::regex line(R"(\n  zone ([0-3]) ((EVT|REC)_\d{8}_\d{6}_2\.qrx) \d+ s \d+ bytes)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    found.push_back({std::stoi((*it)[1]), (*it)[2]});
  return found;
}

// The paths the job lists, one per line indented by two spaces.
std::vector<std::string> paths_in(const std::string& out, const std::string& suffix) {
  std::vector<std::string> found;
  size_t at = 0;
  while ((at = out.find("\n  /", at)) != std::string::npos) {
    const size_t end = out.find('\n', at + 1);
    const std::string path = out.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
    if (path.ends_with(suffix)) found.push_back(path);
    at = end;
  }
  return found;
}

// Pictures of a stream as ffprobe decodes them; -1 when it cannot read it.
int pictures(const std::string& file) {
  zeltest::ToolResult r = zeltest::run_tool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                             "-show_entries", "stream=codec_name,nb_read_frames", "-of",
                                             "default=noprint_wrappers=1", file},
                                            {true, zeltest::ToolErr::discard});
  std::smatch m;
  if (r.status != 0 || !std::regex_search(r.out, m, std::regex(R"(codec_name=h264\nnb_read_frames=(\d+))")))
    return -1;
  return std::stoi(m[1]);
}

class MainJob : public zeltest::BoardRootTest {};

TEST_F(MainJob, RecordsContinuouslyWithAnEventAndShowsWhatItRecorded) {
  const std::string job_root = root.dir() + "/job/zel-root";
  ASSERT_EQ(setenv("ZEL_JOB_DIR", (root.dir() + "/job").c_str(), 1), 0);
  ASSERT_EQ(setenv("ZEL_JOB_BEFORE_EVENT_S", "1", 1), 0);
  ASSERT_EQ(setenv("ZEL_JOB_EVENT_S", "1", 1), 0);  // the stop ends the running event
  ASSERT_EQ(setenv("ZEL_JOB_AFTER_EVENT_S", "0", 1), 0);
  ASSERT_EQ(setenv("ZEL_JOB_PARTITION_UNITS", "0", 1), 0);  // its 4 s of waits are the partition test's
#ifdef ZEL_TEST_EMULATOR
  ASSERT_EQ(setenv("ZEL_JOB_EMULATOR", ZEL_TEST_EMULATOR, 1), 0);  // the programs are for another CPU
#endif

  zeltest::ToolResult job = zeltest::run_tool({"bash", ZEL_SOURCE_DIR "/scripts/demo", ZEL_BUILD_DIR},
                                              {true, zeltest::ToolErr::capture});
  ASSERT_EQ(job.status, 0) << job.out << job.err;
  for (const char* step : {"open: done", "on: done", "event: done", "off: done", "close: done",
                           "recorder ended in order"})
    EXPECT_NE(job.out.find(step), std::string::npos) << step << "\n" << job.out;

  // One continuous record before the event and the event record, both
  // channels in each.
  std::vector<Record> records = records_in(job.out);
  bool event = false, continuous = false;
  for (const Record& r : records) {
    event |= r.zone == 0 && r.name.starts_with("EVT_");
    continuous |= r.zone == 1 && r.name.starts_with("REC_");
  }
  EXPECT_TRUE(event && continuous) << job.out;

  // Every head file named is there and holds H.264 pictures; every record's
  // video taken from the store decodes, both channels.
  std::vector<std::string> heads = paths_in(job.out, ".mp4");
  EXPECT_GE(heads.size(), 4u) << job.out;
  for (const std::string& h : heads) {
    EXPECT_EQ(h.rfind(job_root + "/mnt/SD0/", 0), 0u) << h;
    EXPECT_GT(pictures(h), 0) << h;
  }
  std::vector<std::string> videos = paths_in(job.out, ".h264");
  EXPECT_EQ(videos.size(), 2 * records.size()) << job.out;
  for (const std::string& v : videos) EXPECT_GT(pictures(v), 0) << v;
}

}  // namespace
