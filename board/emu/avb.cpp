/*
 * Answers the Ethernet driver's private socket request from memory. net_ioctl_emulated claims
 * SIOCDEVPRIVATE, checks the pointer and the interface name and hands the option to answer, which
 * reads or writes that interface's record in one process-wide State. The test hooks work on the
 * same State under its mutex.
 */
#include "board/emu/avb.h"

#include <errno.h>
#include <linux/sockios.h>
#include <net/if.h>

#include <cstring>
#include <map>
#include <mutex>

#include "board/avb.h"
#include "board/board_internal.h"

namespace board::emu::avb {

namespace {

struct State {
  std::mutex mutex;
  std::map<std::string, Options> interfaces;
  int fault = 0;
};

State& state() {
  static State* s = new State;  // outlives every static user
  return *s;
}

// Priorities are the 802.1Q tag's three bits; a class may take at most the
// link's 1000 Mbit/s.
int answer(const std::string& ifname, board::avb::AvbOption* opt) {
  using namespace board::avb;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.fault) {
    errno = s.fault;
    return -1;
  }
  // A missing record is created here with the power-on values, so a get before any set already has
  // an answer.
  Options& o = s.interfaces[ifname];
  uint32_t* field = nullptr;
  bool set = false;
  switch (opt->command) {
    // Each set falls through to its get: the pair shares one field pointer, and the set flag tells
    // them apart.
    case kSetClassAPriority: set = true; [[fallthrough]];
    case kGetClassAPriority: field = &o.class_a_priority; break;
    case kSetClassBPriority: set = true; [[fallthrough]];
    case kGetClassBPriority: field = &o.class_b_priority; break;
    case kSetClassABandwidth: set = true; [[fallthrough]];
    case kGetClassABandwidth: field = &o.class_a_bandwidth; break;
    case kSetClassBBandwidth: set = true; [[fallthrough]];
    case kGetClassBBandwidth: field = &o.class_b_bandwidth; break;
    default: errno = EINVAL; return -1;
  }
  // Holds only while the priority commands are numbered below the bandwidth ones.
  const bool priority = opt->command <= kGetClassBPriority;
  if (set) {
    // Priority 7 and bandwidth 1000 still pass; 8 or 1001 gives EINVAL and the stored value stays.
    if ((priority && opt->value > 7) || (!priority && opt->value > 1000)) {
      errno = EINVAL;
      return -1;
    }
    *field = opt->value;
  } else {
    opt->value = *field;
  }
  return 0;
}

}  // namespace

Options options(const std::string& ifname) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.interfaces[ifname];
}

void fail_requests(int err) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fault = err;
}

void reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.interfaces.clear();
  s.fault = 0;
}

}  // namespace board::emu::avb

namespace board::internal {

int net_ioctl_emulated(int, unsigned long request, struct ifreq* ifr, bool* handled) {
  *handled = request == SIOCDEVPRIVATE;
  // With handled false the -1 is no failure: errno is untouched and the request stays the caller's
  // to deal with.
  if (!*handled) return -1;
  if (!ifr || !ifr->ifr_data) {
    errno = EFAULT;
    return -1;
  }
  // A name may fill all IFNAMSIZ bytes without a terminator; the extra zero byte ends the string.
  char name[IFNAMSIZ + 1] = {};
  memcpy(name, ifr->ifr_name, IFNAMSIZ);
  if (if_nametoindex(name) == 0) {
    errno = ENODEV;
    return -1;
  }
  return board::emu::avb::answer(name, reinterpret_cast<board::avb::AvbOption*>(ifr->ifr_data));
}

}  // namespace board::internal
