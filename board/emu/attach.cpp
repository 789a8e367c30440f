/*
 * Reports a module as plugged or unplugged: the sysfs attribute is set before the uevent goes out,
 * so a listener woken by the event can read the new value. With no sysfs device the event is still
 * sent.
 */
#include "board/emu/attach.h"

#include <string>

#include "board/emu/sysfs.h"
#include "board/uevent.h"

namespace board::emu {

namespace {
void plug(const char* attribute, const char* devpath, bool attached) {
  if (auto fs = sysfs()) fs->set(attribute, attached ? "1\n" : "0\n");
  uevent_send(uevent_message(attached ? "online" : "offline", devpath, "platform"));
}
}  // namespace

void set_rear_camera_attached(bool attached) {
  plug(kRearSensorAttach, "/devices/platform/zel-vin-video1.1", attached);
}
void set_gps_attached(bool attached) { plug(kGpsAttach, "/devices/platform/gps_pwrctrl", attached); }

}  // namespace board::emu
