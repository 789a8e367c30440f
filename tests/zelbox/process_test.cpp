// The bench tool where it ends or spans processes: the watchdog's reset ends
// the emulated board (the test runs the tool in a child and sees its end),
// and the traffic-class test sends from the zelbox program over a pair of
// virtual Ethernet links in a network namespace of the test's own while
// this process counts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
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
    if (unshare(CLONE_NEWNET) != 0)
      GTEST_SKIP() << "cannot create a network namespace here (needs root): " << strerror(errno);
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
  int run_here(const std::vector<std::string>& args, std::string* out) { return zeltest::run_zelbox(args, out, false); }
  zeltest::ScopedBoardRoot root;
};

TEST_F(TrafficClasses, ReceiveCountsWhatSendSentPerClass) {
  ASSERT_TRUE(ip({"link", "set", "zv0", "up"}));
  ASSERT_TRUE(ip({"link", "set", "zv1", "up"}));
  zelbox_set_second_ms(400);
  const std::string out_file = root.dir() + "/sender.txt";
  const std::string dest = mac("zv1");
  pid_t sender = -1;
  // The receiver's packet socket is bound to its link once the namespace's
  // packet sockets list one on that link's index.
  auto receiver_bound = [index = if_nametoindex("zv1")] {
    std::ifstream sockets("/proc/self/net/packet");
    std::string line;
    std::getline(sockets, line);  // the heading
    while (std::getline(sockets, line)) {
      std::istringstream fields(line);
      std::string sk, refs, type, proto;
      unsigned iface = 0;
      if (fields >> sk >> refs >> type >> proto >> iface && iface == index) return true;
    }
    return false;
  };
  std::thread spawner([&] {
    for (int i = 0; i < 1000 && !receiver_bound(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> args = zeltest::program_command(ZELBOX_PROGRAM);
    args.insert(args.end(),
                {"fqtss", "-m", "s", "-i", "zv0", "-d", dest, "-a", "30", "-b", "20", "-p", "5", "-q", "4"});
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

// ---- The zelbox program on an emulated board ----

// The program as a technician runs it, on the fixture's root: what it
// prints (standard output and error together) and how it ends.
class ZelboxProgram : public zeltest::BoardRootTest {
 protected:
  std::unique_ptr<zeltest::ChildProgram> start(const std::vector<std::string>& args,
                                               const std::vector<std::string>& env = {}) {
    return std::make_unique<zeltest::ChildProgram>(ZELBOX_PROGRAM, "zelbox", root.dir(), zeltest::fresh_ipc_keys(), env,
                                                   args);
  }
  // Runs to its end: the exit status (-1 when a signal or the time-out
  // ended it) and what it printed.
  int run(const std::vector<std::string>& args, std::string* out, const std::vector<std::string>& env = {}) {
    auto p = start(args, env);
    const int status = p->wait_exit(20000);
    if (status == -1) p->signal(SIGKILL);
    *out = p->out() + p->err();
    return status != -1 && WIFEXITED(status) ? static_cast<int8_t>(WEXITSTATUS(status)) : -1;
  }
};

// The wait for an acceleration event has no end; the sensor's own clock
// wakes it when a sample leaves the threshold: an impact 200 ms after the
// open, or noise alone past a tiny threshold.
TEST_F(ZelboxProgram, SensorPollReportsEachEventAsItComes) {
  struct Case {
    const char* threshold;
    std::vector<std::string> env;
    const char* adc;
  } cases[] = {
      {"1.2", {"ZEL_GSENSOR_IMPACT_MS=200"}, "[event threshold] 1.200000G (ADC 1229)"},
      {"0.01", {}, "[event threshold] 0.010000G (ADC 10)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    auto p = start({"sensortest", "-m", "poll", "-t", c.threshold}, c.env);
    EXPECT_TRUE(p->wait_output("<<<<<<<<<<<<<< ACCELERATION EVENT >>>>>>>>>>>>>>", 10000)) << p->out() << p->err();
    EXPECT_NE(p->out().find(c.adc), std::string::npos) << p->out();
    EXPECT_EQ(p->out().find("poll timeout"), std::string::npos) << p->out();
    EXPECT_EQ(p->wait_exit(100), -1) << "the wait ends only when the technician stops it";
    p->signal(SIGKILL);
    p->wait_exit(5000);
  }
}

// A register write stays in the block from one run of the tool to the next,
// as in the chip: a later run reads it back, and so does the board's record
// of the block (its state file).
TEST_F(ZelboxProgram, RegisterWritesPersistBetweenRuns) {
  struct Case {
    const char* block;
    const char* offset;
    const char* value;
    const char* shown;
    const char* state_file;
    uint32_t width;
  } cases[] = {
      {"0", "4", "0x12345678", "value,0x12345678", "/.board/satareg-f0820000.regs", 4},
      {"1", "0x10", "0xA5", "value,0x000000A5", "/.board/satareg-f0830000.regs", 1},
      {"2", "0x7FC", "0xCAFEF00D", "value,0xCAFEF00D", "/.board/satareg-f0850000.regs", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    std::string out;
    ASSERT_EQ(run({"satareg", "-c", c.block, "-o", c.offset, "-v", c.value, "-p", "1"}, &out), 0) << out;
    ASSERT_EQ(run({"satareg", "-c", c.block, "-o", c.offset, "-r", "1", "-p", "1"}, &out), 0) << out;
    EXPECT_NE(out.find(c.shown), std::string::npos) << out;
    const std::string regs = root.read_file(c.state_file);
    ASSERT_EQ(regs.size(), 2048u);
    uint32_t stored = 0;
    memcpy(&stored, regs.data() + std::stoul(c.offset, nullptr, 0), c.width);
    EXPECT_EQ(stored, std::stoul(c.value, nullptr, 0));
  }
}

// The FM transmitter keeps its carrier and registers between runs, and the
// dump shows them on the console and in the kernel's log.
TEST_F(ZelboxProgram, FmTransmitterDumpShowsWhatEarlierRunsSet) {
  std::string out;
  ASSERT_EQ(run({"fmt", "v", "0E", "12"}, &out), 0) << out;
  EXPECT_NE(out.find("RegAddr:0x0E, RegVal:0x12"), std::string::npos) << out;
  ASSERT_EQ(run({"fmt", "s", "107000"}, &out), 0) << out;
  ASSERT_EQ(run({"fmt", "g"}, &out), 0) << out;
  const char* shown[] = {"fmt: carrier 107000 kHz\n",
                         "fmt: reg[0x00] 00 00 00 00 00 00 00 00 00 00 00 00 00 00 12 00\n",
                         "fmt: reg[0xF0] 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"};
  const std::string log = root.read_file("/.board/kernel.log");
  for (const char* line : shown) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
}

// A value that is not a number in its option's range is refused with the
// usage and a failing exit, before any device is touched.
TEST_F(ZelboxProgram, OptionValuesOutOfRangeAreRefused) {
  std::string out;
  ASSERT_EQ(run({"satareg", "-c", "0", "-o", "0", "-v", "0x55"}, &out), 0) << out;
  ASSERT_EQ(run({"fmt", "v", "0E", "12"}, &out), 0) << out;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* usage;
  } cases[] = {
      {{"satareg", "-c", "0", "-o", "0", "-v", "zz"}, -1, "|  satareg [USAGE]"},
      {{"satareg", "-c", "0", "-o", "0", "-v", "0x100000000"}, -1, "|  satareg [USAGE]"},
      {{"satareg", "-c", "0", "-o", "-4", "-r", "1"}, -1, "|  satareg [USAGE]"},
      {{"satareg", "-c", "x", "-o", "0", "-r", "1"}, -1, "|  satareg [USAGE]"},
      {{"fmt", "v", "zz", "yy"}, -1, "|  fmt [USAGE]"},
      {{"fmt", "v", "0E", "1G"}, -1, "|  fmt [USAGE]"},
      {{"fmt", "s", "107000kHz"}, -1, "|  fmt [USAGE]"},
      {{"ciphertest", "-a", "4294967296", "-o", "0", "-k", "0", "-d", "0"}, -1, "|  ciphertest [USAGE]"},
      {{"ciphertest", "-a", "0", "-o", "-4294967295", "-k", "0", "-d", "0"}, -1, "|  ciphertest [USAGE]"},
      {{"ciphertest", "-a", "aes", "-o", "0", "-k", "0", "-d", "0"}, -1, "|  ciphertest [USAGE]"},
      {{"getidtest", "4294967296"}, 1, "|  getidtest [USAGE]"},
      {{"getidtest", "zero"}, 1, "|  getidtest [USAGE]"},
      {{"sensortest", "-m", "set", "-v", "99999999999"}, -1, "|  sensortest [USAGE]"},
      {{"sensortest", "-m", "read", "-v", "10ms"}, -1, "|  sensortest [USAGE]"},
      {{"sensortest", "-m", "poll", "-t", "nan"}, -1, "|  sensortest [USAGE]"},
      {{"sensortest", "-m", "calib", "-x", "1", "-y", "2", "-z", "3e"}, -1, "|  sensortest [USAGE]"},
      {{"thermistor", "-m", "read", "-v", "4294967297"}, -1, "|  thermistor [USAGE]"},
      {{"fqtss", "-m", "r", "-i", "lo", "-t", "-1"}, -1, "|  fqtss [USAGE]"},
      {{"fqtss", "-m", "s", "-i", "lo", "-d", "02:00:00:00:00:01", "-p", "8"}, -1, "|  fqtss [USAGE]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    EXPECT_EQ(run(c.args, &out), c.status) << out;
    EXPECT_NE(out.find(c.usage), std::string::npos) << out;
    EXPECT_NE(out.find("invalid argument"), std::string::npos) << out;
    for (const char* touched : {"mmap Success", "Open OK", "G UNIT", "RegAddr", "** Receive Mode **", "Mode **"})
      EXPECT_EQ(out.find(touched), std::string::npos) << touched << "\n" << out;
  }
  // The registers hold what the accepted runs wrote.
  ASSERT_EQ(run({"satareg", "-c", "0", "-o", "0", "-r", "1", "-p", "1"}, &out), 0) << out;
  EXPECT_NE(out.find("value,0x00000055"), std::string::npos) << out;
  ASSERT_EQ(run({"fmt", "g"}, &out), 0) << out;
  EXPECT_NE(out.find("fmt: reg[0x00] 00 00 00 00 00 00 00 00 00 00 00 00 00 00 12 00\n"), std::string::npos) << out;
}

// The endless read modes as a log takes them: standard output is a file
// here, and each measurement is in it as soon as it is printed, long
// before the next one (30 s later) or a full stdio buffer.
TEST_F(ZelboxProgram, EndlessReadsReachALogAsTheyArePrinted) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"thermistor", "-m", "read", "-v", "30000"}, "NTC thermistor: ADC("},
      {{"sensortest", "-m", "read", "-v", "30000"}, "------------------- # of evnet: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto p = start(c.args);
    EXPECT_TRUE(p->wait_output(c.line, 10000)) << "not in the log: " << c.line << "\n" << p->out();
    p->signal(SIGKILL);
    p->wait_exit(5000);
  }
}

// A register window or the FM transmitter whose state file cannot be made
// is a failing device: the tool says so, fails, and shows no value that the
// next run would not see; with the file back, the next run finds the
// power-on state, so nothing was kept.
TEST_F(ZelboxProgram, AStateFileThatCannotBeMadeFailsTheDevice) {
  namespace fs = std::filesystem;
  // A folder of each state file's name stands in the way.
  const std::string regs = root.path("/.board/satareg-f0820000.regs"), fmt = root.path("/.board/fmt.regs");
  ASSERT_TRUE(fs::create_directories(regs));
  ASSERT_TRUE(fs::create_directories(fmt));
  std::string out;
  EXPECT_EQ(run({"satareg", "-c", "0", "-o", "4", "-v", "0x12345678", "-p", "1"}, &out), -1) << out;
  EXPECT_NE(out.find("mmap Fail - phy-addr[0xf0820000]"), std::string::npos) << out;
  EXPECT_EQ(out.find("value,"), std::string::npos) << out;
  EXPECT_EQ(run({"fmt", "s", "107000"}, &out), -1) << out;
  EXPECT_NE(out.find("[FMT CTRL] cannot open driver"), std::string::npos) << out;
  EXPECT_EQ(run({"fmt", "v", "0E", "12"}, &out), -1) << out;
  EXPECT_EQ(out.find("RegAddr"), std::string::npos) << out;
  fs::remove_all(regs);
  fs::remove_all(fmt);
  ASSERT_EQ(run({"satareg", "-c", "0", "-o", "4", "-r", "1", "-p", "1"}, &out), 0) << out;
  EXPECT_NE(out.find("value,0x00000000"), std::string::npos) << out;
  ASSERT_EQ(run({"fmt", "g"}, &out), 0) << out;
  EXPECT_NE(out.find("fmt: carrier 88100 kHz\n"), std::string::npos) << out;
  EXPECT_NE(out.find("fmt: reg[0x00] 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"), std::string::npos) << out;
}

// A whole rom image of n bytes (under 4 MB): its size and CRC in the header.
std::string whole_rom(size_t n, unsigned seed = 13) {
  std::string rom(n, '\0');
  for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<char>(i * seed + 1);
  const uint32_t size = static_cast<uint32_t>(rom.size()), zero = 0;
  memcpy(&rom[28], &size, 4);
  memcpy(&rom[24], &zero, 4);
  const uint32_t crc = zel_crc32_image(rom.data(), rom.size(), 0, 1);
  memcpy(&rom[24], &crc, 4);
  return rom;
}

// A whole mtd image: the payload's size and the CRC in its 64-byte header.
std::string whole_mtd(size_t payload) {
  std::string mtd(64 + payload, '\0');
  for (size_t i = 0; i < mtd.size(); ++i) mtd[i] = static_cast<char>(i * 7 + 5);
  const uint32_t size = static_cast<uint32_t>(payload), zero = 0;
  memcpy(&mtd[56], &size, 4);
  memcpy(&mtd[12], &zero, 4);
  const uint32_t crc = zel_crc32_update(mtd.data(), mtd.size(), 0);
  memcpy(&mtd[12], &crc, 4);
  return mtd;
}

// The firmware writer as a script runs it: every failure it prints ends the
// program with a status other than 0.
TEST(ZelboxFirmwareExit, EveryPrintedFailureEndsWithAFailingStatus) {
  zeltest::ScopedBoardRoot root;
  const std::string good = whole_rom(5000);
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

// The two writes that destroyed what the board boots, as a bench user runs
// them: a ramdisk with a kernel size that wrapped onto the kernel, and an mtd
// image with no payload that erased its area. Both are refused with a
// failing status and no success printed, and the flash files keep every
// byte.
TEST_F(ZelboxProgram, AWriteThatWouldDestroyTheBootImagesIsRefused) {
  root.write_file("/mnt/SD/linux.rom", whole_rom(40000));
  root.write_file("/mnt/SD/ramdisk.rom", whole_rom(9000, 29));
  root.write_file("/mnt/SD/zelchip_mtd.rom", whole_mtd(40000));
  root.write_file("/mnt/SD/empty_mtd.rom", whole_mtd(0));
  std::string out;
  ASSERT_EQ(run({"firmware_update", "-f", "/mnt/SD/linux.rom", "-t", "kernel"}, &out), 0) << out;
  ASSERT_EQ(run({"firmware_update", "-f", "/mnt/SD/zelchip_mtd.rom", "-t", "mtd"}, &out), 0) << out;
  const std::string hidden = root.read_file("/.board/ndda.hidden.img");
  const std::string mtd = root.read_file("/.board/ndda.mtd.img");
  ASSERT_EQ(hidden.substr(4096, 40000), whole_rom(40000));
  ASSERT_EQ(mtd.size(), 40000u);
  struct Case {
    std::vector<std::string> args;
    const char* printed;
  } cases[] = {
      {{"-f", "/mnt/SD/ramdisk.rom", "-t", "ramdisk", "-k", "2097152"}, "invalid kernel size (2097152)"},
      {{"-f", "/mnt/SD/ramdisk.rom", "-t", "ramdisk", "-k", "4294967297"}, "invalid kernel size (4294967297)"},
      {{"-f", "/mnt/SD/ramdisk.rom", "-t", "ramdisk", "-k", "4MB"}, "invalid kernel size (4MB)"},
      {{"-f", "/mnt/SD/empty_mtd.rom", "-t", "mtd"}, "empty_mtd.rom holds nothing to write"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"firmware_update"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    EXPECT_EQ(run(args, &out), -1) << out;
    EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    EXPECT_EQ(out.find("SUCCESS"), std::string::npos) << out;
    EXPECT_TRUE(root.read_file("/.board/ndda.hidden.img") == hidden) << "the kernel area changed";
    EXPECT_TRUE(root.read_file("/.board/ndda.mtd.img") == mtd) << "the mtd area changed";
  }
}

}  // namespace
