// The bench tool's subcommands against their emulated devices: one row per
// run, with what it must print, its exit status and what the device saw.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/rtc.h>
#include <linux/spi/spidev.h>
#include <linux/watchdog.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "board/cipher.h"
#include "board/emu/cipher.h"
#include "board/emu/cpuinfo.h"
#include "board/emu/device.h"
#include "board/emu/gsensor.h"
#include "board/emu/input.h"
#include "board/emu/nand_flash.h"
#include "board/emu/peripherals.h"
#include "board/emu/rtc.h"
#include "board/emu/satareg.h"
#include "board/emu/spidev.h"
#include "board/emu/sysfs.h"
#include "board/emu/uart.h"
#include "board/emu/watchdog.h"
#include "board/flash.h"
#include "board/satareg.h"
#include "board/test_clock.h"
#include "recorder/app/fwupdate/zel_fw_rom.h"
#include "tests/support/board_root.h"
#include "tests/zelbox/run_zelbox.h"
#include "tools/zelbox/zelbox.h"

namespace {

using namespace board::emu;
using zeltest::ScopedBoardRoot;

// One row of the table. Rows are filled by position, so the field order is part of the table's
// layout: a row that needs a later field must write something for those before it, such as {} for
// absent or nullptr for setup, while fields left off the end take their defaults. A new field
// belongs at the end, with a default.
struct Case {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* label;
  std::vector<std::string> args;  // after "zelbox"
  // Compared with what zelbox_main returns, not with a process exit code, so a failure stays -1
  // here and does not turn into 255.
  int status;
  // Each text is searched from the end of the one found before it. Standard error is appended
  // after all of standard output, so texts from it come last in a row even if the tool printed
  // them first.
  std::vector<std::string> expect;  // texts the output holds, in this order
  // Searched in the whole output, wherever the expected texts were found.
  std::vector<std::string> absent = {};
  // Runs on the test's thread before the tool starts, to put files in the board root and devices
  // in the wanted state.
  std::function<void(ScopedBoardRoot&)> setup = nullptr;
  // Runs last, after the output has been judged and even when that failed. An ASSERT_ inside it
  // leaves only the lambda.
  std::function<void(ScopedBoardRoot&)> check = nullptr;
  // Started just before the tool on a thread of its own and joined before anything is judged. It
  // may run before the tool has opened its device, so it has to wait for that itself.
  std::function<void()> during = nullptr;  // runs beside the subcommand
};

// GoogleTest prints a parameter with this operator; without it, the names of failing rows would
// come with a raw dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.label; }

// The device lookup, with the path put in the failure when it gives null. EXPECT_ is used because
// ASSERT_ cannot be used in a function that returns a value.
template <class T>
std::shared_ptr<T> dev(const char* path) {
  // The type has to be the one registered for that path: the same SpiBus type serves both spidev
  // paths in the table, for instance.
  auto d = device<T>(path);
  EXPECT_NE(d, nullptr) << path;
  return d;
}

// The index is the number given to the tool's -c option; the table of physical base addresses
// turns it into the emulated register block.
std::shared_ptr<SataregBlock> block(int i) { return register_unit<SataregBlock>(board::satareg::kBlockBase[i]); }

// The whole /sys/ tree is one emulated device, so the attribute's path is passed to it as an
// argument and not used for the lookup.
std::vector<std::string> sysfs_writes(const char* path) { return dev<Sysfs>("/sys/")->writes(path); }

// Devices are touched only inside the lambdas, which matters because this table is built before
// main starts, when no board root exists yet. Each row runs as a test of its own with a fresh
// root, so no row may rely on what another one left behind.
const Case kCases[] = {
    // ---- main program ----
    {"no_subcommand",
     {},
     -1,
     {"==== [main param list] ====", "  1. \"spitest\"", "  16. \"fqtss\"", "==========================="}},
    {"unknown_name", {"SPITEST"}, -1, {"==== [main param list] ===="}},
    {"prefix_is_no_name", {"spi"}, -1, {"  9. \"firmware_update\""}},
    {"fmt_alone_prints_its_usage", {"fmt"}, -1, {"|  fmt [USAGE]", "zelbox fmt s 107000"}},

    // ---- spitest ----
    {"spi_panel_option_ends_parsing",
     {"spitest", "-y", "1", "-d", "/dev/spidev0.0"},
     -1,
     {"ili9340d lcd on", "cannot open file !! dev_fd[-1]"}},
    {"spi_ili9340d_sequence",
     {"spitest", "-d", "/dev/spidev0.0", "-y", "1"},
     0,
     {"ili9340d lcd on"},
     {"ERROR"},
     nullptr,
     [](ScopedBoardRoot&) {
       // The bus has recorded what the tool sent, both as single words and as whole transfers with
       // their settings.
       auto spi = dev<SpiBus>("/dev/spidev0.0");
       auto words = spi->words();
       // The three lookups below need these words to exist; a shorter record ends the check here
       // and is not read past its end.
       ASSERT_GE(words.size(), 3u);
       // Words are nine bits wide: bit 8 is clear for a command and set for a parameter.
       EXPECT_EQ(words[0], 0x011);  // command 0x11, then the wait, then command 0xCF
       EXPECT_EQ(words[1], 0x0CF);
       // 0x100 is bit 8 plus 0x00, the first parameter of command 0xCF.
       EXPECT_EQ(words[2], 0x100);
       // The settings are judged on the first transfer alone.
       auto t = spi->transfers().front();
       EXPECT_EQ(t.bits_per_word, 9);
       EXPECT_EQ(t.speed_hz, 2000000u);
       EXPECT_EQ(t.mode, SPI_MODE_0);
       EXPECT_TRUE(t.cs_change);
       // The whole list is compared, so a second write to the attribute would fail as well as a
       // wrong value. The sftc350h panel wants "14" in the same place.
       EXPECT_EQ(sysfs_writes(kSpiPortAttribute), std::vector<std::string>{"8"});
     }},
    {"spi_sftc350h_sequence",
     {"spitest", "-d", "/dev/spidev0.0", "-z", "1"},
     0,
     {"sftc350h lcd on"},
     {},
     nullptr,
     [](ScopedBoardRoot&) {
       auto words = dev<SpiBus>("/dev/spidev0.0")->words();
       ASSERT_EQ(words.size(), 80u);  // 83 rows less two waits and the end
       // Command 0xC0 with parameters 0x0C and 0x0C, then command 0xC1 with 0x42: bit 8 again
       // marks the parameters.
       EXPECT_EQ(std::vector<uint16_t>(words.begin(), words.begin() + 5),
                 (std::vector<uint16_t>{0x0C0, 0x10C, 0x10C, 0x0C1, 0x142}));
       // A different value from the one the ili9340d row expects, so this also shows that the
       // panel option picks the port setting.
       EXPECT_EQ(sysfs_writes(kSpiPortAttribute), std::vector<std::string>{"14"});
     }},
    {"spi_hx8347_sequence",
     {"spitest", "-d", "/dev/spidev0.0", "-x", "1"},
     0,
     {"hx8347 lcd on"},
     {},
     nullptr,
     [](ScopedBoardRoot&) {
       auto t = dev<SpiBus>("/dev/spidev0.0")->transfers();
       // A row of this panel's table takes two transfers, the register index and then its value,
       // so the 59 rows left make 118.
       ASSERT_EQ(t.size(), 2u * (67 - 8));  // 67 rows less seven waits and the end
       EXPECT_EQ(t[0].mode, SPI_MODE_3);
       // The leading byte tells the two kinds apart: 0x70 comes before an index and 0x72 before a
       // value. Here index 0x60 is selected and then given 0x08.
       EXPECT_EQ(t[0].bytes, (std::vector<uint8_t>{0x70, 0x60}));
       EXPECT_EQ(t[1].bytes, (std::vector<uint8_t>{0x72, 0x08}));
       // Odd entries are values, so this is the value of the second row.
       EXPECT_EQ(t[3].bytes, (std::vector<uint8_t>{0x72, 0x02}));
     }},
    {"spi_panel_short_transfer_fails",
     {"spitest", "-d", "/dev/spidev0.0", "-y", "1"},
     -1,
     {"spi_lcd_on_ili9340d: ERROR spi send index (ret=1)!!!"},
     {},
     [](ScopedBoardRoot&) { dev<SpiBus>("/dev/spidev0.0")->short_transfers_from(3); }},
    {"spi_hx8347_value_failure",
     {"spitest", "-d", "/dev/spidev0.0", "-x", "1"},
     -1,
     {"spi_lcd_on_hx8347: ERROR spi send instruction (ret=1)!!!", "spi_lcd_on_hx8347: ERROR spi send index (ret=1)!!!"},
     {},
     [](ScopedBoardRoot&) { dev<SpiBus>("/dev/spidev0.0")->short_transfers_from(1); }},
    {"spi_file_loop_back",
     {"spitest", "-f", "/tmp/in.bin", "-d", "/dev/spidev1.0", "-t", "/tmp/out.bin"},
     0,
     {"devname[/dev/spidev1.0], filename[/tmp/in.bin], target_name[/tmp/out.bin]", "pos [5000]", "temp_ret [5000]",
      "end_time - start_time["},
     {},
     [](ScopedBoardRoot& r) {
       std::string data(5000, '\0');
       // Multiplying by 7 and keeping the low eight bits runs through all 256 byte values in every
       // 256 bytes, zero included, so a copy that treats the data as text would show.
       for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
       r.write_file("/tmp/in.bin", data);
       // If the tool did not empty the dump on opening it, 4000 of these bytes would remain after
       // the 5000 new ones and the comparison below would fail.
       r.write_file("/tmp/out.bin", std::string(9000, 'x'));  // an older, longer dump
     },
     [](ScopedBoardRoot& r) {
       // The dump holds what came back from the bus, so equality shows that the bytes went out,
       // returned and were written in order.
       EXPECT_EQ(r.read_file("/tmp/out.bin"), r.read_file("/tmp/in.bin"));
       auto t = dev<SpiBus>("/dev/spidev1.0")->transfers();
       ASSERT_EQ(t.size(), 3u);  // 2048 + 2048 + 904
       EXPECT_EQ(t[2].bytes.size(), 904u);
     }},
    {"spi_file_transfer_fails",
     {"spitest", "-f", "/tmp/in.bin", "-d", "/dev/spidev0.0", "-t", "/tmp/out.bin"},
     -1,
     {"can't send spi message !!!  ret[-1], read_byte[100], pos[0]"},
     {"temp_ret"},
     [](ScopedBoardRoot& r) {
       // A hundred bytes fit in one transfer, which is why the message expected above has
       // read_byte[100] and pos[0].
       r.write_file("/tmp/in.bin", std::string(100, 'a'));
       // The request number has the size of the message in it, so this one stands for messages of
       // a single transfer.
       dev<SpiBus>("/dev/spidev0.0")->fail_request(SPI_IOC_MESSAGE(1), EIO);
     }},
    {"spi_missing_dump_file",
     {"spitest", "-f", "/tmp/in.bin", "-d", "/dev/spidev0.0"},
     -1,
     {"===> devname[/dev/spidev0.0], filename[/tmp/in.bin], target_name[(null)]", "|  spitest [USAGE]"}},
    {"spi_no_device",
     {"spitest", "-f", "/tmp/in.bin", "-d", "/dev/spidev0.0", "-t", "/tmp/o"},
     -1,
     {"cannot open file !! dev_fd[-1], file_fd["},
     {},
     [](ScopedBoardRoot& r) {
       // The input file exists, so the device is the only thing that cannot be opened. The file's
       // descriptor is printed too, but its number is not fixed and the expected text stops before
       // it.
       r.write_file("/tmp/in.bin", "x");
       dev<SpiBus>("/dev/spidev0.0")->set_present(false);
     }},

    // ---- uarttest ----
    {"uart_without_device", {"uarttest"}, -1, {"|  uarttest [USAGE]"}},
    {"uart_absent_device", {"uarttest", "-f", "/dev/ttyZEL9"}, -1, {"Cannot open device [/dev/ttyZEL9]"}},
    {"uart_console_exit_over_two_reads",
     {"uarttest", "-f", Uart::kPath},
     0,
     {"UART GPS TEST: baudrate(B9600) h/w flow control(no CRTSCTS)", "########## console mode ##########",
      "Exit string: 'exit!'", "exit!"},
     {},
     [](ScopedBoardRoot&) {
       // The exit string is cut in two, so the tool has to remember how much of it has matched
       // from one read to the next.
       dev<Uart>(Uart::kPath)->send({"exi", "t!"});
     },
     [](ScopedBoardRoot&) { EXPECT_EQ(dev<Uart>(Uart::kPath)->output(), "exit!"); }},
    {"uart_console_broken_run_then_exit",
     {"uarttest", "-f", Uart::kPath},
     0,
     {"exxit!a\r\nexit!"},
     {},
     [](ScopedBoardRoot&) {
       // What follows the exit string comes in the same write: sent later,
       // it would reach a line whose settings the tool has put back (echo
       // on) before it closed the port, on a busy machine.
       dev<Uart>(Uart::kPath)->send({"exxit!", "a\r", "exit!never"});
     },
     [](ScopedBoardRoot&) { EXPECT_EQ(dev<Uart>(Uart::kPath)->output(), "exxit!a\r\nexit!"); }},
    {"uart_console_hang_up_fails",
     {"uarttest", "-f", Uart::kPath},
     -1,
     {"the line hung up"},
     {},
     [](ScopedBoardRoot&) {
       // "exi" is only the start of "exit!", so the tool is still waiting for the rest when the
       // line goes down; it has to stop with an error and not read on for ever.
       auto u = dev<Uart>(Uart::kPath);
       u->send({"exi"});
       u->hang_up_after_sending();
     }},
    {"uart_transfer_file",
     {"uarttest", "-f", Uart::kPath, "-t", "/tmp/send.txt"},
     0,
     {"########## transfer file mode ##########"},
     {},
     [](ScopedBoardRoot& r) { r.write_file("/tmp/send.txt", std::string(3000, 'q') + "end"); },
     [](ScopedBoardRoot&) {
       auto u = dev<Uart>(Uart::kPath);
       // The far end may take the last bytes after the tool has returned. This waits for up to 200
       // times 5 ms, about a second, and stops as soon as 3003 bytes are there: 3000 plus the
       // three of "end".
       for (int i = 0; i < 200 && u->output().size() < 3003; ++i)
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
       // Compared outside the loop, so a timeout shows up here as a shorter text.
       EXPECT_EQ(u->output(), std::string(3000, 'q') + "end");
     }},
    {"uart_transfer_missing_file",
     {"uarttest", "-f", Uart::kPath, "-t", "/tmp/none"},
     -1,
     {"(file_transfer_test:", ") cannot open file [/tmp/none]"}},
    {"uart_receive_file",
     {"uarttest", "-f", Uart::kPath, "-s", "/tmp/recv.bin"},
     0,
     {"########## receive file mode ##########", "received 11 bytes"},
     {},
     [](ScopedBoardRoot& r) {
       r.write_file("/tmp/recv.bin", std::string(100, 'z'));  // an older, longer file
       // Six bytes and then five make the 11 the tool reports. The hang-up is the normal end of
       // receive mode, with status 0, whereas in console mode it is a failure.
       auto u = dev<Uart>(Uart::kPath);
       u->send({"hello ", "world"});
       u->hang_up_after_sending();
     },
     [](ScopedBoardRoot& r) { EXPECT_EQ(r.read_file("/tmp/recv.bin"), "hello world"); }},

    // ---- eventtest ----
    {"event_without_device", {"eventtest"}, 1, {"Usage: evtest /dev/input/eventX", "Where X = input device number"}},
    {"event_absent_device", {"eventtest", "/dev/input/event9"}, 1, {"evtest: No such file or directory"}},
    {"event_keys_and_suspend",
     {"eventtest", "/dev/input/event2"},
     1,
     {"Input driver version is 1.0.1", "Input device ID: bus 0x19 vendor 0x1 product 0x1 version 0x100",
      "Input device name: \"zel-keypad\"", "Supported events:", "  Event type 0 (Sync)", "  Event type 1 (Key)",
      "    Event code 116 (Power)", "Testing ... (interrupt to exit)", "Event: type 1 (Key), code 116 (Power), value 1",
      "Event: type 1 (Key), code 116 (Power), value 0", "Event: type 1 (Key), code 103 (Up), value 1", "yyy",
      "evtest: error reading"},
     {"type 0 (Sync), code"},
     nullptr,
     [](ScopedBoardRoot&) {
       // Three key events lead to exactly one suspend request.
       EXPECT_EQ(sysfs_writes("/sys/power/state"), std::vector<std::string>{"mem"});
       // The fixture empties this log before each row, so any entry would come from this run.
       EXPECT_TRUE(command_log().empty());  // no shell line ran
     },
     [] {
       // This runs beside the tool. Keys are pressed only once the tool has the device open, and
       // the wait gives up after 400 times 5 ms, about two seconds, so the unplugging below is
       // still reached.
       auto keys = device<KeyInput>(kKeyDevice);
       for (int i = 0; i < 400 && keys->readers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
       keys->press(KEY_POWER);
       keys->release(KEY_POWER);
       keys->press(KEY_UP);
       // Gives the tool time to read the three events before the device goes away.
       std::this_thread::sleep_for(std::chrono::milliseconds(50));
       // The tool has no end of its own while it reads events: the read error caused here is what
       // brings it back, with status 1.
       keys->unplug();
     }},

    // ---- "." and ".." in device paths ----
    {"spi_dot_in_device_path",
     {"spitest", "-d", "/dev/./spidev0.0", "-y", "1"},
     0,
     {"ili9340d lcd on"},
     {"ERROR", "cannot open"},
     nullptr,
     [](ScopedBoardRoot&) { EXPECT_GE(dev<SpiBus>("/dev/spidev0.0")->words().size(), 3u); }},
    {"spi_device_path_above_the_root",
     {"spitest", "-d", "/dev/../../dev/spidev0.0", "-y", "1"},
     -1,
     {"cannot open file !! dev_fd[-1]"},
     {},
     nullptr,
     [](ScopedBoardRoot&) { EXPECT_TRUE(dev<SpiBus>("/dev/spidev0.0")->words().empty()); }},
    {"uart_dot_in_device_path",
     {"uarttest", "-f", "/dev/./ttyZEL0", "-t", "/tmp/send.txt"},
     0,
     {"########## transfer file mode ##########"},
     {"Cannot open device"},
     [](ScopedBoardRoot& r) { r.write_file("/tmp/send.txt", "over the dot"); },
     [](ScopedBoardRoot&) {
       auto u = dev<Uart>(Uart::kPath);
       // Twelve is the length of "over the dot". As in the plain transfer row, the bytes may
       // arrive a little after the tool has returned.
       for (int i = 0; i < 200 && u->output().size() < 12; ++i)
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
       EXPECT_EQ(u->output(), "over the dot");
     }},
    {"event_dotdot_in_device_path",
     {"eventtest", "/dev/../dev/input/event2"},
     1,
     {"Input device name: \"zel-keypad\"", "Event: type 1 (Key), code 116 (Power), value 1", "evtest: error reading"},
     {"evtest: No such file"},
     nullptr,
     nullptr,
     [] {
       // The lookup uses the plain device path, while the tool was given one with \"..\" in it; a
       // reader appearing here shows that both lead to the same device.
       auto keys = device<KeyInput>(kKeyDevice);
       for (int i = 0; i < 400 && keys->readers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
       keys->press(KEY_POWER);
       std::this_thread::sleep_for(std::chrono::milliseconds(50));
       // Ends the tool's reading loop with the expected read error.
       keys->unplug();
     }},

    // ---- rtctest ----
    // The clock runs while the tool starts, so the second it reads is not
    // fixed: from 23:59:55 on, its alarm five seconds later is past midnight.
    {"rtc_alarm_across_midnight",
     {"rtctest"},
     0,
     {"RTC Driver Test Example.", "Current RTC date/time is 31-12-2026, 23:59:5", "Alarm time now set to 00:00:0",
      "Counting 5 update (1/sec) interrupts from reading", "1\n2\n3\n4\n5\n", "Waiting 5 seconds for alarm...",
      "okay. Alarm rang.", "*** Test complete ***"},
     {},
     [](ScopedBoardRoot&) {
       auto rtc = dev<Rtc>("/dev/rtc0");
       struct rtc_time tm {};
       // The struct counts years from 1900 and months from 0, so 126 and 11 mean December 2026,
       // printed as 31-12-2026.
       tm.tm_year = 126;
       tm.tm_mon = 11;
       tm.tm_mday = 31;
       tm.tm_hour = 23;
       tm.tm_min = 59;
       // The expected texts leave out the last digit of the seconds. A start read at 55 gives an
       // alarm at 00:00:00 and one read at 59 gives 00:00:04, and both match "00:00:0".
       tm.tm_sec = 55;
       rtc->set(tm);
       rtc->set_rate(10);
     }},
    {"rtc_without_update_interrupts",
     {"rtctest"},
     0,
     {"...Update IRQs not supported.", "okay. Alarm rang."},
     {"Counting"},
     [](ScopedBoardRoot&) {
       auto rtc = dev<Rtc>("/dev/rtc0");
       // ENOTTY is the answer of a driver that does not know a request. The tool has to take it as
       // a clock without update interrupts, skip the counting and go on to the alarm, not fail.
       rtc->fail_request(RTC_UIE_ON, ENOTTY);
       rtc->set_rate(25);
     }},
    {"rtc_read_time_fails",
     {"rtctest"},
     -1,
     {"RTC_RD_TIME ioctl: Input/output error"},
     {"Test complete"},
     [](ScopedBoardRoot&) { dev<Rtc>("/dev/rtc0")->fail_request(RTC_RD_TIME, EIO); }},
    {"rtc_absent",
     {"rtctest"},
     -1,
     {"/dev/rtc0: No such file or directory"},
     {},
     [](ScopedBoardRoot&) { dev<Rtc>("/dev/rtc0")->set_present(false); }},

    // ---- wdttest (the reset itself: process_test.cpp) ----
    {"wdt_set_timeout_refused",
     {"wdttest"},
     -1,
     {"Timeout value : 15 sec", "Watchdog Driver Test Example.", "Not Supported IOCTL value",
      "watchdog ioctl: Invalid argument"},
     {"Keep Alive"},
     [](ScopedBoardRoot&) { dev<Watchdog>("/dev/watchdog")->fail_request(WDIOC_SETTIMEOUT, EINVAL); }},
    {"wdt_absent",
     {"wdttest"},
     -1,
     {"/dev/watchdog: No such device"},
     {},
     [](ScopedBoardRoot&) { dev<Watchdog>("/dev/watchdog")->set_present(false); }},

    // ---- getidtest ----
    {"getid_without_argument", {"getidtest"}, 1, {"|  getidtest [USAGE]"}},
    {"getid_chip_serial", {"getidtest", "0"}, 0, {"Serial\t\t: 0000000000000000\n"}},
    {"getid_serial_line_longer_than_a_piece",
     {"getidtest", "0"},
     0,
     {"Serial\t\t: 0123456789abcdef0123456789abcdef0123\n"},
     {},
     [](ScopedBoardRoot&) {
       // The serial has 36 digits and comes after another line. The expected text runs up to the
       // newline, so a number cut short or split by a line break would not match.
       dev<CpuInfo>("/proc/cpuinfo")->set_text("Hardware\t: x\nSerial\t\t: 0123456789abcdef0123456789abcdef0123\n");
     }},
    {"getid_no_serial_line",
     {"getidtest", "0"},
     1,
     {"no Serial line in /proc/cpuinfo"},
     {},
     [](ScopedBoardRoot&) { dev<CpuInfo>("/proc/cpuinfo")->set_text("Hardware\t: x\n"); }},
    {"getid_nand_serial", {"getidtest", "1"}, 0, {"SERIAL NUMBER(32BYTES) ZELNAND0123456789ABCDEF012345678\n"}},
    {"getid_other_number", {"getidtest", "2"}, 0, {"Input error, Enter [0 or 1]"}},

    // ---- tsiftest ----
    {"tsif_missing_options", {"tsiftest", "-t", "/tmp/ts"}, -1, {"|  tsiftest [USAGE]", "-d /dev/zel-tsif"}},
    {"tsif_capture_until_the_stream_breaks",
     {"tsiftest", "-t", "/tmp/ts.dump", "-d", "/dev/zel-tsif"},
     0,
     {"read[12032]firstbyte[0x47]", "read[1128]firstbyte[0x47]", "poll POLLERR"},
     {},
     [](ScopedBoardRoot& r) {
       // Longer than the 13160 bytes of the capture, so the size check below fails unless the old
       // dump is emptied first.
       r.write_file("/tmp/ts.dump", std::string(20000, 'x'));
       auto t = dev<Tsif>(board::bench::kTsifDevice);
       // 70 packets of 188 bytes arrive as one read of 64 packets, 12032 bytes, and one of the
       // remaining 6, 1128 bytes.
       t->feed_packets(70);
       // Called after the packets are queued: the tool has to take both reads first and then stop
       // on POLLERR, which counts as a normal end.
       t->break_stream();
     },
     [](ScopedBoardRoot& r) {
       std::string dump = r.read_file("/tmp/ts.dump");
       // A short dump would make the lookups below read past its end, so this one stops the check.
       ASSERT_EQ(dump.size(), 70u * 188);
       // Offset 188 is the start of the second packet, which opens with the transport stream sync
       // byte 0x47.
       EXPECT_EQ(static_cast<uint8_t>(dump[188]), 0x47);
       // The low four bits of a packet's fourth byte are the continuity counter; the 1 above them
       // says that the packet carries payload only.
       EXPECT_EQ(static_cast<uint8_t>(dump[188 + 3]), 0x11);  // continuity counter 1
       // What the tool asked for when it started the DMA. The 64 packets per interrupt are also
       // the size of the first read, 64 times 188.
       auto rec = dev<Tsif>(board::bench::kTsifDevice)->dma_record();
       EXPECT_EQ(rec.packets_per_interrupt, 64u);
       EXPECT_EQ(rec.interrupts_per_buffer, 16u);
       EXPECT_EQ(rec.flags, 0u);
     }},
    {"tsif_absent",
     {"tsiftest", "-t", "/tmp/ts", "-d", "/dev/zel-tsif"},
     -1,
     {"tsif driver open fail"},
     {},
     [](ScopedBoardRoot&) { dev<Tsif>(board::bench::kTsifDevice)->set_present(false); }},
    {"tsif_dma_refused",
     {"tsiftest", "-t", "/tmp/ts", "-d", "/dev/zel-tsif"},
     -1,
     {"error IOCTL_TSIF_DMA_START ioctl !!!"},
     {},
     [](ScopedBoardRoot& r) {
       // The dump file can be opened, so the refused DMA start is the only thing that goes wrong.
       r.write_file("/tmp/ts", "");
       dev<Tsif>(board::bench::kTsifDevice)->fail_request(board::bench::kTsifDmaStart, EBUSY);
     }},
    {"tsif_dump_not_writable",
     {"tsiftest", "-t", "/nodir/ts", "-d", "/dev/zel-tsif"},
     -1,
     {"cannot open the dump file [/nodir/ts]"}},

    // ---- satareg ----
    {"satareg_without_options", {"satareg", "-c", "0"}, -1, {"|  satareg [USAGE]", "0: 0xB0810000, 1: 0xB0860000;"}},
    {"satareg_word_misaligned",
     {"satareg", "-c", "0", "-o", "0x201", "-v", "0x17"},
     -1,
     {"mmap Success - phy-addr[0xf0820000]", "offset aligne mismatch !!!"},
     {},
     nullptr,
     [](ScopedBoardRoot&) { EXPECT_TRUE(block(0)->writes().empty()); }},
    {"satareg_byte_write",
     {"satareg", "-c", "1", "-o", "0x201", "-v", "0x17"},
     0,
     {"mmap Success - phy-addr[0xf0830000]", "offset[513], value[23], read_cnt[0]",
      " [addr:\33[0;33m0xF0830201\33[0m value:\33[0;31m0x17\33[0m]\n -  -  -  V    -  V  V  V \n"},
     {},
     nullptr,
     [](ScopedBoardRoot&) {
       // The record of register writes shows how the value reached the block, which the printed
       // text alone cannot.
       auto w = block(1)->writes();
       ASSERT_EQ(w.size(), 1u);
       // The odd offset that the row above has refused on block 0 is accepted here, because block
       // 1 is accessed by single bytes.
       EXPECT_EQ(w[0].offset, 0x201u);
       // 0x17 is 0001 0111 in binary, which is the printed row of marks: V in bits 4, 2, 1 and 0.
       EXPECT_EQ(w[0].value, 0x17u);
       // A wider access would also reach the registers next to this one.
       EXPECT_EQ(w[0].width, 1u);
     }},
    {"satareg_word_read",
     {"satareg", "-c", "0", "-r", "2", "-o", "8"},
     0,
     {"0xF0820008\33[0m value:\33[0;31m0xA5000001", "0xF082000C\33[0m value:\33[0;31m0x00000000"},
     {},
     [](ScopedBoardRoot&) { block(0)->set(8, 0xA5000001, 4); }},
    {"satareg_word_write_plain",
     {"satareg", "-c", "2", "-o", "4", "-v", "0x12345678", "-p", "1"},
     0,
     {"mmap Success - phy-addr[0xf0850000]", "\nvalue,0x12345678\n"},
     {"[addr:"},
     nullptr,
     [](ScopedBoardRoot&) { EXPECT_EQ(block(2)->read(4, 4), 0x12345678u); }},
    {"satareg_bits_of_a_word",
     {"satareg", "-c", "0", "-o", "4", "-v", "0x80010001"},
     0,
     {"   V  -  -  -    -  -  -  -    -  -  -  -    -  -  -  V \n   -  -  -  -    -  -  -  -    -  -  -  -    -  -  -  V \n"}},
    // Another index keeps base 0, where the board has no memory to map.
    {"satareg_unknown_block", {"satareg", "-c", "9", "-o", "0", "-r", "1"}, -1, {"mmap Fail - phy-addr[0x00000000]"}},
    {"satareg_past_the_window",
     {"satareg", "-c", "3", "-o", "2040", "-r", "9"},
     -1,
     {"offset[0x7F8] and count[9] pass the 2048-byte window !!!"}},
    {"satareg_word_read_past_the_window",
     {"satareg", "-c", "0", "-o", "0x800", "-v", "1"},
     -1,
     {"pass the 2048-byte window"},
     {},
     nullptr,
     [](ScopedBoardRoot&) { EXPECT_TRUE(block(0)->writes().empty()); }},

    // ---- ciphertest (every mode and key: CipherVectors below) ----
    {"cipher_aes_cbc_128",
     {"ciphertest", "-a", "0", "-o", "1", "-k", "0", "-m", "1", "-d", "0"},
     0,
     {"===> algo[0], op[1], key[0], msb[MSB], dma[0]", "Cipher Driver Open OK!!",
      "=== key ===", "2B7E1516 28AED2A6 ABF71588 09CF4F3C", "=== iv ===", "00010203 04050607 08090A0B 0C0D0E0F",
      "=== plain ===", "6BC1BEE2 2E409F96 E93D7E11 7393172A", "Enc, ALGO[0], OP[1], KEY[0], DMA[0] : Start_Time[",
      "=== enc ===", "7649ABAC 8119B246 CEE98E9B 12E9197D", "Dec, ALGO[0], OP[1], KEY[0], DMA[0]",
      "=== dec ===", "6BC1BEE2 2E409F96 E93D7E11 7393172A", "Cipher Driver Close OK!!",
      "ciphertext: matches the published vector", "decrypted text: matches the plaintext"}},
    {"cipher_aes_key_for_des",
     {"ciphertest", "-a", "1", "-o", "0", "-k", "0", "-d", "0"},
     -1,
     {"Cipher Driver Open OK!!"},
     {"=== key ==="}},
    {"cipher_mode_out_of_range",
     {"ciphertest", "-a", "0", "-o", "5"},
     -1,
     {"|  ciphertest [USAGE]"},
     {"Open OK"},
     nullptr,
     [](ScopedBoardRoot&) { EXPECT_TRUE(dev<CipherEngine>(board::cipher::kCipherDevice)->requests().empty()); }},
    {"cipher_without_transfer_mode",
     {"ciphertest", "-a", "0", "-o", "0", "-k", "0"},
     -1,
     {"dma[255]", "Cipher Driver Open OK!!"},
     {"=== key ==="}},
    {"cipher_multi2_refused",
     {"ciphertest", "-a", "2", "-o", "0", "-k", "0", "-d", "0"},
     -1,
     {"Cipher Driver Ioctl Set Algorithm Error!!", "Multi2 is not supported by this cipher engine"}},
    {"cipher_lsb_word_order",
     {"ciphertest", "-a", "0", "-o", "0", "-k", "0", "-m", "0", "-d", "1"},
     0,
     {"msb[LSB]", "16157E2B A6D2AE28 8815F7AB 3C4FCF09", "the published vector holds in MSB word order only",
      "decrypted text: matches the plaintext"}},
    {"cipher_bad_ciphertext",
     {"ciphertest", "-a", "0", "-o", "2", "-k", "1", "-m", "1", "-d", "0"},
     -1,
     {"ciphertext: MISMATCH with the published vector", "decrypted text: MISMATCH with the plaintext"},
     {},
     [](ScopedBoardRoot&) { dev<CipherEngine>(board::cipher::kCipherDevice)->corrupt_encryption(true); }},
    {"cipher_bad_decryption",
     {"ciphertest", "-a", "1", "-o", "1", "-k", "3", "-m", "1", "-d", "0"},
     -1,
     {"ciphertext: matches the published vector", "decrypted text: MISMATCH with the plaintext"},
     {},
     [](ScopedBoardRoot&) { dev<CipherEngine>(board::cipher::kCipherDevice)->corrupt_decryption(true); }},
    {"cipher_encryption_refused",
     {"ciphertest", "-a", "0", "-o", "4", "-k", "2", "-m", "1", "-d", "0"},
     -1,
     {"Cipher Driver Encryption Ioctl Error!!", "Cipher Driver Close OK!!"},
     {},
     [](ScopedBoardRoot&) {
       // Opening the driver and setting the key still work, so the failure comes in the middle of
       // the run; the row also wants the closing message, as the driver has to be closed on this
       // path too.
       dev<CipherEngine>(board::cipher::kCipherDevice)->fail_request(board::cipher::kEncrypt, EIO);
     }},
    {"cipher_key_refused",
     {"ciphertest", "-a", "1", "-o", "3", "-k", "6", "-m", "1", "-d", "0"},
     -1,
     {"Cipher Driver Ioctl Set Key Info Error!!"},
     {},
     [](ScopedBoardRoot&) {
       // The algorithm is accepted and the key is not, so the tool has to stop before it encrypts.
       dev<CipherEngine>(board::cipher::kCipherDevice)->fail_request(board::cipher::kSetKey, EIO);
     }},

    // ---- sensortest ----
    {"sensor_bad_mode", {"sensortest", "-m", "shake"}, -1, {"|  sensortest [USAGE]"}},
    {"sensor_read_without_interval", {"sensortest", "-m", "read"}, -1, {"|  sensortest [USAGE]"}},
    {"sensor_poll_threshold",
     {"sensortest", "-m", "poll", "-t", "1.2"},
     0,
     {"mma8452 G UNIT is 0.000976", "[zel_sensor_test] wait poll", "[event threshold] 1.200000G (ADC 1229)",
      "poll timeout"},
     {},
     nullptr,
     [](ScopedBoardRoot&) { EXPECT_EQ(dev<GSensor>("/dev/sensor")->threshold_counts(), 1229); }},
    // The event itself, which must wake a wait without an end, is judged on
    // the zelbox program (process_test).
    {"sensor_read_samples",
     {"sensortest", "-m", "read", "-v", "60"},
     0,
     {"[zel_sensor_test] read acceleration data",
      "------------------- # of evnet: ", "[0] ADC(X:", "), G(X:", "timestamp = "}},
    {"sensor_count_bounded_by_the_buffer",
     {"sensortest", "-m", "read", "-v", "1"},
     0,
     {"------------------- # of evnet: 500 ---------------", "[99] ADC("},
     {"[100] ADC("},
     [](ScopedBoardRoot&) { dev<GSensor>("/dev/sensor")->set_reported_count(500); }},
    {"sensor_set_timer",
     {"sensortest", "-m", "set", "-v", "100"},
     0,
     {"[zel_sensor_test] set sensor timer duration: 100msec"},
     {},
     nullptr,
     [](ScopedBoardRoot&) { EXPECT_EQ(dev<GSensor>("/dev/sensor")->period_ms(), 100); }},
    {"sensor_calibration",
     {"sensortest", "-m", "calib", "-x", "10", "-y", "-20", "-z", "30"},
     0,
     {"[zel_sensor_test] calibration", "[calib factor] 10 -20 30", "[read data] X:"},
     {},
     nullptr,
     [](ScopedBoardRoot&) {
       // The values are in x, y, z order. The negative one shows that an option's argument may
       // begin with a minus sign without being taken for another option.
       EXPECT_EQ(dev<GSensor>("/dev/sensor")->calibration(), (std::vector<int32_t>{10, -20, 30}));
     }},
    {"sensor_unknown_kind",
     {"sensortest", "-m", "set", "-v", "100"},
     -1,
     {"Invalid g-sensor type!!!"},
     {},
     [](ScopedBoardRoot&) { dev<GSensor>("/dev/sensor")->set_kind(kGSensorKindUnnamed); }},
    {"sensor_absent",
     {"sensortest", "-m", "set", "-v", "100"},
     -1,
     {"[zel_sensor_test] /dev/sensor open failed!"},
     {},
     [](ScopedBoardRoot&) { dev<GSensor>("/dev/sensor")->set_present(false); }},

    // ---- thermistor ----
    {"thermistor_25_degrees",
     {"thermistor", "-m", "read", "-v", "1"},
     0,
     {"[zel_thermistor_test] read thermistor ADC data",
      "NTC thermistor: ADC(1117) VOLTAGE(0.899855 V) TEMPERATURE(25 C)"}},
    {"thermistor_hot",
     {"thermistor", "-m", "read", "-v", "1"},
     0,
     {"ADC(2000) VOLTAGE(1.611200 V) TEMPERATURE(81 C)"},
     {},
     [](ScopedBoardRoot&) { dev<Thermistor>(board::bench::kThermistorDevice)->set_adc(2000); }},
    {"thermistor_out_of_table",
     {"thermistor", "-m", "read", "-v", "1"},
     -1,
     {"ADC(100) VOLTAGE(0.080560 V) out of the table"},
     {},
     [](ScopedBoardRoot&) { dev<Thermistor>(board::bench::kThermistorDevice)->set_adc(100); }},
    {"thermistor_read_error",
     {"thermistor", "-m", "read", "-v", "1"},
     -1,
     {"NTC thermistor: read error"},
     {"TEMPERATURE"},
     [](ScopedBoardRoot&) {
       // The device opens and only the reading fails, so no temperature may be printed, not even
       // one worked out from a stale value.
       dev<Thermistor>(board::bench::kThermistorDevice)->fail_request(board::bench::kThermistorReadAdc, EIO);
     }},
    {"thermistor_bad_options", {"thermistor", "-m", "read", "-v", "0"}, -1, {"|  thermistor [USAGE]"}},
    {"thermistor_absent",
     {"thermistor", "-m", "read", "-v", "1"},
     -1,
     {"[zel_thermistor_test] /dev/zel_thermistor open failed!"},
     {},
     [](ScopedBoardRoot&) { dev<Thermistor>(board::bench::kThermistorDevice)->set_present(false); }},

    // ---- switchtest ----
    {"switch_without_argument",
     {"switchtest"},
     -1,
     {"[ANALOGSWITCH CTRL] invalid argument!! ", "|  switchtest [USAGE]"}},
    {"switch_cvbs",
     {"switchtest", "2"},
     0,
     {"[ANALOGSWITCH CTRL] ZEL_ANALOGSWITCH_CVBS_ON\n"},
     {},
     nullptr,
     [](ScopedBoardRoot&) {
       // Argument 2 selects the main path for composite video; argument 3, used in a row below, is
       // the auxiliary path for the same signal.
       EXPECT_EQ(dev<AnalogSwitch>(board::bench::kAnalogSwitchDevice)->cvbs(), AnalogSwitch::Path::main);
     }},
    {"switch_aux_audio",
     {"switchtest", "1"},
     0,
     {"ZEL_ANALOGSWITCH_AUX_AUDIO_ON"},
     {},
     nullptr,
     [](ScopedBoardRoot&) {
       // Audio and video are switched apart, so this row looks only at the audio side.
       EXPECT_EQ(dev<AnalogSwitch>(board::bench::kAnalogSwitchDevice)->audio(), AnalogSwitch::Path::aux);
     }},
    {"switch_out_of_range", {"switchtest", "4"}, -1, {"|  switchtest [USAGE]"}},
    {"switch_request_fails",
     {"switchtest", "3"},
     -1,
     {"[ANALOGSWITCH CTRL] ZEL_ANALOGSWITCH_AUX_CVBS_ON error!! "},
     {},
     [](ScopedBoardRoot&) {
       // This is the request behind argument 3, and the error text has to name that same request.
       dev<AnalogSwitch>(board::bench::kAnalogSwitchDevice)->fail_request(board::bench::kSwitchAuxCvbsOn, EIO);
     }},
    {"switch_absent",
     {"switchtest", "0"},
     -1,
     {"[ANALOGSWITCH CTRL] cannot open driver !! dev_fd[-1]"},
     {},
     [](ScopedBoardRoot&) { dev<AnalogSwitch>(board::bench::kAnalogSwitchDevice)->set_present(false); }},

    // ---- fmt ----
    {"fmt_frequency",
     {"fmt", "s", "107000"},
     0,
     {},
     {"failed"},
     nullptr,
     [](ScopedBoardRoot&) { EXPECT_EQ(dev<FmTransmitter>(board::bench::kFmtDevice)->frequency_khz(), 107000u); }},
    {"fmt_register",
     {"fmt", "v", "0E", "12"},
     0,
     {"RegAddr:0x0E, RegVal:0x12"},
     {},
     nullptr,
     [](ScopedBoardRoot&) { EXPECT_EQ(dev<FmTransmitter>(board::bench::kFmtDevice)->reg(0x0E), 0x12); }},
    {"fmt_dump",
     {"fmt", "g"},
     0,
     {},
     {},
     nullptr,
     [](ScopedBoardRoot&) { EXPECT_EQ(dev<FmTransmitter>(board::bench::kFmtDevice)->dumps().size(), 1u); }},
    {"fmt_unknown_letter", {"fmt", "x"}, -1, {"|  fmt [USAGE]"}},
    {"fmt_frequency_refused", {"fmt", "s", "200000"}, -1, {"[FMT CTRL] request failed: Invalid argument"}},
    {"fmt_absent",
     {"fmt", "g"},
     -1,
     {"[FMT CTRL] cannot open driver !! dev_fd[-1]"},
     {},
     [](ScopedBoardRoot&) { dev<FmTransmitter>(board::bench::kFmtDevice)->set_present(false); }},

    // ---- smartcard ----
    {"smartcard_no_card",
     {"smartcard"},
     -1,
     {"ZEL_SC_IOCTL_RESET test", "ZEL_SC_IOCTL_DETECT_CARD ", "DETECT = 0", "SMARTCARD not detected"}},
    {"smartcard_answer_to_reset",
     {"smartcard"},
     0,
     {"DETECT = 1", "ZEL_SC_IOCTL_RESET\n", "ATRLength: 10"},
     {},
     [](ScopedBoardRoot&) {
       // Ten bytes, the length the tool has to report. An empty answer, as in the next row, stands
       // for a card that is present but says nothing.
       dev<Smartcard>(board::bench::kSmartcardDevice)->insert({0x3B, 0x88, 0x80, 0x01, 0, 0, 0, 0, 0x77, 0x81});
     },
     [](ScopedBoardRoot&) { EXPECT_EQ(dev<Smartcard>(board::bench::kSmartcardDevice)->resets(), 1); }},
    {"smartcard_silent_card",
     {"smartcard"},
     -1,
     {"Error: Can't receive ATR"},
     {},
     [](ScopedBoardRoot&) { dev<Smartcard>(board::bench::kSmartcardDevice)->insert({}); }},
    {"smartcard_detect_fails",
     {"smartcard"},
     -1,
     {"Error: Reset sc device"},
     {"DETECT ="},
     [](ScopedBoardRoot&) {
       // A failed request is not the same as an empty slot: the tool must stop before it prints a
       // DETECT line, whereas with no card it prints DETECT = 0.
       dev<Smartcard>(board::bench::kSmartcardDevice)->fail_request(board::bench::kSmartcardDetectCard, EIO);
     }},
    {"smartcard_absent",
     {"smartcard"},
     -1,
     {"Error: Unable to open ac device"},
     {},
     [](ScopedBoardRoot&) { dev<Smartcard>(board::bench::kSmartcardDevice)->set_present(false); }},

    // ---- firmware_update (the writers: tests/fwupdate) ----
    {"firmware_update_usage", {"firmware_update"}, -1, {"-f"}},
    {"firmware_update_bad_type",
     {"firmware_update", "-f", "/tmp/x.rom", "-t", "boot"},
     -1,
     {"invalid type(-t) argument"}},
    // A damaged image is refused before anything reaches the flash.
    {"firmware_update_crc_error",
     {"firmware_update", "-f", "/mnt/SD0/lk.rom", "-t", "bootloader"},
     -1,
     {"lk.rom file CRC error"},
     {"SUCCESS"},
     [](ScopedBoardRoot& r) {
       // Filler for a whole image; only the two header fields set below matter to this row.
       std::string rom(4096, 'x');
       const uint32_t size = static_cast<uint32_t>(rom.size());
       // The size field is four bytes at offset 28. It has to agree with the file's length, or the
       // image could be refused for its size and the CRC would not be put to the test.
       memcpy(&rom[28], &size, 4);  // the size is right, the CRC (zero) is not
       memset(&rom[24], 0, 4);
       // Written last, when both header fields are in place, under the path given to -f.
       r.write_file("/mnt/SD0/lk.rom", rom);
     },
     [](ScopedBoardRoot&) { EXPECT_EQ(dev<NandFlash>("/dev/ndda")->boot().contents(), ""); }},

    // ---- fqtss (the frames themselves: process_test.cpp) ----
    {"fqtss_without_interface", {"fqtss", "-m", "r"}, -1, {"if_name is not exist!", "|  fqtss [USAGE]"}},
    {"fqtss_short_mac",
     {"fqtss", "-m", "s", "-i", "lo", "-d", "00:11:22:33:44"},
     -1,
     {"Mac Address Fail", "|  fqtss [USAGE]"}},
    {"fqtss_bad_mode", {"fqtss", "-m", "x", "-i", "lo"}, -1, {"mode error", "|  fqtss [USAGE]"}},
};

// Gives each row its own emulated board and settings that let a subcommand finish quickly inside
// the test process.
class Zelbox : public ::testing::TestWithParam<Case> {
 protected:
  // The root member is built before this runs, so the device lookup here already finds the
  // emulated board.
  void SetUp() override {
    zel_fw_set_tool_output(true);
    // Rows such as the thermistor and sensor readings wait between samples, up to 60 at a time,
    // and would repeat without an end; a short second and a limit of three rounds let them return
    // to the test.
    zelbox_set_second_ms(10);
    zelbox_set_loop_limit(3);
    // A watchdog left running must not end the test process.
    device<Watchdog>("/dev/watchdog")->set_reset_action([] {});
    // The event row demands an empty log, which only means something if earlier tests in this
    // process have left nothing in it.
    clear_command_log();
  }
  // Lives from before SetUp until the test is over, so the setup, the tool and the check all see
  // the same files and devices.
  ScopedBoardRoot root;
};

// The whole output, standard output then standard error.
int run(const std::vector<std::string>& args, std::string* out) { return zeltest::run_zelbox(args, out); }

// Prepares the board, runs the tool with its helper thread, then judges status, output and device
// state in that order. Everything is judged with EXPECT_, so one run reports all that differs.
TEST_P(Zelbox, Runs) {
  const Case& c = GetParam();
  // Comes before the thread starts, so the helper and the tool both find the board prepared.
  if (c.setup) c.setup(root);
  std::thread beside;
  if (c.during) beside = std::thread(c.during);
  std::string out;
  int status = run(c.args, &out);
  // Joined before anything is judged: the helper may still be changing the device, and destroying
  // a thread that has not been joined ends the process.
  if (beside.joinable()) beside.join();
  EXPECT_EQ(status, c.status) << out;
  // Where the next search starts, just past the last text found.
  size_t at = 0;
  for (const std::string& e : c.expect) {
    size_t found = out.find(e, at);
    EXPECT_NE(found, std::string::npos) << "missing (in order): " << e << "\n--- output ---\n" << out;
    // Moving past the match makes repeated texts count separately. In the console row, the banner
    // "Exit string: 'exit!'" uses up its own "exit!", so the one listed after it has to be the
    // echo. A missing text leaves the position alone, and the rest are still looked for.
    if (found != std::string::npos) at = found + e.size();
  }
  for (const std::string& a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << "unexpected: " << a << "\n" << out;
  // Comes after the output checks, so their failures are reported even if this check stops early.
  if (c.check) c.check(root);
}

// The label is used in place of a running number, so a row can be picked by name with a test
// filter and keeps its name when others are added above it.
INSTANTIATE_TEST_SUITE_P(Subcommands, Zelbox, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.label); });

// Every mode and key of the engine: the published vectors where the
// standards give one, the round trip everywhere.
struct CipherCase {
  // The numbers handed to the tool's -a, -o and -k options.
  int algo, op, key;
  // Which of two messages the tool has to print for the ciphertext: a match with the published
  // vector, or that there is none.
  bool published;
};

// One test for each combination of algorithm, mode and key, each on a fresh board.
class CipherVectors : public ::testing::TestWithParam<CipherCase> {
 protected:
  // The test body does not mention it, but the tool runs against the board it sets up, so it has
  // to stay.
  ScopedBoardRoot root;
};

// MSB word order is used throughout, because the published vectors hold in that order only.
TEST_P(CipherVectors, MatchAndRoundTrip) {
  const CipherCase& c = GetParam();
  std::string out;
  int status = run({"ciphertest", "-a", std::to_string(c.algo), "-o", std::to_string(c.op), "-k", std::to_string(c.key),
                    "-m", "1", "-d", "1"},
                   &out);
  EXPECT_EQ(status, 0) << out;
  // Both outcomes are spelled out, so a case wrongly marked as published or unpublished fails as
  // well as a wrong ciphertext.
  EXPECT_NE(out.find(c.published ? "ciphertext: matches the published vector" : "ciphertext: no published vector"),
            std::string::npos)
      << out;
  // Asked of every case, and the only check on the data where no vector is published.
  EXPECT_NE(out.find("decrypted text: matches the plaintext"), std::string::npos) << out;
}

// Five modes with three AES keys and four DES ones make 35 cases. Keys 0 to 2 go with algorithm 0
// and keys 3 to 6 with algorithm 1; the tool refuses other pairings, as the row with an AES key
// for DES shows.
std::vector<CipherCase> cipher_cases() {
  std::vector<CipherCase> v;
  for (int op = 0; op <= 4; ++op) {
    for (int key = 0; key <= 2; ++key) v.push_back({0, op, key, true});
    // Of the DES family, only key 3 in modes 0 to 3 has a published vector: the ctr mode and the
    // two-key and three-key forms have the round trip alone. With the 15 AES cases, that makes 19
    // published ones.
    for (int key = 3; key <= 6; ++key) v.push_back({1, op, key, key == 3 && op <= 3});
  }
  return v;
}

// The key and the mode index the two lists, so {1, 1, 3} becomes des_cbc. The lists have to stay
// in the order of the tool's option numbers and grow with cipher_cases. The algorithm is left out,
// as the key already implies it.
std::string cipher_case_name(const ::testing::TestParamInfo<CipherCase>& info) {
  static const char* const ops[] = {"ecb", "cbc", "cfb", "ofb", "ctr"};
  static const char* const keys[] = {"aes128", "aes192", "aes256", "des", "des2", "tdes2", "tdes3"};
  return std::string(keys[info.param.key]) + "_" + ops[info.param.op];
}

INSTANTIATE_TEST_SUITE_P(AllModes, CipherVectors, ::testing::ValuesIn(cipher_cases()), cipher_case_name);

// Paths that end the whole program, as the tool does on these failures.
using ZelboxExit = zeltest::BoardRootTest;

// Differs from run_zelbox in two ways: the caller gives the program name as the first argument,
// and nothing is captured, because the call is meant to end the process before any output could be
// collected. If it does return, EXPECT_EXIT reports that as a failure.
int run_uncaptured(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // argv ends in a null pointer, as for main, and the count passed below leaves it out.
  argv.push_back(nullptr);
  return zelbox_main(static_cast<int>(args.size()), argv.data());
}

TEST_F(ZelboxExit, NandSerialFailureEndsTheProgram) {
  // Set before EXPECT_EXIT, so the child process that runs the statement has the fault in place.
  device<NandFlash>(board::flash::kNandDevice)->fail_serial(EIO);
  // An exit status keeps only its low eight bits, so 255 is what -1 looks like from outside.
  EXPECT_EXIT(run_uncaptured({"zelbox", "getidtest", "1"}), ::testing::ExitedWithCode(255), "");
}

TEST_F(ZelboxExit, MissingCipherDriverEndsTheProgram) {
  device<CipherEngine>(board::cipher::kCipherDevice)->set_present(false);
  // The options are complete and valid, so the missing driver is the only reason to stop. The exit
  // status is 1 here, not the 255 of the NAND failure.
  EXPECT_EXIT(run_uncaptured({"zelbox", "ciphertest", "-a", "0", "-o", "0", "-k", "0", "-d", "0"}),
              ::testing::ExitedWithCode(1), "");
}

// A destination MAC is six fields of two hexadecimal digits: anything else
// is refused before a frame is sent, never cut to the bytes it ends in.
TEST_F(ZelboxExit, MacAddressesOtherThanSixTwoDigitFieldsAreRefused) {
  zelbox_set_fqtss_frames(1);  // a MAC let through sends one frame a class and ends
  // Each text is one small step from a valid address: a digit too many or too few, a trailing
  // colon, a seventh field, wrong separators or a letter that is no hexadecimal digit. The leading
  // space, "+0" and "0x" are forms that the usual number parsers accept, so they show that the
  // digits themselves are looked at.
  for (const char* mac : {"00:11:22:33:44:155", "000:11:22:33:44:55", "00:11:22:33:44:5", "0:11:22:33:44:55",
                          "00:11:22:33:44:55:", "00:11:22:33:44:55:66", " 00:11:22:33:44:55", "+0:11:22:33:44:55",
                          "0x:11:22:33:44:55", "00-11-22-33-44-55", "00:11:22:33:44:g5", ""}) {
    // The same checks run for every address, so the trace says which one failed.
    SCOPED_TRACE(mac);
    std::string out;
    EXPECT_EQ(zeltest::run_zelbox({"fqtss", "-m", "s", "-i", "lo", "-d", mac}, &out), -1) << out;
    EXPECT_NE(out.find("Mac Address Fail"), std::string::npos) << out;
    EXPECT_NE(out.find("|  fqtss [USAGE]"), std::string::npos) << out;
    // The tool must not even announce its send mode, so the refusal comes before any sending
    // starts.
    EXPECT_EQ(out.find("Send Mode"), std::string::npos) << out;
  }
  // The limit belongs to the process and not to the fixture, so it is put back for the tests that
  // follow. The loop uses only EXPECT_, so this line is reached after a failure too.
  zelbox_set_fqtss_frames(0);
}

// The bench UART's far end keeps its settle and pace on the board's clock:
// on the test clock its chunks go exactly a settle after the port went raw
// and a pace apart, however long the host takes meanwhile.
TEST(UartFarEnd, SendsAtTheSettleAndPaceOfTheTestClock) {
  namespace tc = board::test_clock;
  ScopedBoardRoot root;
  // Declared after the root and before the reader's guard, so on the way out the reader ends
  // first, then the test clock, then the board.
  tc::Scope clock;
  auto u = dev<Uart>(Uart::kPath);
  // Two chunks, so that the settle before the first and the pace before the second can be told
  // apart. They are queued before the port is opened, which leaves going raw as the event that
  // starts the timing.
  u->send({"ab", "cd"});
  u->hang_up_after_sending();
  const int fd = board_open(Uart::kPath, O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  struct termios raw {};
  ASSERT_EQ(board_tcgetattr(fd, &raw), 0);
  // Raw mode turns off echo and line editing, so bytes are handed over as they come and do not
  // wait for a line end.
  cfmakeraw(&raw);
  // With one byte as the minimum and no timer, a read blocks until something arrives and then
  // returns what is there, which gives one read for each chunk.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  ASSERT_EQ(board_tcsetattr(fd, TCSANOW, &raw), 0);
  ASSERT_EQ(board_tcflush(fd, TCIFLUSH), 0);
  // The test moves the clock itself, so this is still the moment the port went raw, however long
  // the calls above took.
  const int64_t t0 = tc::now_us();

  // The port's program: each read with the clock's time, until the hang-up.
  std::mutex m;
  std::condition_variable got;
  // Clock time and bytes of each read. The reader fills it under the mutex.
  std::vector<std::pair<int64_t, std::string>> reads;
  std::thread reader([&] {
    char buf[64];
    ssize_t n;
    // The read is made without the lock, so the test can look at the list while the reader is
    // blocked. A result of zero or less, the hang-up, ends the loop.
    while ((n = board_read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard<std::mutex> l(m);
      // The clock stands still until the test moves it, so the stamp is exact even if this thread
      // is scheduled late.
      reads.emplace_back(tc::now_us(), std::string(buf, static_cast<size_t>(n)));
      got.notify_all();
    }
  });
  // A case that fails half-way lets the far end finish in host time, so
  // the reader still sees its hang-up.
  struct Join {
    std::thread& t;
    int fd;
    ~Join() {
      // Has to come before the join: with the clock stopped under a far end still waiting for it,
      // the reader would get no hang-up and the join would not return.
      tc::stop();
      // After a run that got to the end, the reader has already been joined and this is skipped.
      if (t.joinable()) t.join();
      // The reader uses the descriptor until it ends, so the port is closed only after the join.
      board_close(fd);
    }
  } join{reader, fd};
  // Waits in host time, ten seconds at most, and returns false when the reads have not come by
  // then. The condition is tested under the lock, so a read that arrived before the call counts
  // too.
  auto wait_reads = [&](size_t n) {
    std::unique_lock<std::mutex> l(m);
    return got.wait_for(l, std::chrono::seconds(10), [&] { return reads.size() >= n; });
  };
  // Both intervals are taken from the emulated port's own constants, so the test follows when they
  // are changed.
  const int64_t settle = std::chrono::microseconds(Uart::kSettle).count();
  const int64_t pace = std::chrono::microseconds(Uart::kPace).count();

  // The far end works on its own thread, so its deadline can be asked for only once it is waiting
  // on the clock.
  ASSERT_TRUE(tc::wait_pending(1)) << "the far end waits out its settle";
  EXPECT_EQ(tc::next_deadline_us(), t0 + settle);
  // Stops one microsecond short of the deadline, to show that the far end is still waiting there.
  tc::advance_us(settle - 1);
  ASSERT_TRUE(tc::wait_pending(1));
  EXPECT_EQ(tc::next_deadline_us(), t0 + settle) << "nothing sent a microsecond early";
  tc::advance_us(1);
  // The first read has to be stamped before the clock moves again; otherwise "ab" could be given
  // the time of the second chunk.
  ASSERT_TRUE(wait_reads(1));
  // After sending, the far end needs a moment to begin its next wait; the deadline read below
  // would otherwise not be there yet.
  ASSERT_TRUE(tc::wait_pending(1)) << "the far end waits out its pace";
  EXPECT_EQ(tc::next_deadline_us(), t0 + settle + pace);
  tc::advance_us(pace);
  ASSERT_TRUE(wait_reads(2));
  // Also makes the list safe to read below without the lock, as no other thread touches it any
  // more.
  reader.join();  // the far end hung up once the port had read it all
  const std::vector<std::pair<int64_t, std::string>> want = {{t0 + settle, "ab"}, {t0 + settle + pace, "cd"}};
  // The whole list is compared, so an extra read, or both chunks arriving as one, fails as well as
  // a wrong time.
  EXPECT_EQ(reads, want);
}

}  // namespace
