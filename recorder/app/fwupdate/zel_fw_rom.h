// Rom-image writers of the firmware update: they check a rom file's CRC and
// write it to NAND flash, serial NOR flash or an SD/MMC boot device through
// the boot devices' driver requests (board/flash.h). The recorder's package
// update and the bench tool's firmware_update command both use them.
#pragma once

#include <stdint.h>

// Image types.
constexpr int ZEL_FW_IMAGE_NONE = -1;
constexpr int ZEL_FW_IMAGE_BOOTLOADER = 0;
constexpr int ZEL_FW_IMAGE_KERNEL = 1;
constexpr int ZEL_FW_IMAGE_RAMDISK = 2;
constexpr int ZEL_FW_IMAGE_MTD = 3;

// Target kinds.
constexpr int ZEL_FW_TARGET_NAND = 0;
constexpr int ZEL_FW_TARGET_SDMMC = 1;
constexpr int ZEL_FW_TARGET_SNOR = 2;

// Rom images: a 32-byte header holding the image CRC (bytes 24-27) and the
// image size (bytes 28-31). Mtd images: a 64-byte header holding the CRC
// (bytes 12-15) and the payload size (bytes 56-59).
constexpr uint32_t ZEL_FW_ROM_HEADER_BYTES = 32;
constexpr uint32_t ZEL_FW_MTD_HEADER_BYTES = 64;

struct FirmwareUpdateRequest {
  const char* rom_file;  // device path of the rom file
  const char* type;      // type text, for the log lines
  const char* target;    // device path of the target
  int kernel_size;       // MB; a ramdisk is placed behind the kernel
  int image_type;        // ZEL_FW_IMAGE_*
  int target_kind;       // ZEL_FW_TARGET_*
};

// Writes one rom file as the request says; 0 or negative.
int firmware_update(const FirmwareUpdateRequest* request);

// The writers behind firmware_update; 0 (or the driver's result) or negative.
int update_boot_area(const FirmwareUpdateRequest* request);
int update_hidden_area(const FirmwareUpdateRequest* request);
int update_mtd_area(const FirmwareUpdateRequest* request);
int update_sdmmc_firmware(const FirmwareUpdateRequest* request);
int update_snor_boot_area(const FirmwareUpdateRequest* request);
int update_snor_kernel_area(const FirmwareUpdateRequest* request);

// 0 when the request's rom file holds something to write and fits its
// target's area, the check each writer makes before its first request; -1
// else (the line printed).
int zel_fw_check_fits(const FirmwareUpdateRequest* request);
// 0 when the rom file is a whole rom image: at least its header, its header
// size equal to the file's size and its CRC equal to the stored one; -1 else.
int zel_fw_check_rom_crc(const char* rom_file);
// 0 when the mtd file's payload size equals the file's size minus the header
// and its CRC equals the stored one; -1 else (lines as the mtd writer prints).
int check_crc_mtdimg(const char* mtd_file, const char* type);

// The bench tool's command line: options "f:t:k:s:n:" (long forms rom_file,
// rom_type, kernel_size, sdmmc_boot, snor). Runs firmware_update for a valid
// line, prints the usage otherwise; 0 when the update was done, -1 for a
// refused line or a failed update. A ramdisk's -k is a whole decimal number
// of MB behind which a ramdisk page still fits in the target's hidden area;
// -n takes 0, the board's one serial NOR flash.
//
// Every writer refuses, before its first request, an image with nothing to
// write and one that would reach past its area's end (board/flash.h).
int intr_parse_args(int argc, char** argv);

// A malloc'd copy (null for null).
char* zel_fw_strdup(const char* text);
// 1 when lstat finds a regular file at the device path, else 0.
int zel_fw_is_file(const char* path);

// The bench tool's build: log lines without the "[function] [line] " prefix
// and a "." after each serial-NOR kernel page instead of a pause. Chosen once
// by the program at start.
void zel_fw_set_tool_output(bool on);
// The pause after each serial-NOR kernel page (100 ms; tests shorten it).
void zel_fw_set_snor_page_pause_ms(int ms);
