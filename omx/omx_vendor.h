// Vendor indices, events and payload records of the recording graph, and the
// framework's own tunnel-flags parameter.
//
// One value may be a parameter index, a configuration index and an event at
// once (0x7f00002b, 0x7f00002e, 0x7f000030, 0x7f000031, 0x7f000033,
// 0x7f000037, 0x7f00003a): each call has its own name for it. Payloads are
// 32-bit words in the caller's memory, without the size and version header.
// Five audio-encoder configurations carry the integer itself in place of the
// pointer (marked "value" below).
#pragma once

#include "omx/omx_il.h"

// ---- Framework ----------------------------------------------------------------

// GetParameter: the tunnel flags and buffer supplier of one port.
constexpr OMX_INDEXTYPE OMX_IndexVendorCompPropTunnelFlags = static_cast<OMX_INDEXTYPE>(0xFF000005);

struct OMX_VENDOR_PROP_TUNNELSETUPTYPE {
  OMX_U32 nPortIndex;
  OMX_U32 nTunnelFlags;                    // out
  OMX_BUFFERSUPPLIERTYPE eBufferSupplier;  // out
};
static_assert(sizeof(OMX_VENDOR_PROP_TUNNELSETUPTYPE) == 12);

// Buffer flag that makes an empty buffer travel on from a two-port source.
constexpr OMX_U32 OMX_BUFFERFLAG_VENDOR_PASS = 0x00000200;

#define ZEL_INDEX(name, value) constexpr OMX_INDEXTYPE name = static_cast<OMX_INDEXTYPE>(value)
#define ZEL_EVENT(name, value) constexpr OMX_EVENTTYPE name = static_cast<OMX_EVENTTYPE>(value)

// ---- Named extension indices ------------------------------------------------------

ZEL_INDEX(OMX_IndexVendorParamInputFileName, 0x7f000001);  // "OMX.zel.index.param.dec.inputfilename"
ZEL_INDEX(OMX_IndexVendorConfigMediaInfo, 0x7f000002);     // "OMX.zel.index.config.dec.mediainfo"
ZEL_INDEX(OMX_IndexVendorParamOutputSet, 0x7f000005);      // "OMX.zel.index.param.dec.output_set"
ZEL_INDEX(OMX_IndexVendorParamEncEnd, 0x7f000029);         // "OMX.ZEL.index.param.enc.end"

constexpr const char* OMX_ZEL_INDEX_PARAM_INPUTFILENAME = "OMX.zel.index.param.dec.inputfilename";
constexpr const char* OMX_ZEL_INDEX_CONFIG_MEDIAINFO = "OMX.zel.index.config.dec.mediainfo";
constexpr const char* OMX_ZEL_INDEX_PARAM_OUTPUT_SET = "OMX.zel.index.param.dec.output_set";
constexpr const char* OMX_ZEL_INDEX_PARAM_ENC_END = "OMX.ZEL.index.param.enc.end";

// ---- Parameter indices (SetParameter unless "get") ---------------------------------

ZEL_INDEX(OMX_IndexVendorParamMuxSelector, 0x7f000031);       // u32: 1 ".mp4", 0 ".ts"
ZEL_INDEX(OMX_IndexVendorParamSourceInfo, 0x7f000032);        // get: camera / ALSA source description
ZEL_INDEX(OMX_IndexVendorParamEncoderInfo, 0x7f000033);       // get: frame rate, -, width, height
ZEL_INDEX(OMX_IndexVendorParamVideoCodec, 0x7f000036);        // u32: 2 MPEG-4, other H.264
ZEL_INDEX(OMX_IndexVendorParamFrameSize, 0x7f000037);         // u32 width, u32 height
ZEL_INDEX(OMX_IndexVendorParamFrameRate, 0x7f00003a);         // u32 frame rate
ZEL_INDEX(OMX_IndexVendorParamKeyFrameInterval, 0x7f00003b);  // u32 pictures
ZEL_INDEX(OMX_IndexVendorParamVideoBitrate, 0x7f000055);      // u32 bit rate
ZEL_INDEX(OMX_IndexVendorParamPreEventSeconds, 0x7f000056);   // u32 seconds
ZEL_INDEX(OMX_IndexVendorParamCameraOpen, 0x7f00005e);        // none
ZEL_INDEX(OMX_IndexVendorParamCameraClose, 0x7f00005f);       // u32 camera index
ZEL_INDEX(OMX_IndexVendorParamCameraProbe, 0x7f000060);       // none
ZEL_INDEX(OMX_IndexVendorParamFilePrefix, 0x7f000156);        // text

