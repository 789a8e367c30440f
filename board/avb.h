// The Ethernet driver's private request for its stream-reservation classes
// (IEEE 802.1Qav): the first device-private socket request (SIOCDEVPRIVATE)
// with the interface name and a pointer to {command, value} in ifr_data.
#pragma once

#include <stdint.h>

namespace board::avb {

enum : uint32_t {
  kSetClassAPriority = 1,
  kSetClassBPriority = 2,
  kGetClassAPriority = 3,
  kGetClassBPriority = 4,
  kSetClassABandwidth = 5,
  kSetClassBBandwidth = 6,
  kGetClassABandwidth = 7,
  kGetClassBBandwidth = 8,
};

struct AvbOption {
  uint32_t command;
  uint32_t value;
};
static_assert(sizeof(AvbOption) == 8);

}  // namespace board::avb
