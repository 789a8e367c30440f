// The optional modules of the emulated board that announce themselves: the
// rear camera's sensor and the GPS receiver. Each has an attach attribute in
// sysfs and, like their drivers, sends "online" or "offline" uevents when
// plugged or unplugged. Until a test plugs or unplugs one, neither attribute
// exists (the board's firmware without those drivers).
#pragma once

namespace board::emu {

constexpr const char* kRearSensorAttach = "/sys/devices/platform/zel-vin-video1.1/sensor_attach";
constexpr const char* kGpsAttach = "/sys/devices/platform/gps_pwrctrl/gps_attach";

// Sets the attribute ("1" or "0") and announces the change.
void set_rear_camera_attached(bool attached);
void set_gps_attached(bool attached);

}  // namespace board::emu