// ---- Configuration indices (SetConfig unless "get") --------------------------------

ZEL_INDEX(OMX_IndexVendorConfigPcmFormat, 0x7f000006);           // OMX_AUDIO_PARAM_PCMMODETYPE
ZEL_INDEX(OMX_IndexVendorConfigStop, 0x7f00000f);                // client's stop record
ZEL_INDEX(OMX_IndexVendorConfigReturnInput, 0x7f000010);         // value 1
ZEL_INDEX(OMX_IndexVendorConfigAudioRateIndex, 0x7f000027);      // value
ZEL_INDEX(OMX_IndexVendorConfigAudioCodecType, 0x7f00002b);      // value: 0, 1 or 16
ZEL_INDEX(OMX_IndexVendorConfigAudioChannelHint, 0x7f00002c);    // value: 0 or 2
ZEL_INDEX(OMX_IndexVendorConfigAlsaStatus, 0x7f00002d);          // get: u32 (0)
ZEL_INDEX(OMX_IndexVendorConfigWaveFormatTag, 0x7f00002e);       // value: 1 PCM
ZEL_INDEX(OMX_IndexVendorConfigWaveDataSize, 0x7f000030);        // record; word 3
ZEL_INDEX(OMX_IndexVendorConfigAudioInfo, 0x7f000033);           // get: ZEL_AudioInfo
ZEL_INDEX(OMX_IndexVendorConfigFrameSize, 0x7f000037);           // accepted, no effect
ZEL_INDEX(OMX_IndexVendorConfigCameraInfo, 0x7f000038);          // get: rate, width, height, colour
ZEL_INDEX(OMX_IndexVendorConfigFrameRate, 0x7f00003a);           // u32 frame rate
ZEL_INDEX(OMX_IndexVendorConfigMotionParam, 0x7f00003c);         // ZEL_Camera_Motion_Param
ZEL_INDEX(OMX_IndexVendorConfigMotionEnable, 0x7f00003d);        // motion: ZEL_ChannelEnable; mux: u32
ZEL_INDEX(OMX_IndexVendorConfigMotionRearm, 0x7f00003e);         // i32 channel
ZEL_INDEX(OMX_IndexVendorConfigMotionHold, 0x7f00003f);          // i32 hold value
ZEL_INDEX(OMX_IndexVendorConfigMotionRelease, 0x7f000040);       // i32 hold value (0)
ZEL_INDEX(OMX_IndexVendorConfigMotionPause, 0x7f000041);         // i32: 1 pause, 0 resume
ZEL_INDEX(OMX_IndexVendorConfigSnapshot, 0x7f000042);            // i32 channel (2 all)
ZEL_INDEX(OMX_IndexVendorConfigAutoCapture, 0x7f000043);         // ZEL_AutoCapture
ZEL_INDEX(OMX_IndexVendorConfigRecordEvent, 0x7f000045);         // ZEL_RecordControl
ZEL_INDEX(OMX_IndexVendorConfigReportClose, 0x7f000046);         // u32 flag
ZEL_INDEX(OMX_IndexVendorConfigFileLength, 0x7f000048);          // u32 seconds
ZEL_INDEX(OMX_IndexVendorConfigRecordKind2, 0x7f00004a);         // ZEL_RecordControl
ZEL_INDEX(OMX_IndexVendorConfigRecordKind1, 0x7f00004b);         // ZEL_RecordControl
ZEL_INDEX(OMX_IndexVendorConfigRecordFilePath, 0x7f00004c);      // get: path buffer
ZEL_INDEX(OMX_IndexVendorConfigEventFilePath, 0x7f00004d);       // get: path buffer
ZEL_INDEX(OMX_IndexVendorConfigMuxAudioFormat, 0x7f00004f);      // ZEL_AudioInfo
ZEL_INDEX(OMX_IndexVendorConfigAudioEnable, 0x7f000050);         // u32 flag
ZEL_INDEX(OMX_IndexVendorConfigMute, 0x7f000051);                // u32 flag
ZEL_INDEX(OMX_IndexVendorConfigTagWord, 0x7f000052);             // u32
ZEL_INDEX(OMX_IndexVendorConfigGSensorSample, 0x7f000053);       // GSensorSample (40 bytes)
ZEL_INDEX(OMX_IndexVendorConfigGpsRecord, 0x7f000054);           // GpsRecord (88 bytes)
ZEL_INDEX(OMX_IndexVendorConfigPostEventSeconds, 0x7f000058);    // u32 seconds
ZEL_INDEX(OMX_IndexVendorConfigDisplayMode, 0x7f000059);         // ZEL_DisplayMode (written back)
ZEL_INDEX(OMX_IndexVendorConfigMuxStored5a, 0x7f00005a);         // u32, stored
ZEL_INDEX(OMX_IndexVendorConfigFileSeconds, 0x7f00005b);         // get: u32
ZEL_INDEX(OMX_IndexVendorConfigEventSeconds, 0x7f00005c);        // get: u32 (always 0)
ZEL_INDEX(OMX_IndexVendorConfigMuxStored5d, 0x7f00005d);         // u32, stored
ZEL_INDEX(OMX_IndexVendorConfigQueueCaptureBuffer, 0x7f000061);  // u32 capture-buffer index
ZEL_INDEX(OMX_IndexVendorConfigStartStreaming, 0x7f000062);      // camera index (not read)
ZEL_INDEX(OMX_IndexVendorConfigSetAlsaStart, 0x7f000063);        // any record
ZEL_INDEX(OMX_IndexVendorConfigInputEnable, 0x7f000064);         // u32 flag
ZEL_INDEX(OMX_IndexVendorConfigRunningCameras, 0x7f000065);      // u32 count
ZEL_INDEX(OMX_IndexVendorConfigPerformanceCheck, 0x7f00007c);    // text "camera_performance_check"
ZEL_INDEX(OMX_IndexVendorConfigPicture, 0x7f000082);             // picture description
ZEL_INDEX(OMX_IndexVendorConfigBlank, 0x7f000098);               // i32 blank flag
ZEL_INDEX(OMX_IndexVendorConfigExternalOutput, 0x7f0000b4);      // ZEL_ExternalOutput
ZEL_INDEX(OMX_IndexVendorConfigDataSeen, 0x7f000158);            // get: u32 flag

