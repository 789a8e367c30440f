// fqtss: the Ethernet driver's stream-reservation classes, sending and
// counting 802.1Q-tagged test frames.
#include <arpa/inet.h>
#include <getopt.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "board/avb.h"
#include "board/board.h"
#include "recorder/app/fwupdate/zel_fw_rom.h"
#include "tools/zelbox/zelbox.h"

namespace {

// Sends or counts fixed-size tagged Ethernet frames in three streams: class A, class B and normal.
// After the options are checked, fqtss confirms that the link is up, hands the priorities and
// bandwidths to the driver, reads them back and binds a raw socket to the interface. Send mode
// builds one frame per stream and gives each its own thread. Receive mode runs receive_loop in a
// thread for the given time, tells the streams apart by a payload byte and passes the shared
// counters to print_result.
constexpr size_t kFrameBytes = 1514;
// The 24 extra bytes are 8 of preamble, 4 of FCS and 12 of gap. Speeds are computed from this
// size, totals from kFrameBytes.
constexpr int kWireBytes = 1538;  // frame + preamble, FCS and inter-frame gap
// The interval timer counts down from here and serves as a stopwatch, so a receive time must stay
// below it.
constexpr long kTimerSeconds = 100000;

// Zero means "not given" throughout: no mode, no destination, or a class setting to leave as the
// driver has it. The four class values are later overwritten with what the driver reports.
struct Options {
  int mode = 0;  // 's' or 'r'
  char ifname[IFNAMSIZ] = {};
  uint8_t dest[6] = {};
  uint32_t a_priority = 0, b_priority = 0, a_bandwidth = 0, b_bandwidth = 0;
  int time = 0;
};

void usage(const char* name) {
  zelbox_usage_line();
  printf("|  %s [USAGE]\n", name);
  printf("|  -m s|r : send or receive, -i : interface, -d : destination MAC (send)\n");
  printf("|  -p / -q : class A / B priority, -a / -b : class A / B bandwidth (Mbps), -t : receive time (s)\n");
  printf("|  ex) zelbox fqtss -m s -i eth0 -d 00:11:22:33:44:55 -a 30 -b 20 -p 3 -q 2\n");
  printf("|  ex) zelbox fqtss -m r -i eth0 -t 10\n");
  zelbox_usage_line();
}

// *value goes in with the command and is replaced by the driver's answer; on failure it keeps what
// the caller passed. opt lives on this stack frame, which is enough because the driver uses it
// during the ioctl.
int avb_request(int sock, const char* ifname, uint32_t command, uint32_t* value) {
  board::avb::AvbOption opt{command, *value};
  struct ifreq ifr {};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
  ifr.ifr_data = reinterpret_cast<char*>(&opt);
  if (board_net_ioctl(sock, SIOCDEVPRIVATE, &ifr) < 0) return -1;
  *value = opt.value;
  return 0;
}

void build_frame(uint8_t* f, const uint8_t* dest, const uint8_t* src, uint32_t priority, const uint8_t pattern[4]) {
  memcpy(f, dest, 6);
  memcpy(f + 6, src, 6);
  f[12] = 0x81;
  f[13] = 0x00;
  // The priority takes the top three bits of the tag: priority 3 gives 0x60. The remaining tag
  // bits are zero, so the VLAN ID is 0.
  f[14] = static_cast<uint8_t>((priority & 7) << 5);
  f[15] = 0;
  f[16] = 0x22;
  f[17] = 0xF0;
  // The payload starts at byte 18, after two addresses, the four-byte tag and the type. Byte 20 is
  // therefore pattern[2], the byte receive_loop sorts by: 0x33, 0xAA or 0x55.
  for (size_t i = 18; i < kFrameBytes; ++i) f[i] = pattern[(i - 18) % 4];
}

// The receiver thread increments these while the main thread owns the object, which must outlive
// that thread.
struct Counters {
  std::atomic<int> normal{0}, class_b{0}, class_a{0};
};

// A frame as it was on the wire: drivers that take the 802.1Q tag off in
// hardware hand it over beside the frame, and it goes back in its place.
ssize_t receive_frame(int sock, uint8_t* buf, size_t len) {
  constexpr size_t kTag = 4;
  // The frame is received four bytes into the buffer, so a tag can be put back by moving only the
  // two addresses. The caller's buffer must be four bytes larger than the frame it wants.
  struct iovec iov {
    buf + kTag, len - kTag
  };
  // The union gives the byte array the alignment that the cmsghdr macros rely on.
  union {
    struct cmsghdr align;
    char space[CMSG_SPACE(sizeof(struct tpacket_auxdata))];
  } control;
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.space;
  msg.msg_controllen = sizeof control.space;
  ssize_t n = recvmsg(sock, &msg, 0);
  if (n < 0) return n;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
    struct tpacket_auxdata aux;
    memcpy(&aux, CMSG_DATA(c), sizeof aux);
    // Without the VALID bit no tag was taken off. A frame shorter than 12 bytes lacks the two
    // addresses between which and the type the tag belongs.
    if (!(aux.tp_status & TP_STATUS_VLAN_VALID) || n < 12) continue;
    // A kernel that does not report the tag's protocol leaves the second bit clear; the ordinary
    // 802.1Q value is then assumed.
    const uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : ETH_P_8021Q;
    // Moving the addresses to the front opens bytes 12 to 15 for the tag, and the rest already
    // lies where it should. A stripped test frame of 1510 bytes thus becomes 1514 again.
    memmove(buf, buf + kTag, 12);
    buf[12] = static_cast<uint8_t>(tpid >> 8);
    buf[13] = static_cast<uint8_t>(tpid);
    // tp_vlan_tci is in host order, while the tag goes high byte first.
    buf[14] = static_cast<uint8_t>(aux.tp_vlan_tci >> 8);
    buf[15] = static_cast<uint8_t>(aux.tp_vlan_tci);
    return n + static_cast<ssize_t>(kTag);
  }
  // With no tag to restore, the whole frame slides down over the unused gap, so callers find byte
  // 0 at buf either way.
  memmove(buf, buf + kTag, static_cast<size_t>(n));
  return n;
}

