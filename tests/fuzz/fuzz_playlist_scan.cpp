// The playlist's scan of the card's file names: the input is a list of
// names, one a line (at most 24, each at most 120 bytes; a "/" in a name
// puts the file in a folder of that name, so the scan goes down into it).
// Each becomes an empty file in the card's event folder; the folder is
// scanned into the sorted scan list (the recorder's names by time and
// channel, "zel_" files), its files are added to the play list, and the
// list is walked in every play mode.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"
#include "player/app/zel_playlist_video.h"
#include "tests/fuzz/fuzz_board_root.h"
#include "tests/fuzz/fuzz_max_len.h"

namespace {

constexpr size_t kNames = 24;
constexpr size_t kNameMax = 120;
constexpr const char* kFolder = "/mnt/SD0/EVENT/";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Room for every name the target takes.
  fuzzlen::default_max_len(argc, argv, 2048);
  fuzzroot::make("playlist");
  if (ZEL_Playlist_Video_Init() != 0) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzroot::renew();
  board_mkdirs(kFolder);
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t names = 0;
  for (size_t at = 0; at <= text.size() && names < kNames;) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(at, std::min(end - at, kNameMax));
    at = end + 1;
    if (name.empty() || name.find('\0') != std::string::npos) continue;
    ++names;
    const std::string path = kFolder + name;
    if (name.find('/') != std::string::npos) board_mkdirs(path.substr(0, path.rfind('/')));
    // Names the host refuses ("..", a name that is a folder) are left out.
    const int fd = board_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) board_close(fd);
  }

  ZEL_Playlist_Video_Clear();
  ZEL_Playlist_Video_Clear_Filelist();
  if (ZEL_Playlist_Video_Get_Filelist(kFolder, 4) == 1) ZEL_Playlist_Video_Add(4);
  const int32_t count = ZEL_Playlist_Video_Get_Count();
  for (int32_t i = 0; i <= count + 1; ++i) {
    const ZEL_Playlist_Video_Entry* e = ZEL_Playlist_Video_Get_Entry(i);
    if ((e != nullptr) != (i >= 1 && i <= count)) abort();
    if (e != nullptr && strnlen(e->full_path, sizeof e->full_path) == sizeof e->full_path) abort();
  }
  for (int32_t mode = ZEL_PLAYLIST_NO_REPEAT; mode <= ZEL_PLAYLIST_MODE_4; ++mode) {
    ZEL_Playlist_Video_Set_Play_Mode(mode);
    ZEL_Playlist_Video_Seek_Index(count / 2 + 1);
    for (int32_t step = 0; step < count + 2; ++step) {
      ZEL_Playlist_Video_Next();
      if (count > 0 && ZEL_Playlist_Video_Get_Current_Path() == nullptr) abort();
    }
    for (int32_t step = 0; step < count + 2; ++step) ZEL_Playlist_Video_Prev();
  }
  ZEL_Playlist_Video_Random();
  return 0;
}
