// The board's own drivers: identity, TS interface, G-sensor, thermistor,
// analog switch, FM transmitter and smartcard.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "board/bench.h"
#include "board/board.h"
#include "board/flash.h"
#include "board/gsensor.h"
#include "platform/zel_time.h"
#include "recorder/app/fwupdate/zel_fw_rom.h"
#include "tools/zelbox/zelbox.h"

using namespace board::bench;

namespace {

// Both sensortest and thermistor pause here between readings, and sensortest also waits here
// between sending calibration factors and reading the sensor back.
void wait_ms(int ms) { ZEL_Sleep_Msec(ms); }

// Decides whether an open-ended command takes another round. A limit of 0 means no end, and the
// short circuit then leaves the counter untouched. Otherwise the post-increment compares first and
// counts afterwards: with a limit of 3 the calls see 0, 1 and 2 and return true, and the fourth
// sees 3 and stops. The caller must start the counter at 0 and keep it across rounds.
bool more_rounds(int* done) {
  int limit = zelbox_loop_limit();
  return limit == 0 || (*done)++ < limit;
}

// The NTC table: 0 to 125 degrees C, one row per degree, kOhm, strictly
// falling, of the board's 100 kOhm NTC.
struct NtcTable {
  // Indexed directly by degrees C, so r[25] is the resistance at 25 C. The binary search in
  // thermistor depends on the values falling from r[0] to r[125].
  double r[126];
  // Rows between the listed ones follow the B-parameter curve through them.
  NtcTable() {
    const int anchors_t[] = {0, 25, 50, 85, 100, 125};
    const double anchors_r[] = {327.591, 100.0, 35.485, 10.265, 6.433, 3.18};
    for (int seg = 0; seg < 5; ++seg) {
      // The B-parameter formula needs absolute temperatures, hence the 273.15 added to each
      // anchor.
      const double t0 = anchors_t[seg] + 273.15, t1 = anchors_t[seg + 1] + 273.15;
      // B is solved from the two ends of the segment. Between 0 and 25 C it is ln(327.591 / 100) /
      // (1/273.15 - 1/298.15), about 3865, and each segment gets its own value so the curve meets
      // every anchor.
      const double b = std::log(anchors_r[seg] / anchors_r[seg + 1]) / (1 / t0 - 1 / t1);
      for (int t = anchors_t[seg]; t <= anchors_t[seg + 1]; ++t)
        r[t] = anchors_r[seg] * std::exp(b * (1 / (t + 273.15) - 1 / t0));
      // The exponential can miss the far anchor by a rounding error, so the listed value is stored
      // over it. The next segment begins at this row with an exponent of 0 and keeps the value.
      r[anchors_t[seg + 1]] = anchors_r[seg + 1];
    }
    r[0] = anchors_r[0];
  }
};

}  // namespace

