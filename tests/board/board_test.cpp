#include "board/board.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "board/board_internal.h"
#include "board/emu/device.h"
#include "board/emu/physmem.h"
#include "board/emu/ttyprintk.h"
#include "board/storage.h"
#include "board/vpu.h"
#include "tests/support/board_root.h"

namespace {

using board::emu::File;

// A device that becomes readable when a test "completes a job" on it, like a
// driver signalling an interrupt; ioctl 7 returns the argument word plus one.
class JobDevice : public board::emu::Device {
 public:
  explicit JobDevice(const std::string&) {}
  class JobFile : public File {
   public:
    int ioctl(unsigned long request, void* arg) override {
      if (request != 7) return File::ioctl(request, arg);
      *static_cast<int*>(arg) += 1;
      return 0;
    }
    short poll_events() override { return done ? POLLIN : 0; }
    std::atomic<bool> done{false};
  };
  std::unique_ptr<File> open(const std::string&, int, mode_t) override {
    auto f = std::make_unique<JobFile>();
    last = f.get();
    return f;
  }
  JobFile* last = nullptr;
};
ZEL_BOARD_DEVICE(JobDevice, "/dev/testjob");

class Folder : public board::emu::Device {
 public:
  explicit Folder(const std::string&) {}
  std::unique_ptr<File> open(const std::string& path, int, mode_t) override {
    return std::make_unique<board::emu::TextFile>(path + "\n");
  }
};
ZEL_BOARD_DEVICE(Folder, "/sys/testclass/");

using BoardTest = zeltest::BoardRootTest;

TEST_F(BoardTest, AbsolutePathsLiveUnderTheRoot) {
  EXPECT_EQ(board_path("/mnt/SD0/EVENT"), root.dir() + "/mnt/SD0/EVENT");
  EXPECT_EQ(board_path("relative/file"), root.dir() + "/relative/file");
  ASSERT_EQ(board_mkdirs("/mnt/SD0/EVENT"), 0);
  int fd = board_open("/mnt/SD0/EVENT/a.txt", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(board_write(fd, "abc", 3), 3);
  board_close(fd);
  EXPECT_EQ(root.read_file("/mnt/SD0/EVENT/a.txt"), "abc");
}

// ".." is resolved by the text of the path, never by the host's folders: a
// path that climbs above the root is refused (it maps to no file at all).
TEST_F(BoardTest, DotDotNeverLeavesTheRoot) {
  struct Case {
    const char* device_path;
    std::string mapped;
  } cases[] = {
      {"/mnt/SD0/../nand2/a", root.dir() + "/mnt/nand2/a"},
      {"/mnt/./SD0//EVENT/", root.dir() + "/mnt/SD0/EVENT/"},
      {"/mnt/SD0/EVENT/..", root.dir() + "/mnt/SD0"},
      {"/..", ""},
      {"/mnt/SD0/../../../../etc/passwd", ""},
      {"/mnt/../../etc/passwd", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(board_path(c.device_path), c.mapped) << c.device_path;
  EXPECT_EQ(board_open("/mnt/SD0/../../../../etc/passwd", O_RDONLY), -1);
  EXPECT_EQ(board_fopen("/mnt/SD0/../../../../etc/passwd", "r"), nullptr);
  EXPECT_EQ(board_mkdirs("/../outside"), -1);
}

// A relative path names a file of the board, found from the program's
// working folder as the board sees it: the host's folder where it lies
// beneath the root, the top of the board anywhere else. It never reaches a
// file of the host, whatever its spelling.
class RelativePathTest : public BoardTest {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    char tmpl[] = "/tmp/zel-outside-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    outside_ = tmpl;
    std::filesystem::create_directories(outside_ + "/x");
    std::ofstream(outside_ + "/x/secret") << "secret";
  }
  void TearDown() override {
    EXPECT_EQ(chdir(cwd_), 0);
    std::error_code ignored;
    std::filesystem::remove_all(outside_, ignored);
  }
  // The outside file as it was: its text, size, link count and times.
  std::string outside_state() const {
    struct stat st {};
    if (::stat((outside_ + "/x/secret").c_str(), &st) != 0) return "gone";
    std::ifstream in(outside_ + "/x/secret");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_nlink) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  }
  char cwd_[4096];
  std::string outside_;
};

TEST_F(RelativePathTest, ARelativePathIsTakenFromTheBoardsWorkingFolder) {
  // Started from a folder outside the root (the test's own), the program
  // stands at the top of the board; inside the root, in its own folder there.
  const std::string climb = "../../../../../../../.." + outside_ + "/x/secret";
  struct Case {
    const char* cwd;  // device path, or null for the test's folder outside the root
    std::string working, path, mapped;
  } cases[] = {
      {nullptr, "/", "bin/mkdosfs", root.dir() + "/bin/mkdosfs"},
      {nullptr, "/", "./mnt//SD0/./a", root.dir() + "/mnt/SD0/a"},
      {nullptr, "/", "..", ""},
      {nullptr, "/", climb, ""},
      {"/", "/", "./bin/mkdosfs", root.dir() + "/bin/mkdosfs"},
      {"/mnt/SD0", "/mnt/SD0", "EVENT/a", root.dir() + "/mnt/SD0/EVENT/a"},
      {"/mnt/SD0", "/mnt/SD0", "../../bin/mkdosfs", root.dir() + "/bin/mkdosfs"},
      {"/mnt/SD0", "/mnt/SD0", "../../../x", ""},
      {"/mnt/SD0", "/mnt/SD0", climb, ""},
  };
  board_mkdirs("/mnt/SD0/EVENT");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cwd ? c.cwd : "(outside)") + " " + c.path);
    ASSERT_EQ(chdir(c.cwd ? root.path(c.cwd).c_str() : cwd_), 0);
    EXPECT_EQ(board_working_folder(), c.working);
    EXPECT_EQ(board_path(c.path), c.mapped);
  }
  // The calls that take paths agree with the mapping: a file made by a
  // relative name is the board's, and a device answers to one.
  ASSERT_EQ(chdir(root.path("/mnt/SD0").c_str()), 0);
  int fd = board_open("EVENT/b.txt", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(board_write(fd, "abc", 3), 3);
  board_close(fd);
  EXPECT_EQ(root.read_file("/mnt/SD0/EVENT/b.txt"), "abc");
  FILE* f = board_fopen("../../mnt/SD0/EVENT/b.txt", "r");
  ASSERT_NE(f, nullptr);
  fclose(f);
  struct stat st {};
  EXPECT_EQ(board_stat("./EVENT/b.txt", &st), 0);
  EXPECT_EQ(board_mkdirs("INFINITE/sub"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(root.path("/mnt/SD0/INFINITE/sub")));
  fd = board_open("../../dev/testjob", O_RDWR);
  ASSERT_GE(fd, 0);
  int word = 41;
  EXPECT_EQ(board_ioctl(fd, 7, &word), 0);
  EXPECT_EQ(word, 42);
  board_close(fd);
  EXPECT_EQ(board_open("", O_RDONLY), -1);
}

// Neither a read, a create, a truncation nor a folder reaches the host
// through a relative path: not by climbing, not through a link in the root.
TEST_F(RelativePathTest, NoRelativePathReachesTheHost) {
  const std::string before = outside_state();
  board_mkdirs("/mnt/SD0");
  ASSERT_EQ(symlink(outside_.c_str(), root.path("/mnt/SD0/abs").c_str()), 0);
  ASSERT_EQ(symlink(("../../../../../../../.." + outside_).c_str(), root.path("/mnt/SD0/rel").c_str()), 0);
  ASSERT_EQ(symlink("rel/x", root.path("/mnt/SD0/chain").c_str()), 0);
  const std::string climb = "../../../../../../../.." + outside_ + "/x/secret";
  testing::internal::CaptureStderr();
  for (const char* cwd : {static_cast<const char*>(nullptr), "/", "/mnt/SD0"}) {
    ASSERT_EQ(chdir(cwd ? root.path(cwd).c_str() : cwd_), 0);
    const std::string here = cwd && std::string(cwd) == "/mnt/SD0" ? "" : "mnt/SD0/";
    for (const std::string& path :
         {climb, here + "abs/x/secret", here + "rel/x/secret", here + "chain/secret", here + "./rel//x/../x/secret"}) {
      SCOPED_TRACE(std::string(cwd ? cwd : "(outside)") + " " + path);
      EXPECT_EQ(board_open(path.c_str(), O_RDONLY), -1);
      EXPECT_EQ(board_open(path.c_str(), O_WRONLY | O_TRUNC), -1);
      EXPECT_EQ(board_open(path.c_str(), O_WRONLY | O_CREAT, 0644), -1);
      EXPECT_EQ(board_fopen(path.c_str(), "r+"), nullptr);
      EXPECT_EQ(board_fopen(path.c_str(), "w"), nullptr);
      struct stat st {};
      EXPECT_NE(board_stat(path.c_str(), &st), 0);
      EXPECT_EQ(board_mkdirs(path + ".d"), -1);
    }
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(outside_state(), before);
  // Nothing was made beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside_), {}), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside_ + "/x"), {}), 1);
}

// Links on the card may point anywhere: whatever they name, a path never
// leads out of the root, and a file the programs create never follows a link
// at its own name. Both ways of resolving (openat2 and the walk that older
// kernels need) are judged alike.
class BoardLinkTest : public BoardTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    board::internal::use_openat2(GetParam());
    char tmpl[] = "/tmp/zel-outside-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    outside = tmpl;
    ASSERT_EQ(mkdir((outside + "/out").c_str(), 0755), 0);
    write(outside + "/secret", "secret");
    root.write_file("/mnt/nand2/a", "inside");
    root.write_file("/mnt/SD0/target", "kept");
    board_mkdirs("/mnt/SD0/INFINITE");
    link(outside + "/secret", "/mnt/SD0/INFINITE/zel_pw.mp4");
    link(outside + "/out", "/mnt/SD0/CAPTURE");
    link("../../..", "/mnt/SD0/up");
    link("../nand2", "/mnt/SD0/inside");
    link("target", "/mnt/SD0/cap.jpg");
  }
  void TearDown() override {
    board::internal::use_openat2(true);
    std::error_code ignored;
    std::filesystem::remove_all(outside, ignored);
  }
  static void write(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  void link(const std::string& target, const std::string& device_path) {
    ASSERT_EQ(symlink(target.c_str(), root.path(device_path).c_str()), 0) << device_path;
  }
  std::string outside;
};

TEST_P(BoardLinkTest, NoLinkLeadsOutOfTheRoot) {
  const std::string up = "/mnt/SD0/up" + outside.substr(4) + "/secret";  // up is "/tmp" seen from the root
  ASSERT_EQ(root.path(up).find(root.dir()), 0u);
  testing::internal::CaptureStderr();
  for (const std::string& path : {std::string("/mnt/SD0/INFINITE/zel_pw.mp4"), up}) {
    errno = 0;
    EXPECT_EQ(board_open(path.c_str(), O_RDONLY), -1) << path;
    EXPECT_EQ(errno, EXDEV) << path;
    EXPECT_EQ(board_fopen(path.c_str(), "rb"), nullptr) << path;
    struct stat st;
    EXPECT_NE(board_stat(path.c_str(), &st), 0) << path;
  }
  // A folder that is a link out: nothing is created through it.
  EXPECT_EQ(board_open("/mnt/SD0/CAPTURE/cap0001.jpg", O_WRONLY | O_CREAT | O_TRUNC, 0644), -1);
  EXPECT_EQ(board_fopen("/mnt/SD0/CAPTURE/cap0002.jpg", "wb"), nullptr);
  EXPECT_EQ(board_mkdirs("/mnt/SD0/CAPTURE/sub"), -1);
  EXPECT_EQ(board_path("/mnt/SD0/CAPTURE"), "");
  EXPECT_TRUE(std::filesystem::is_empty(outside + "/out"));
  // A link at the name of a file to create is not followed, even inside.
  errno = 0;
  EXPECT_EQ(board_open("/mnt/SD0/cap.jpg", O_WRONLY | O_CREAT | O_TRUNC, 0644), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(board_fopen("/mnt/SD0/cap.jpg", "w"), nullptr);
  EXPECT_EQ(root.read_file("/mnt/SD0/target"), "kept");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("/mnt/SD0/INFINITE/zel_pw.mp4: refused, a symbolic link leads out of the board's root"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("/mnt/SD0/cap.jpg: refused, a symbolic link stands in its place"), std::string::npos) << said;

  // Links that stay beneath the root work as on the board.
  int fd = board_open("/mnt/SD0/inside/a", O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[8] = {};
  EXPECT_EQ(board_read(fd, buf, sizeof buf), 6);
  board_close(fd);
  EXPECT_STREQ(buf, "inside");
  FILE* f = board_fopen("/mnt/SD0/cap.jpg", "r");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(board_path("/mnt/SD0/inside/a"), root.dir() + "/mnt/SD0/inside/a");
}

INSTANTIATE_TEST_SUITE_P(Resolvers, BoardLinkTest, ::testing::Values(true, false),
                         [](const auto& i) { return i.param ? "openat2" : "walk"; });

TEST_F(BoardTest, EmulatedDeviceAnswersIoctlAndPoll) {
  int fd = board_open("/dev/testjob", O_RDWR);
  ASSERT_GE(fd, 0);
  int word = 41;
  EXPECT_EQ(board_ioctl(fd, 7, &word), 0);
  EXPECT_EQ(word, 42);
  EXPECT_EQ(board_ioctl(fd, 8, &word), -1);
  EXPECT_EQ(errno, ENOTTY);

  auto dev = board::emu::device<JobDevice>("/dev/testjob");
  ASSERT_TRUE(dev && dev->last);
  struct pollfd p {
    fd, POLLIN, 0
  };
  EXPECT_EQ(board_poll(&p, 1, 20), 0);  // nothing done yet: times out

  // A kernel descriptor and an emulated one in one poll; the job completes
  // while the poll waits.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  std::thread completer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    dev->last->done = true;
    dev->last->notify();
  });
  struct pollfd both[2] = {{pipefd[0], POLLIN, 0}, {fd, POLLIN, 0}};
  EXPECT_EQ(board_poll(both, 2, 2000), 1);
  EXPECT_EQ(both[0].revents, 0);
  EXPECT_EQ(both[1].revents, POLLIN);
  completer.join();
  close(pipefd[0]);
  close(pipefd[1]);
  EXPECT_EQ(board_close(fd), 0);
}

TEST_F(BoardTest, FolderPatternServesPathsBelowIt) {
  FILE* f = board_fopen("/sys/testclass/led0/brightness", "r");
  ASSERT_NE(f, nullptr);
  char line[128] = {};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "/sys/testclass/led0/brightness\n");
  fclose(f);
}