void receive_loop(int sock, Counters* counts, std::atomic<bool>* stop) {
  // The four extra bytes are the gap receive_frame needs; a full 1514-byte frame still fits behind
  // it.
  uint8_t buf[kFrameBytes + 4];
  while (!*stop) {
    ssize_t n = receive_frame(sock, buf, sizeof buf);
    if (n < 0) continue;  // the receive time-out: look at the stop flag
    // Test frames have exactly this length once their tag is back. Other traffic on the interface
    // is mostly dropped here, before byte 20 is looked at.
    if (n != static_cast<ssize_t>(kFrameBytes)) {
      printf("else! : %d\n", static_cast<int>(n));
      continue;
    }
    switch (buf[20]) {
      case 0x55: ++counts->class_b; break;
      case 0xAA: ++counts->class_a; break;
      case 0x33: ++counts->normal; break;
      default: printf("other packet\n"); break;
    }
  }
}

void print_result(const Counters& c, double secs) {
  const int a = c.class_a, b = c.class_b, n = c.normal;
  printf("----- Result -----\n");
  printf("time : %.2f sec\n", secs);
  printf(" * Count\n - Class A : %d\n - Class B : %d\n - Normal  : %d\n", a, b, n);
  // The product is formed in 64 bits, since 32 would overflow after about 2.8 million frames. A
  // thousand frames are 1514000 bytes, printed as 1478 KB.
  printf(" * Total\n - Class A : %d KB\n - Class B : %d KB\n - Normal  : %d KB\n",
         static_cast<int>(static_cast<long long>(a) * kFrameBytes / 1024),
         static_cast<int>(static_cast<long long>(b) * kFrameBytes / 1024),
         static_cast<int>(static_cast<long long>(n) * kFrameBytes / 1024));
  // A megabit is 1048576 bits here: 1000 frames in one second are 1538 * 8 * 1000 bits, or 11.734
  // Mbps. With no time measured the rate is 0 instead of a division by zero.
  auto mbps = [&](int count) { return secs > 0 ? count * double(kWireBytes) * 8 / secs / 1048576 : 0.0; };
  printf("Speed\n - Class A : %.3f Mbps\n - Class B : %.3f Mbps\n - Normal  : %.3f Mbps\n", mbps(a), mbps(b), mbps(n));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Six fields of two hexadecimal digits joined by colons, nothing else: a
// longer field is a typing error, never cut to its last byte.
bool parse_mac(const char* text, uint8_t out[6]) {
  // Six pairs and five colons make 17 characters. With the length fixed, the indexing below stays
  // inside the string.
  if (!text || strlen(text) != 17) return false;
  // The bytes are collected here first, so a bad field anywhere leaves out untouched.
  uint8_t mac[6];
  for (int i = 0; i < 6; ++i) {
    const char* f = text + 3 * i;
    const int hi = hex_digit(f[0]), lo = hex_digit(f[1]);
    // The last field has no colon after it, so the separator is checked for the first five only.
    if (hi < 0 || lo < 0 || (i < 5 && f[2] != ':')) return false;
    mac[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  memcpy(out, mac, sizeof mac);
  return true;
}

}  // namespace

int fqtss(int argc, char** argv) {
  static const struct option longopts[] = {{"mode", required_argument, nullptr, 'm'},
                                           {"ifname", required_argument, nullptr, 'i'},
                                           {"dest_mac", required_argument, nullptr, 'd'},
                                           {"class_a_priority", required_argument, nullptr, 'p'},
                                           {"class_b_priority", required_argument, nullptr, 'q'},
                                           {"class_a_bandwidth", required_argument, nullptr, 'a'},
                                           {"class_b_bandwidth", required_argument, nullptr, 'b'},
                                           {"time", required_argument, nullptr, 't'},
                                           {nullptr, 0, nullptr, 0}};
  Options o;
  bool have_if = false;
  bool bad = false;
  // On failure *out keeps its old value and the text is reported; the caller collects the failure
  // in bad.
  auto number = [](const char* text, long long min, long long max, uint32_t* out) {
    long long v = 0;
    if (!zelbox_number(text, min, max, 10, &v)) {
      printf("invalid argument: optarg[%s]\n", text);
      return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
  };
  int c;
  // The _only form also accepts long names after a single dash, so -ifname works like --ifname.
  while ((c = getopt_long_only(argc, argv, "m:d:i:p:q:a:b:t:", longopts, nullptr)) != -1) {
    switch (c) {
      case 'm':
        if (optarg[0] == 's' || optarg[0] == 'r') {
          o.mode = optarg[0];
        } else {
          // The mode stays as it was. If no valid one is ever given it is still 0, and the check
          // after the loop ends the run.
          printf("mode error\n");
        }
        break;
      case 'i':
        snprintf(o.ifname, sizeof o.ifname, "%s", optarg);
        have_if = true;
        break;
      case 'd':
        // A bad address leaves the destination as it was; if that is still all zero, send mode is
        // refused after the loop.
        if (!parse_mac(optarg, o.dest)) printf("Mac Address Fail\n");
        break;
      // Priorities are the tag's three bits, bandwidths Mbit/s, the receive
      // time seconds that the 100000-second interval timer can measure.
      case 'p': bad = !number(optarg, 0, 7, &o.a_priority) || bad; break;
      // number stands before bad in the expression so that it runs even after an earlier failure,
      // and each wrong value is reported.
      case 'q': bad = !number(optarg, 0, 7, &o.b_priority) || bad; break;
      case 'a': bad = !number(optarg, 0, INT32_MAX, &o.a_bandwidth) || bad; break;
      case 'b': bad = !number(optarg, 0, INT32_MAX, &o.b_bandwidth) || bad; break;
      case 't': {
        uint32_t t = 0;
        bad = !number(optarg, 0, kTimerSeconds - 1, &t) || bad;
        o.time = static_cast<int>(t);
        break;
      }
      default: printf("invalid argument: optarg[%s]\n", optarg ? optarg : ""); break;
    }
  }
  static const uint8_t kZero[6] = {};
  if (bad) {
    usage(argv[0]);
    return -1;
  }
  if (!have_if) {
    printf("if_name is not exist!\n");
    usage(argv[0]);
    return -1;
  }
  // The destination is needed only for sending. These checks come before the socket is opened, so
  // their returns have nothing to close.
  if (o.mode == 0 || (o.mode == 's' && memcmp(o.dest, kZero, 6) == 0)) {
    usage(argv[0]);
    return -1;
  }
  int sock = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (sock < 0) {
    perror("socket");
    return -1;
  }
  struct ifreq ifr {};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", o.ifname);
  struct ethtool_value link {
    ETHTOOL_GLINK, 0
  };
  ifr.ifr_data = reinterpret_cast<char*>(&link);
  // link.data is non-zero when the link is up. A failed query is treated like a link that is down.
  if (board_net_ioctl(sock, SIOCETHTOOL, &ifr) < 0 || link.data == 0) {
    printf("Because ethernet link is down, program is shutdown\n");
    close(sock);
    return -1;
  }
  const struct {
    uint32_t value;
    uint32_t set;
  } sets[] = {{o.a_priority, board::avb::kSetClassAPriority},
              {o.b_priority, board::avb::kSetClassBPriority},
              {o.a_bandwidth, board::avb::kSetClassABandwidth},
              {o.b_bandwidth, board::avb::kSetClassBBandwidth}};
  bool avb_ok = true;
  for (const auto& s : sets) {
    uint32_t v = s.value;
    // The driver's answer overwrites v, hence the copy of the table value. Zero is skipped, so an
    // explicit 0 also leaves the driver's setting alone. One failure does not stop the remaining
    // settings from being tried.
    if (v != 0 && avb_request(sock, o.ifname, s.set, &v) < 0) avb_ok = false;
  }
  // The options now take the driver's own values, in both modes. This must come before
  // build_frame, so that the frames carry the priorities in force and not merely those asked for.
  avb_ok = avb_ok && avb_request(sock, o.ifname, board::avb::kGetClassAPriority, &o.a_priority) == 0 &&
           avb_request(sock, o.ifname, board::avb::kGetClassBPriority, &o.b_priority) == 0 &&
           avb_request(sock, o.ifname, board::avb::kGetClassABandwidth, &o.a_bandwidth) == 0 &&
           avb_request(sock, o.ifname, board::avb::kGetClassBBandwidth, &o.b_bandwidth) == 0;
  if (!avb_ok) {
    printf("set_avb_opt error\n");
    close(sock);
    return -1;
  }
  // ifr still holds the pointer to link, in the same union that will receive the hardware address.
  memset(&ifr, 0, sizeof ifr);
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", o.ifname);
  if (board_net_ioctl(sock, SIOCGIFHWADDR, &ifr) < 0) {
    perror("ioctl");
    printf("get_mac_addr error\n");
    close(sock);
    return -1;
  }
  uint8_t src[6];
  memcpy(src, ifr.ifr_hwaddr.sa_data, 6);
  // The socket takes and sends the frames of the named interface only.
  struct sockaddr_ll addr {};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(if_nametoindex(o.ifname));
  // bind looks only at the protocol and the interface index; the length and the address serve the
  // sendto calls, which reuse addr.
  addr.sll_halen = 6;
  memcpy(addr.sll_addr, o.dest, 6);
  if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
    perror("bind");
    close(sock);
    return -1;
  }
  if (o.mode == 's') {
    printf("** Inifinite Send Mode **\n");
    printf("ifname : %s\n", o.ifname);
    printf("dest mac addr : %02x:%02x:%02x:%02x:%02x:%02x\n", o.dest[0], o.dest[1], o.dest[2], o.dest[3], o.dest[4],
           o.dest[5]);
    printf("src mac addr : %02x:%02x:%02x:%02x:%02x:%02x\n", src[0], src[1], src[2], src[3], src[4], src[5]);
    printf("class a priority : %d\n", o.a_priority);
    printf("class b priority : %d\n", o.b_priority);
    printf("class a bandwidth : %d Mbps\n", o.a_bandwidth);
    printf("class b bandwidth : %d Mbps\n", o.b_bandwidth);
    fflush(stdout);
    static const uint8_t kNormal[4] = {0x11, 0x22, 0x33, 0x44}, kA[4] = {0xAA, 0xAA, 0xAA, 0xAA},
                         kB[4] = {0x55, 0x55, 0x55, 0x55};
    // Each sender thread reads its own row, and nothing writes to them once the threads start.
    static uint8_t frames[3][kFrameBytes];
    build_frame(frames[0], o.dest, src, 0, kNormal);
    build_frame(frames[1], o.dest, src, o.a_priority, kA);
    build_frame(frames[2], o.dest, src, o.b_priority, kB);
    // The limit applies to each stream: a limit of 1000 sends 3000 frames altogether. Zero means
    // no limit.
    const long limit = zelbox_fqtss_frames();
    std::thread senders[3];
    for (int k = 0; k < 3; ++k) {
      // k is captured by value because the loop goes on changing it. The rest is captured by
      // reference, which holds because the threads are joined before this scope ends.
      senders[k] = std::thread([&, k] {
        for (long sent = 0; limit == 0 || sent < limit;) {
          if (sendto(sock, frames[k], kFrameBytes, 0, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
            // A failed send is not counted, so a limited run still sends its full number; it
            // simply goes round again.
            if (errno == ENOBUFS || errno == EAGAIN) continue;  // the queue is full: try again
            perror("sendto");
            continue;
          }
          ++sent;
        }
      });
    }
    // Without a limit this join does not return, and the run ends when the process is interrupted.
    for (auto& t : senders) t.join();
    close(sock);
    return 0;
  }
  printf("** Receive Mode **\n");
  printf("ifname : %s\n", o.ifname);
  printf("time: %d\n", o.time);
  fflush(stdout);
  // Room for a burst of frames while the receiver is busy.
  int rcvbuf = 8 << 20;
  // The FORCE option can exceed the system's receive buffer limit but needs privilege; the plain
  // option is the fallback and is held to that limit.
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) < 0)
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  int on = 1;
  // This makes the kernel supply the auxiliary data that receive_frame searches. Without it a
  // frame with its tag stripped would arrive as 1510 bytes and not be counted.
  setsockopt(sock, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on);
  // A blocked receive wakes every 100 ms, so the thread sees the stop flag even on a silent
  // network.
  struct timeval tick {
    0, 100000
  };
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  struct itimerval timer {};
  timer.it_value.tv_sec = kTimerSeconds;
  if (setitimer(ITIMER_REAL, &timer, nullptr) < 0) printf("Failed to set virtual timer\n");
  Counters counts;
  std::atomic<bool> stop{false};
  std::thread receiver(receive_loop, sock, &counts, &stop);
  zelbox_sleep_seconds(o.time);
  stop = true;
  // The join comes before the counters are read, so they no longer change while the result is
  // printed.
  receiver.join();
  struct itimerval left {};
  if (getitimer(ITIMER_REAL, &left) < 0) printf("Failed to get virtual timer\n");
  // Elapsed time is the start value less what is left: with 99989 s and 900000 us remaining,
  // 100000 - 99989 - 0.9 gives 10.1 seconds.
  double secs = static_cast<double>(kTimerSeconds - left.it_value.tv_sec) - left.it_value.tv_usec / 1e6;
  struct itimerval off {};
  // A zero value disarms the timer, which would otherwise raise SIGALRM when it ran out.
  setitimer(ITIMER_REAL, &off, nullptr);
  print_result(counts, secs);
  zelbox_sleep_seconds(1);
  close(sock);
  return 0;
}