// The player's named vendor indices.
ZEL_INDEX(OMX_IndexVendorGetDemuxerEOFState, 0x7f000081);
ZEL_INDEX(OMX_IndexVendorChangeDestinationResolution, 0x7f000083);
ZEL_INDEX(OMX_IndexVendorDemuxStreamType, 0x7f000086);

// ---- Events ---------------------------------------------------------------------

ZEL_EVENT(OMX_EventVendorNotSupportSubtitle, 0x7f000013);  // player
ZEL_EVENT(OMX_EventVendorWaveEnd, 0x7f000015);             // 0, 0
ZEL_EVENT(OMX_EventVendorFileClosed, 0x7f000018);          // type or close code, 1 on success, path
ZEL_EVENT(OMX_EventVendorFileRolled, 0x7f000019);          // type, last stop's success, path
ZEL_EVENT(OMX_EventVendorFileOpened, 0x7f00001a);          // type, 0, path
ZEL_EVENT(OMX_EventVendorSdCheckFailed, 0x7f00001b);       // 0 mux / 4 JPEG, SD status code
ZEL_EVENT(OMX_EventVendorMotionDetected, 0x7f000020);      // 0, camera count, pointer to block count
ZEL_EVENT(OMX_EventVendorEventFilesClosed, 0x7f000022);    // 1, recording type
ZEL_EVENT(OMX_EventVendorSnapshotWritten, 0x7f000023);     // 7 burst / 6 single, channel, path
ZEL_EVENT(OMX_EventVendorJpegFileResult, 0x7f00002a);      // file mode result
ZEL_EVENT(OMX_EventVendorVpuFailed, 0x7f00002b);           // 0, 0
ZEL_EVENT(OMX_EventVendorBurstDone, 0x7f00002e);           // pictures not written, 0
ZEL_EVENT(OMX_EventVendorCameraError, 0x7f00002f);         // camera index, 0
ZEL_EVENT(OMX_EventVendorCameraRecovered, 0x7f000030);     // camera index, 0
ZEL_EVENT(OMX_EventVendorFrameDone, 0x7f000031);           // channel, capture-buffer index

#undef ZEL_INDEX
#undef ZEL_EVENT

// ---- Payload records --------------------------------------------------------------

