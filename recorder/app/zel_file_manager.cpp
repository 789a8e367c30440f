/*
 * Keeps an in-memory index of the recordings on the SD card, one list per folder with the newest
 * first, and deletes the oldest file of a folder that has outgrown its share of the card. Init
 * sets the paths, Create_Dirs makes the folders and Search measures the card and fills the lists;
 * that order matters, since the later steps read the paths. From then on Register adds each closed
 * recording and Delete_Oldest trims the folders. All of them share g_fm under g_mutex, and the
 * helpers ending in _locked expect their caller to hold it already.
 */
#include "recorder/app/zel_file_manager.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <list>
#include <mutex>
#include <string>

#include "board/board.h"
#include "board/storage.h"
#include "platform/zel_log.h"
#include "platform/zel_mkfs.h"
#include "platform/zel_status_block.h"
#include "recorder/components/shared/zel_sd_status.h"

namespace {

// Paths given to the two protect setters are kept to 127 characters.
constexpr size_t kText = 128;
constexpr uint64_t kLimitPercent = 95;

// The size is the one read when the file was listed. Deletion subtracts this same figure, so the
// folder totals stay in step even if the file has changed since.
struct Entry {
  std::string path, folder, name;
  uint64_t size;
  int64_t atime, mtime;
};

// Sizes are in bytes. The arrays of three share their index with the first three lists. A path in
// reserve is made read-only when add_locked meets it; a path in protect is left out of the lists
// by a search.
struct Manager {
  std::string device, root, folders[3], prefix, ext_video, ext_image;
  std::string reserve[kZelProtectNames], protect[kZelProtectNames];
  ZEL_STAT_Device_Info device_info;
  ZEL_STAT_Dir_Info root_info, folder_info[3];
  std::list<Entry> lists[ZEL_FILE_LISTS];
  uint64_t total, used, free_bytes, files, usable, limit;
  uint64_t folder_size[3], folder_files[3], folder_limit[3];
  int disable;
};

std::mutex g_mutex;
Manager g_fm{};

// The paths go too, so Check_Device and Create_Dirs return 0 until Init has run again.
void clear_locked() {
  Manager fresh{};
  fresh.disable = g_fm.disable;  // a setting, not card state
  g_fm = std::move(fresh);
}

// Newest first: a new file goes before the first entry that is not newer.
void insert_entry(std::list<Entry>& list, Entry e) {
  // With times 30, 20, 10 a new 20 stops at the equal entry and gives 30, 20, 20, 10. The back of
  // the list therefore stays the oldest, which Delete_Oldest relies on.
  auto it = list.begin();
  while (it != list.end() && it->mtime > e.mtime) ++it;
  list.insert(it, std::move(e));
}

bool add_locked(int list, const std::string& folder, const std::string& name) {
  std::string path = folder + "/" + name;
  struct stat st;
  if (board_stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A match uses the reservation up. Mode 0555 takes away the owner's write bit, which
  // delete_file_locked tests before it unlinks.
  for (std::string& r : g_fm.reserve) {
    if (!r.empty() && r == path) {
      r.clear();
      ZEL_LOGF(ZEL_LOG_INFO, stdout, "[%s] [%d] [Protected]%s\n", "ZEL_CAMERA_File_Add_File_To_List", __LINE__,
               path.c_str());
      chmod(board_path(path).c_str(), 0555);
    }
  }
  insert_entry(g_fm.lists[list], {path, folder, name, static_cast<uint64_t>(st.st_size), st.st_atime, st.st_mtime});
  if (list < 3) {
    g_fm.folder_size[list] += static_cast<uint64_t>(st.st_size);
    g_fm.folder_files[list] += 1;
  }
  return true;
}

// An empty tail matches nothing, and the length test comes first so that the subtraction cannot
// wrap.
bool ends_with(const std::string& s, const std::string& tail) {
  return !tail.empty() && s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Subfolders are walked recursively and their files go into the same list, so they count towards
// the top folder's size. Each entry keeps the subfolder it was found in.
void search_locked(const std::string& folder, const std::string& ext, int list) {
  DIR* d = opendir(board_path(folder).c_str());
  if (d == nullptr) {
    ZEL_LOGF(ZEL_LOG_INFO, stdout, "[%s] [%d] %s \n ", "ZEL_CAMERA_File_Seaching", __LINE__, folder.c_str());
    return;
  }
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // This also skips "." and "..", without which the recursion would never end.
    if (name.empty() || name[0] == '.') continue;
    if (name == "RECYCLER" || name == "System Volume Information" || name == "recycler" || name == "Recycled") continue;
    std::string path = folder + "/" + name;
    struct stat st;
    if (board_lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      search_locked(path, ext, list);
    } else if (S_ISREG(st.st_mode)) {
      if (!ends_with(name, ext)) {
        ZEL_LOGF(ZEL_LOG_INFO, stdout, "[%s] [%d] not matched with prefix and extention : %s\n",
                 "ZEL_CAMERA_File_Seaching", __LINE__, name.c_str());
        continue;
      }
      // A file kept out here adds nothing to folder_size, and deletion cannot pick it from the
      // results of this search.
      bool kept_out = false;
      for (const std::string& p : g_fm.protect) kept_out |= !p.empty() && p == path;
      if (!kept_out) add_locked(list, folder, name);
    }
  }
  closedir(d);
}

// The entry leaves the list whatever happens to the file: removed, already gone, write-protected
// or failing to unlink. The next call thus moves on to the next oldest instead of stopping at the
// same file. Bytes of a file that stays on the card then count as lying outside the folders in
// set_limits_locked.
void delete_file_locked(int list, std::list<Entry>::iterator it) {
  struct stat st;
  const char* path = it->path.c_str();
  if (board_stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
    if ((st.st_mode & S_IWUSR) == 0) {
      ZEL_LOGF(ZEL_LOG_INFO, stdout, "[%s] [%d] %s file is protected.\n", "ZEL_CAMERA_File_Delete_File", __LINE__,
               path);
    } else if (unlink(board_path(it->path).c_str()) == 0) {
      ZEL_LOGF(ZEL_LOG_INFO, stdout, "[%s] [%d] %s file is removed\n", "ZEL_CAMERA_File_Delete_File", __LINE__, path);
    } else {
      ZEL_LOGF(ZEL_LOG_INFO, stdout, "[%s] [%d] %s file is not removed\n", "ZEL_CAMERA_File_Delete_File", __LINE__,
               path);
    }
  }
  if (list < 3) {
    // The subtraction is capped at the current total, because an unsigned value would wrap to a
    // huge size and trigger further deletions. The entry is erased last, as its size and path are
    // needed until then.
    g_fm.folder_size[list] -= std::min(g_fm.folder_size[list], it->size);
    if (g_fm.folder_files[list] > 0) g_fm.folder_files[list] -= 1;
  }
  g_fm.used -= std::min(g_fm.used, it->size);
  g_fm.lists[list].erase(it);
}

// The room recordings may use (the card less what lies outside the
// folders) and each folder's share of it.
void set_limits_locked(uint64_t in_folders) {
  // Example: total 1000, used 600 and 500 in the folders leave 100 outside, so usable is 900 and
  // limit 855. The two inputs are measured separately, so each subtraction is guarded against
  // going below zero.
  uint64_t outside = g_fm.used > in_folders ? g_fm.used - in_folders : 0;
  g_fm.usable = g_fm.total > outside ? g_fm.total - outside : 0;
  g_fm.limit = g_fm.usable * kLimitPercent / 100;
  // Shares in tenths: parking mode gives the parking folder the most room.
  bool parking = zel_status_load(&ZelCameraStatusBlock::folder_share) != 0;
  const uint64_t shares[3] = {parking ? 2u : 7u, 1u, parking ? 7u : 2u};
  // With usable at 900, shares of 7, 1 and 2 tenths give limits of 598, 85 and 171; parking mode
  // swaps the first and the last. Multiplying before dividing keeps the rounding loss small.
  for (int i = 0; i < 3; ++i) g_fm.folder_limit[i] = g_fm.usable * shares[i] / 10 * kLimitPercent / 100;
}

// The text is copied whole with its terminator or not at all: "/mnt/SD0" needs 9 bytes, and with 8
// the buffer is left untouched. An empty text counts as success, so before Init the folder getters
// return 1 with an empty string.
int copy_out(const std::string& text, char* buffer, size_t size) {
  if (buffer == nullptr || text.size() >= size) {
    ZEL_LOGF(ZEL_LOG_ERROR, stdout, "[%s] [%d] This streaming size is less than %d : Error\n",
             "ZEL_CAMERA_File_Get_Name", __LINE__, static_cast<int>(text.size() + 1));
    return 0;
  }
  memcpy(buffer, text.c_str(), text.size() + 1);
  return 1;
}

}  // namespace

void ZEL_CAMERA_File_Clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  clear_locked();
}

