// The firmware package update: finds a package on the SD card, checks its
// vendor and version against the running firmware, checks every image, then
// writes the boot loader and the mtd image to NAND flash and replaces the
// application folder.
//
// Entries for the recorder: the UI layer calls zel_fw_check_file when the
// card becomes ready, the ETC thread's upgrade handler calls zel_fw_update.
#pragma once

// Size of the vendor and file-name buffers of zel_fw_find_file, with the NUL.
constexpr int ZEL_FW_NAME_SIZE = 128;

// Scans the card's folder for the first well-named package
// (vendor "_fw_" major "." minor, holding ".tar"), in name order. vendor and
// file_name are buffers of ZEL_FW_NAME_SIZE bytes; names that do not fit,
// and entries that are not regular files, are skipped. 1 found, 0 none.
int zel_fw_find_file(char* vendor, int* major, int* minor, char* file_name);
// 1 when a package of this vendor and version updates the running firmware
// (version 1.0 of vendor "zel"), else 0.
int zel_fw_compare_version(const char* vendor, int major, int minor);
// 1 when the card holds a package that zel_fw_compare_version accepts.
int zel_fw_check_file();
// Runs the whole update; 1 done, 0 failed. Nothing is written to a device or
// the application folder before every image of the package has been checked
// and the application archive has been unpacked completely; a failure leaves
// the package on the card. A package holding none of the boot loader, the
// mtd image and the application archive installs nothing and fails.
int zel_fw_update();