// Prints one of two identifiers chosen by number. A missing or unparsable argument gives the usage
// text and 1, as distinct from a readable number that is neither 0 nor 1, which only gets a
// message.
int getidtest(int argc, char** argv) {
  if (argc < 2) {
    zelbox_usage_line();
    puts("|  getidtest [USAGE]\n|  0 : chip serial (/proc/cpuinfo), 1 : NAND serial number\n|  ex) zelbox getidtest 0");
    zelbox_usage_line();
    return 1;
  }
  long long number = 0;
  if (!zelbox_number(argv[1], INT32_MIN, INT32_MAX, 10, &number)) {
    // Not a number (or none an int holds): refused as a missing one is.
    printf("invalid argument: %s\n", argv[1]);
    zelbox_usage_line();
    puts("|  getidtest [USAGE]\n|  0 : chip serial (/proc/cpuinfo), 1 : NAND serial number\n|  ex) zelbox getidtest 0");
    zelbox_usage_line();
    return 1;
  }
  const int which = static_cast<int>(number);
  if (which == 0) {
    FILE* f = board_fopen("/proc/cpuinfo", "r");
    if (!f) {
      printf("%s open error\n", "/proc/cpuinfo");
      return 1;
    }
    // Read in pieces of at most 32 characters; a line's first piece tells.
    char piece[33];
    // True when the next piece begins a new line. A line of 40 characters, newline included,
    // arrives as pieces of 32 and 8: the first has no newline, so the second is appended to it
    // instead of replacing it.
    bool line_start = true;
    bool found = false;
    std::string line;
    while (fgets(piece, sizeof piece, f)) {
      if (line_start) line.clear();
      line += piece;
      line_start = strchr(piece, '\n') != nullptr;
      // The prefix is tested once the newline has arrived, so the whole line is printed however
      // many pieces it took. Giving rfind position 0 makes it a starts-with test, and a line with
      // Serial further along does not match.
      if (line_start && line.rfind("Serial", 0) == 0) {
        printf("%s", line.c_str());
        found = true;
        break;
      }
    }
    fclose(f);
    if (!found) {
      printf("no Serial line in %s\n", "/proc/cpuinfo");
      return 1;
    }
  } else if (which == 1) {
    int fd = board_open(board::flash::kNandDevice, O_RDONLY);
    if (fd < 0) {
      printf("%s open error\n", board::flash::kNandDevice);
      exit(-1);
    }
    // One byte longer than the serial, because %s needs a terminator even when the driver fills
    // all the serial bytes. The last byte is set again after the request for the same reason.
    char serial[board::flash::kNandSerialBytes + 1] = {};
    if (board_ioctl(fd, board::flash::kNandReadSerial, serial) < 0) {
      printf("ioctl error\n");
      exit(-1);
    }
    serial[board::flash::kNandSerialBytes] = '\0';
    printf("SERIAL NUMBER(32BYTES) %s\n", serial);
    board_close(fd);
  } else {
    printf("Input error, Enter [0 or 1]\n");
  }
  return 0;
}

// Copies what the TS interface device delivers into a dump file. The capture has no round limit:
// it runs until poll, read or write fails or the device reports an error. Every exit goes through
// done, which releases whatever had been acquired by then.
int tsiftest(int argc, char** argv) {
  static const struct option longopts[] = {{"filename", required_argument, nullptr, 't'},
                                           {"devname", required_argument, nullptr, 'd'},
                                           {nullptr, 0, nullptr, 0}};
  char* dump_name = nullptr;
  char* dev = nullptr;
  int c;
  while ((c = getopt_long(argc, argv, "t:d:", longopts, nullptr)) != -1) {
    switch (c) {
      case 't':
        // A repeated option replaces the earlier copy, so the old one is freed first and the last
        // value wins. Freeing the initial null is harmless.
        free(dump_name);
        dump_name = zel_fw_strdup(optarg);
        break;
      case 'd':
        free(dev);
        dev = zel_fw_strdup(optarg);
        break;
      default: printf("invalid argument: optarg[%s]\n", optarg ? optarg : ""); break;
    }
  }
  // Stays at -1 until the DMA has started, so each early goto reports failure without setting it.
  // The variables that done uses are declared before the first goto, since C++ does not let a jump
  // enter the scope of an initialised variable.
  int result = -1;
  int fd = -1;
  FILE* dump = nullptr;
  if (!dump_name || !dev) {
    zelbox_usage_line();
    printf("|  %s [USAGE]\n|  -t : dump file, -d : TS interface device\n", argv[0]);
    printf("|  ex) zelbox tsiftest -t /tmp/ts.dump -d /dev/zel-tsif\n");
    zelbox_usage_line();
    goto done;
  }
  fd = board_open(dev, O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    printf("tsif driver open fail\n");
    goto done;
  }
  dump = board_fopen(dump_name, "wb");
  if (!dump) {
    printf("cannot open the dump file [%s]\n", dump_name);
    goto done;
  }
  {
    // The inner block ends the scope of dma and buf before the done label; without it the gotos
    // above would jump past their initialisation and not compile.
    TsifDmaRecord dma{64, 16, 0};
    if (board_ioctl(fd, kTsifDmaStart, &dma) < 0) {
      printf("error IOCTL_TSIF_DMA_START ioctl !!!\n");
      goto done;
    }
    // At 12032 bytes this is the most that a single read can take.
    std::vector<uint8_t> buf(0x2F00);
    result = 0;
    for (;;) {
      struct pollfd p {
        fd, POLLIN, 0
      };
      int r = board_poll(&p, 1, 1000);
      // A second without data is not an error; the capture goes on waiting.
      if (r == 0) continue;
      if (r < 0) {
        perror("poll");
        result = -1;
        break;
      }
      if (p.revents & POLLERR) {
        printf("poll POLLERR\n");
        break;
      }
      // Clearing first makes the first byte print as 0 when a read brings nothing. Otherwise the
      // message below would show a byte left from the previous read.
      memset(buf.data(), 0, buf.size());
      ssize_t n = board_read(fd, buf.data(), buf.size());
      if (n > 0) {
        // A short write, for instance on a full disk, ends the capture, because going on would
        // leave a gap in the dump.
        if (fwrite(buf.data(), 1, static_cast<size_t>(n), dump) != static_cast<size_t>(n)) {
          printf("cannot write the dump file\n");
          result = -1;
          break;
        }
        printf("read[%d]firstbyte[0x%X]\n", static_cast<int>(n), buf[0]);
        fflush(stdout);
        continue;
      }
      printf("!!!! unknown read ret [%d]   first byte [0x%X]\n", static_cast<int>(n), buf[0]);
      if (n < 0 && errno != EAGAIN) {
        result = -1;
        break;
      }
    }
  }
done:
  if (fd >= 0) board_close(fd);
  // Data still buffered by stdio is written out in fclose, so a failure here means an incomplete
  // dump and turns a good result into -1.
  if (dump && fclose(dump) != 0) result = -1;
  free(dump_name);
  free(dev);
  return result;
}

