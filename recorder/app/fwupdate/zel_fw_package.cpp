#include "recorder/app/fwupdate/zel_fw_package.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/flash.h"
#include "platform/zel_crc.h"
#include "recorder/app/fwupdate/zel_fw_rom.h"
#include "recorder/app/fwupdate/zel_fw_tar.h"

#define FW_LOG(fmt, ...) fprintf(stderr, "[%s] [%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)

namespace {

constexpr const char* kCardFolder = "/mnt/SD0/";
constexpr const char* kAppFolder = "/nand1";
constexpr const char* kUnpackBase = "/dev/shm";
constexpr const char* kVendor = "zel";
constexpr int kRunningMajor = 1;
constexpr int kRunningMinor = 0;

constexpr const char* kBootImage = "lk.rom";
constexpr const char* kMtdImage = "zelchip_mtd.rom";
constexpr const char* kAppCrc = "zel_app_rom.crc";
constexpr const char* kAppTar = "zel_app_rom.tar";

namespace fs = std::filesystem;

// A whole decimal number with an optional sign.
bool decimal(const char* text, int* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno || *end || v < -1000000 || v > 1000000) return false;
  *out = static_cast<int>(v);
  return true;
}

// Checks one entry name; prints why a bad one is refused.
bool parse_name(const char* entry, char* vendor, int* major, int* minor) {
  char copy[ZEL_FW_NAME_SIZE];
  if (strlen(entry) >= sizeof copy) {
    FW_LOG("wrong file name - too long\n\n");
    return false;
  }
  strcpy(copy, entry);
  char* save = nullptr;
  char* v = strtok_r(copy, "_", &save);
  if (!v) {
    FW_LOG("wrong file name - vendor\n\n");
    return false;
  }
  FW_LOG("vendor : %s\n", v);
  char* fw = strtok_r(nullptr, "_", &save);
  if (!fw) {
    FW_LOG("wrong file name - fw\n\n");
    return false;
  }
  if (strcmp(fw, "fw") != 0) {
    FW_LOG("wrong file name - fw %s\n\n", fw);
    return false;
  }
  char* version = strtok_r(nullptr, "_", &save);
  if (!version) {
    FW_LOG("wrong file name - version\n\n");
    return false;
  }
  char* vsave = nullptr;
  char* ma = strtok_r(version, ".", &vsave);
  int maj = 0, min = 0;
  if (!decimal(ma, &maj)) {
    FW_LOG("wrong file name - major version\n\n");
    return false;
  }
  char* mi = strtok_r(nullptr, ".", &vsave);
  if (!decimal(mi, &min)) {
    FW_LOG("wrong file name - minor version\n\n");
    return false;
  }
  snprintf(vendor, ZEL_FW_NAME_SIZE, "%s", v);
  *major = maj;
  *minor = min;
  return true;
}

std::string device_join(const std::string& folder, const char* name) {
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// A fresh folder below a device folder, made with mkdtemp; its device path,
// or "" when it cannot be made.
std::string make_temp_folder(const char* parent, const char* prefix) {
  if (board_mkdirs(parent) != 0) return "";
  std::string real = board_path(device_join(parent, prefix) + "XXXXXX");
  if (real.empty()) return "";
  std::vector<char> tmpl(real.begin(), real.end());
  tmpl.push_back('\0');
  if (!mkdtemp(tmpl.data())) return "";
  return device_join(parent, fs::path(tmpl.data()).filename().c_str());
}

void remove_tree(const std::string& device_path) {
  if (device_path.empty()) return;
  std::string real = board_path(device_path);
  if (real.empty()) return;
  std::error_code ec;
  fs::remove_all(real, ec);
}

void run_sync() {
  const char* const argv[] = {"sync", nullptr};
  board_run(argv);  // a flush has nothing to report
}

// The unpacked folders of one update, removed on every way out.
struct Work {
  std::string unpack;   // the package's members
  std::string staging;  // the new application folder, inside the old one
  ~Work() {
    remove_tree(unpack);
    remove_tree(staging);
  }
};

// Replaces the application folder's content by the staging folder's, which
// lies inside it (so every move is a rename on one file system).
bool switch_application(const std::string& staging) {
  const std::string app = board_path(kAppFolder);
  const std::string stage = board_path(staging);
  const std::string stage_name = fs::path(stage).filename();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(app, ec)) {
    if (e.path().filename() == stage_name) continue;
    fs::remove_all(e.path(), ec);
    if (ec) return false;
  }
  if (ec) return false;
  std::vector<fs::path> staged;
  for (const auto& e : fs::directory_iterator(stage, ec)) staged.push_back(e.path());
  if (ec) return false;
  for (const auto& p : staged) {
    fs::rename(p, fs::path(app) / p.filename(), ec);
    if (ec) return false;
  }
  return true;
}

FirmwareUpdateRequest nand_request(const std::string& path, const char* type, int image_type) {
  FirmwareUpdateRequest req{};
  req.rom_file = path.c_str();
  req.type = type;
  req.target = board::flash::kNandDevice;
  req.image_type = image_type;
  req.target_kind = ZEL_FW_TARGET_NAND;
  return req;
}

bool write_image(const std::string& path, const char* type, int image_type) {
  const FirmwareUpdateRequest req = nand_request(path, type, image_type);
  return firmware_update(&req) >= 0;
}

// The writer's own check, made before anything of the package is written.
bool image_fits(const std::string& path, const char* type, int image_type) {
  const FirmwareUpdateRequest req = nand_request(path, type, image_type);
  return zel_fw_check_fits(&req) == 0;
}

}  // namespace

