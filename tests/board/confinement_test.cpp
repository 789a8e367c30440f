// The programs on a board root with files of the host beside it as targets:
// the controller's queues and the bench tool's options name them by every
// kind of path (relative ones climbing out from where the program was
// started, "..", "//", links absolute, relative, chained and linked
// folders). Under strace, no call that succeeded named or reached the
// outside folder, and the outside files are as they were.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/board_root.h"
#include "tests/support/child_program.h"

namespace {

namespace fs = std::filesystem;
using zeltest::ChildProgram;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The size of a WAV file's sound (its "data" chunk).
uint32_t data_bytes(const std::string& wav) {
  for (size_t at = 12; at + 8 <= wav.size();) {
    uint32_t size = 0;
    memcpy(&size, wav.data() + at + 4, 4);
    if (wav.compare(at, 4, "data") == 0) return size;
    at += 8 + size + (size & 1);
  }
  return 0;
}

// The calls that read, create, change, truncate, move or remove a file.
constexpr const char* kTraced =
    "trace=open,openat,openat2,creat,truncate,ftruncate,rename,renameat,renameat2,link,linkat,symlink,symlinkat,"
    "unlink,unlinkat,mkdir,mkdirat,rmdir,chmod,fchmodat,utimensat,utimes";

bool have_strace() { return system("strace -V >/dev/null 2>&1") == 0; }  // NOLINT(cert-env33-c): the judge's own check

class Confinement : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
#ifdef ZEL_TEST_EMULATOR
    GTEST_SKIP() << "strace cannot follow a program run by the emulator";
#endif
    if (!have_strace()) GTEST_SKIP() << "strace is not installed (scripts/install-deps installs it)";
    char tmpl[] = "/tmp/zel-outside-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    outside_ = tmpl;
    name_ = fs::path(outside_).filename().string();
    fs::create_directories(outside_ + "/vids");
    const std::string wav = slurp(std::string(ZEL_AUDIO_DATA_DIR) + "/pcm16_stereo.wav");
    write(outside_ + "/secret.wav", wav);
    write(outside_ + "/vids/zel_secret.mp4", wav);
    write(outside_ + "/linux.rom", std::string(8192, 'k'));
    write(outside_ + "/host.txt", "host text");
    root.write_file("/mnt/SD0/USER/pcm16_stereo.wav", wav);
    root.write_file("/mnt/SD0/data.bin", "inside data");
    // Links on the card that lead out: absolute, relative, chained, folders.
    link(outside_ + "/secret.wav", "/mnt/SD0/USER/abs.wav");
    link("../../../../" + name_ + "/secret.wav", "/mnt/SD0/USER/rel.wav");
    link("rel.wav", "/mnt/SD0/USER/chain.wav");
    link(outside_, "/mnt/SD0/OUT");
    link("../../..", "/mnt/SD0/UP");
    for (const auto& e : fs::recursive_directory_iterator(outside_)) before_[e.path().string()] = state(e.path());
    // The leak checker cannot run in a traced program.
    const char* asan = getenv("ASAN_OPTIONS");
    asan_ = asan ? asan : "";
    setenv("ASAN_OPTIONS", (asan_ + (asan_.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    // Started in the root: the host folder beside it is one ".." away.
    ASSERT_EQ(chdir(root.dir().c_str()), 0);
  }
  void TearDown() override {
    if (outside_.empty()) return;
    setenv("ASAN_OPTIONS", asan_.c_str(), 1);
    EXPECT_EQ(chdir(cwd_), 0);
    std::error_code ignored;
    fs::remove_all(outside_, ignored);
  }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  void link(const std::string& target, const std::string& device_path) {
    ASSERT_EQ(symlink(target.c_str(), root.path(device_path).c_str()), 0) << device_path;
  }
  // Contents, size, link count and times of a file of the host.
  static std::string state(const fs::path& p) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return "gone";
    std::ostringstream s;
    s << st.st_size << " " << st.st_nlink << " " << st.st_mode << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec
      << " " << st.st_ctim.tv_sec << "." << st.st_ctim.tv_nsec << " ";
    if (S_ISREG(st.st_mode)) s << std::hash<std::string>{}(slurp(p));
    return s.str();
  }
  void expect_outside_unchanged() {
    std::map<std::string, std::string> now;
    for (const auto& e : fs::recursive_directory_iterator(outside_)) now[e.path().string()] = state(e.path());
    EXPECT_EQ(now, before_);
  }
  // The program under strace, in the root; its trace goes to trace.
  std::unique_ptr<ChildProgram> traced(const std::string& program, const std::string& tag, const std::string& trace,
                                       const zeltest::IpcKeys& keys, std::vector<std::string> args,
                                       std::vector<std::string> extra = {}) {
    std::vector<std::string> words = {"-f", "-y", "-qq", "-z", "-e", kTraced, "-o", trace, "--", program};
    words.insert(words.end(), args.begin(), args.end());
    return std::make_unique<ChildProgram>("strace", tag, root.dir(), keys, std::move(extra), std::move(words));
  }
  // The successful calls of a trace that named or reached the outside
  // folder (a path given, or the path strace shows for a descriptor).
  std::string reaching_outside(const std::string& trace) const {
    std::istringstream in(slurp(trace));
    std::string line, found;
    for (int n = 0; std::getline(in, line);) {
      ++n;
      if (line.find(name_) != std::string::npos || line.find(outside_) != std::string::npos) found += line + "\n";
    }
    return found;
  }
  std::string outside_, name_, asan_;
  std::map<std::string, std::string> before_;
  char cwd_[4096] = {};
};

// Every way of naming a file out of the root, in each command that takes a
// path, then a file of the card: only that one plays.
TEST_F(Confinement, ThePlayersCommandsReachNoFileOutsideTheRoot) {
  const std::string up = "../" + name_;
  const std::vector<std::string> paths = {
      up + "/secret.wav",
      "./" + up + "/secret.wav",
      "mnt/SD0/../../" + up + "/secret.wav",
      "mnt//SD0/OUT/secret.wav",
      "mnt/SD0/USER/abs.wav",
      "mnt/SD0/UP/" + name_ + "/secret.wav",
      "mnt/SD0/USER/pcm16_stereo.wav",  // inside, but no device path
      "/mnt/SD0/USER/abs.wav",
      "/mnt/SD0/USER/rel.wav",
      "/mnt/SD0/USER/chain.wav",
      "//mnt//SD0/OUT/secret.wav",
      "/mnt/SD0/./OUT/../OUT/secret.wav",
      "/mnt/SD0/UP/" + name_ + "/secret.wav",
      "/mnt/SD0/../../" + up + "/secret.wav",
      "/.." + up.substr(2) + "/secret.wav",
  };
  const std::string trace = root.dir() + "/player.trace";
  const zeltest::IpcKeys keys = zeltest::fresh_ipc_keys();
  zeltest::remove_ipc(keys);
  auto p = traced(ZEL_PLAYER_PROGRAM, "player", trace, keys, {up + "/secret.wav"}, {"ZEL_IPC_REMOVE_AT_EXIT=1"});
  ASSERT_TRUE(p->started());
  for (int i = 0; i < 6000 && !zeltest::queue_exists(keys.reply); ++i) usleep(10000);
  zeltest::Reply r{};
  ASSERT_TRUE(zeltest::receive_reply(keys.reply, &r, 60000) && r.mtype == 1) << p->err();
  for (const std::string& path : paths) {
    for (const char* command : {"play -f", "content -f", "sst -f", "list -a", "next -f"})
      ASSERT_TRUE(zeltest::send_command(keys.request, command + path));
  }
  const std::vector<std::string> folders = {
      up + "/",        up + "/vids/", "mnt/SD0/OUT/vids/", "/mnt/SD0/OUT/vids/", "/mnt/SD0/UP/" + name_ + "/vids/",
      "/mnt/SD0/USER/"};
  for (const std::string& folder : folders) {
    ASSERT_TRUE(zeltest::send_command(keys.request, "list -p" + folder));
    ASSERT_TRUE(zeltest::send_command(keys.request, "play -i1"));
    ASSERT_TRUE(zeltest::send_command(keys.request, "content -i1"));
  }
  ASSERT_TRUE(zeltest::send_command(keys.request, "play -f/mnt/SD0/USER/pcm16_stereo.wav"));
  bool eos = false;
  while (!eos && zeltest::receive_reply(keys.reply, &r, 60000)) eos = r.mtype == 2;
  EXPECT_TRUE(eos) << p->err();
  ASSERT_TRUE(zeltest::send_command(keys.request, "exit"));
  const int status = p->wait_exit(60000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  zeltest::remove_ipc(keys);

  EXPECT_EQ(reaching_outside(trace), "");
  expect_outside_unchanged();
  // The file of the card played, once, and nothing else.
  const double card = data_bytes(slurp(root.path("/mnt/SD0/USER/pcm16_stereo.wav")));
  EXPECT_NEAR(data_bytes(slurp(root.path("/.board/alsa/playback.wav"))), card, card / 10) << p->err();
  // The trace is the trace of the whole journey.
  EXPECT_NE(slurp(trace).find("/mnt/SD0/USER/pcm16_stereo.wav"), std::string::npos);
}

// The bench tool's file options: relative paths and paths through links are
// refused or stay in the root; a device path of the card is read.
TEST_F(Confinement, TheBenchToolsFileOptionsReachNoFileOutsideTheRoot) {
  const std::string up = "../" + name_;
  const std::vector<std::vector<std::string>> runs = {
      {"spitest", "-f", up + "/host.txt", "-d", "/dev/spidev0.0", "-t", up + "/host.txt"},
      {"spitest", "-f", "mnt/SD0/data.bin", "-d", "/dev/spidev0.0", "-t", "mnt/SD0/OUT/out.bin"},
      {"spitest", "-f", "/mnt/SD0/USER/rel.wav", "-d", "/dev/spidev0.0", "-t", "/mnt/SD0/out.bin"},
      {"spitest", "-f", "/mnt/SD0/data.bin", "-d", "/dev/spidev0.0", "-t", "/mnt/SD0/OUT/host.txt"},
      {"spitest", "-f", "/mnt/SD0/data.bin", "-d", "/dev/spidev0.0", "-t", "/mnt/SD0/UP/" + name_ + "/new.bin"},
      {"firmware_update", "-f", up + "/linux.rom", "-t", "kernel"},
      {"firmware_update", "-f", "/mnt/SD0/OUT/linux.rom", "-t", "kernel"},
      {"firmware_update", "-f", "//mnt/SD0/../../" + up + "/linux.rom", "-t", "kernel"},
      {"uarttest", "-f", "/dev/ttyZEL0", "-t", up + "/host.txt"},
      {"uarttest", "-f", "/dev/ttyZEL0", "-s", up + "/host.txt"},
      {"uarttest", "-f", "/dev/ttyZEL0", "-s", "/mnt/SD0/OUT/host.txt"},
  };
  int n = 0;
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0] + " " + args[2]);
    const std::string trace = root.dir() + "/zelbox" + std::to_string(n++) + ".trace";
    auto p = traced(ZELBOX_PROGRAM, "zelbox", trace, zeltest::fresh_ipc_keys(), args);
    ASSERT_TRUE(p->started());
    EXPECT_NE(p->wait_exit(60000), -1) << p->out();
    EXPECT_EQ(reaching_outside(trace), "") << p->out();
  }
  expect_outside_unchanged();
  // A device path of the card went through the SPI loop-back into the dump.
  const std::string trace = root.dir() + "/zelbox-inside.trace";
  auto p = traced(ZELBOX_PROGRAM, "zelbox", trace, zeltest::fresh_ipc_keys(),
                  {"spitest", "-f", "/mnt/SD0/data.bin", "-d", "/dev/spidev0.0", "-t", "/mnt/SD0/dump.bin"});
  ASSERT_TRUE(p->started());
  EXPECT_NE(p->wait_exit(60000), -1) << p->out();
  EXPECT_EQ(root.read_file("/mnt/SD0/dump.bin"), "inside data") << p->out();
}

