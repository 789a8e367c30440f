// The Ethernet driver's stream-reservation options (board/avb.h) on the
// emulated board: every network interface of the host answers the private
// request with its own class A and B priorities and bandwidths (power-on:
// priorities 3 and 2, bandwidths 0). Other socket requests reach the kernel.
#pragma once

#include <cstdint>
#include <string>

namespace board::emu::avb {

struct Options {
  uint32_t class_a_priority = 3;
  uint32_t class_b_priority = 2;
  uint32_t class_a_bandwidth = 0;  // Mbit/s
  uint32_t class_b_bandwidth = 0;
};

// ---- Test hooks ----
Options options(const std::string& ifname);
// Makes the private request fail with err (0 clears it).
void fail_requests(int err);
void reset();

}  // namespace board::emu::avb
