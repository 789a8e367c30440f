// /dev/ttyZEL1 of the emulated board: the GPS receiver on its serial line.
//
// Opening the node gives the slave side of a real pseudo-terminal (so the
// line settings are the kernel's termios); a receiver thread writes NMEA 0183
// sentences into the master side once per period (1 s) of the board's
// clock (the test clock when one runs): GPGGA, GPGSV and GPRMC for the
// current point of its route, with valid checksums, then moves on to the
// next point (the route repeats). Sentence times are the board clock's UTC
// time, or a start time a test sets plus one second per burst.
// While the fix is lost, RMC says 'V' and carries no position, GGA has fix
// quality 0 and GSV sees no satellite.
//
// Board setting: ZEL_GPS_ROUTE names a route file on the host (read when the
// device is made): one point per line, "latitude longitude speed course
// altitude satellites" (degrees as signed decimals, knots, degrees, metres,
// a count); '#' starts a comment. Without it a built-in route is driven.
#pragma once

#include <termios.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/emu/device.h"

namespace board::emu {

class GpsReceiver : public Device {
 public:
  struct Point {
    double latitude;   // degrees, north positive
    double longitude;  // degrees, east positive
    double speed;      // knots
    double course;     // degrees
    double altitude;   // metres
    int satellites;
  };
  // One burst as written, with the values as the sentences spell them.
  struct Burst {
    time_t utc;                                  // the sentences' date and time
    int year, month, day, hour, minute, second;  // the same, as written (UTC)
    bool fix;
    double latitude_nmea;   // ddmm.mmmm as a number
    double longitude_nmea;  // dddmm.mmmm as a number
    char ns, ew;
    double speed;      // knots, as written
    double altitude;   // as written
    int satellites;    // in view, as written
    std::string text;  // the bytes written
  };

  explicit GpsReceiver(const std::string& path);
  ~GpsReceiver() override;
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;

  // Reads a route text (the format above); false when no point is in it.
  static bool parse_route(const std::string& text, std::vector<Point>* out);
  // The UTC calendar of a time, by arithmetic (no time-zone state of the C
  // library is touched, so any thread may call it), and back.
  static void utc_calendar(time_t t, int* year, int* month, int* day, int* hour, int* minute, int* second);
  static time_t utc_seconds(int year, int month, int day, int hour, int minute, int second);
  // "$" + body + "*" + two upper-case hexadecimal digits + "\r\n".
  static std::string sentence(const std::string& body);

  // ---- Board settings and test hooks ----
  // An absent receiver cannot be opened, and one taken away while open
  // sends nothing until it is back.
  void set_present(bool present);
  void set_route(std::vector<Point> route);
  // The time of the next burst; each later burst one second on.
  void set_time(time_t utc);
  void set_period(std::chrono::milliseconds period);
  void lose_fix();
  void regain_fix();
  // Writes raw bytes into the line at once (a garbled or foreign sentence).
  void inject(const std::string& bytes);
  std::vector<Burst> sent();
  bool is_open();
  // The line settings of the open port (false when it is not open).
  bool line_settings(struct termios* out);

  void release();

 private:
  void feed();
  Burst make_burst_locked();

  std::mutex mutex_;
  std::condition_variable changed_;
  bool present_ = true;
  std::vector<Point> route_;
  size_t next_point_ = 0;
  bool fixed_time_ = false;
  time_t next_time_ = 0;
  std::chrono::milliseconds period_{1000};
  bool fix_ = true;
  std::vector<Burst> sent_;

  bool open_ = false;
  bool stop_ = false;
  int master_ = -1;
  int slave_ = -1;
  std::thread thread_;
};

}  // namespace board::emu