// The recorder on a card whose folders and files are links out of the
// root: its start-up files, its snapshot folder, a file name from the
// controller, and a format, all from a program started in the root.
TEST_F(Confinement, TheRecordersJourneyReachesNoFileOutsideTheRoot) {
  link(outside_ + "/host.txt", "/mnt/SD0/setup2.cfg");
  link("../../../" + name_ + "/host.txt", "/mnt/SD0/time.cfg");
  link(outside_ + "/vids", "/mnt/SD0/CAPTURE");
  link("../../" + name_, "/mnt/SD0/PARKING");
  root.write_file("/bin/mkdosfs", "#!/bin/sh\n");  // the card tool, beside the program's folder
  for (const auto& e : fs::recursive_directory_iterator(outside_)) before_[e.path().string()] = state(e.path());
  const std::string trace = root.dir() + "/recorder.trace";
  const zeltest::IpcKeys keys = zeltest::fresh_ipc_keys();
  zeltest::remove_ipc(keys);
  auto p = traced(ZEL_RECORDER_PROGRAM, "recorder", trace, keys, {}, {"ZEL_IPC_REMOVE_AT_EXIT=1"});
  ASSERT_TRUE(p->started());
  ASSERT_TRUE(p->wait_output("SD Mount Finish", 120000)) << p->out() << p->err();
  auto ask = [&](const std::string& line) {
    ASSERT_TRUE(zeltest::send_command(keys.request, line));
    zeltest::Reply r{};
    // A camera report (code 12) may come between a command and its answer.
    while (zeltest::receive_reply(keys.reply, &r, 60000) && r.code == 12) {
    }
  };
  ask("open");
  ask("on");
  ask("name -f../" + name_ + "/named.mp4");
  ASSERT_TRUE(zeltest::send_command(keys.request, "cap -i0"));
  ASSERT_TRUE(p->wait_error("Camera Capture Information", 60000)) << p->err();
  ask("off");
  ask("close");
  ASSERT_TRUE(zeltest::send_command(keys.request, "format -n0"));
  ASSERT_TRUE(zeltest::send_command(keys.request, "format -n0"));
  ASSERT_TRUE(p->wait_output("SD Mount Finish", 120000)) << p->out();
  ASSERT_TRUE(zeltest::send_command(keys.request, "exit"));
  const int status = p->wait_exit(120000);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  zeltest::remove_ipc(keys);

  EXPECT_EQ(reaching_outside(trace), "");
  expect_outside_unchanged();
  // The journey ran: the card tool was found by its relative name.
  EXPECT_NE(slurp(root.path("/.board/commands.log")).find("mkdosfs"), std::string::npos) << p->out();
}

}  // namespace