namespace {

struct SensorKind {
  const char* name;
  double unit;  // G per ADC step
};

// Maps the driver's type number, counted from 1, to its row: type 2 gives mma7660 at 0.047 G per
// step. The order of the rows is therefore tied to the driver's numbering, and a new sensor needs
// both a row and a wider range check. Any other number gives null, which the caller must test.
const SensorKind* sensor_kind(int32_t type) {
  static const SensorKind kinds[] = {
      {"bma150", 0.0039}, {"mma7660", 0.047}, {"mma8452", 0.000976}, {"dmard07", 0.015625}};
  return type >= 1 && type <= 4 ? &kinds[type - 1] : nullptr;
}

void sensor_usage(const char* name) {
  zelbox_usage_line();
  printf("|  %s [USAGE]\n", name);
  printf("|  -m read -v interval(ms) : print samples\n|  -m set -v duration(ms) : sensor timer\n");
  printf("|  -m calib -x X -y Y -z Z : calibration\n|  -m poll -t threshold(G) : wait for an event\n");
  printf("|  ex) zelbox sensortest -m poll -t 1.2\n");
  zelbox_usage_line();
}

}  // namespace

// Runs one of four modes on the G-sensor. The options are checked in full before the device is
// opened, and the sensor type is fetched before any mode runs, because the type supplies the G
// unit used to print samples and to convert the poll threshold.
int sensortest(int argc, char** argv) {
  static const char* const kTag = "zel_sensor_test";
  static const struct option longopts[] = {{"mode", required_argument, nullptr, 'm'},
                                           {"value", required_argument, nullptr, 'v'},
                                           {"x-axis", required_argument, nullptr, 'x'},
                                           {"y-axis", required_argument, nullptr, 'y'},
                                           {"z-axis", required_argument, nullptr, 'z'},
                                           {"threshold", required_argument, nullptr, 't'},
                                           {nullptr, 0, nullptr, 0}};
  char* mode = nullptr;
  int value = 0;
  int calib[3] = {0, 0, 0};
  // Zero is a valid calibration factor, so the values alone cannot show whether an axis was left
  // out.
  bool calib_given[3] = {false, false, false};
  double threshold = 0;
  bool bad = false;
  int c;
  while ((c = getopt_long(argc, argv, "m:v:x:y:z:t:", longopts, nullptr)) != -1) {
    long long v = 0;
    bool number = true;
    switch (c) {
      case 'm':
        free(mode);
        mode = zel_fw_strdup(optarg);
        break;
      case 'v':
        number = zelbox_number(optarg, 1, INT32_MAX, 10, &v);
        value = static_cast<int>(v);
        break;
      case 'x':
      case 'y':
      case 'z': {
        // The three letters are consecutive, so x, y and z become indexes 0, 1 and 2.
        const int axis = c - 'x';
        number = zelbox_number(optarg, INT32_MIN, INT32_MAX, 10, &v);
        calib[axis] = static_cast<int>(v);
        calib_given[axis] = true;
        break;
      }
      // A threshold in G whose ADC count any sensor's unit keeps in an int.
      case 't': number = zelbox_real(optarg, &threshold) && threshold > 0 && threshold < 1e6; break;
      default: printf("invalid argument: optarg[%s]\n", optarg ? optarg : ""); break;
    }
    if (!number) {
      printf("invalid argument: optarg[%s]\n", optarg ? optarg : "");
      bad = true;
    }
  }
  // Taking a string copy lets the C string be freed once, ahead of all the returns below, and
  // turns a missing mode into text that matches none of the four.
  std::string m = mode ? mode : "";
  free(mode);
  // Each mode asks only for its own options: read and set need a positive value, calib all three
  // axes, poll a threshold. A number that failed to parse refuses the command whatever the mode.
  const bool ok = !bad && ((m == "read" && value > 0) || (m == "set" && value > 0) ||
                           (m == "calib" && calib_given[0] && calib_given[1] && calib_given[2]) ||
                           (m == "poll" && threshold > 0));
  if (!ok) {
    sensor_usage(argv[0]);
    return -1;
  }
  int fd = board_open("/dev/sensor", O_RDWR);
  if (fd < 0) {
    printf("[%s] %s open failed!\n", kTag, "/dev/sensor");
    return -1;
  }
  int result = 0;
  int32_t type = 0;
  const SensorKind* kind = nullptr;
  // The type is looked up only if the request succeeded. From here on kind is not null, which all
  // the G conversions rely on.
  if (board_ioctl(fd, kGSensorIoctlGetType, &type) < 0 || !(kind = sensor_kind(type))) {
    printf("Invalid g-sensor type!!!\n");
    board_close(fd);
    return -1;
  }
  printf("%s G UNIT is %f\n", kind->name, kind->unit);
  int rounds = 0;
  if (m == "read") {
    printf("[%s] read acceleration data\n", kTag);
    constexpr size_t kSamples = 2800 / sizeof(GSensorRawSample);
    GSensorRawSample samples[kSamples];
    while (more_rounds(&rounds)) {
      memset(samples, 0, sizeof samples);  // records a count names but the driver did not fill print as zeros
      ssize_t n = board_read(fd, samples, sizeof samples);
      printf("------------------- # of evnet: %d ---------------\n", static_cast<int>(n));
      // This test must come before the cast to size_t. A result of -1 would turn into a huge
      // count, be cut to kSamples and print a full buffer of zeros.
      if (n < 0) {
        result = -1;
        break;
      }
      // The driver's count is bounded by what the buffer holds.
      size_t count = static_cast<size_t>(n) > kSamples ? kSamples : static_cast<size_t>(n);
      for (size_t i = 0; i < count; ++i) {
        const GSensorRawSample& s = samples[i];
        time_t t = s.tv_sec;
        struct tm lt {};
        localtime_r(&t, &lt);
        // G is the raw count times the sensor's unit: 256 steps on a bma150 are 256 * 0.0039 =
        // 0.9984 G.
        printf("[%d] ADC(X:%04d Y:%04d Z:%04d), G(X:%1.4f Y:%1.4f Z:%1.4f) ", static_cast<int>(i), s.x, s.y, s.z,
               s.x * kind->unit, s.y * kind->unit, s.z * kind->unit);
        printf("timestamp = %ld:%06ld (%04d-%02d-%02d %02d:%02d:%02d.%06d)\n", static_cast<long>(s.tv_sec),
               static_cast<long>(s.tv_usec), lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
               lt.tm_sec, s.tv_usec);
      }
      fflush(stdout);  // the reads have no end: each round shows as it is read, in a pipe or a log too
      wait_ms(value);
    }
  } else if (m == "set") {
    printf("[%s] set sensor timer duration: %dmsec\n", kTag, value);
    int32_t ms = value;
    if (board_ioctl(fd, kGSensorIoctlSetTimer, &ms) < 0) {
      perror("set timer");
      result = -1;
    }
  } else if (m == "calib") {
    printf("[%s] calibration\n", kTag);
    printf("[calib factor] %d %d %d\n", calib[0], calib[1], calib[2]);
    int32_t factors[3] = {calib[0], calib[1], calib[2]};
    int32_t data[3] = {0, 0, 0};
    // The factors go in first, and the sensor is read back only if the driver accepted them, so
    // the printed data belongs to a completed calibration.
    if (board_ioctl(fd, kGSensorIoctlCalibrate, factors) < 0) {
      perror("calibration");
      result = -1;
    } else {
      wait_ms(100);
      if (board_ioctl(fd, kGSensorIoctlReadData, data) < 0) {
        perror("read data");
        result = -1;
      } else {
        printf("[read data] X:%04d Y:%04d Z:%04d\n", data[0], data[1], data[2]);
      }
    }
  } else {
    printf("[%s] wait poll\n", kTag);
    // The driver takes the threshold in ADC steps and the cast drops the fraction: 1.2 G on an
    // mma8452 is 1.2 / 0.000976 = 1229.5, sent as 1229, and on an mma7660 it is 25.
    int32_t adc = static_cast<int32_t>(threshold / kind->unit);
    printf("[event threshold] %1.6fG (ADC %d)\n", threshold, adc);
    fflush(stdout);
    if (board_ioctl(fd, kGSensorIoctlSetThreshold, &adc) < 0) {
      perror("set threshold");
      result = -1;
    }
    // A failed threshold request leaves result at -1, so the wait is never entered; a failure
    // inside the loop ends it the same way.
    while (result == 0 && more_rounds(&rounds)) {
      struct pollfd p {
        fd, POLLIN, 0
      };
      // Without a loop limit the wait for an event has no timeout. With one, each wait is bounded
      // and a timeout uses up a round, so a limited run ends even if the sensor never moves.
      int r = board_poll(&p, 1, zelbox_loop_limit() ? 10 * zelbox_second_ms() : -1);
      if (r < 0) {
        result = -1;
      } else if (r == 0) {
        printf("poll timeout\n");
      } else if (p.revents & POLLERR) {
        printf("poll POLLERR\n");
        result = -1;
      } else {
        printf("\n<<<<<<<<<<<<<< ACCELERATION EVENT >>>>>>>>>>>>>>\n");
        GSensorRawSample samples[100];
        board_read(fd, samples, sizeof samples);  // takes the event
      }
      fflush(stdout);  // the wait has no end: each answer shows as it comes
    }
  }
  board_close(fd);
  return result;
}

