// The G-sensor sample (40 bytes) and the GPS record (88 bytes) as the
// recorder's threads produce them, the camera sources attach them to frames
// and the mux queues buffer them. They are the very records the store writes
// into its sensor packets, so there is one definition, the store's.
#pragma once

#include "media/record/qrx/sensor_records.h"

static_assert(sizeof(GSensorSample) == 40, "a G-sensor sample travels byte for byte");
static_assert(sizeof(GpsRecord) == 88, "a GPS record travels byte for byte");
