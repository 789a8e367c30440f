// eventtest: an input device's capabilities and events, as evtest prints them.
#include <fcntl.h>
#include <linux/input.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "tools/zelbox/zelbox.h"

namespace {

// Prints an input device's driver version, identity and name, then the event types and codes it
// supports, and then its events until a read fails. Capabilities come from the kernel as bit maps,
// which test_bit walks; type_name and code_name turn the numbers of both the listing and the live
// events into text. The event loop also acts on what it sees: pressing either of two keys calls
// suspend_to_ram, after which reading goes on.
struct CodeName {
  int type;
  int code;
  const char* name;
};

// Codes are meaningful only together with their type, so each entry carries both. The search is
// linear and the first match wins.
const CodeName kCodeNames[] = {
#include "input_names.inc"
};

const char* type_name(int type) {
  switch (type) {
    case EV_SYN: return "Sync";
    case EV_KEY: return "Key";
    case EV_REL: return "Relative";
    case EV_ABS: return "Absolute";
    case EV_MSC: return "Misc";
    case EV_LED: return "LED";
    case EV_SND: return "Sound";
    case EV_REP: return "Repeat";
    case EV_FF: return "ForceFeedback";
    case EV_PWR: return "Power";
    case EV_FF_STATUS: return "ForceFeedbackStatus";
    default: return "?";
  }
}

const char* code_name(int type, int code) {
  for (const CodeName& c : kCodeNames)
    if (c.type == type && c.code == code) return c.name;
  return "?";
}

#if UINTPTR_MAX == 0xFFFFFFFFu
// The driver's 16-byte events on the 32-bit target (the seconds word stays
// 32 bits there even with a 64-bit time_t).
static_assert(sizeof(struct input_event) == 16);
#endif
// The kernel fills its bit maps as arrays of unsigned long, so the word size follows the target.
// With 32-bit longs bit 116 is bit 20 of word 3; with 64-bit longs it is bit 52 of word 1.
constexpr int kBitsPerLong = 8 * sizeof(long);
constexpr int nlongs(int bits) { return (bits + kBitsPerLong - 1) / kBitsPerLong; }
bool test_bit(int bit, const unsigned long* array) { return (array[bit / kBitsPerLong] >> (bit % kBitsPerLong)) & 1; }

// The power key and the suspend key ask the board to suspend to RAM: the
// kernel's state attribute is written, as the shell's echo would.
void suspend_to_ram() {
  int fd = board_open("/sys/power/state", O_WRONLY);
  if (fd < 0 || board_write(fd, "mem", 3) != 3) perror("evtest: cannot suspend");
  if (fd >= 0) board_close(fd);
}

}  // namespace

// The last argument is taken as the device. The event loop has no normal end, so each return is 1.
int eventtest(int argc, char** argv) {
  if (argc < 2) {
    printf("Usage: evtest /dev/input/eventX\n");
    printf("Where X = input device number\n");
    return 1;
  }
  int fd = board_open(argv[argc - 1], O_RDONLY);
  if (fd < 0) {
    perror("evtest");
    return 1;
  }
  int version = 0;
  if (board_ioctl(fd, EVIOCGVERSION, &version) < 0) {
    perror("evtest: can't get version");
    board_close(fd);
    return 1;
  }
  // The version packs three numbers into one integer: 0x010001 prints as 1.0.1.
  printf("Input driver version is %d.%d.%d\n", version >> 16, (version >> 8) & 0xff, version & 0xff);
  unsigned short id[4] = {};
  board_ioctl(fd, EVIOCGID, id);
  printf("Input device ID: bus 0x%x vendor 0x%x product 0x%x version 0x%x\n", id[ID_BUS], id[ID_VENDOR], id[ID_PRODUCT],
         id[ID_VERSION]);
  char name[256] = "Unknown";
  if (board_ioctl(fd, EVIOCGNAME(sizeof name), name) < 0) snprintf(name, sizeof name, "Unknown");
  // A name that fills the buffer may come without its terminator.
  name[sizeof name - 1] = '\0';
  printf("Input device name: \"%s\"\n", name);

  unsigned long bit[EV_MAX][nlongs(KEY_MAX)];
  // The results of the EVIOCGBIT calls are not checked; a row that a failed call leaves untouched
  // stays zero and lists nothing.
  memset(bit, 0, sizeof bit);
  board_ioctl(fd, EVIOCGBIT(0, EV_MAX), bit[0]);
  printf("Supported events:\n");
  for (int i = 0; i < EV_MAX; i++) {
    if (!test_bit(i, bit[0])) continue;
    printf("  Event type %d (%s)\n", i, type_name(i));
    // Row 0 holds the map of event types, not the codes of type 0. Asking for type 0 again would
    // refill the row this loop is walking.
    if (!i) continue;
    board_ioctl(fd, EVIOCGBIT(i, KEY_MAX), bit[i]);
    for (int j = 0; j < KEY_MAX; j++) {
      if (!test_bit(j, bit[i])) continue;
      printf("    Event code %d (%s)\n", j, code_name(i, j));
      if (i == EV_ABS) {
        int abs[5] = {};
        board_ioctl(fd, EVIOCGABS(j), abs);
        static const char* const kLabels[5] = {"Value", "Min  ", "Max  ", "Fuzz ", "Flat "};
        for (int k = 0; k < 5; k++) printf("      %s %6d\n", kLabels[k], abs[k]);
      }
    }
  }
  printf("Testing ... (interrupt to exit)\n");
  fflush(stdout);
  for (;;) {
    struct input_event ev[64];
    ssize_t rd = board_read(fd, ev, sizeof ev);
    // The cast keeps the comparison signed: otherwise a result of -1 would turn into a huge
    // unsigned number and pass for a full read.
    if (rd < static_cast<ssize_t>(sizeof(struct input_event))) {
      printf("yyy\n");
      // A read that returns too little without an error sets no errno, so one is supplied for
      // perror to print.
      if (rd >= 0 && errno == 0) errno = ENODEV;
      perror("\nevtest: error reading");
      board_close(fd);
      return 1;
    }
    for (size_t i = 0; i < rd / sizeof(struct input_event); i++) {
      const struct input_event& e = ev[i];
      if (e.type == EV_SYN) continue;
      if (e.type == EV_MSC && (e.code == MSC_RAW || e.code == MSC_SCAN)) {
        printf("Event: type %d (%s), code %d (%s), value %02x\n", e.type, type_name(e.type), e.code,
               code_name(e.type, e.code), static_cast<unsigned>(e.value));
      } else {
        printf("Event: type %d (%s), code %d (%s), value %d\n", e.type, type_name(e.type), e.code,
               code_name(e.type, e.code), e.value);
      }
      fflush(stdout);
      // Value 1 is a press; 0 is a release and 2 an autorepeat, so holding the key down asks for
      // one suspend only.
      if (e.type == EV_KEY && (e.code == KEY_POWER || e.code == KEY_F12) && e.value == 1) suspend_to_ram();
    }
  }
}
