// Emulated display and output drivers: overlays, the LCD controller
// (/dev/fb0), the composite output, the external-output control device and
// the clock devices. Tests reach their hooks through device<T>(path).
#pragma once

#include <linux/fb.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "board/display.h"
#include "board/emu/device.h"
#include "board/emu/picture.h"
#include "board/emu/recent.h"

namespace board::emu {

// One ioctl as the driver received it: the request and the record's bytes.
struct IoctlRecord {
  unsigned long request;
  std::vector<uint8_t> bytes;
};

// What an ioctl-driven device keeps for the tests: the log, and injected failures.
class IoctlLog {
 public:
  // The latest ioctls, oldest first, and the count of all since the last clear.
  std::vector<IoctlRecord> records();
  uint64_t record_count();
  void clear_records();
  // The next ioctl with this request (0: any) fails with errno err.
  void fail_next(unsigned long request, int err);

 protected:
  void log(unsigned long request, const void* rec, size_t len);
  // True (errno set) when an injected failure applies to this request.
  bool injected_failure(unsigned long request);
  std::mutex log_mutex_;

 private:
  Recent<IoctlRecord> records_;
  std::optional<std::pair<unsigned long, int>> fail_;
};

// ---- /dev/overlay, /dev/overlay1 ----------------------------------------------------

class OverlayDevice : public Device, public IoctlLog {
 public:
  explicit OverlayDevice(const std::string& path);
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;
  int ioctl(unsigned long request, void* arg);

  struct Push {
    uint32_t addr;
    board::display::OverlayGeometry geometry;
  };
  // ---- test hooks ----
  bool enabled();
  board::display::OverlayGeometry window();
  // The latest pictures pushed, oldest first, and the count of all.
  std::vector<Push> pushes();
  uint64_t push_count();
  // Names the Y4M file (a device path under the root) that receives every
  // picture the overlay shows, on its 480 x 800 plane; "" stops.
  void dump_to(const std::string& device_path) { dump_.set_path(device_path); }
  // Every frame's write into the dump takes at least ms (a disk that stalls).
  void dump_write_stall(int ms) { dump_.set_write_stall_ms(ms); }

 private:
  std::mutex mutex_;
  board::display::OverlayGeometry window_;
  board::display::OverlayGeometry queued_;
  bool enabled_ = false;
  Recent<Push> pushes_;
  Y4mDump dump_;
};

// ---- picture layers of the LCD controller and the composite output ------------------

class PictureOutput : public Device, public IoctlLog {
 public:
  PictureOutput(int32_t output, unsigned long request, const std::string& dump_name);
  // The layer as last set (enable 0 when hidden or never set).
  board::display::PictureUpdate layer(int n);
  void dump_to(const std::string& device_path) { dump_.set_path(device_path); }

 protected:
  // Handles a picture update record; 0 or -1 with errno.
  int picture_update(void* arg);
  // The size of the screen the layers are shown on.
  virtual void screen_size(int* w, int* h) = 0;
  std::mutex mutex_;

 private:
  void show_locked();
  int32_t output_;
  unsigned long request_;
  board::display::PictureUpdate layers_[board::display::kPictureLayers] = {};
  Y4mDump dump_;
};

class CompositeDevice : public PictureOutput {
 public:
  explicit CompositeDevice(const std::string& path);
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;
  int ioctl(unsigned long request, void* arg);

 protected:
  void screen_size(int* w, int* h) override;
};

class FbDevice : public PictureOutput {
 public:
  explicit FbDevice(const std::string& path);
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;
  int ioctl(unsigned long request, void* arg);
  void* mmap(void* addr, size_t len, int prot, int flags, off_t offset);

  // ---- test hooks ----
  fb_var_screeninfo var();
  fb_fix_screeninfo fix();
  // The size that the resolution query reports (the external output's).
  void set_external_size(int w, int h);
  // The frame buffer's memory (physical address) and size.
  uint32_t memory_base() const { return base_; }
  uint32_t memory_size() const { return size_; }

 protected:
  void screen_size(int* w, int* h) override;

 private:
  uint32_t base_;
  uint32_t size_;
  fb_var_screeninfo var_{};
  int ext_w_ = board::display::kExternalWidth;
  int ext_h_ = board::display::kExternalHeight;
};

// ---- /dev/extout_tiny_proc ------------------------------------------------------------

class ExtoutDevice : public Device, public IoctlLog {
 public:
  explicit ExtoutDevice(const std::string&) {}
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;
  int ioctl(unsigned long request, void* arg);

  // ---- test hooks ----
  int mode();
  int tv_standard();
  int item(int n);
  void set_plugged(bool plugged);
  // Puts a value into an item as the driver would report it, unchecked (a
  // driver in a state the wrappers do not expect).
  void force_item(int n, int value);

 private:
  std::mutex mutex_;
  int items_[12] = {};
};

// ---- /dev/zel-bb-clk and /dev/clockctrl -------------------------------------------------

class BbClkDevice : public Device, public IoctlLog {
 public:
  explicit BbClkDevice(const std::string&) {}
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;
  int ioctl(unsigned long request, void* arg);
  int mode();   // -1 until a mode is set
  int level();  // -1 until a level is set

 private:
  std::mutex mutex_;
  int mode_ = -1;
  int level_ = -1;
};

class ClockCtrlDevice : public Device, public IoctlLog {
 public:
  explicit ClockCtrlDevice(const std::string&) {}
  std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) override;
  int ioctl(unsigned long request, void* arg);
  bool jpu_clock_on();

 private:
  std::mutex mutex_;
  bool jpu_on_ = false;
};

}  // namespace board::emu