// Recording control of 0x7f000045, 0x7f00004a and 0x7f00004b; the on flag of
// the last two is nStart.
struct ZEL_RecordControl {
  OMX_U32 nKind;  // event kind or stop code
  OMX_U32 nStart;
  OMX_U32 nWait;
  OMX_U32 nSpare;
  OMX_U64 nTimeMs;
};
static_assert(sizeof(ZEL_RecordControl) == 24);

// Audio description: GetConfig 0x7f000033 of the audio encoder, SetConfig
// 0x7f00004f of the mux sink.
struct ZEL_AudioInfo {
  OMX_U32 nChannels;
  OMX_U32 nBitsPerSample;
  OMX_U32 nBitRate;
  OMX_U32 nSpare;
  OMX_U32 nSampleRate;
};
static_assert(sizeof(ZEL_AudioInfo) == 20);

// GetParameter 0x7f000032 of the camera source.
struct ZEL_CameraSourceInfo {
  OMX_U32 nFrameRate;
  OMX_U32 nSpare1;
  OMX_U32 nWidth;
  OMX_U32 nHeight;
  OMX_U32 nSpare4;
  OMX_U32 nColorFormat;
};
static_assert(sizeof(ZEL_CameraSourceInfo) == 24);

// GetParameter 0x7f000032 of the ALSA source.
struct ZEL_AlsaSourceInfo {
  OMX_U32 nChannels;
  OMX_U32 nBitsPerSample;
  OMX_U32 nSpare2;
  OMX_U32 nSpare3;
  OMX_U32 nSampleRate;
};
static_assert(sizeof(ZEL_AlsaSourceInfo) == 20);

// GetParameter 0x7f000033 of the video encoder.
struct ZEL_EncoderInfo {
  OMX_U32 nFrameRate;
  OMX_U32 nSpare1;
  OMX_U32 nWidth;
  OMX_U32 nHeight;
};
static_assert(sizeof(ZEL_EncoderInfo) == 16);

// GetConfig 0x7f000038 of the camera source.
struct ZEL_CameraInfo {
  OMX_U32 nFrameRate;
  OMX_U32 nWidth;
  OMX_U32 nHeight;
  OMX_U32 nColorFormat;
};
static_assert(sizeof(ZEL_CameraInfo) == 16);

// SetParameter 0x7f000037 of the camera source.
struct ZEL_FrameSize {
  OMX_U32 nWidth;
  OMX_U32 nHeight;
};
static_assert(sizeof(ZEL_FrameSize) == 8);

// SetConfig 0x7f00003d of the motion detection.
struct ZEL_ChannelEnable {
  OMX_S32 nChannel;
  OMX_S32 nEnable;
};
static_assert(sizeof(ZEL_ChannelEnable) == 8);

// SetConfig 0x7f00003c of the motion detection; also one camera's entry of
// the configuration record.
struct ZEL_Camera_Motion_Param {
  OMX_S32 nCamera;
  OMX_S32 nEnable;
  OMX_S32 nPixelThreshold;
  OMX_S32 nBlockThreshold;
  OMX_S32 nMotionThreshold;
  OMX_S32 nInterval;      // every n-th frame is looked at
  OMX_S32 nSamplingRate;  // every n-th pixel in both directions
  OMX_S32 nBlockWidth;    // grid cells
  OMX_S32 nBlockHeight;
};
static_assert(sizeof(ZEL_Camera_Motion_Param) == 36);

// SetConfig 0x7f000043.
struct ZEL_AutoCapture {
  OMX_S32 nChannel;  // 2: all
  OMX_S32 nFrameCount;
  OMX_S32 nEnable;
};
static_assert(sizeof(ZEL_AutoCapture) == 12);

// SetConfig 0x7f000059 of the render; the render writes its choice back.
struct ZEL_DisplayMode {
  OMX_S32 nMode;
  OMX_S32 nChannel;
};
static_assert(sizeof(ZEL_DisplayMode) == 8);

// SetConfig 0x7f0000b4 of the render.
struct ZEL_ExternalOutput {
  OMX_S32 nOutput;  // 0 LCD, 1 external through the framebuffer, 2 composite
  OMX_S32 nWidth;
  OMX_S32 nHeight;
};
static_assert(sizeof(ZEL_ExternalOutput) == 12);

// The hold flag of the client's stop record (SetConfig 0x7f00000f).
constexpr size_t ZEL_STOP_RECORD_HOLD_OFFSET = 156;
