// A small, bounded reader of ustar archives for the firmware package and the
// application archive: it unpacks regular files and folders into a folder
// and refuses everything it cannot unpack safely.
#pragma once

#include <string>

// Unpacks the archive at a device path into an existing folder (device path).
// Refused, with *error set and -1: an archive that is not a regular file (a
// FIFO, a device, a link), never waited on; a header whose checksum is wrong; a member
// name that is absolute, holds a ".." part or is longer than 255 bytes; a
// member type other than a regular file or a folder (links, devices, pax
// headers; a GNU long name of up to 255 bytes is read); more than 4096
// members; an archive that ends before its last member's data or its end
// block. Files are written with their permission bits (at most 0777).
// 0 when every member was unpacked.
int zel_fw_untar(const char* archive, const char* folder, std::string* error);
