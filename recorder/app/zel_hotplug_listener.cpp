/*
 * Turns one kernel hot-plug message per poll into an event code and updates the device table with
 * it. A received header goes through a filter, a parser that picks the code, and a step that
 * applies the code to the table. The current code carries the result from step to step and on to
 * the next message, which may withdraw a pending arrival. The listener state is shared behind one
 * mutex, and the inner functions whose names end in _locked expect it to be held. Without an open
 * socket, polling returns at once.
 */
#include "recorder/app/zel_hotplug_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/uevent.h"
#include "platform/zel_hotplug.h"

namespace {

constexpr int kMaxPieces = 128;
constexpr size_t kSysPathMax = 121;  // sysfs paths must stay below this
constexpr size_t kNameMax = 128;     // stored device names
constexpr size_t kAttrMax = 128;     // read of a device's uevent attribute

// Device indexes of the hot-plug table.
constexpr int kDevMmc0 = 19;
constexpr int kDevBdi = 22;
constexpr int kDevCifs = 23;
constexpr int kDevUsb1First = 13;
constexpr int kDevRear = 26;
constexpr int kDevGps = 27;

// Event codes with a meaning of their own.
constexpr int kCodeGadgetOff = 27;
constexpr int kCodeGadgetOn = 52;

struct Listener {
  int fd = -1;
  char buffer[kZelUeventBuffer + 1];  // one spare byte ends the last string
  char last[kZelUeventBuffer];        // the last accepted header
  int current = 0;
  int reported = 0;
  int forged = 0;
  int malformed = 0;
};

std::mutex g_mutex;
Listener g_listener;

bool has(const char* text, const char* part) { return strstr(text, part) != nullptr; }
bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

void remember(const char* header) {
  memset(g_listener.last, 0, sizeof g_listener.last);
  snprintf(g_listener.last, sizeof g_listener.last, "%s", header);
}

void set_status(int index, int status) { ZEL_Hotplug_Dev_Set_Status(index, status); }

// Empties a USB gadget storage unit (its backing file name becomes empty).
void empty_gadget_lun(int n) {
  char path[96];
  snprintf(path, sizeof path, "/sys/devices/platform/dwc_otg.0/gadget/gadget-lun%d/file", n);
  int fd = board_open(path, O_WRONLY);
  if (fd < 0) return;
  (void)board_write(fd, "\n", 1);
  board_close(fd);
}

// A pending arrival whose message is followed by a more specific one (a
// disk, then its partition) is withdrawn, so the later entry replaces it.
void withdraw_pending_arrival() {
  // Turns the arrival code back into its table index: 34 gives 13, 41 gives 20, 46 gives 2. With
  // other codes nothing is withdrawn and the table stays as it is.
  int code = g_listener.current;
  int index = -1;
  if (code == 34) {
    index = kDevUsb1First;
  } else if (code >= 40 && code <= 42) {
    index = code - 21;
  } else if (code >= 45 && code <= 50) {
    index = code - 44;
  }
  if (index < 0) return;
  set_status(index, 0);
  // While the gadget is on, the storage unit that the device's name maps to is emptied and its
  // pattern marked unused. This reads the stored name, so it has to come before the name is
  // cleared below.
  if (code != 34 && ZEL_Hotplug_Get_Event() == kCodeGadgetOn) {
    int n = ZEL_Hotplug_Classify_Path(ZEL_Hotplug_Dev_Get_Name(index));
    empty_gadget_lun(n);
    ZEL_Hotplug_Set_Pattern_Used(n, 0);
  }
  ZEL_Hotplug_Dev_Clear_Name(index);
  ZEL_Hotplug_Dev_Clear_Path(index);
}

int filter_locked(const char* msg) {
  for (int index = kDevMmc0; index <= kDevMmc0 + 2; ++index) {
    const char* path = ZEL_Hotplug_Dev_Get_Path(index);
    // This text was stored when the card arrived. An exact match is accepted ahead of the lists
    // below.
    if (path[0] != '\0' && strcmp(msg, path) == 0) {
      remember(msg);
      return 1;
    }
  }
  static const char* const kRejected[] = {"add@/bus",
                                          "add@/class",
                                          "add@/devices/platform/zel-i",
                                          "add@/block/loop",
                                          "add@/block/ram",
                                          "add@/block/ndda",
                                          "remove@/bus",
                                          "remove@/class",
                                          "add@/block/mtd",
                                          "change@/devices/platform/zel-battery"};
  // Must run before the accepted list, whose add@/block would also match add@/block/loop0. These
  // rejections leave the code and the last header untouched, so noise between a disk and its
  // partition does not lose the pending arrival.
  for (const char* r : kRejected)
    if (has(msg, r)) return 0;
  if (has(msg, "add@/devices/virtual") || has(msg, "remove@/devices/virtual")) {
    if (!has(msg, "cifs") && !has(msg, "bdi/0:")) return 0;
    // Not remembered, but the code is fresh as for every other message.
    g_listener.current = 0;
    return 1;
  }
  // The last header add@/block/mmcblk0 is contained in add@/block/mmcblk0/mmcblk0p1, so the
  // partition withdraws the disk's entry. This needs the old code and therefore comes before the
  // reset to 0.
  if (has(msg, g_listener.last)) withdraw_pending_arrival();
  g_listener.current = 0;

  bool accept = false;
  if (has(msg, "online@")) {
    // The two devices named here keep code 0 and get 53 or 54 from parse_locked.
    if (!has(msg, "online@/devices/platform/zel-vin-video1.1") && !has(msg, "online@/devices/platform/gps_pwrctrl"))
      g_listener.current = kCodeGadgetOn;
    accept = true;
  } else if (has(msg, "offline@")) {
    if (!has(msg, "offline@/devices/platform/zel-vin-video1.1") && !has(msg, "offline@/devices/platform/gps_pwrctrl") &&
        !has(msg, "offline@/devices/platform/zel-sdhc0.0"))
      g_listener.current = kCodeGadgetOff;
    accept = true;
  } else {
    static const char* const kAccepted[] = {"add@/block",
                                            "remove@/block",
                                            "add@/devices/platform/dwc_otg.0",
                                            "remove@/devices/platform/dwc_otg.0",
                                            "add@/devices/platform/zel-sdhc0.0/mmc_host",
                                            "remove@/devices/platform/zel-sdhc0.0/mmc_host",
                                            "add@/devices/platform/zel-sdhc1.1/mmc_host",
                                            "remove@/devices/platform/zel-sdhc1.1/mmc_host",
                                            "add@/devices/platform/zel-ehci",
                                            "remove@/devices/platform/zel-ehci"};
    for (const char* a : kAccepted)
      if (has(msg, a)) accept = true;
  }
  if (accept) remember(msg);
  return accept ? 1 : 0;
}

// Reads at most 128 bytes. A failed open, a failed read and an empty attribute all give an empty
// string, on which parse_locked gives up without a code.
std::string read_attribute(const std::string& path) {
  int fd = board_open(path.c_str(), O_RDONLY);
  if (fd < 0) return {};
  char text[kAttrMax + 1] = {};
  ssize_t n = board_read(fd, text, kAttrMax);
  board_close(fd);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// Partition k (1-6) named as one of the disks followed by the digit k.
int find_partition(const std::string& text, const char* const* disks, int count) {
  // The partition number decides, not the disk: sda2 and sdb2 both give 2. A bare disk name such
  // as sda gives 0, which leaves the arrival without a code.
  for (int k = 1; k <= 6; ++k)
    for (int d = 0; d < count; ++d)
      if (has(text, (std::string(disks[d]) + static_cast<char>('0' + k)).c_str())) return k;
  return 0;
}

void store_name(int index, const std::string& sys_path) {
  ZEL_Hotplug_Dev_Set_Name(index, sys_path.substr(0, kNameMax).c_str());
}

void parse_locked(const char* header) {
  std::vector<std::string> pieces;
  std::string text(header);
  size_t start = 0;
  // Splits at slashes, so add@/block/sda becomes add@, block and sda, and the first piece is the
  // bare action. The last free piece takes all the remaining text, which lets the check below see
  // whether the path was too deep.
  while (static_cast<int>(pieces.size()) < kMaxPieces) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos || static_cast<int>(pieces.size()) == kMaxPieces - 1) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  if (static_cast<int>(pieces.size()) == kMaxPieces && start < text.size() &&
      text.find('/', start) != std::string::npos)
    return;  // deeper than any device the recorder knows
  const std::string& action = pieces[0];
  if (action == "online@") {
    if (has(text, "zel-vin-video1"))
      g_listener.current = 53;
    else if (has(text, "gps_pwrctrl"))
      g_listener.current = 54;
    return;
  }
  if (action == "offline@") {
    if (has(text, "zel-vin-video1"))
      g_listener.current = 25;
    else if (has(text, "gps_pwrctrl"))
      g_listener.current = 26;
    else if (has(text, "zel-sdhc0.0"))
      g_listener.current = 13;
    return;
  }
  std::string devpath;
  for (size_t i = 1; i < pieces.size(); ++i) devpath += "/" + pieces[i];
  std::string sys_path = "/sys" + devpath;
  // Paths of 121 characters or more are dropped, so store_name never has to cut one at its limit
  // of 128.
  if (sys_path.size() >= kSysPathMax) return;

  // A device that left has no attribute to read, so it is recognised by its path or by the name
  // stored at its arrival.
  if (action != "add@") {
    if (has(sys_path, "mmcblk0"))
      g_listener.current = 13;
    else if (has(sys_path, "mmcblk1"))
      g_listener.current = 14;
    else if (has(sys_path, "mmcblk2"))
      g_listener.current = 15;
    else if (has(sys_path, "cifs"))
      g_listener.current = 16;
    else if (has(sys_path, "bdi/0:"))
      g_listener.current = 17;
    else {
      // The inverse of ZEL_Camera_Hotplug_Device_Of: a name at index 8 gives code 2, and one at
      // index 3 in the next loop gives 20. The names must still be in the table; apply_locked
      // clears them afterwards.
      for (int index = 7; index <= 18; ++index)
        if (sys_path == ZEL_Hotplug_Dev_Get_Name(index)) {
          g_listener.current = index - 6;
          return;
        }
      for (int index = 1; index <= 6; ++index)
        if (sys_path == ZEL_Hotplug_Dev_Get_Name(index)) {
          g_listener.current = index + 17;
          return;
        }
    }
    return;
  }

  // For a memory card the filter later compares this text with the whole header of the removal.
  std::string removal = "remove@" + devpath;
  std::string attr = read_attribute(sys_path + "/uevent");
  if (attr.empty()) return;
  static const char* const kUsbDisks[] = {"sda", "sdb", "sdc"};
  static const char* const kSataDisks[] = {"sda", "sdb", "sdc", "sdd", "sde"};
  // The first match wins, so the order of the tests counts. Code and index must agree with
  // ZEL_Camera_Hotplug_Device_Of: partition 2 here gives code 29 and index 8, and partition 1 on
  // dwc_otg.1 gives 34 and 13.
  if (has(sys_path, "dwc_otg.0")) {
    if (int k = find_partition(attr, kUsbDisks, 3)) {
      g_listener.current = 27 + k;
      store_name(6 + k, sys_path);
    }
  } else if (has(attr, "dwc_otg.1")) {
    if (int k = find_partition(attr, kUsbDisks, 3)) {
      g_listener.current = 33 + k;
      store_name(12 + k, sys_path);
    }
  } else if (has(attr, "mmc")) {
    for (int n = 0; n < 3; ++n) {
      std::string name = "mmcblk" + std::to_string(n);
      if (has(attr, name.c_str())) {
        g_listener.current = 40 + n;
        store_name(kDevMmc0 + n, sys_path);
        ZEL_Hotplug_Dev_Set_Path(kDevMmc0 + n, removal.c_str());
        break;
      }
    }
  } else if (has(attr, "ahci")) {
    if (int k = find_partition(attr, kSataDisks, 5)) {
      g_listener.current = 44 + k;
      store_name(k, sys_path);
    }
  } else if (has(sys_path, "cifs")) {
    g_listener.current = 43;
    store_name(kDevCifs, sys_path);
    ZEL_Hotplug_Dev_Set_Path(kDevCifs, removal.c_str());
  } else if (has(sys_path, "bdi/0:")) {
    g_listener.current = 44;
    store_name(kDevBdi, sys_path);
    ZEL_Hotplug_Dev_Set_Path(kDevBdi, removal.c_str());
  }
}

void apply_locked(int code) {
  if ((code >= 1 && code <= 15) || (code >= 18 && code <= 23)) {
    int index = ZEL_Camera_Hotplug_Device_Of(code);
    set_status(index, 0);
    // The name is cleared so that it cannot match a later removal. Card slots also lose their
    // removal text, which would otherwise still pass the filter.
    ZEL_Hotplug_Dev_Clear_Name(index);
    if (index >= kDevMmc0 && index <= kDevMmc0 + 2) ZEL_Hotplug_Dev_Clear_Path(index);
  } else if (code == 25 || code == 26) {
    set_status(code == 25 ? kDevRear : kDevGps, 0);
  } else if (code == kCodeGadgetOff || code == kCodeGadgetOn) {
    ZEL_Hotplug_Set_Event(code);
  } else if ((code >= 28 && code <= 50) || code == 53 || code == 54) {
    set_status(ZEL_Camera_Hotplug_Device_Of(code), 1);
  }
}

}  // namespace

