// Kernel hot-plug datagrams through the recorder's uevent listener, as the
// socket delivers them: the first byte chooses the sender (the kernel, or a
// user process whose message must be dropped) and the state the listener is
// in; the rest is the datagram, up to the listener's buffer and beyond.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "board/board.h"
#include "board/emu/sysfs.h"
#include "board/uevent.h"
#include "platform/zel_hotplug.h"
#include "recorder/app/zel_hotplug_listener.h"
#include "tests/fuzz/fuzz_board_root.h"

namespace {

bool set_up() {
  fuzzroot::make("uevent");
  atexit([] { ZEL_Camera_Hotplug_Close(); });
  // Attributes the parser reads for USB and SATA disks.
  auto fs = board::emu::sysfs();
  fs->set("/sys/block/sdb/sdb3/uevent", "DEVNAME=sdb3\nPHYSDEVPATH=/devices/platform/dwc_otg.1/usb2\n");
  fs->set("/sys/block/sda/sda2/uevent", "DEVNAME=sda2\nDRIVER=ahci\n");
  ZEL_Hotplug_Table_Init(nullptr);
  if (ZEL_Camera_Hotplug_Open() <= 0) abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = set_up();
  (void)ready;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  // Codes 24 and 51 (the gadget switched off and on) make the listener skip
  // the parse; any other code lets it run.
  static const int kCodes[] = {0, 24, 51, 40, 13};
  ZEL_Camera_Hotplug_Set_Current_Code(kCodes[(mode >> 1) % 5]);
  board::emu::uevent_send(std::string(reinterpret_cast<const char*>(data + 1), size - 1), (mode & 1) ? 4242u : 0u);
  const int answer = ZEL_Camera_Hotplug_Poll();
  if (answer < 0 || answer > 2) abort();
  const int code = ZEL_Camera_Hotplug_Get_Event_Code();
  if (answer != 0) {
    const int device = ZEL_Camera_Hotplug_Device_Of(code);
    if (device < 0 || device >= kZelHotplugDevices) abort();
  }
  return 0;
}
