// The emulated kernel's uevent multicast: one datagram socket pair per
// listener; the kernel keeps its end and writes every event to all of them.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "board/uevent.h"

namespace {

std::mutex g_mutex;
std::vector<int> g_kernel_ends;
std::atomic<uint64_t> g_seqnum{1};

}  // namespace

int board_uevent_open(uint32_t) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_kernel_ends.push_back(pair[1]);
  return pair[0];
}

ssize_t board_uevent_recv(int fd, void* buf, size_t len, uint32_t* sender_port) {
  uint32_t port = 0;
  struct iovec iov[2] = {{&port, sizeof port}, {buf, len}};
  struct msghdr msg {};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  ssize_t n = ::recvmsg(fd, &msg, 0);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) < sizeof port) {
    // Not even a sender field: nobody we know sent it.
    *sender_port = UINT32_MAX;
    return 0;
  }
  *sender_port = port;
  return n - static_cast<ssize_t>(sizeof port);
}

namespace board::emu {

void uevent_send(const std::string& message, uint32_t sender_port) {
  std::lock_guard<std::mutex> lock(g_mutex);
  struct iovec iov[2] = {{&sender_port, sizeof sender_port}, {const_cast<char*>(message.data()), message.size()}};
  struct msghdr msg {};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  std::erase_if(g_kernel_ends, [&](int fd) {
    if (::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno == EAGAIN) return false;
    ::close(fd);  // the listener closed its end
    return true;
  });
}

std::string uevent_message(const std::string& action, const std::string& devpath, const std::string& subsystem) {
  std::string m;
  auto add = [&m](const std::string& s) {
    m += s;
    m += '\0';
  };
  add(action + "@" + devpath);
  add("ACTION=" + action);
  add("DEVPATH=" + devpath);
  add("SUBSYSTEM=" + subsystem);
  add("SEQNUM=" + std::to_string(g_seqnum.fetch_add(1)));
  return m;
}

int uevent_listeners() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return static_cast<int>(g_kernel_ends.size());
}

}  // namespace board::emu