int ZEL_Camera_Hotplug_Open() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // An earlier socket is closed before the reset below forgets its descriptor.
  if (g_listener.fd >= 0) board_close(g_listener.fd);
  g_listener = Listener{};
  memset(g_listener.buffer, 0, sizeof g_listener.buffer);
  memset(g_listener.last, 0, sizeof g_listener.last);
  int fd = board_uevent_open(kZelUeventGroups);
  if (fd < 0) return 0;
  g_listener.fd = fd;
  return fd;
}

void ZEL_Camera_Hotplug_Close() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_listener.fd >= 0) board_close(g_listener.fd);
  g_listener.fd = -1;
}

int ZEL_Camera_Hotplug_Poll() {
  int fd;
  {
    // The descriptor is copied and the lock released, so the wait for a message does not hold up
    // other callers.
    std::lock_guard<std::mutex> lock(g_mutex);
    fd = g_listener.fd;
  }
  if (fd < 0) return 0;
  struct pollfd pfd = {fd, POLLIN, 0};
  if (board_poll(&pfd, 1, kZelUeventPollMs) <= 0 || (pfd.revents & POLLIN) == 0) return 0;

  std::lock_guard<std::mutex> lock(g_mutex);
  uint32_t sender = 0;
  // Takes at most 1024 bytes into a buffer of 1025, so the terminator at index n fits.
  ssize_t n = board_uevent_recv(g_listener.fd, g_listener.buffer, kZelUeventBuffer, &sender);
  if (n < 0) return 0;
  // Netlink gives the kernel port id 0; a message from another sender is counted and dropped.
  if (sender != 0) {
    ++g_listener.forged;
    return 0;
  }
  // The header is the first string of the message, read only within what
  // arrived; a message without an "action@path" header is not the kernel's.
  g_listener.buffer[n] = '\0';
  const char* header = g_listener.buffer;
  size_t header_len = strnlen(header, static_cast<size_t>(n));
  const char* at = static_cast<const char*>(memchr(header, '@', header_len));
  // Refuses an empty header, one without @, one with nothing before it and one without a slash
  // after it. Reading at[1] stays in bounds even when @ comes last, because of the terminator.
  if (header_len == 0 || at == nullptr || at == header || at[1] != '/') {
    ++g_listener.malformed;
    return 0;
  }
  if (!filter_locked(header)) return 0;
  // The two gadget codes are complete after the filter; for the rest the parser finds the code.
  if (g_listener.current != kCodeGadgetOff && g_listener.current != kCodeGadgetOn) parse_locked(header);
  apply_locked(g_listener.current);
  int code = g_listener.current;
  g_listener.reported = code;
  if ((code >= 1 && code <= 23) || (code >= 25 && code <= 27)) return 2;
  if ((code >= 28 && code <= 50) || (code >= 52 && code <= 54)) return 1;
  return 0;
}