TEST_F(BoardTest, DevMemAndDevicesShareThePhysicalBytes) {
  const auto* cam = board::emu::phys_region("camera");
  ASSERT_NE(cam, nullptr);
  int fd = board_open("/dev/mem", O_RDWR | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  // An address inside a page maps too.
  const uint32_t phys = cam->base + 0x1010;
  auto* p = static_cast<uint8_t*>(board_mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, phys));
  ASSERT_NE(p, MAP_FAILED);
  memcpy(p, "frame", 5);
  uint8_t* dev_view = board::emu::phys_ptr(phys, 5);
  ASSERT_NE(dev_view, nullptr);
  EXPECT_EQ(memcmp(dev_view, "frame", 5), 0);
  EXPECT_EQ(board_munmap(p, 64), 0);

  // Outside the emulated space nothing maps.
  EXPECT_EQ(board_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0x1000), MAP_FAILED);
  EXPECT_EQ(board::emu::phys_ptr(board::emu::kPhysBase + board::emu::kPhysSize - 4, 8), nullptr);
  board_close(fd);
}

TEST_F(BoardTest, PmapListsTheReservedRegions) {
  FILE* f = board_fopen("/proc/pmap", "r");
  ASSERT_NE(f, nullptr);
  unsigned base = 0, size = 0;
  char name[32];
  int found = 0;
  while (fscanf(f, "0x%x 0x%x %31s\n", &base, &size, name) == 3) {
    const auto* r = board::emu::phys_region(name);
    ASSERT_NE(r, nullptr) << name;
    EXPECT_EQ(base, r->base);
    EXPECT_EQ(size, r->size);
    ++found;
  }
  fclose(f);
  EXPECT_GE(found, 4);
}

