// The one seam between the system and the outside world.
//
// Every device node, sysfs or /proc file, card folder, raw card, shell program
// and absolute device path is reached through these calls. On the board they
// pass straight to the kernel. On a host the paths live under a root folder
// (ZEL_BOARD_ROOT, default "./zel-root"), and paths for which an emulated
// device is registered answer from the emulation instead of the kernel.
//
// Descriptors handed out for emulated devices are real descriptors (eventfds,
// files, memfds), so they mix with kernel descriptors in poll() and close().
#pragma once

#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include <string>

struct termios;

// ---- Paths ----------------------------------------------------------------

// The root folder that absolute device paths are mapped under ("" on the board).
std::string board_root();
// Changes the root folder (tests make a fresh one); "" maps paths unchanged.
void board_set_root(const std::string& root);
// The program's working folder as the board sees it, a device path. On the
// board it is the process's own. On a host it is the host's working folder
// taken beneath the root when it lies there, else "/" (the top of the board).
std::string board_working_folder();
// Maps a device path to the path to use with the C library. On a host ".."
// and "." are resolved by the path's text; a path that would climb out of the
// root folder maps to "" (so every call on it fails). A relative path names a
// file of the board too: it is taken from board_working_folder() and then
// mapped like an absolute one, so it never reaches the host's own folders.
// Every call below that takes a path treats a relative one the same way.
std::string board_path(const std::string& device_path);
// Creates the folders of a device path (mkdir -p of the mapped path); 0 or -1.
int board_mkdirs(const std::string& device_dir);

// ---- Descriptors ------------------------------------------------------------

int board_open(const char* path, int flags, mode_t mode = 0);
int board_close(int fd);
ssize_t board_read(int fd, void* buf, size_t len);
ssize_t board_write(int fd, const void* buf, size_t len);
ssize_t board_pread(int fd, void* buf, size_t len, off_t offset);
ssize_t board_pwrite(int fd, const void* buf, size_t len, off_t offset);
off_t board_lseek(int fd, off_t offset, int whence);
int board_fsync(int fd);
int board_ioctl(int fd, unsigned long request, void* arg);
int board_ioctl(int fd, unsigned long request, unsigned long arg);
// The time-out runs on board_clock_now's clock (the test clock when it runs).
int board_poll(struct pollfd* fds, nfds_t nfds, int timeout_ms);
void* board_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
int board_munmap(void* addr, size_t len);
// Line settings of a serial port open with board_open (termios): the same
// calls on the board and on the emulated board, whose serial ports are real
// pseudo-terminals. 0 or -1 with errno.
int board_tcgetattr(int fd, struct termios* settings);
int board_tcsetattr(int fd, int action, const struct termios* settings);
int board_tcflush(int fd, int queue);
// A stdio stream on a device path (emulated paths get a stream of their own).
FILE* board_fopen(const char* path, const char* mode);

// ---- Network interfaces -------------------------------------------------------

struct ifreq;
// A socket request on a network interface (link state, hardware address, the
// driver's private requests), ifr naming the interface. On a host the
// Ethernet driver's private requests are answered by the emulation; the
// others reach the kernel's interface. 0 or -1 with errno.
int board_net_ioctl(int fd, unsigned long request, struct ifreq* ifr);

// ---- Register windows --------------------------------------------------------

// A unit's registers are reached through a window that the caller maps with
// board_mmap of "/dev/mem" at the unit's physical address; these calls read and
// write one register at a byte offset of that window. Use them, never a plain
// pointer, for every register access: a register is not memory (writing a
// status register clears bits, a data port takes one word per write).
//
// On the board each call is one volatile load or store to the mapping, ordered
// as the kernel's readl/writel are: everything the program wrote before a
// register write (a table, a picture, a header) reaches memory first, and
// nothing it reads after a register read is older than that read. On a host,
// a window that lies on an emulated unit hands each access to the unit, which
// acts on it as the hardware does; an access to any other window is the same
// plain volatile access as on the board.
//
// The offset must be a multiple of the access width and lie inside the
// mapping. Safe to call from any thread; a unit serialises its own accesses.
uint32_t board_reg_read32(const volatile void* window, uint32_t offset);
void board_reg_write32(volatile void* window, uint32_t offset, uint32_t value);
uint8_t board_reg_read8(const volatile void* window, uint32_t offset);
void board_reg_write8(volatile void* window, uint32_t offset, uint8_t value);

// ---- Programs ---------------------------------------------------------------

// Runs a program with an argument vector (argv[0] is the program, the vector
// ends with nullptr); never through a shell. Returns the exit status, or -1
// when the program could not be run. On a host the call is recorded and
// answered by the emulation; nothing is mounted, removed or rebooted. A
// program the emulation does not know answers 127, as a shell does for a
// missing program.
int board_run(const char* const argv[]);

// ---- Time ---------------------------------------------------------------------

// Every clock read, sleep and timed wait of the programs passes here. On the
// board they are the kernel's calls. On a host a test may run the test clock
// (board/test_clock.h): then both clocks stand still until the test moves
// them, and a sleeper or timed waiter wakes when the clock passes the end of
// its wait, however late the host runs the thread.

// Now on CLOCK_REALTIME or CLOCK_MONOTONIC (any other clock is the kernel's).
struct timespec board_clock_now(clockid_t clock);
// Sleeps us microseconds; a signal does not end it. A sleep of 0 (or less)
// only gives the processor away.
void board_sleep_us(int64_t us);
// pthread_cond_timedwait against a CLOCK_REALTIME deadline (a condition's
// default clock): 0 when woken, ETIMEDOUT once the deadline has passed.
int board_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline);

// ---- System clock -------------------------------------------------------------

// Sets the system clock to seconds since 1970 (zero microseconds); 0 or -1
// with errno. On a host the host's clock is never set: the board's system
// clock setting is kept in .board/system_time under the root (the seconds as
// decimal text), and the emulated RTC keeps its own time (board/rtc.h).
int board_set_system_time(time_t seconds);

// ---- Markers ----------------------------------------------------------------

// Writes a milestone marker to /dev/ttyprintk (without its terminating NUL);
// failures are ignored.
void board_marker(const char* text);

// ---- Threads ----------------------------------------------------------------

// Creates a thread with explicit scheduling attributes (system scope).
// A real-time policy that the system refuses falls back to the normal policy
// with one warning line, so the thread always starts. Returns pthread's result.
int board_thread_create(pthread_t* thread, int policy, int priority, void* (*fn)(void*), void* arg);
