// The kernel's hot-plug event socket (uevents).
//
// On the board this is a NETLINK_KOBJECT_UEVENT socket and the sender port is
// the netlink port id of the message's sender (0 for the kernel). On a host
// the board hands out one end of an AF_UNIX datagram socket pair whose other
// end belongs to the emulated kernel; every datagram carries the sender's
// port (a native u32) before the kernel's message text, so that a message
// from a user process can be told from the kernel's as on the board.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

// Opens the socket for the multicast groups; the descriptor (close it with
// board_close), or -1 with errno.
int board_uevent_open(uint32_t groups);
// Receives one message into buf (at most len bytes); its length, or -1 with
// errno. *sender_port is the sender's port (0 the kernel).
ssize_t board_uevent_recv(int fd, void* buf, size_t len, uint32_t* sender_port);

#if ZEL_BOARD_HOST
namespace board::emu {
// Sends a uevent to every open listener as the given sender (0 the kernel,
// anything else a user process). The message is the kernel's format: the
// header "action@devpath", then "KEY=value" strings, each ending in NUL; the
// text given here is sent as it is.
void uevent_send(const std::string& message, uint32_t sender_port = 0);
// The kernel's message for an action on a device path: header, ACTION,
// DEVPATH, SUBSYSTEM and SEQNUM strings.
std::string uevent_message(const std::string& action, const std::string& devpath, const std::string& subsystem);
// Listeners open now.
int uevent_listeners();
}  // namespace board::emu
#endif