int zel_fw_find_file(char* vendor, int* major, int* minor, char* file_name) {
  if (!vendor || !major || !minor || !file_name) return 0;
  const std::string real = board_path(kCardFolder);
  DIR* dir = real.empty() ? nullptr : opendir(real.c_str());
  if (!dir) {
    FW_LOG("Not Found Path.\n");
    return 0;
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || !strstr(e->d_name, ".tar")) continue;
    names.emplace_back(e->d_name);
  }
  closedir(dir);
  // Name order, so the package chosen does not depend on the file system.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!parse_name(name.c_str(), vendor, major, minor)) continue;
    if (name.size() >= static_cast<size_t>(ZEL_FW_NAME_SIZE)) continue;
    // A FIFO or a folder of a package's name is no package: it is passed
    // over, so the recorder neither closes its cameras for it nor waits on it.
    if (!zel_fw_is_file((std::string(kCardFolder) + name).c_str())) {
      FW_LOG("not a regular file - %s\n\n", name.c_str());
      continue;
    }
    snprintf(file_name, ZEL_FW_NAME_SIZE, "%s", name.c_str());
    FW_LOG("major version : %d\n", *major);
    FW_LOG("minor version : %d\n", *minor);
    FW_LOG("FW Find!! %s\n", file_name);
    return 1;
  }
  return 0;
}

int zel_fw_compare_version(const char* vendor, int major, int minor) {
  if (!vendor || strcmp(vendor, kVendor) != 0) {
    FW_LOG("invalid vendor.\n");
    return 0;
  }
  if (major < kRunningMajor || (major == kRunningMajor && minor < kRunningMinor)) {
    FW_LOG("low version.\n");
    return 0;
  }
  if (major == kRunningMajor && minor == kRunningMinor) {
    FW_LOG("same version\n");
    return 0;
  }
  return 1;
}

int zel_fw_check_file() {
  char vendor[ZEL_FW_NAME_SIZE], name[ZEL_FW_NAME_SIZE];
  int major = 0, minor = 0;
  if (!zel_fw_find_file(vendor, &major, &minor, name)) return 0;
  return zel_fw_compare_version(vendor, major, minor);
}

int zel_fw_update() {
  char vendor[ZEL_FW_NAME_SIZE], name[ZEL_FW_NAME_SIZE];
  int major = 0, minor = 0;
  if (!zel_fw_find_file(vendor, &major, &minor, name)) {
    FW_LOG("fail to zel_fw_check_file.\n");
    return 0;
  }
  if (!zel_fw_compare_version(vendor, major, minor)) return 0;
  const std::string package = std::string(kCardFolder) + name;

  // 1. Unpack and check everything; nothing outside the fresh folders changes.
  Work work;
  work.unpack = make_temp_folder(kUnpackBase, "zel_fw_");
  if (work.unpack.empty()) {
    FW_LOG("cannot make a folder to unpack into.\n");
    return 0;
  }
  FW_LOG("unpack %s into %s\n", package.c_str(), work.unpack.c_str());
  std::string error;
  if (zel_fw_untar(package.c_str(), work.unpack.c_str(), &error) != 0) {
    FW_LOG("invalid package %s: %s\n", package.c_str(), error.c_str());
    return 0;
  }
  const std::string boot = device_join(work.unpack, kBootImage);
  const std::string mtd = device_join(work.unpack, kMtdImage);
  const std::string app_crc = device_join(work.unpack, kAppCrc);
  const std::string app_tar = device_join(work.unpack, kAppTar);
  const bool has_boot = zel_fw_is_file(boot.c_str());
  const bool has_mtd = zel_fw_is_file(mtd.c_str());
  const bool has_app = zel_fw_is_file(app_crc.c_str());
  // A package without one image to install is refused as a damaged one is:
  // it stays on the card and the board does not reboot into what it had.
  if (!has_boot && !has_mtd && !has_app) {
    FW_LOG("nothing to install in %s: no %s, %s or %s\n", package.c_str(), kBootImage, kMtdImage, kAppCrc);
    return 0;
  }
  if (has_boot && !image_fits(boot, "bootloader", ZEL_FW_IMAGE_BOOTLOADER)) return 0;
  if (has_mtd && !image_fits(mtd, "mtd", ZEL_FW_IMAGE_MTD)) return 0;
  if (has_boot && zel_fw_check_rom_crc(boot.c_str()) != 0) {
    FW_LOG("[%s] %s file CRC error\n", "bootloader", boot.c_str());
    return 0;
  }
  if (has_mtd && check_crc_mtdimg(mtd.c_str(), "mtd") != 0) return 0;
  if (has_app) {
    if (zel_crc_check_file(app_crc.c_str(), app_tar.c_str()) != 1) {
      FW_LOG("invalid crc.\n");
      return 0;
    }
    work.staging = make_temp_folder(kAppFolder, ".zel_app_");
    if (work.staging.empty()) {
      FW_LOG("cannot make a folder to unpack into.\n");
      return 0;
    }
    FW_LOG("unpack %s into %s\n", kAppTar, work.staging.c_str());
    if (zel_fw_untar(app_tar.c_str(), work.staging.c_str(), &error) != 0) {
      FW_LOG("invalid application archive: %s\n", error.c_str());
      return 0;
    }
  }

  // 2. Write.
  if (has_boot && !write_image(boot, "bootloader", ZEL_FW_IMAGE_BOOTLOADER)) return 0;
  if (has_mtd && !write_image(mtd, "mtd", ZEL_FW_IMAGE_MTD)) return 0;
  if (has_app) {
    if (!switch_application(work.staging)) {
      FW_LOG("cannot replace %s.\n", kAppFolder);
      return 0;
    }
    run_sync();
  }
  FW_LOG("remove %s\n", package.c_str());
  unlink(board_path(package).c_str());
  run_sync();
  return 1;
}
