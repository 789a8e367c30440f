// Emulated devices of the host board.
//
// An emulated device is one class in one file under board/emu/, registered for
// its path with ZEL_BOARD_DEVICE. Opening the path gives a File whose real
// descriptor is either an eventfd (the device answers read/write/ioctl itself
// and wakes pollers through notify()) or a descriptor of its own choosing
// (a file or memfd that the C library can read, write and map directly).
//
// Only board/ and the tests include this header; the system code sees board.h.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace board::emu {

class Device;

// One open of an emulated device.
class File {
 public:
  // An event-style file: the real descriptor is an eventfd that becomes
  // readable whenever poll_events() reports something to wait for.
  File();
  // A pass-through file: reads, writes, seeks and maps go to real_fd (owned).
  explicit File(int real_fd);
  virtual ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  bool passthrough() const { return passthrough_; }

  virtual ssize_t read(void* buf, size_t len);
  virtual ssize_t write(const void* buf, size_t len);
  virtual ssize_t pread(void* buf, size_t len, off_t offset);
  virtual ssize_t pwrite(const void* buf, size_t len, off_t offset);
  virtual off_t lseek(off_t offset, int whence);
  virtual int fsync();
  // Returns the ioctl result; set errno and return -1 on failure.
  virtual int ioctl(unsigned long request, void* arg);
  // The poll events the file would report now (POLLIN, POLLOUT, POLLERR ...).
  virtual short poll_events();
  // Maps the file; MAP_FAILED with errno on failure. Pass-through files map
  // their real descriptor.
  virtual void* mmap(void* addr, size_t len, int prot, int flags, off_t offset);

  // Re-evaluates poll_events() and wakes (or quietens) pollers. Devices call
  // it after every change of state that a poller may wait for.
  void notify();

 private:
  int fd_ = -1;
  bool passthrough_ = false;
};

// A read-only text file whose content is made when it is opened, as the
// kernel makes /proc and sysfs files: reads and seeks walk the text.
class TextFile : public File {
 public:
  explicit TextFile(std::string text) : text_(std::move(text)) {}
  ssize_t read(void* buf, size_t len) override;
  ssize_t pread(void* buf, size_t len, off_t offset) override;
  off_t lseek(off_t offset, int whence) override;
  ssize_t write(const void* buf, size_t len) override;

 protected:
  // Called before every read; a file whose text is made late (at the first
  // read, as sysfs attributes are) fills it here. False refuses the read
  // with errno set.
  virtual bool prepare_read() { return true; }
  std::string& text() { return text_; }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// Devices are owned by the registry through shared pointers; a File that
// refers back to its device keeps it alive with shared_from_this().
class Device : public std::enable_shared_from_this<Device> {
 public:
  virtual ~Device() = default;
  // Opens the device for one path (the registered path, or a path below a
  // registered folder pattern). Return nullptr and set errno to refuse.
  virtual std::unique_ptr<File> open(const std::string& path, int flags, mode_t mode) = 0;
};

using Factory = std::function<std::shared_ptr<Device>(const std::string& pattern)>;

// Registers a device type for a path. A pattern that ends in '/' serves every
// path below it; the longest matching pattern wins. Each pattern gets its own
// device instance, created at first use and dropped when the root changes.
struct Registration {
  Registration(const char* pattern, Factory factory);
};

#define ZEL_BOARD_CONCAT_(a, b) a##b
#define ZEL_BOARD_CONCAT(a, b) ZEL_BOARD_CONCAT_(a, b)
#define ZEL_BOARD_DEVICE(Type, pattern)                                                                               \
  static ::board::emu::Registration ZEL_BOARD_CONCAT(zel_board_device_, __LINE__)(pattern, [](const std::string& p) { \
    return std::make_shared<Type>(p);                                                                                 \
  })

// The device instance serving a registered pattern (created if needed), or
// nullptr when none is registered or it is of another type. Tests reach the
// devices' hooks through this.
std::shared_ptr<Device> find(const std::string& pattern);
template <class T>
std::shared_ptr<T> device(const std::string& pattern) {
  return std::dynamic_pointer_cast<T>(find(pattern));
}

// Drops every device instance (their state starts afresh at the next open).
void reset_devices();

// Starts following the root's .board/hooks when ZEL_BOARD_HOOKS is on (once
// per process; remote_hooks.cpp lists the hooks).
void start_remote_hooks();

// ---- Register units -----------------------------------------------------------

// A unit of the chip whose registers are reached through a window mapped from
// /dev/mem (see board_reg_read32 and friends). Every register access to a
// window that lies on the unit comes here, with the offset from the unit's
// base physical address; the unit acts on it as its bus logic does. Accesses
// come from any thread, at once: the unit serialises them itself. Offsets are
// multiples of the width (the seam drops misaligned accesses).
class RegisterUnit {
 public:
  virtual ~RegisterUnit() = default;
  // width is 1 or 4 bytes; a byte read answers in the low 8 bits.
  virtual uint32_t read(uint32_t offset, unsigned width) = 0;
  virtual void write(uint32_t offset, uint32_t value, unsigned width) = 0;
  // False while the unit cannot keep its registers (their state file cannot
  // be made): /dev/mem then refuses to map it, so that no write is shown as
  // done that the next program would not see.
  virtual bool usable() { return true; }
};

using RegisterFactory = std::function<std::shared_ptr<RegisterUnit>()>;

// Registers a unit type for the physical range [base, base + size), which may
// lie outside the emulated memory (/dev/mem then maps it as memory of its own
// that only the unit answers). Ranges do not overlap. Each range gets its own
// instance, created at first use and dropped when the root changes.
struct RegisterRegistration {
  RegisterRegistration(uint64_t base, uint64_t size, RegisterFactory factory);
};
#define ZEL_BOARD_REGISTERS(Type, base, size)                                                                 \
  static ::board::emu::RegisterRegistration ZEL_BOARD_CONCAT(zel_board_registers_, __LINE__)(base, size, [] { \
    return std::make_shared<Type>();                                                                          \
  })

// The unit whose range holds the physical address (created if needed), or
// nullptr; tests reach the units' hooks through this.
std::shared_ptr<RegisterUnit> find_register_unit(uint64_t phys);
template <class T>
std::shared_ptr<T> register_unit(uint64_t phys) {
  return std::dynamic_pointer_cast<T>(find_register_unit(phys));
}

// True when [phys, phys + len) lies inside one registered unit's range.
bool register_range(uint64_t phys, uint64_t len);

// Drops every unit instance (their state starts afresh at the next access).
void reset_register_units();

// ---- Programs ---------------------------------------------------------------

// A host answer for a program: gets the argument vector, returns the status.
using CommandHandler = std::function<int(const std::vector<std::string>& argv)>;

struct CommandRegistration {
  CommandRegistration(const char* program, CommandHandler handler);
};
#define ZEL_BOARD_COMMAND(program, handler) \
  static ::board::emu::CommandRegistration ZEL_BOARD_CONCAT(zel_board_command_, __LINE__)(program, handler)

// Every program run since the last reset, in order, as argument vectors.
std::vector<std::vector<std::string>> command_log();
void clear_command_log();
// Makes the next runs of a program (matched by its base name) answer with a
// status, whatever its handler would do; -1 means "could not be run".
// A test that runs the program as a process of its own scripts a status with
// a line "<program> <status>" in the root's .board/command-status.
void script_command(const std::string& program, int status);
void clear_command_scripts();

}  // namespace board::emu
