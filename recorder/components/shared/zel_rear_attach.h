// How many cameras are attached: the front camera and, when its sensor
// reports it, the rear one.
#pragma once

constexpr const char* kZelRearSensorAttach = "/sys/devices/platform/zel-vin-video1.1/sensor_attach";

// With the status block attached and its camera-count override set, the
// block's recording channel count (bounded to 1..2); else 1 when the rear sensor's attach
// attribute contains '0', 2 when it does not or cannot be read.
int ZEL_ETC_Get_Rear_Camera_Attach();