TEST_F(BoardTest, PhysAllocHandsOutDisjointAlignedBlocks) {
  uint32_t a = board::emu::phys_alloc("video", 5000);
  uint32_t b = board::emu::phys_alloc("video", 4096);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(a % 4096, 0u);
  EXPECT_GE(b, a + 5000);
  board::emu::phys_free(a);
  EXPECT_EQ(board::emu::phys_alloc("video", 4096), a);  // the freed block is reused
  EXPECT_EQ(board::emu::phys_alloc("video", 0x20000000u), 0u);
  EXPECT_EQ(board::emu::phys_alloc("nosuch", 16), 0u);
}

// The player decodes while the recorder encodes, each process handing out
// its own driver's buffers: the decoder's and the encoders' come from
// reservations of their own, so neither process can take memory the other
// uses. (A child process takes the decoder's, knowing nothing of ours.)
TEST_F(BoardTest, DecoderAndEncoderBuffersOfTwoProcessesNeverOverlap) {
  constexpr uint32_t kSize = 0x200000;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    VpuDecBufferRequest req{kSize, 0, 0, 0};
    const int fd = board_open("/dev/vpu_dec", O_RDWR);
    uint32_t phys = fd >= 0 && board_ioctl(fd, VPU_DEC_ALLOC_BUFFER, &req) == 0 ? req.phys : 0;
    _exit(write(pipe_fds[1], &phys, sizeof phys) == sizeof phys ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  uint32_t decoder = 0;
  ASSERT_EQ(read(pipe_fds[0], &decoder, sizeof decoder), static_cast<ssize_t>(sizeof decoder));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  ASSERT_NE(decoder, 0u);
  const int fd = board_open("/dev/vpu_enc", O_RDWR);
  ASSERT_GE(fd, 0);
  VpuBufferRequest req{kSize, 0, 0, VPU_BUFFER_STREAM};
  ASSERT_EQ(board_ioctl(fd, VPU_ENC_ALLOC_BUFFER, &req), 0);
  ASSERT_NE(req.phys, 0u);
  EXPECT_TRUE(req.phys + kSize <= decoder || decoder + kSize <= req.phys)
      << std::hex << "encoder 0x" << req.phys << ", decoder 0x" << decoder;
  board_close(fd);
}

TEST_F(BoardTest, ProgramsAreRecordedNotRun) {
  // A program the emulation does not know is missing, as a shell would say
  // (127); a scripted one answers with its script, whatever its emulation
  // would say.
  const char* tool[] = {"zel-bench-tool", "-t", "vfat", "/dev/mmcblk0p1", nullptr};
  EXPECT_EQ(board_run(tool), 127);
  board::emu::script_command("/sbin/dosfsck", 1);
  const char* check[] = {"/sbin/dosfsck", "-a", "/dev/mmcblk0p1", nullptr};
  EXPECT_EQ(board_run(check), 1);
  auto log = board::emu::command_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], (std::vector<std::string>{"zel-bench-tool", "-t", "vfat", "/dev/mmcblk0p1"}));
  EXPECT_EQ(log[1][0], "/sbin/dosfsck");
  // A path with shell syntax stays one argument.
  const char* rm[] = {"rm", "-rf", "/mnt/SD0/a; reboot", nullptr};
  board_run(rm);
  EXPECT_EQ(board::emu::command_log().back()[2], "/mnt/SD0/a; reboot");
  EXPECT_NE(root.read_file("/.board/commands.log").find("zel-bench-tool -t vfat"), std::string::npos);
}