int ZEL_Camera_Hotplug_Get_Event_Code() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_listener.reported;
}

// Arrival and departure of one device share an index: 14 and 41 both give 20, 7 and 34 both give
// 13.
int ZEL_Camera_Hotplug_Device_Of(int code) {
  if (code >= 1 && code <= 15) return code + 6;
  if (code == 16) return kDevCifs;
  if (code == 17) return kDevBdi;
  if (code >= 18 && code <= 23) return code - 17;
  if (code == 25) return kDevRear;
  if (code == 26) return kDevGps;
  if (code == 27) return 25;
  if (code >= 28 && code <= 42) return code - 21;
  if (code == 43) return kDevCifs;
  if (code == 44) return kDevBdi;
  if (code >= 45 && code <= 50) return code - 44;
  if (code == 52) return 25;
  if (code == 53) return kDevRear;
  if (code == 54) return kDevGps;
  // Codes without a device, such as 0, 24 and 51, end here; apply_locked does not ask for them.
  return code - 1;
}

// The mutex is not recursive, so these wrappers lock and a poll calls the _locked forms directly.
// A caller that goes step by step has to keep the order of a poll, filter before parse before
// apply, since the code is passed on in the listener.
int ZEL_Camera_Hotplug_Filter(const char* header) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return filter_locked(header);
}
void ZEL_Camera_Hotplug_Parse_Block(const char* header) {
  std::lock_guard<std::mutex> lock(g_mutex);
  parse_locked(header);
}
void ZEL_Camera_Hotplug_Apply(int code) {
  std::lock_guard<std::mutex> lock(g_mutex);
  apply_locked(code);
}
int ZEL_Camera_Hotplug_Get_Current_Code() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_listener.current;
}
void ZEL_Camera_Hotplug_Set_Current_Code(int code) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_listener.current = code;
}
// This count and the malformed one start again at 0 with each ZEL_Camera_Hotplug_Open.
int ZEL_Camera_Hotplug_Get_Forged_Count() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_listener.forged;
}
int ZEL_Camera_Hotplug_Get_Malformed_Count() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_listener.malformed;
}
