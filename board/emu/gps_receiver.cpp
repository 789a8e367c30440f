/*
 * Plays a GPS receiver by writing timed NMEA bursts into the master side of a pseudo-terminal.
 * open creates the pair and starts the thread running feed, which waits out a period, builds a
 * burst from the clock and the next route point, writes it and records it. Closing the file calls
 * release, which stops the thread before the master is closed. Settings, route position and
 * descriptors are shared under mutex_, which feed gives up only while it waits.
 */
#include "board/emu/gps_receiver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "board/board.h"
#include "board/emu/pty.h"

namespace board::emu {

namespace {

// Caps the recorded history: once it is full, bursts are still written to the line but no longer
// remembered.
constexpr size_t kSentLimit = 100000;

// A drive north-east through a city, one point per second, at 30 knots.
std::vector<GpsReceiver::Point> builtin_route() {
  std::vector<GpsReceiver::Point> r;
  for (int i = 0; i < 60; ++i) {
    // Speed cycles from 30 to 34 and altitude climbs by 0.1 a point, so neighbouring bursts can be
    // told apart.
    r.push_back({37.5665 + 0.00011 * i, 126.9780 + 0.00014 * i, 30.0 + (i % 5), 45.0, 38.0 + 0.1 * i, 8});
  }
  return r;
}

// ddmm.mmmm (or dddmm.mmmm) of a signed angle, and its hemisphere letter.
std::string angle_field(double degrees, int degree_digits, char positive, char negative, char* hemisphere) {
  *hemisphere = degrees < 0 ? negative : positive;
  double a = std::fabs(degrees);
  int whole = static_cast<int>(a);
  double minutes = (a - whole) * 60.0;
  // Without this, 59.99996 minutes would print as "60.0000", which is not a valid minute value.
  if (std::lround(minutes * 10000) >= 600000) {  // rounds up to the next degree
    ++whole;
    minutes = 0;
  }
  char buf[32];
  // The minutes are padded to seven characters, so 5.5 becomes "05.5000" and the degrees stay in
  // fixed columns.
  snprintf(buf, sizeof buf, "%0*d%07.4f", degree_digits, whole, minutes);
  return buf;
}

class PtyFile : public PtyPortFile {
 public:
  PtyFile(std::shared_ptr<GpsReceiver> dev, int slave) : PtyPortFile(slave), dev_(std::move(dev)) {}
  // This body runs before the base class is destroyed, so the thread has ended and the master is
  // closed by then. dev_ keeps the receiver alive until that is done.
  ~PtyFile() override { dev_->release(); }

 private:
  std::shared_ptr<GpsReceiver> dev_;
};

}  // namespace

GpsReceiver::GpsReceiver(const std::string&) : route_(builtin_route()) {
  if (const char* env = getenv("ZEL_GPS_ROUTE"); env && *env) {
    std::ifstream in(env);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<Point> route;
    // An unreadable file, or one without a usable point, leaves the built-in route in place, so
    // route_ is not empty.
    if (in && parse_route(text.str(), &route)) route_ = std::move(route);
  }
}

GpsReceiver::~GpsReceiver() { release(); }

bool GpsReceiver::parse_route(const std::string& text, std::vector<Point>* out) {
  out->clear();
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream f(line);
    Point p{};
    // Blank, incomplete and out-of-range lines are skipped rather than failing the whole route.
    if (!(f >> p.latitude >> p.longitude >> p.speed >> p.course >> p.altitude >> p.satellites)) continue;
    if (std::fabs(p.latitude) > 90 || std::fabs(p.longitude) > 180 || p.speed < 0 || p.satellites < 0 ||
        p.satellites > 99)
      continue;
    out->push_back(p);
  }
  return !out->empty();
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the
// well-known era arithmetic: 400-year eras of 146097 days).
time_t GpsReceiver::utc_seconds(int year, int month, int day, int hour, int minute, int second) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, so days is
  // 584388 + 135080 - 719468 = 0.
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days = static_cast<long long>(era) * 146097 + doe - 719468;
  return static_cast<time_t>(days * 86400 + hour * 3600 + minute * 60 + second);
}

