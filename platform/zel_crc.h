// The system's own CRC-32 (reflected polynomial 0xD8018001, no final XOR)
// that protects the configuration image, firmware images and CRC-prefixed
// files.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Initial value 1; zero bytes give 1.
uint32_t zel_crc32(const void* buffer, size_t length);
// Continues from crc.
uint32_t zel_crc32_update(const void* buffer, size_t length, uint32_t crc);
uint32_t zel_crc32_update_tab2(const void* buffer, size_t length, uint32_t crc);

// Image kinds: 0 leaves out bytes 16-23; 1 also counts bytes 24-27 (the
// stored CRC) as zero; 2 and above count every word. Only whole 32-bit words
// count; sizes below 4 return crc.
uint32_t zel_crc32_image(const void* image, size_t size, uint32_t crc, int kind);

// Verifies a CRC-prefixed file (4-byte little-endian CRC, then the data) by
// copying its data to destination. The source is removed only once the copy
// is complete and its written bytes have the stored CRC; otherwise the
// destination is removed. 1 or -1.
int zel_crc_check_file(const char* source, const char* destination);
// Writes the CRC-prefixed form of source to destination. 0 or -1.
int zel_crc_make_file(const char* source, const char* destination);