// The name is copied out so that the mount query runs without holding the lock.
int ZEL_CAMERA_File_Check_Device() {
  std::string device;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    device = g_fm.device;
  }
  if (!device.empty() && zel_mkfs_is_mounted(device.c_str()) == 1) return 1;
  ZEL_LOGF(ZEL_LOG_ERROR, stdout, "[%s] [%d] This \"%s\" device isn't mounted : Error\n", __func__, __LINE__,
           device.c_str());
  return 0;
}

// Returns 0 both for a missing path and for one that is not a directory.
int ZEL_CAMERA_File_Check_Dir(const char* path) {
  struct stat st;
  if (path == nullptr || path[0] == '\0' || board_stat(path, &st) != 0) {
    ZEL_LOGF(ZEL_LOG_ERROR, stdout, "[%s] [%d] stat failed", __func__, __LINE__);
    ZEL_LOGF(ZEL_LOG_INFO, stdout, "[%s] [%d] There is not %s file \n", __func__, __LINE__,
             path != nullptr ? path : "");
    return 0;
  }
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

// Stops when the card is not mounted, as the folders would otherwise be made in the bare mount
// point. A result of 1 means the card was mounted, not that every folder could be made.
int ZEL_CAMERA_File_Create_Dirs() {
  if (!ZEL_CAMERA_File_Check_Device()) return 0;
  std::string dirs[5];
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    dirs[0] = g_fm.root;
    std::copy(std::begin(g_fm.folders), std::end(g_fm.folders), dirs + 1);
    // The snapshots' folder: nothing else makes it, and a snapshot cannot
    // be written without it.
    if (!g_fm.root.empty()) dirs[4] = g_fm.root + "/CAPTURE";
  }
  for (const std::string& dir : dirs)
    if (!dir.empty() && !ZEL_CAMERA_File_Check_Dir(dir.c_str())) board_mkdirs(dir);
  // Flushes the new folders to the card, so they do not exist only in the cache if it is pulled.
  const char* const argv[] = {"sync", nullptr};
  board_run(argv);
  return 1;
}