void GpsReceiver::utc_calendar(time_t t, int* year, int* month, int* day, int* hour, int* minute, int* second) {
  long long days = t / 86400;
  long long rest = t % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1 with
  // 86399 seconds left, which is 23:59:59 on 31 December 1969.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  *hour = static_cast<int>(rest / 3600);
  *minute = static_cast<int>(rest / 60 % 60);
  *second = static_cast<int>(rest % 60);
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  // The corrections take out the leap days before dividing by 365. On an era's last day, 146096,
  // this is (146096 - 100 + 4 - 1) / 365 = 399, not 400.
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

std::string GpsReceiver::sentence(const std::string& body) {
  uint8_t sum = 0;
  // The checksum is the XOR of the characters between "$" and "*": for "AB" it is 0x41 ^ 0x42, so
  // the tail is "*03".
  for (char c : body) sum ^= static_cast<uint8_t>(c);
  char tail[8];
  snprintf(tail, sizeof tail, "*%02X\r\n", sum);
  return "$" + body + tail;
}

std::unique_ptr<File> GpsReceiver::open(const std::string&, int flags, mode_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!present_) {
    errno = ENOENT;
    return nullptr;
  }
  if (open_) {
    errno = EBUSY;
    return nullptr;
  }
  int master = -1, slave = -1;
  if (!open_pty(flags, &master, &slave)) return nullptr;
  // The receiver never waits for the line: what the port does not take is lost.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  master_ = master;
  slave_ = slave;
  open_ = true;
  // An earlier release leaves stop_ set, so it must be cleared before the new thread starts or
  // feed would return at once.
  stop_ = false;
  thread_ = std::thread([this] { feed(); });
  return std::make_unique<PtyFile>(std::static_pointer_cast<GpsReceiver>(shared_from_this()), slave);
}

// Both the closing file and the destructor call this; once open_ is false a further call returns
// at once.
void GpsReceiver::release() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return;
    stop_ = true;
    open_ = false;
    // The thread is moved out so that it can be joined without the lock. feed needs mutex_ to wake
    // and see stop_, so joining while holding it would deadlock.
    t = std::move(thread_);
  }
  changed_.notify_all();
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lock(mutex_);
  if (master_ >= 0) ::close(master_);
  master_ = -1;
  slave_ = -1;  // closed by its file
}

GpsReceiver::Burst GpsReceiver::make_burst_locked() {
  Burst b{};
  // The set time is used first and advanced afterwards, so the next burst carries exactly that
  // time and later ones add a second each, whatever the period is.
  b.utc = fixed_time_ ? next_time_++ : board_clock_now(CLOCK_REALTIME).tv_sec;
  b.fix = fix_;
  utc_calendar(b.utc, &b.year, &b.month, &b.day, &b.hour, &b.minute, &b.second);
  char hms[48], date[48];
  snprintf(hms, sizeof hms, "%02d%02d%02d.00", b.hour, b.minute, b.second);
  snprintf(date, sizeof date, "%02d%02d%02d", b.day, b.month, b.year % 100);
  const Point p = route_[next_point_];
  // The route moves on even while the fix is lost. The modulo relies on route_ holding at least
  // one point.
  next_point_ = (next_point_ + 1) % route_.size();

  char buf[256];
  if (fix_) {
    std::string lat = angle_field(p.latitude, 2, 'N', 'S', &b.ns);
    std::string lon = angle_field(p.longitude, 3, 'E', 'W', &b.ew);
    // The values are read back from the printed text, so a Burst holds the rounded numbers a
    // reader of the line would parse, such as 3733.99.
    b.latitude_nmea = strtod(lat.c_str(), nullptr);
    b.longitude_nmea = strtod(lon.c_str(), nullptr);
    snprintf(buf, sizeof buf, "%.1f", p.speed);
    b.speed = strtod(buf, nullptr);
    snprintf(buf, sizeof buf, "%.1f", p.altitude);
    b.altitude = strtod(buf, nullptr);
    b.satellites = p.satellites;
    snprintf(buf, sizeof buf, "GPGGA,%s,%s,%c,%s,%c,1,%02d,0.9,%.1f,M,19.6,M,,", hms, lat.c_str(), b.ns, lon.c_str(),
             b.ew, p.satellites, b.altitude);
    b.text = sentence(buf);
    std::string gsv = "GPGSV,1,1," + std::to_string(p.satellites);
    static const char* kSats[4] = {"01,40,083,46", "02,17,308,41", "12,07,344,39", "14,22,228,45"};
    for (int i = 0; i < 4 && i < p.satellites; ++i) gsv += std::string(",") + kSats[i];
    b.text += sentence(gsv);
    snprintf(buf, sizeof buf, "GPRMC,%s,A,%s,%c,%s,%c,%.1f,%.1f,%s,,,A", hms, lat.c_str(), b.ns, lon.c_str(), b.ew,
             b.speed, p.course, date);
    b.text += sentence(buf);
  } else {
    // Without a fix the position, speed and satellite fields of the Burst keep the zeros it was
    // created with.
    snprintf(buf, sizeof buf, "GPGGA,%s,,,,,0,00,99.9,,M,,M,,", hms);
    b.text = sentence(buf);
    b.text += sentence("GPGSV,1,1,00");
    snprintf(buf, sizeof buf, "GPRMC,%s,V,,,,,,,%s,,,N", hms, date);
    b.text += sentence(buf);
  }
  return b;
}