// Prints the temperature once per interval, going from ADC count to voltage, to NTC resistance, to
// table row. A failed or out-of-range reading does not stop the loop, but it makes the final
// result -1 even if later readings succeed.
int thermistor(int argc, char** argv) {
  static const char* const kTag = "zel_thermistor_test";
  static const struct option longopts[] = {
      {"mode", required_argument, nullptr, 'm'}, {"value", required_argument, nullptr, 'v'}, {nullptr, 0, nullptr, 0}};
  char* mode = nullptr;
  int value = 0;
  bool bad = false;
  int c;
  while ((c = getopt_long(argc, argv, "m:v:", longopts, nullptr)) != -1) {
    switch (c) {
      case 'm':
        free(mode);
        mode = zel_fw_strdup(optarg);
        break;
      case 'v': {
        long long v = 0;
        if (!zelbox_number(optarg, 1, INT32_MAX, 10, &v)) {
          printf("invalid argument: optarg[%s]\n", optarg);
          bad = true;
        }
        value = static_cast<int>(v);
        break;
      }
      default: printf("invalid argument: optarg[%s]\n", optarg ? optarg : ""); break;
    }
  }
  const bool ok = !bad && mode && strcmp(mode, "read") == 0 && value > 0;
  free(mode);
  if (!ok) {
    zelbox_usage_line();
    printf("|  %s [USAGE]\n|  -m read -v interval(ms)\n|  ex) zelbox thermistor -m read -v 1000\n", argv[0]);
    zelbox_usage_line();
    return -1;
  }
  int fd = board_open(kThermistorDevice, O_RDWR);
  if (fd < 0) {
    printf("[%s] %s open failed!\n", kTag, kThermistorDevice);
    return -1;
  }
  printf("[%s] read thermistor ADC data\n", kTag);
  // Static, so the table is computed on the first call that gets this far and reused afterwards.
  static const NtcTable ntc;
  int result = 0;
  int rounds = 0;
  while (more_rounds(&rounds)) {
    uint32_t adc = 0;
    if (board_ioctl(fd, kThermistorReadAdc, &adc) < 0) {
      printf("NTC thermistor: read error\n");
      fflush(stdout);
      result = -1;
      // The continue skips the wait at the bottom of the loop; without this one a failing driver
      // would be asked again at once, round after round.
      wait_ms(value);
      continue;
    }
    const double v = adc * 0.0008056;
    // This is a divider with 1.8 V over a fixed 100 kOhm and the NTC, solved for the NTC: 0.9 V
    // gives 180 / 0.9 - 100 = 100 kOhm, which is 25 C. Zero volts would divide by zero, so it
    // becomes 1e9, far above the table.
    const double r = v > 0 ? 180.0 / v - 100.0 : 1e9;
    // Counts from 523 to 2165 fall inside the table. The lower bound also guarantees that the
    // search below has an answer, since r[125] is then not above r.
    if (r > ntc.r[0] || r < ntc.r[125]) {
      printf("NTC thermistor: ADC(%lu) VOLTAGE(%f V) out of the table (%.3f kOhm)\n", static_cast<unsigned long>(adc),
             v, r);
      result = -1;
    } else {
      // The row with the highest resistance not above r.
      int lo = 0, hi = 125;
      // The answer always lies between lo and hi, and hi is a row known to fit. ADC 1117 gives
      // about 100.03 kOhm and stops at row 25, while 1118 gives about 99.85, less than r[25], and
      // so reports 26.
      while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (ntc.r[mid] <= r) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      printf("NTC thermistor: ADC(%lu) VOLTAGE(%f V) TEMPERATURE(%d C)\n", static_cast<unsigned long>(adc), v, lo);
    }
    fflush(stdout);  // the reads have no end: each line shows as it is read, in a pipe or a log too
    wait_ms(value);
  }
  board_close(fd);
  return result;
}

