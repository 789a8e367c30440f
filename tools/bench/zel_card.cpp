// The recorder's card on the bench: its preparation as the factory does it,
// and a list of the records the store holds.
//
//   zel_card prepare [-p units]
//       Writes the partition table (with -p: the file-system partition's
//       size in units of 2048 sectors) and formats the store with the zone
//       shares the device ships with (event 20 %, normal 50 %, parking 20 %,
//       reserved 10 %). The recorder itself never formats the store: on a
//       card without a layout it records nothing.
//   zel_card list
//       One line per record of each zone, newest first:
//       "zone <z> <name> <seconds> s <bytes> bytes".
//   zel_card export <zone> <name> <channel> <file>
//       Writes the video of one channel of the record (its H.264 pictures in
//       order, as the encoder made them: an Annex B stream) into a file of
//       the host, which any player plays; "0 pictures" and status 1 when
//       the record or the channel is not there.
//
// On a host the card is the emulated board's (ZEL_BOARD_ROOT). The store's
// own progress lines go to standard error, so that standard output holds
// only the tool's answer.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "media/record/qrx/qrx.h"

namespace {

constexpr int kEventShare = 20, kNormalShare = 50, kParkingShare = 20, kReservedShare = 10;
constexpr int kZones = 4;
constexpr int kMaxListed = 999;

int usage() {
  fprintf(stderr,
          "usage: zel_card prepare [-p units-of-2048-sectors]\n       zel_card list\n"
          "       zel_card export <zone> <name> <channel> <file>\n");
  return 2;
}

// Sends the store's printf lines to standard error while it works.
class StoreLinesToStderr {
 public:
  StoreLinesToStderr() {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    if (saved_ >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ~StoreLinesToStderr() {
    fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
  }
  StoreLinesToStderr(const StoreLinesToStderr&) = delete;
  StoreLinesToStderr& operator=(const StoreLinesToStderr&) = delete;

 private:
  int saved_ = -1;
};

int prepare(int argc, char** argv) {
  int partition_units = 0;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "-p") != 0 || i + 1 >= argc) return usage();
    char* end = nullptr;
    long units = strtol(argv[++i], &end, 10);
    if (end == argv[i] || *end != '\0' || units <= 0 || units > 100000) return usage();
    partition_units = static_cast<int>(units);
  }
  StoreLinesToStderr quiet;
  if (partition_units > 0 && QRX_Partition(partition_units) != 1) {
    fprintf(stderr, "zel_card: the partition table could not be written\n");
    return 1;
  }
  if (QRX_Format(kEventShare, kNormalShare, kParkingShare, kReservedShare) != 1) {
    fprintf(stderr, "zel_card: the store could not be formatted\n");
    return 1;
  }
  return 0;
}

struct Listing {
  char names[kMaxListed][qrx::kNameLen];
  uint32_t seconds[kMaxListed];
  uint32_t bytes[kMaxListed];
};

int list() {
  static Listing zone_list;  // 48 KB: not on the stack
  QRX_SetReadOnly(1);
  for (int zone = 0; zone < kZones; ++zone) {
    int n;
    {
      StoreLinesToStderr quiet;
      n = QRX_GetFileList(zone, kMaxListed, zone_list.names, zone_list.seconds, zone_list.bytes);
    }
    for (int i = 0; i < n; ++i)
      printf("zone %d %s %u s %u bytes\n", zone, zone_list.names[i], zone_list.seconds[i], zone_list.bytes[i]);
  }
  return 0;
}

bool small_number(const char* text, long high, long* out) {
  char* end = nullptr;
  errno = 0;
  *out = strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && *out >= 0 && *out <= high;
}

int export_video(char** argv) {
  long zone = 0, channel = 0;
  if (!small_number(argv[0], kZones - 1, &zone) || !small_number(argv[2], 1, &channel)) return usage();
  const char* name = argv[1];
  // The host file is named by the bench user, not by anything on the card.
  FILE* out = fopen(argv[3], "wb");
  if (out == nullptr) {
    fprintf(stderr, "zel_card: %s: %s\n", argv[3], strerror(errno));
    return 1;
  }
  uint32_t pictures = 0;
  bool written = true;
  {
    StoreLinesToStderr quiet;
    QRX_SetReadOnly(1);
    const uint32_t start = QRX_AllocBuffers() == 1 ? QRX_FindFile(static_cast<int>(zone), name) : 0;
    if (start != 0 && QRX_PlaybackStart(static_cast<int>(zone), start) == 1) {
      std::vector<uint8_t> buffer(0x400000);
      for (;;) {
        uint8_t stream = 0, media = 0, kind = 0;
        uint32_t length = static_cast<uint32_t>(buffer.size()), time = 0;
        if (QRX_GetFrame(&stream, &media, &kind, &length, buffer.data(), &time) != 0) break;
        if (media != qrx::kMediaVideo || stream != channel || length == 0) continue;
        written = written && fwrite(buffer.data(), 1, length, out) == length;
        ++pictures;
      }
      QRX_PlaybackStop();
    }
    QRX_FreeBuffer();
  }
  written = fclose(out) == 0 && written;
  printf("%u pictures\n", pictures);
  if (!written) fprintf(stderr, "zel_card: %s: write failed\n", argv[3]);
  return pictures > 0 && written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "prepare") == 0) return prepare(argc - 2, argv + 2);
  if (argc == 2 && strcmp(argv[1], "list") == 0) return list();
  if (argc == 6 && strcmp(argv[1], "export") == 0) return export_video(argv + 2);
  return usage();
}
