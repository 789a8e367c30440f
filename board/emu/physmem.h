// The emulated physical address space shared by every emulated device.
//
// One sparse file under the root holds the bytes of physical addresses
// kPhysBase .. kPhysBase + kPhysSize; /dev/mem maps it with the physical
// address as file offset, and /proc/pmap lists the reserved regions below.
// Several processes (recorder and player) see the same bytes, as on the board.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace board::emu {

constexpr uint32_t kPhysBase = 0x40000000u;
constexpr uint32_t kPhysSize = 0x40000000u;  // 1 GiB, sparse

struct PhysRegion {
  const char* name;
  uint32_t base;
  uint32_t size;
};

// Reserved regions, as /proc/pmap reports them.
constexpr PhysRegion kPhysRegions[] = {
    {"camera", 0x40000000u, 0x03000000u},  // V4L2 capture buffers of four cameras
    // The panel's overlay: the preview render (channel 0) from the base up,
    // the player's video sink at the top, both at once while the recorder
    // records and the player plays (two 1080p capture copies and the
    // sink's frames for the panel fit).
    {"overlay", 0x43000000u, 0x01000000u},
    {"jpeg_raw", 0x44000000u, 0x00800000u},  // JPEG output, decoder frame capture
    {"fb_video", 0x44800000u, 0x00800000u},  // framebuffer memory of /dev/fb0
    {"video", 0x45000000u, 0x10000000u},     // VPU encoder buffers (the recorder's)
    // The decoder's buffers are a reservation of their own: the player
    // decodes while the recorder encodes, each process handing out its
    // driver's buffers without knowing of the other's.
    {"video_dec", 0x55000000u, 0x08000000u},  // VPU decoder buffers (the player's)
    {"overlay1", 0x5d000000u, 0x00800000u},   // preview render, channel 1
};

// The region of that name, or nullptr.
const PhysRegion* phys_region(const char* name);

// A pointer to len bytes of physical memory at phys in this process, or
// nullptr when any part of the range lies outside the emulated space.
// Devices use it to read and write the buffers they are given by address.
uint8_t* phys_ptr(uint64_t phys, size_t len);

// Maps len bytes at physical address phys (page alignment not required);
// MAP_FAILED with errno EINVAL outside the emulated space, unless the range
// lies on an emulated register unit, which then gets memory of its own.
void* phys_map(void* addr, size_t len, int prot, int flags, uint64_t phys);

// The physical address at addr, when [addr, addr + len) lies inside one
// mapping that phys_map made and board_munmap has not taken away; false
// otherwise. Register accesses find their unit through it.
bool phys_window(const volatile void* addr, size_t len, uint64_t* phys);

// [addr, addr + len) (page-aligned) was unmapped: phys_window forgets it.
void phys_unmapped(const void* addr, size_t len);

// A simple first-fit allocator over a named region, for drivers that hand
// out buffers (VPU, framebuffer). Returns the physical address or 0. The
// allocation is per process, as each emulated driver lives in its user.
uint32_t phys_alloc(const char* region, uint32_t size, uint32_t align = 4096);
void phys_free(uint32_t phys);

// Forgets the mapping and the allocations (the root changed).
void phys_reset();

}  // namespace board::emu