// Sends the one request that the argument selects. The device is opened before the number is
// checked, so the refusal of a bad number has to pass through the close at the end.
int switchtest(int argc, char** argv) {
  static const char* const kTag = "[ANALOGSWITCH CTRL]";
  auto usage = [&] {
    zelbox_usage_line();
    printf("|  %s [USAGE]\n|  0 : audio on, 1 : AUX audio on, 2 : CVBS on, 3 : AUX CVBS on\n", argv[0]);
    printf("|  ex) zelbox switchtest 2\n");
    zelbox_usage_line();
  };
  if (argc < 2) {
    printf("%s invalid argument!! \n", kTag);
    usage();
    return -1;
  }
  int fd = board_open(kAnalogSwitchDevice, O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    printf("%s cannot open driver !! dev_fd[%d]\n", kTag, fd);
    return -1;
  }
  // The argument is the index into this table, so the rows must stay in the order that the usage
  // text lists.
  static const struct {
    unsigned long request;
    const char* name;
  } kRows[4] = {{kSwitchAudioOn, "ZEL_ANALOGSWITCH_AUDIO_ON"},
                {kSwitchAuxAudioOn, "ZEL_ANALOGSWITCH_AUX_AUDIO_ON"},
                {kSwitchCvbsOn, "ZEL_ANALOGSWITCH_CVBS_ON"},
                {kSwitchAuxCvbsOn, "ZEL_ANALOGSWITCH_AUX_CVBS_ON"}};
  char* end = nullptr;
  long which = strtol(argv[1], &end, 10);
  int result = 0;
  // Refuses text without digits, trailing characters such as 2x, and numbers outside the table. A
  // number too large for long is clamped by strtol and fails the range test as well.
  if (end == argv[1] || *end != '\0' || which < 0 || which > 3) {
    usage();
    result = -1;
  } else if (board_ioctl(fd, kRows[which].request, 0UL) < 0) {
    printf("%s %s error!! \n", kTag, kRows[which].name);
    result = -1;
  } else {
    printf("%s %s\n", kTag, kRows[which].name);
  }
  board_close(fd);
  return result;
}

