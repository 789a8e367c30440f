// What the recorder's components take from the application: the settings
// they are built with (camera count, each camera's picture, the motion
// parameters) and two live readings (the SD card status, the motion switch
// of the shared status block). The application hands its configuration
// record in before it builds the graph; until it does, the components see
// the record's defaults, a ready card and no status block.
#pragma once

#include "omx/omx_il.h"
#include "omx/omx_vendor.h"

constexpr int ZEL_COMPONENT_MAX_CAMERAS = 4;

struct ZEL_Component_Camera {
  OMX_U32 nColorFormat;  // OpenMAX IL colour format number
  OMX_U32 nWidth;
  OMX_U32 nHeight;
};

struct ZEL_Component_Settings {
  OMX_S32 nCameraCount;  // cameras whose components are built
  ZEL_Component_Camera camera[ZEL_COMPONENT_MAX_CAMERAS];
  ZEL_Camera_Motion_Param motion[ZEL_COMPONENT_MAX_CAMERAS];
};

// The defaults of the configuration record: two cameras of 1280 x 720 in
// colour format 20; motion 10, 32, 5, 2, 8, 8, 8 (camera 0) and 15, 35, 5, 2,
// 8, 8, 8 (the others).
ZEL_Component_Settings zel_component_settings_default(void);
void zel_component_settings_set(const ZEL_Component_Settings* settings);
ZEL_Component_Settings zel_component_settings_get(void);

// The SD card status of the ETC thread (1 ready). Null: always 1.
void zel_component_set_sd_status_reader(int (*reader)(void));
int zel_component_sd_status(void);
// The motion switch of the shared status block (its word at byte 164), or -1
// while no block is attached. Null: no block.
void zel_component_set_motion_switch_reader(int (*reader)(void));
int zel_component_motion_switch(void);
