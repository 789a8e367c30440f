// Display and output drivers of the board: the LCD controller (/dev/fb0), the
// composite TV output (/dev/composite), the video overlays (/dev/overlay,
// /dev/overlay1), the external-output control device (/dev/extout_tiny_proc)
// and the LCD backlight attribute.
//
// These records are the drivers' interface: the system's wrappers fill them
// and the emulated drivers read them, so both sides include this header.
// Every record is little-endian int32 words in the board's 32-bit layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace board::display {

// ---- LCD controller and composite output: picture layers ----------------------

constexpr unsigned long kLcdPictureUpdate = 18;        // on /dev/fb0
constexpr unsigned long kCompositePictureUpdate = 20;  // on /dev/composite
constexpr unsigned long kFbGetResolution = 23;         // on /dev/fb0

// Picture formats of the layers. Plane addresses are always given explicitly;
// the line stride of the luma plane is the record's `stride` word and the
// chroma planes use half of it.
constexpr int32_t kPictureYuv420 = 24;  // chroma planes stride/2 x height/2
constexpr int32_t kPictureYuv422 = 26;  // chroma planes stride/2 x height

constexpr int32_t kOutputLcd = 1;
constexpr int32_t kOutputComposite = 2;

// Layers 0..3 are stacked in that order; a record with enable 0 hides its layer.
constexpr int32_t kPictureLayers = 4;

struct PictureUpdate {
  int32_t layer;         // 0
  int32_t enable;        // 4
  int32_t frame_width;   // 8, a multiple of 16
  int32_t frame_height;  // 12
  int32_t image_width;   // 16: the part of the frame that is shown
  int32_t image_height;  // 20
  int32_t offset_x;      // 24: position on the screen
  int32_t offset_y;      // 28
  int32_t y_addr;        // 32: physical plane addresses
  int32_t u_addr;        // 36
  int32_t v_addr;        // 40
  int32_t format;        // 44
  int32_t reserved48;
  int32_t reserved52;
  int32_t stride_height;  // 56: lines of the luma plane
  int32_t reserved60;
  int32_t stride;  // 64: bytes per luma line
  int32_t reserved68[5];
  int32_t output;  // 88
  int32_t reserved92;
  int32_t reserved96[8];
};
static_assert(sizeof(PictureUpdate) == 128);
static_assert(offsetof(PictureUpdate, stride_height) == 56);
static_assert(offsetof(PictureUpdate, stride) == 64);
static_assert(offsetof(PictureUpdate, output) == 88);

// Answer of kFbGetResolution: the size of the external output that the LCD
// controller drives (output mode 1 of the external-output device).
struct FbResolution {
  int32_t width;
  int32_t height;
};
static_assert(sizeof(FbResolution) == 8);

// Memory of /dev/fb0 lies in the "fb_video" physical region; the panel is
// kFbWidth x kFbHeight with two pages for panning.
constexpr int32_t kFbWidth = 480;
constexpr int32_t kFbHeight = 800;
constexpr int32_t kFbDefaultBpp = 32;
constexpr int32_t kExternalWidth = 1280;  // default external-output size
constexpr int32_t kExternalHeight = 720;

// ---- Video overlay ----------------------------------------------------------------

constexpr unsigned long kOverlayGetInfo = 20;        // fills OverlayGeometry
constexpr unsigned long kOverlayQueueGeometry = 30;  // geometry of the next push
constexpr unsigned long kOverlayPush = 40;           // arg: pointer to the physical address word
constexpr unsigned long kOverlaySetPosition = 50;    // configures the window
constexpr unsigned long kOverlayDisable = 60;        // no argument

// The overlay plane in front of the panel (portrait: the LCD picture is turned).
constexpr int32_t kOverlayWidth = 480;
constexpr int32_t kOverlayHeight = 800;

constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}
// Overlay pixel formats. A pushed picture is one physical address; the planes
// follow the luma plane contiguously, width x height each.
constexpr uint32_t kOverlay422P = fourcc('4', '2', '2', 'P');  // Y, Cb (w/2 x h), Cr (w/2 x h)
constexpr uint32_t kOverlayYV12 = fourcc('Y', 'V', '1', '2');  // Y, Cr (w/2 x h/2), Cb (w/2 x h/2)
constexpr uint32_t kOverlayRGBP = fourcc('R', 'G', 'B', 'P');  // RGB565, 2 bytes a pixel

struct OverlayGeometry {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
  uint32_t format;  // FourCC
};
static_assert(sizeof(OverlayGeometry) == 20);

// ---- External-output control device ---------------------------------------------

constexpr unsigned long kExtoutQuery = 0x8008700cul;
constexpr unsigned long kExtoutSet = 0x4008700bul;

constexpr int32_t kExtoutItemMode = 0;        // 0 LCD, 1 external (size from fb0), 2 composite TV
constexpr int32_t kExtoutItemTvStandard = 1;  // 0: 720 x 480, 1: 720 x 576
constexpr int32_t kExtoutItemPlugState = 7;   // query only: 0 unplugged, 1 plugged
constexpr int32_t kExtoutItemSetting10 = 10;  // stored settings without meaning for the emulation
constexpr int32_t kExtoutItemSetting11 = 11;

struct ExtoutQuery {
  int32_t item;
  int32_t result;  // filled by the driver
};
static_assert(sizeof(ExtoutQuery) == 8);

struct ExtoutSet {
  int32_t item;
  int32_t value;
};
static_assert(sizeof(ExtoutSet) == 8);

// ---- Backlight --------------------------------------------------------------------

constexpr const char* kBacklightBrightness = "/sys/devices/platform/zelchip1-backlight.0/leds/lcd-backlight/brightness";

}  // namespace board::display