void ZEL_CAMERA_File_Init() {
  board_marker("@@@@ [FILEMANAGER_INIT_START]\n");
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fm.device = "/mnt/SD0";
    g_fm.root = "/mnt/SD0";
    g_fm.folders[ZEL_FILE_LIST_INFINITE] = "/mnt/SD0/INFINITE";
    g_fm.folders[ZEL_FILE_LIST_EVENT] = "/mnt/SD0/EVENT";
    g_fm.folders[ZEL_FILE_LIST_PARKING] = "/mnt/SD0/PARKING";
    g_fm.prefix = "zel_";
    g_fm.ext_video = ".mp4";
    g_fm.ext_image = ".jpg";
    // Both kinds of protect names are dropped here, so they have to be set again after Init.
    for (std::string& r : g_fm.reserve) r.clear();
    for (std::string& p : g_fm.protect) p.clear();
  }
  board_marker("@@@@ [FILEMANAGER_INIT_FINISH]\n");
}

// The lock is held for the whole scan, so Register and the getters wait until it ends. Lists and
// totals are emptied first, so repeating the search does not count files twice.
void ZEL_CAMERA_File_Search() {
  board_marker("@@@@ [FILEMANAGER_SEARCHING_START]\n");
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& l : g_fm.lists) l.clear();
    g_fm.total = g_fm.used = g_fm.free_bytes = g_fm.files = g_fm.usable = g_fm.limit = 0;
    for (int i = 0; i < 3; ++i) g_fm.folder_size[i] = g_fm.folder_files[i] = g_fm.folder_limit[i] = 0;
    if (!g_fm.device.empty() && ZEL_STAT_Get_Device_Info(g_fm.device.c_str(), &g_fm.device_info)) {
      g_fm.total = g_fm.device_info.total;
      g_fm.used = g_fm.device_info.used;
      g_fm.free_bytes = g_fm.device_info.available;
    }
    uint64_t in_folders = 0;
    for (int i = 0; i < 3; ++i) {
      g_fm.folder_info[i] = {};
      if (ZEL_STAT_Sum_Dir_Size(g_fm.folders[i].c_str(), &g_fm.folder_info[i])) in_folders += g_fm.folder_info[i].size;
    }
    // The limits use the measured size of the whole folders here, while Delete_Oldest passes the
    // sizes of the listed files only.
    set_limits_locked(in_folders);
    for (int i = 0; i < 3; ++i)
      if (!g_fm.folders[i].empty()) search_locked(g_fm.folders[i], g_fm.ext_video, i);
    for (int i = 0; i < 3; ++i) g_fm.files += g_fm.folder_files[i];
  }
  board_marker("@@@@ [FILEMANAGER_SEARCHING_FINISH]\n");
}