void GpsReceiver::feed() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The period runs on the board's clock (the test clock when one runs),
    // so that a burst comes exactly a period after the one before.
    const int64_t period_us = std::chrono::duration_cast<std::chrono::microseconds>(period_).count();
    struct timespec deadline = board_clock_now(CLOCK_REALTIME);
    // Nanoseconds past a full second are carried over: 900 ms plus a 250 ms period gives 1150 ms,
    // so one second is added and 150 ms remain.
    const int64_t ns = deadline.tv_nsec + (period_us % 1000000) * 1000;
    deadline.tv_sec += static_cast<time_t>(period_us / 1000000 + ns / 1000000000);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    // A wake-up that is not a stop waits again for the same deadline, so no burst goes out early.
    // A changed period is read on the next round.
    while (!stop_ &&
           board_cond_timedwait(changed_.native_handle(), lock.mutex()->native_handle(), &deadline) != ETIMEDOUT) {
    }
    if (stop_) return;
    // While the receiver is absent neither the route nor the set time advances.
    if (!present_) continue;
    Burst b = make_burst_locked();
    ssize_t ignored = ::write(master_, b.text.data(), b.text.size());
    (void)ignored;
    // Whatever the line echoes back (before the port is set raw) is dropped.
    char junk[256];
    // The master is non-blocking, so this ends as soon as nothing is left to read.
    while (::read(master_, junk, sizeof junk) > 0) {
    }
    if (sent_.size() < kSentLimit) sent_.push_back(std::move(b));
  }
}

// ---- Settings and hooks -----------------------------------------------------------

void GpsReceiver::set_present(bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  present_ = present;
}

void GpsReceiver::set_route(std::vector<Point> route) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty route is ignored and the old one kept, because make_burst_locked indexes route_ and
  // divides by its size.
  if (route.empty()) return;
  route_ = std::move(route);
  next_point_ = 0;
}

void GpsReceiver::set_time(time_t utc) {
  std::lock_guard<std::mutex> lock(mutex_);
  fixed_time_ = true;
  next_time_ = utc;
}

void GpsReceiver::set_period(std::chrono::milliseconds period) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero or negative periods become 1 ms, so that feed still waits between bursts.
    period_ = period.count() > 0 ? period : std::chrono::milliseconds(1);
  }
  changed_.notify_all();
}

void GpsReceiver::lose_fix() {
  std::lock_guard<std::mutex> lock(mutex_);
  fix_ = false;
}

void GpsReceiver::regain_fix() {
  std::lock_guard<std::mutex> lock(mutex_);
  fix_ = true;
}

void GpsReceiver::inject(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With the port closed the bytes are dropped. Otherwise the lock keeps them from landing in the
  // middle of a burst.
  if (master_ < 0) return;
  ssize_t ignored = ::write(master_, bytes.data(), bytes.size());
  (void)ignored;
}

std::vector<GpsReceiver::Burst> GpsReceiver::sent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

bool GpsReceiver::is_open() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

bool GpsReceiver::line_settings(struct termios* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  // slave_ is a descriptor owned by the open file, so it is used only while open_ holds.
  return open_ && slave_ >= 0 && tcgetattr(slave_, out) == 0;
}

ZEL_BOARD_DEVICE(GpsReceiver, "/dev/ttyZEL1");

}  // namespace board::emu