TEST_F(BoardTest, MarkersReachTtyprintkWithoutTheirNul) {
  board_marker("@@@@ [CAMERA APP START]");
  auto tty = board::emu::device<board::emu::TtyPrintk>("/dev/ttyprintk");
  ASSERT_TRUE(tty);
  auto writes = tty->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], "@@@@ [CAMERA APP START]");
}

TEST_F(BoardTest, RealTimeThreadsAlwaysStart) {
  std::atomic<bool> ran{false};
  pthread_t t;
  auto fn = [](void* arg) -> void* {
    static_cast<std::atomic<bool>*>(arg)->store(true);
    return nullptr;
  };
  ASSERT_EQ(board_thread_create(&t, SCHED_RR, 5, fn, &ran), 0);
  pthread_join(t, nullptr);
  EXPECT_TRUE(ran);
}

TEST(BoardRootChange, DeviceStateStartsAfresh) {
  std::shared_ptr<board::emu::TtyPrintk> first;
  {
    zeltest::ScopedBoardRoot r;
    board_marker("one");
    first = board::emu::device<board::emu::TtyPrintk>("/dev/ttyprintk");
  }
  zeltest::ScopedBoardRoot r;
  auto second = board::emu::device<board::emu::TtyPrintk>("/dev/ttyprintk");
  EXPECT_NE(first, second);
  EXPECT_TRUE(second->writes().empty());
}

}  // namespace