// Builds one record for the FM transmitter and sends it with the request that the first argument
// names. All three commands share the record, which starts zeroed, and the single check of r after
// the branches.
int fmt(int argc, char** argv) {
  static const char* const kTag = "[FMT CTRL]";
  auto usage = [&] {
    zelbox_usage_line();
    printf("|  %s [USAGE]\n|  s <kHz> : set the frequency, g : dump the registers, v <addr> <value> : set a register\n",
           argv[0]);
    printf("|  ex) zelbox fmt s 107000\n|  ex) zelbox fmt v 0x0E 0x12\n");
    zelbox_usage_line();
  };
  if (argc < 2) {
    usage();
    return -1;
  }
  int fd = board_open(kFmtDevice, O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    printf("%s cannot open driver !! dev_fd[%d]\n", kTag, fd);
    return -1;
  }
  FmtRecord rec{};
  int result = 0;
  int r = 0;
  long long n[2] = {0, 0};
  // A missing or malformed frequency makes this condition false, and since the letter matches no
  // other branch it ends in the usage text. The frequency is decimal kHz, so 107000 is 107 MHz.
  if (strcmp(argv[1], "s") == 0 && argc >= 3 && zelbox_number(argv[2], 0, UINT32_MAX, 10, &n[0])) {
    rec.frequency_khz = static_cast<uint32_t>(n[0]);
    r = board_ioctl(fd, kFmtSetFrequency, &rec);
  } else if (strcmp(argv[1], "g") == 0) {
    r = board_ioctl(fd, kFmtDumpRegisters, &rec);
  } else if (strcmp(argv[1], "v") == 0 && argc >= 4 && zelbox_number(argv[2], 0, UINT32_MAX, 16, &n[0]) &&
             zelbox_number(argv[3], 0, UINT32_MAX, 16, &n[1])) {
    // Address and value were both parsed in base 16 and limited to 32 bits, so these casts lose
    // nothing.
    rec.reg_address = static_cast<uint32_t>(n[0]);
    rec.reg_value = static_cast<uint32_t>(n[1]);
    printf("RegAddr:0x%02X, RegVal:0x%02X\n", rec.reg_address, rec.reg_value);
    r = board_ioctl(fd, kFmtSetRegister, &rec);
  } else {
    printf("%s invalid argument: %s\n", kTag, argv[1]);
    usage();
    result = -1;
  }
  // The usage branch sends no request and leaves r at 0, so only a failed ioctl gets here and
  // errno belongs to it.
  if (r < 0) {
    printf("%s request failed: %s\n", kTag, strerror(errno));
    result = -1;
  }
  board_close(fd);
  return result;
}

