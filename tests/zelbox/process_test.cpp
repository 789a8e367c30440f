// The bench tool where it ends or spans processes: the watchdog's reset ends
// the emulated board (the test runs the tool in a child and sees its end),
// and the traffic-class test sends from the zelbox program over a pair of
// virtual Ethernet links in a network namespace of the test's own while
// this process counts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board/emu/avb.h"
#include "board/emu/device.h"
#include "board/emu/watchdog.h"
#include "platform/zel_crc.h"
#include "tests/support/board_root.h"
#include "tests/support/child_program.h"
#include "tests/support/run_tool.h"
#include "tests/zelbox/run_zelbox.h"
#include "tools/zelbox/zelbox.h"

extern char** environ;

namespace {

using board::emu::Watchdog;

struct ChildRun {
  int exit_status = -1;  // -1: ended by a signal
  std::string out;
};

// Runs wdttest in a child process whose standard output comes back here.
ChildRun run_wdttest_in_child(bool broken) {
  auto dog = board::emu::device<Watchdog>("/dev/watchdog");
  dog->set_second(std::chrono::milliseconds(50));
  dog->set_broken(broken);
  zelbox_set_second_ms(50);
  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    close(pipefd[0]);
    setvbuf(stdout, nullptr, _IONBF, 0);
    char name[] = "zelbox", sub[] = "wdttest";
    char* argv[] = {name, sub, nullptr};
    int r = zelbox_main(2, argv);
    _exit(r == -1 ? 100 : 101);
  }
  close(pipefd[1]);
  ChildRun run;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  return run;
}

class WatchdogReset : public zeltest::BoardRootTest {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not support a thread started in the child of a
    // forked process that has threads (its own background thread counts):
    // the emulated watchdog's counter would not run on time there.
    GTEST_SKIP() << "the watchdog reset runs in a forked child; not under ThreadSanitizer";
#endif
  }
};

TEST_F(WatchdogReset, StoppingTheFeedResetsTheBoard) {
  ChildRun run = run_wdttest_in_child(false);
  EXPECT_EQ(run.exit_status, Watchdog::kResetExitStatus) << run.out;
  size_t at = 0;
  for (const char* e : {"Watchdog Driver Test Example.", "Timeout value : 15 sec", "Timeout value : 3 sec",
                        "Keep Alive : 0", "Keep Alive : 9", "Keep Alive stopped and Reset after 3 second(s)..."}) {
    at = run.out.find(e, at);
    ASSERT_NE(at, std::string::npos) << e << "\n" << run.out;
  }
  EXPECT_EQ(run.out.find("did not reset"), std::string::npos) << run.out;
}

TEST_F(WatchdogReset, ABrokenWatchdogIsReportedInsteadOfWaitingForever) {
  ChildRun run = run_wdttest_in_child(true);
  EXPECT_EQ(run.exit_status, 100) << run.out;  // wdttest returned -1
  EXPECT_NE(run.out.find("Watchdog did not reset the board after 5 second(s)"), std::string::npos) << run.out;
}

// ---- Traffic classes over veth ----

class TrafficClasses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot create a network namespace here (needs root): " << strerror(errno);
    if (!ip({"link", "add", "zv0", "type", "veth", "peer", "name", "zv1"}))
      GTEST_SKIP() << "cannot create a veth pair in the namespace (iproute2, veth driver)";
    board::emu::avb::reset();
  }
  bool ip(const std::vector<std::string>& args) {
    std::vector<std::string> all{"ip"};
    all.insert(all.end(), args.begin(), args.end());
    return zeltest::run_tool(all, {false, zeltest::ToolErr::discard}).status == 0;
  }
  // The interface's address as the kernel of this namespace has it (the
  // host's /sys shows the namespace the test started in).
  std::string mac(const char* ifname) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    int r = ioctl(s, SIOCGIFHWADDR, &ifr);
    close(s);
    if (r != 0) return "";
    const auto* a = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
  }
  int run_here(const std::vector<std::string>& args, std::string* out) {
    return zeltest::run_zelbox(args, out, false);
  }
  zeltest::ScopedBoardRoot root;
};