#include "board/emu/sysfs.h"

namespace {

TEST_F(BoardTest, SysfsWritesReplaceTheValueAndAreLogged) {
  auto fs = board::emu::sysfs();
  fs->set("/sys/class/leds/rec/brightness", "0\n");
  int fd = board_open("/sys/class/leds/rec/brightness", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(board_write(fd, "255", 3), 3);
  EXPECT_EQ(board_write(fd, "1", 1), 1);  // shorter: no tail of "255" stays
  board_close(fd);
  EXPECT_EQ(fs->value("/sys/class/leds/rec/brightness"), "1");
  EXPECT_EQ(fs->writes("/sys/class/leds/rec/brightness"), (std::vector<std::string>{"255", "1"}));

  bool attached = false;
  fs->provide("/sys/devices/sd/attach", [&] { return std::string(attached ? "1\n" : "0\n"); });
  attached = true;
  FILE* f = board_fopen("/sys/devices/sd/attach", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fgetc(f), '1');
  fclose(f);
  EXPECT_LT(board_open("/sys/class/leds/none/brightness", O_RDONLY), 0);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace

namespace {

ZEL_BOARD_SYSFS([](board::emu::Sysfs& fs) { fs.set("/sys/class/testled/power", "0\n"); });

TEST_F(BoardTest, DriversCreateTheirAttributesWhenSysfsComesUp) {
  int fd = board_open("/sys/class/testled/power", O_RDONLY);
  ASSERT_GE(fd, 0);
  char c = 0;
  EXPECT_EQ(board_read(fd, &c, 1), 1);
  EXPECT_EQ(c, '0');
  board_close(fd);
}

}  // namespace