// "EVT" anywhere in the path outranks the type, so such a file of type 2 goes to the event list. A
// type without a list, such as 6, returns 0, and the ETC thread then skips the deletion pass. A
// path is to be registered once: a second call would list it and count its bytes again.
int ZEL_CAMERA_File_Register(const char* path, int type) {
  if (path == nullptr) return 0;
  int list = -1;
  if (strstr(path, "EVT") != nullptr || type == 3 || type == 4 || type == 11) {
    list = ZEL_FILE_LIST_EVENT;
  } else if (type == 2) {
    list = ZEL_FILE_LIST_INFINITE;
  } else if (type == 5 || (type >= 8 && type <= 10)) {
    list = ZEL_FILE_LIST_PARKING;
  }
  if (list < 0) return 0;
  std::string full(path);
  size_t slash = full.rfind('/');
  // A path without a slash, or ending in one, has no folder and name to split into and is refused.
  if (slash == std::string::npos || slash + 1 >= full.size()) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  for (std::string& r : g_fm.reserve)
    if (r == full) r.clear();
  if (!add_locked(list, full.substr(0, slash), full.substr(slash + 1))) return 0;
  return 1;
}

// Removes at most one file per folder in a call. It runs after each registered recording, so a
// folder well over its limit shrinks over several calls.
void ZEL_CAMERA_File_Delete_Oldest() {
  if (ZEL_ETC_Get_SD_Status() != kZelSdReady) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  // The card's fill as the card reports it now: files came (and went) since
  // the search measured it.
  ZEL_STAT_Device_Info now{};
  if (!g_fm.device.empty() && ZEL_STAT_Get_Device_Info(g_fm.device.c_str(), &now)) {
    g_fm.device_info = now;
    g_fm.total = now.total;
    g_fm.used = now.used;
    g_fm.free_bytes = now.available;
    set_limits_locked(g_fm.folder_size[0] + g_fm.folder_size[1] + g_fm.folder_size[2]);
  }
  // Without a measured card every limit would read as reached and the
  // folders would be emptied one file per call.
  if (g_fm.disable == 1 || g_fm.total == 0) return;
  // Valid only for a list with entries; each use below stands behind an empty() test.
  auto oldest = [](int list) { return std::prev(g_fm.lists[list].end()); };
  const int i = ZEL_FILE_LIST_INFINITE, e = ZEL_FILE_LIST_EVENT, p = ZEL_FILE_LIST_PARKING;
  // This folder may exceed its share while the card has room: with a total of 1000 it is trimmed
  // from 950 used, not at 940. The other two are trimmed at their own limit however full the card
  // is.
  if (!g_fm.lists[i].empty() && g_fm.folder_size[i] >= g_fm.folder_limit[i] && g_fm.used * 100 >= g_fm.total * 95)
    delete_file_locked(i, oldest(i));
  if (!g_fm.lists[e].empty() && g_fm.folder_size[e] >= g_fm.folder_limit[e]) delete_file_locked(e, oldest(e));
  if (!g_fm.lists[p].empty() && g_fm.folder_size[p] >= g_fm.folder_limit[p]) delete_file_locked(p, oldest(p));
}