TEST_F(TrafficClasses, ReceiveCountsWhatSendSentPerClass) {
  ASSERT_TRUE(ip({"link", "set", "zv0", "up"}));
  ASSERT_TRUE(ip({"link", "set", "zv1", "up"}));
  zelbox_set_second_ms(400);
  const std::string out_file = root.dir() + "/sender.txt";
  const std::string dest = mac("zv1");
  pid_t sender = -1;
  std::thread spawner([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the receiver is bound by then
    std::vector<std::string> args = zeltest::program_command(ZELBOX_PROGRAM);
    args.insert(args.end(), {"fqtss", "-m", "s", "-i", "zv0", "-d", dest, "-a", "30", "-b", "20",
                                  "-p", "5", "-q", "4"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"ZELBOX_FQTSS_FRAMES=200", "ZEL_BOARD_ROOT=" + root.dir()};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnp(&sender, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
  });
  std::string out;
  int status = run_here({"fqtss", "-m", "r", "-i", "zv1", "-t", "3"}, &out);
  spawner.join();
  ASSERT_GT(sender, 0);
  int sender_status = 0;
  waitpid(sender, &sender_status, 0);
  EXPECT_TRUE(WIFEXITED(sender_status) && WEXITSTATUS(sender_status) == 0);
  EXPECT_EQ(status, 0) << out;
  for (const char* e : {"** Receive Mode **", "ifname : zv1", "time: 3", "----- Result -----", " - Class A : 200\n",
                        " - Class B : 200\n", " - Normal  : 200\n", " - Class A : 295 KB\n"})
    EXPECT_NE(out.find(e), std::string::npos) << e << "\n" << out;
  std::ifstream f(out_file);
  std::stringstream sent;
  sent << f.rdbuf();
  for (const std::string& e : {std::string("** Inifinite Send Mode **"), "dest mac addr : " + dest,
                              std::string("class a priority : 5"), std::string("class b priority : 4"),
                              std::string("class a bandwidth : 30 Mbps"), std::string("class b bandwidth : 20 Mbps")})
    EXPECT_NE(sent.str().find(e), std::string::npos) << e << "\n" << sent.str();
}

TEST_F(TrafficClasses, ALinkThatIsDownEndsTheTestAtOnce) {
  ASSERT_TRUE(ip({"link", "set", "zv0", "up"}));  // its peer stays down: no carrier
  std::string out;
  EXPECT_EQ(run_here({"fqtss", "-m", "r", "-i", "zv0", "-t", "5"}, &out), -1);
  EXPECT_NE(out.find("Because ethernet link is down, program is shutdown"), std::string::npos) << out;
}

TEST_F(TrafficClasses, RefusedStreamOptionsFailTheTest) {
  ASSERT_TRUE(ip({"link", "set", "zv0", "up"}));
  ASSERT_TRUE(ip({"link", "set", "zv1", "up"}));
  board::emu::avb::fail_requests(EIO);
  std::string out;
  EXPECT_EQ(run_here({"fqtss", "-m", "r", "-i", "zv0", "-t", "1", "-p", "3"}, &out), -1);
  EXPECT_NE(out.find("set_avb_opt error"), std::string::npos) << out;
  board::emu::avb::reset();
}

// The firmware writer as a script runs it: every failure it prints ends the
// program with a status other than 0.
TEST(ZelboxFirmwareExit, EveryPrintedFailureEndsWithAFailingStatus) {
  zeltest::ScopedBoardRoot root;
  std::string good(5000, '\0');
  for (size_t i = 0; i < good.size(); ++i) good[i] = static_cast<char>(i * 13 + 1);
  const uint32_t size = static_cast<uint32_t>(good.size()), zero = 0;
  memcpy(&good[28], &size, 4);
  memcpy(&good[24], &zero, 4);
  const uint32_t crc = zel_crc32_image(good.data(), good.size(), 0, 1);
  memcpy(&good[24], &crc, 4);
  std::string damaged = good;
  damaged[100] ^= 0x20;
  root.write_file("/mnt/SD0/good.rom", good);
  root.write_file("/mnt/SD0/damaged.rom", damaged);
  struct Case {
    std::vector<std::string> args;
    bool ok;
    const char* printed;
  } cases[] = {
      {{"-f", "/mnt/SD0/good.rom", "-t", "bootloader", "-n", "0"}, true, "Success"},
      {{"-f", "/mnt/SD0/damaged.rom", "-t", "bootloader", "-n", "0"}, false, "file CRC error"},
      {{"-f", "/mnt/SD0/damaged.rom", "-t", "kernel"}, false, "file CRC error"},
      {{"-f", "/mnt/SD0/none.rom", "-t", "kernel"}, false, "cannot open file."},
      {{"-f", "/mnt/SD0/good.rom", "-t", "boot"}, false, "invalid type(-t) argument"},
      {{"-t", "kernel"}, false, "Usage:"},
  };
  ASSERT_EQ(setenv("ZEL_BOARD_ROOT", root.dir().c_str(), 1), 0);
  for (const Case& c : cases) {
    std::vector<std::string> command = zeltest::program_command(ZELBOX_PROGRAM);
    command.push_back("firmware_update");
    command.insert(command.end(), c.args.begin(), c.args.end());
    const zeltest::ToolResult run = zeltest::run_tool(command, {true, zeltest::ToolErr::capture});
    const std::string printed = run.out + run.err;
    SCOPED_TRACE(c.args[1]);
    EXPECT_EQ(run.status == 0, c.ok) << run.status << "\n" << printed;
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
  }
  unsetenv("ZEL_BOARD_ROOT");
}

}  // namespace
