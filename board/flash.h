// The boot devices' flash drivers: NAND (/dev/ndda), serial NOR flash
// (/dev/snor0) and the SD/MMC boot areas of /dev/mmcblk0 and /dev/mmcblk1,
// as the firmware writers use them.
//
// Every request takes a record whose buffer word names the caller's memory
// holding the bytes to write. On the 32-bit board that word is a 4-byte
// address at the offsets noted below; it is a pointer here, so on a 64-bit
// host the records take the natural layout (the driver reads the caller's
// memory in both cases). The request numbers are the drivers' own plain
// numbers, not _IOW encodings.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace board::flash {

constexpr const char* kNandDevice = "/dev/ndda";
constexpr const char* kSnorDevice = "/dev/snor0";

// NAND: the whole boot-loader image in one request.
constexpr unsigned long kNandWriteBoot = 61444;  // 0xF004, NandBootRecord
// NAND: one 4096-byte page of the hidden (kernel, ramdisk) area.
constexpr unsigned long kNandWritePage = 61445;  // 0xF005, PageRecord
// NAND: one 16384-byte page of the mtd payload; prepare first.
constexpr unsigned long kNandWriteMtd = 61450;    // 0xF00A, MtdRecord
constexpr unsigned long kNandPrepareMtd = 61451;  // 0xF00B, MtdRecord
// SD/MMC boot device: one 4096-byte page of the boot-loader or kernel area.
constexpr unsigned long kMmcWriteBootPage = 45825;  // 0xB301, PageRecord
// Serial NOR: the whole boot loader at offset 0.
constexpr unsigned long kSnorWriteBoot = 61700;  // 0xF104, SnorRecord
// Serial NOR: one 65536-byte page of the kernel area at a byte offset.
constexpr unsigned long kSnorWriteKernel = 61701;  // 0xF105, SnorRecord

// NAND: the chip's 32-byte serial number (out).
constexpr unsigned long kNandReadSerial = 61448;  // 0xF008
constexpr size_t kNandSerialBytes = 32;

constexpr uint32_t kHiddenPageBytes = 4096;
constexpr uint32_t kSectorsPerPage = 8;  // 512-byte units of a hidden page
constexpr uint32_t kMtdPageBytes = 16384;
constexpr uint32_t kSnorPageBytes = 65536;

// SD/MMC boot-device areas (the PageRecord area word).
constexpr uint32_t kMmcAreaBoot = 0;
constexpr uint32_t kMmcAreaKernel = 1;

// The areas' sizes in bytes. A driver refuses a request that would reach
// past its area's end; the writers check an image against them before the
// first request, so nothing is written for an image that does not fit. The
// hidden areas (NAND, SD/MMC kernel) hold the kernel 4096 bytes in and the
// ramdisk behind it.
constexpr uint64_t kNandBootBytes = uint64_t{1} << 20;
constexpr uint64_t kNandHiddenBytes = uint64_t{16} << 20;
constexpr uint64_t kNandMtdBytes = uint64_t{16} << 20;
constexpr uint64_t kSnorBootBytes = uint64_t{1} << 20;
constexpr uint64_t kSnorKernelBytes = uint64_t{8} << 20;
constexpr uint64_t kMmcBootBytes = uint64_t{1} << 20;
constexpr uint64_t kMmcKernelBytes = uint64_t{16} << 20;

struct NandBootRecord {
  const uint8_t* buffer;  // board +0
  uint32_t length;        // board +4
};

struct PageRecord {
  uint32_t area;              // +0 (SD/MMC: kMmcArea*; NAND: unused, 0)
  uint32_t page_address;      // +4 in 512-byte units
  uint32_t sectors_per_page;  // +8 kSectorsPerPage
  const uint8_t* buffer;      // board +12
  uint32_t byte_count;        // board +16, kHiddenPageBytes
};

struct MtdRecord {
  const uint8_t* buffer;  // board +0
  uint32_t image_length;  // board +4 the payload's length (file size minus 64)
  uint32_t page_index;    // board +8
};

struct SnorRecord {
  const uint8_t* buffer;  // board +0
  uint32_t length;        // board +4
  uint32_t offset;        // board +8 byte offset in the area
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(NandBootRecord) == 8);
static_assert(sizeof(PageRecord) == 20 && offsetof(PageRecord, buffer) == 12);
static_assert(sizeof(MtdRecord) == 12 && offsetof(MtdRecord, page_index) == 8);
static_assert(sizeof(SnorRecord) == 12 && offsetof(SnorRecord, offset) == 8);
#endif

}  // namespace board::flash