// Looks for a card and resets it only if one is present. The run succeeds only when the reset
// brings back an answer (ATR) of non-zero length; the arguments are ignored.
int smartcard(int, char**) {
  printf("ZEL_SC_IOCTL_RESET test\n");
  int fd = board_open(kSmartcardDevice, O_RDWR);
  if (fd < 0) {
    printf("Error: Unable to open ac device\n");
    return -1;
  }
  printf("ZEL_SC_IOCTL_DETECT_CARD \n");
  uint32_t detect = 0;
  if (board_ioctl(fd, kSmartcardDetectCard, &detect) < 0) {
    printf("Error: Reset sc device\n");
    board_close(fd);
    return -1;
  }
  printf("DETECT = %d\n", static_cast<int>(detect));
  int result = 0;
  if (!detect) {
    printf("SMARTCARD not detected\n");
    result = -1;
  } else {
    printf("ZEL_SC_IOCTL_RESET\n");
    uint8_t atr[kSmartcardAtrBytes] = {};
    uint32_t atr_length = 0;
    // The record carries pointers to the buffer and the length, so both must stay alive until the
    // request returns. The length starts at 0, which lets an unanswered reset be told apart below.
    SmartcardResetRecord rec{{0, 0}, atr, &atr_length};
    if (board_ioctl(fd, kSmartcardReset, &rec) < 0) {
      printf("Error: Reset sc device\n");
      result = -1;
    } else if (atr_length == 0) {
      printf("Error: Can't receive ATR\n");
      result = -1;
    } else {
      printf("ATRLength: %d\n", static_cast<int>(atr_length));
    }
  }
  board_close(fd);
  return result;
}
