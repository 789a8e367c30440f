// The SD card's raw block device, as the QRX store and the card tools use it.
//
// The ioctls are the kernel's own block-device requests (<linux/fs.h>,
// <linux/hdreg.h>); the emulated card answers the same numbers, so the store
// and the emulation can never disagree about them.
#pragma once

#include <linux/fs.h>     // BLKSSZGET, BLKGETSIZE, BLKGETSIZE64, BLKRRPART
#include <linux/hdreg.h>  // HDIO_GETGEO, struct hd_geometry

namespace board::mmc {

constexpr const char* kCardDevice = "/dev/mmcblk0";
constexpr const char* kPartitions = "/proc/partitions";
constexpr unsigned kSectorSize = 512;

}  // namespace board::mmc