// Only stores the path; the file itself is not touched here. A null or empty path cancels the
// reservation.
void ZEL_CAMERA_File_Set_Protect(int index, const char* path) {
  if (index < 0 || index >= kZelProtectNames) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (path == nullptr || path[0] == '\0') {
    g_fm.reserve[index].clear();
    return;
  }
  g_fm.reserve[index] = std::string(path).substr(0, kText - 1);
  ZEL_LOGF(ZEL_LOG_INFO, stdout, "[%s] [%d] [Reserve Protect]%s\n", "ZEL_CAMERA_File_Set_Protect", __LINE__,
           g_fm.reserve[index].c_str());
}

// Takes effect at the next search. A file already listed stays there and can still be deleted.
void ZEL_CAMERA_File_Set_Protect2(int index, const char* path) {
  if (index < 0 || index >= kZelProtectNames) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fm.protect[index] = path == nullptr ? std::string() : std::string(path).substr(0, kText - 1);
}

// Only the value 1 stops the deletion; the limits are still refreshed.
void ZEL_CAMERA_File_Set_Disable(int flag) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_fm.disable = flag;
}
int ZEL_CAMERA_File_Get_Disable() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_fm.disable;
}

int ZEL_CAMERA_File_Get_Device_Name(char* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return copy_out(g_fm.device, buffer, size);
}
int ZEL_CAMERA_File_Get_Recoding_Dir_Name(char* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return copy_out(g_fm.root, buffer, size);
}
int ZEL_CAMERA_File_Get_Normal_Dir_Name(char* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return copy_out(g_fm.folders[ZEL_FILE_LIST_INFINITE], buffer, size);
}
int ZEL_CAMERA_File_Get_Event_Dir_Name(char* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return copy_out(g_fm.folders[ZEL_FILE_LIST_EVENT], buffer, size);
}
int ZEL_CAMERA_File_Get_Motioin_Dir_Name(char* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return copy_out(g_fm.folders[ZEL_FILE_LIST_PARKING], buffer, size);
}

int ZEL_CAMERA_File_Count(int list) {
  if (list < 0 || list >= ZEL_FILE_LISTS) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  return static_cast<int>(g_fm.lists[list].size());
}
// Position 0 is the newest, and the name comes without its folder. Positions shift when a file is
// added or deleted between calls.
int ZEL_CAMERA_File_Get_Name(int list, int position, char* buffer, size_t size) {
  if (list < 0 || list >= ZEL_FILE_LISTS || position < 0) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (static_cast<size_t>(position) >= g_fm.lists[list].size()) return 0;
  return copy_out(std::next(g_fm.lists[list].begin(), position)->name, buffer, size);
}
// The sum over the listed files, not a fresh measurement of the folder.
uint64_t ZEL_CAMERA_File_Folder_Size(int list) {
  if (list < 0 || list >= 3) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_fm.folder_size[list];
}
// Reads 0 after Clear, until the card has been measured again.
uint64_t ZEL_CAMERA_File_Folder_Limit(int list) {
  if (list < 0 || list >= 3) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_fm.folder_limit[list];
}
