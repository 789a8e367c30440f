// OpenMAX IL 1.1 types, constants and structures as this system uses them,
// in one place for the recorder and the player.
//
// Numbers are the published values of the standard. Records that hold
// pointers (handle, buffer header, port definition) use the natural layout of
// the host; code checks their headers with sizeof, never with the target's
// byte counts. Records without pointers keep the target's sizes exactly, which
// the static_asserts at the end pin down; a build for the 32-bit target pins
// down the pointer-holding ones too.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- Basic types ------------------------------------------------------------

typedef uint8_t OMX_U8;
typedef int8_t OMX_S8;
typedef uint16_t OMX_U16;
typedef int16_t OMX_S16;
typedef uint32_t OMX_U32;
typedef int32_t OMX_S32;
typedef uint64_t OMX_U64;
typedef int64_t OMX_S64;
typedef void* OMX_PTR;
// Untyped, so the compiler accepts any pointer here; OMX_SetupTunnel casts it straight to
// OMX_COMPONENTTYPE*.
typedef void* OMX_HANDLETYPE;
typedef char* OMX_STRING;
typedef unsigned char OMX_UUIDTYPE[128];
typedef OMX_S64 OMX_TICKS;  // microseconds
typedef void* OMX_NATIVE_DEVICETYPE;
typedef void* OMX_NATIVE_WINDOWTYPE;

// The fixed 32-bit base gives a flag four bytes inside a record, which the size checks at the end
// count on. Such an enum can hold other non-zero values too, so a comparison with OMX_TRUE is
// stricter than a plain truth test.
enum OMX_BOOL : OMX_U32 { OMX_FALSE = 0, OMX_TRUE = 1 };

// The Max members are the standard's way to force 32-bit enums; here the declared base type
// already does that, and they are not values to store.
enum OMX_DIRTYPE : OMX_U32 { OMX_DirInput = 0, OMX_DirOutput = 1, OMX_DirMax = 0x7FFFFFFF };
enum OMX_ENDIANTYPE : OMX_U32 { OMX_EndianBig = 0, OMX_EndianLittle = 1, OMX_EndianMax = 0x7FFFFFFF };
enum OMX_NUMERICALDATATYPE : OMX_U32 { OMX_NumericalDataSigned = 0, OMX_NumericalDataUnsigned = 1 };

union OMX_VERSIONTYPE {
  struct {
    OMX_U8 nVersionMajor;
    OMX_U8 nVersionMinor;
    OMX_U8 nRevision;
    OMX_U8 nStep;
  } s;
  OMX_U32 nVersion;
};

constexpr OMX_U8 OMX_VERSION_MAJOR = 1;
constexpr OMX_U8 OMX_VERSION_MINOR = 1;
constexpr OMX_U8 OMX_VERSION_REVISION = 0;
constexpr OMX_U8 OMX_VERSION_STEP = 0;

// Counts the terminating zero, so a name has at most 127 characters.
constexpr OMX_U32 OMX_MAX_STRINGNAME_SIZE = 128;
// As a port index in a command this means all ports, so it cannot be the number of a real one.
constexpr OMX_U32 OMX_ALL = 0xFFFFFFFF;

// ---- Errors -----------------------------------------------------------------

enum OMX_ERRORTYPE : OMX_U32 {
  // Success is zero and the failures below have the top bit set. The base type is unsigned, so a
  // test for "less than zero" is never true; compare with OMX_ErrorNone instead. Printed as a
  // signed number, 0x8000100C shows as -2147479540.
  OMX_ErrorNone = 0,
  OMX_ErrorInsufficientResources = 0x80001000,
  OMX_ErrorUndefined = 0x80001001,
  OMX_ErrorInvalidComponentName = 0x80001002,
  OMX_ErrorComponentNotFound = 0x80001003,
  OMX_ErrorInvalidComponent = 0x80001004,
  OMX_ErrorBadParameter = 0x80001005,
  OMX_ErrorNotImplemented = 0x80001006,
  OMX_ErrorUnderflow = 0x80001007,
  OMX_ErrorOverflow = 0x80001008,
  OMX_ErrorHardware = 0x80001009,
  OMX_ErrorInvalidState = 0x8000100A,
  OMX_ErrorStreamCorrupt = 0x8000100B,
  OMX_ErrorPortsNotCompatible = 0x8000100C,
  OMX_ErrorResourcesLost = 0x8000100D,
  OMX_ErrorNoMore = 0x8000100E,
  OMX_ErrorVersionMismatch = 0x8000100F,
  OMX_ErrorNotReady = 0x80001010,
  OMX_ErrorTimeout = 0x80001011,
  OMX_ErrorSameState = 0x80001012,
  OMX_ErrorResourcesPreempted = 0x80001013,
  OMX_ErrorPortUnresponsiveDuringAllocation = 0x80001014,
  OMX_ErrorPortUnresponsiveDuringDeallocation = 0x80001015,
  OMX_ErrorPortUnresponsiveDuringStop = 0x80001016,
  OMX_ErrorIncorrectStateTransition = 0x80001017,
  OMX_ErrorIncorrectStateOperation = 0x80001018,
  OMX_ErrorUnsupportedSetting = 0x80001019,
  OMX_ErrorUnsupportedIndex = 0x8000101A,
  OMX_ErrorBadPortIndex = 0x8000101B,
  OMX_ErrorPortUnpopulated = 0x8000101C,
  OMX_ErrorComponentSuspended = 0x8000101D,
  OMX_ErrorDynamicResourcesUnavailable = 0x8000101E,
  OMX_ErrorMbErrorsInFrame = 0x8000101F,
  OMX_ErrorFormatNotDetected = 0x80001020,
  OMX_ErrorContentPipeOpenFailed = 0x80001021,
  OMX_ErrorContentPipeCreationFailed = 0x80001022,
  // The spelling is the standard's own; correcting it would break code written against the
  // standard name.
  OMX_ErrorSeperateTablesUsed = 0x80001023,
  OMX_ErrorTunnelingUnsupported = 0x80001024,
  OMX_ErrorVendorStartUnused = 0x90000000,
  // Not an upper bound: the error codes above are all larger as unsigned numbers, so a range check
  // against it would reject them.
  OMX_ErrorMax = 0x7FFFFFFF
};

// ---- States, commands, events -----------------------------------------------

enum OMX_STATETYPE : OMX_U32 {
  // A zeroed state reads as invalid. The numbers are not a ladder of progress, since Pause and
  // WaitForResources lie above Executing, so compare states for equality and not by order.
  OMX_StateInvalid = 0,
  OMX_StateLoaded = 1,
  OMX_StateIdle = 2,
  OMX_StateExecuting = 3,
  OMX_StatePause = 4,
  OMX_StateWaitForResources = 5,
  OMX_StateMax = 0x7FFFFFFF
};

enum OMX_COMMANDTYPE : OMX_U32 {
  // The command decides what nParam1 of SendCommand means: the target state for StateSet, a port
  // index for the others. MarkBuffer also takes an OMX_MARKTYPE through pCmdData.
  OMX_CommandStateSet = 0,
  OMX_CommandFlush = 1,
  OMX_CommandPortDisable = 2,
  OMX_CommandPortEnable = 3,
  OMX_CommandMarkBuffer = 4,
  OMX_CommandMax = 0x7FFFFFFF
};

enum OMX_EVENTTYPE : OMX_U32 {
  // The event decides how the handler reads nData1 and nData2. For a completed command they are
  // the command and its state or port; for an error nData1 is the OMX_ERRORTYPE.
  OMX_EventCmdComplete = 0,
  OMX_EventError = 1,
  OMX_EventMark = 2,
  OMX_EventPortSettingsChanged = 3,
  OMX_EventBufferFlag = 4,
  OMX_EventResourcesAcquired = 5,
  OMX_EventComponentResumed = 6,
  OMX_EventDynamicResourcesAvailable = 7,
  OMX_EventPortFormatDetected = 8,
  OMX_EventVendorStartUnused = 0x7F000000,
  OMX_EventMax = 0x7FFFFFFF
};

// ---- Buffer flags -----------------------------------------------------------

constexpr OMX_U32 OMX_BUFFERFLAG_EOS = 0x00000001;
// Each flag is one bit, so a buffer can carry several at once: end of stream with a sync frame is
// 0x21. Test them with a mask, not with equality. A flush clears the whole word, end of stream
// included.
constexpr OMX_U32 OMX_BUFFERFLAG_STARTTIME = 0x00000002;
constexpr OMX_U32 OMX_BUFFERFLAG_DECODEONLY = 0x00000004;
constexpr OMX_U32 OMX_BUFFERFLAG_DATACORRUPT = 0x00000008;
constexpr OMX_U32 OMX_BUFFERFLAG_ENDOFFRAME = 0x00000010;
constexpr OMX_U32 OMX_BUFFERFLAG_SYNCFRAME = 0x00000020;
constexpr OMX_U32 OMX_BUFFERFLAG_EXTRADATA = 0x00000040;
constexpr OMX_U32 OMX_BUFFERFLAG_CODECCONFIG = 0x00000080;

// ---- Indices ----------------------------------------------------------------

enum OMX_INDEXTYPE : OMX_U32 {
  // The top byte names the group (0x01 component, 0x02 port, 0x04 audio and so on) and the
  // StartUnused entries mark where a group begins; they are not indices to ask for. The index is
  // all that tells GetParameter and its relatives which record the untyped pointer leads to, so
  // index and record type must match.
  OMX_IndexComponentStartUnused = 0x01000000,
  OMX_IndexParamPriorityMgmt = 0x01000001,
  OMX_IndexParamAudioInit = 0x01000002,
  OMX_IndexParamImageInit = 0x01000003,
  OMX_IndexParamVideoInit = 0x01000004,
  OMX_IndexParamOtherInit = 0x01000005,
  OMX_IndexParamNumAvailableStreams = 0x01000006,
  OMX_IndexParamActiveStream = 0x01000007,
  OMX_IndexParamSuspensionPolicy = 0x01000008,
  OMX_IndexParamComponentSuspended = 0x01000009,
  OMX_IndexConfigCapturing = 0x0100000A,
  OMX_IndexConfigCaptureMode = 0x0100000B,
  OMX_IndexAutoPauseAfterCapture = 0x0100000C,
  OMX_IndexParamContentURI = 0x0100000D,
  OMX_IndexParamCustomContentPipe = 0x0100000E,
  OMX_IndexParamDisableResourceConcealment = 0x0100000F,
  OMX_IndexConfigMetadataItemCount = 0x01000010,
  OMX_IndexConfigContainerNodeCount = 0x01000011,
  OMX_IndexConfigMetadataItem = 0x01000012,
  OMX_IndexConfigCounterNodeID = 0x01000013,
  OMX_IndexParamMetadataFilterType = 0x01000014,
  OMX_IndexParamMetadataKeyFilter = 0x01000015,
  OMX_IndexConfigPriorityMgmt = 0x01000016,
  OMX_IndexParamStandardComponentRole = 0x01000017,

  OMX_IndexPortStartUnused = 0x02000000,
  // Goes with OMX_PARAM_PORTDEFINITIONTYPE, whose size here includes the board's extra bytes and
  // differs between 32-bit and 64-bit hosts.
  OMX_IndexParamPortDefinition = 0x02000001,
  OMX_IndexParamCompBufferSupplier = 0x02000002,

  OMX_IndexAudioStartUnused = 0x04000000,
  OMX_IndexParamAudioPortFormat = 0x04000001,
  OMX_IndexParamAudioPcm = 0x04000002,
  OMX_IndexParamAudioAac = 0x04000003,
  OMX_IndexParamAudioRa = 0x04000004,
  OMX_IndexParamAudioMp3 = 0x04000005,
  OMX_IndexParamAudioAdpcm = 0x04000006,
  // The jump from 0x04000006 is deliberate numbering: values follow the standard, so a new entry
  // takes its published number and not the next free one.
  OMX_IndexConfigAudioVolume = 0x04000028,

  OMX_IndexImageStartUnused = 0x05000000,
  OMX_IndexParamImagePortFormat = 0x05000001,

  OMX_IndexVideoStartUnused = 0x06000000,
  OMX_IndexParamVideoPortFormat = 0x06000001,
  OMX_IndexParamVideoQuantization = 0x06000002,
  OMX_IndexParamVideoFastUpdate = 0x06000003,
  OMX_IndexParamVideoBitrate = 0x06000004,
  OMX_IndexParamVideoMotionVector = 0x06000005,
  OMX_IndexParamVideoIntraRefresh = 0x06000006,
  OMX_IndexParamVideoErrorCorrection = 0x06000007,
  OMX_IndexParamVideoVBSMC = 0x06000008,
  OMX_IndexParamVideoMpeg2 = 0x06000009,
  OMX_IndexParamVideoMpeg4 = 0x0600000A,
  OMX_IndexParamVideoWmv = 0x0600000B,
  OMX_IndexParamVideoRv = 0x0600000C,
  OMX_IndexParamVideoAvc = 0x0600000D,
  OMX_IndexParamVideoH263 = 0x0600000E,

  OMX_IndexCommonStartUnused = 0x07000000,
  OMX_IndexParamCommonDeblocking = 0x07000001,
  OMX_IndexParamCommonSensorMode = 0x07000002,
  OMX_IndexParamCommonInterleave = 0x07000003,
  OMX_IndexConfigCommonColorFormatConversion = 0x07000004,
  OMX_IndexConfigCommonScale = 0x07000005,
  OMX_IndexConfigCommonImageFilter = 0x07000006,
  OMX_IndexConfigCommonColorEnhancement = 0x07000007,
  OMX_IndexConfigCommonColorKey = 0x07000008,
  OMX_IndexConfigCommonColorBlend = 0x07000009,
  OMX_IndexConfigCommonFrameStabilisation = 0x0700000A,
  OMX_IndexConfigCommonRotate = 0x0700000B,
  OMX_IndexConfigCommonMirror = 0x0700000C,
  OMX_IndexConfigCommonOutputPosition = 0x0700000D,
  OMX_IndexConfigCommonInputCrop = 0x0700000E,
  OMX_IndexConfigCommonOutputCrop = 0x0700000F,
  OMX_IndexConfigCommonDigitalZoom = 0x07000010,

  OMX_IndexOtherStartUnused = 0x08000000,
  OMX_IndexParamOtherPortFormat = 0x08000001,

  OMX_IndexTimeStartUnused = 0x09000000,
  OMX_IndexConfigTimeScale = 0x09000001,
  OMX_IndexConfigTimeClockState = 0x09000002,
  OMX_IndexConfigTimeActiveRefClock = 0x09000003,
  // This index, the wall time and the two references below it share OMX_TIME_CONFIG_TIMESTAMPTYPE,
  // so only the index tells which time is meant.
  OMX_IndexConfigTimeCurrentMediaTime = 0x09000004,
  OMX_IndexConfigTimeCurrentWallTime = 0x09000005,
  OMX_IndexConfigTimeCurrentAudioReference = 0x09000006,
  OMX_IndexConfigTimeCurrentVideoReference = 0x09000007,
  OMX_IndexConfigTimeMediaTimeRequest = 0x09000008,
  OMX_IndexConfigTimeClientStartTime = 0x09000009,
  OMX_IndexConfigTimePosition = 0x0900000A,
  OMX_IndexConfigTimeSeekMode = 0x0900000B,

  OMX_IndexKhronosExtensions = 0x6F000000,
  // Vendor indices are numbered upward from here, clear of the standard groups. The fixed base
  // type lets the enum hold such numbers although they are not listed.
  OMX_IndexVendorStartUnused = 0x7F000000,
  OMX_IndexMax = 0x7FFFFFFF
};

// ---- Port domains and formats -----------------------------------------------

enum OMX_PORTDOMAINTYPE : OMX_U32 {
  // Tells which member of the format union in a port definition is valid. Audio is zero, so a
  // cleared definition looks like an audio one until the domain is set.
  OMX_PortDomainAudio = 0,
  OMX_PortDomainVideo = 1,
  OMX_PortDomainImage = 2,
  OMX_PortDomainOther = 3,
  OMX_PortDomainMax = 0x7FFFFFFF
};

enum OMX_BUFFERSUPPLIERTYPE : OMX_U32 {
  // OMX_SetupTunnel starts its setup record with this value. The other two name the side of the
  // tunnel that provides the buffers, not the direction in which data flows.
  OMX_BufferSupplyUnspecified = 0,
  OMX_BufferSupplyInput = 1,
  OMX_BufferSupplyOutput = 2,
  OMX_BufferSupplyMax = 0x7FFFFFFF
};

// Belongs to nTunnelFlags in OMX_TUNNELSETUPTYPE. The port's own field of the same name uses other
// flags, where the same bit 0x0001 is TUNNEL_ESTABLISHED, so the two words must not be copied into
// each other.
constexpr OMX_U32 OMX_PORTTUNNELFLAG_READONLY = 0x00000001;

enum OMX_AUDIO_CODINGTYPE : OMX_U32 {
  // Zero means that no coding has been chosen; the audio port constructor starts from it.
  OMX_AUDIO_CodingUnused = 0,
  OMX_AUDIO_CodingAutoDetect = 1,
  OMX_AUDIO_CodingPCM = 2,
  OMX_AUDIO_CodingADPCM = 3,
  OMX_AUDIO_CodingAMR = 4,
  OMX_AUDIO_CodingGSMFR = 5,
  OMX_AUDIO_CodingGSMEFR = 6,
  OMX_AUDIO_CodingGSMHR = 7,
  OMX_AUDIO_CodingPDCFR = 8,
  OMX_AUDIO_CodingPDCEFR = 9,
  OMX_AUDIO_CodingPDCHR = 10,
  OMX_AUDIO_CodingTDMAFR = 11,
  OMX_AUDIO_CodingTDMAEFR = 12,
  OMX_AUDIO_CodingQCELP8 = 13,
  OMX_AUDIO_CodingQCELP13 = 14,
  OMX_AUDIO_CodingEVRC = 15,
  OMX_AUDIO_CodingSMV = 16,
  OMX_AUDIO_CodingG711 = 17,
  OMX_AUDIO_CodingG723 = 18,
  OMX_AUDIO_CodingG726 = 19,
  OMX_AUDIO_CodingG729 = 20,
  OMX_AUDIO_CodingAAC = 21,
  OMX_AUDIO_CodingMP3 = 22,
  OMX_AUDIO_CodingSBC = 23,
  OMX_AUDIO_CodingVORBIS = 24,
  OMX_AUDIO_CodingWMA = 25,
  OMX_AUDIO_CodingRA = 26,
  OMX_AUDIO_CodingMIDI = 27,
  OMX_AUDIO_CodingMax = 0x7FFFFFFF
};

enum OMX_VIDEO_CODINGTYPE : OMX_U32 {
  // A port that carries raw pictures keeps this value and names a colour format instead; a port
  // with a compressed stream does the reverse.
  OMX_VIDEO_CodingUnused = 0,
  OMX_VIDEO_CodingAutoDetect = 1,
  OMX_VIDEO_CodingMPEG2 = 2,
  OMX_VIDEO_CodingH263 = 3,
  OMX_VIDEO_CodingMPEG4 = 4,
  OMX_VIDEO_CodingWMV = 5,
  OMX_VIDEO_CodingRV = 6,
  OMX_VIDEO_CodingAVC = 7,
  OMX_VIDEO_CodingMJPEG = 8,
  OMX_VIDEO_CodingMax = 0x7FFFFFFF
};

enum OMX_IMAGE_CODINGTYPE : OMX_U32 {
  OMX_IMAGE_CodingUnused = 0,
  OMX_IMAGE_CodingAutoDetect = 1,
  OMX_IMAGE_CodingJPEG = 2,
  OMX_IMAGE_CodingJPEG2K = 3,
  OMX_IMAGE_CodingEXIF = 4,
  OMX_IMAGE_CodingTIFF = 5,
  OMX_IMAGE_CodingGIF = 6,
  OMX_IMAGE_CodingPNG = 7,
  OMX_IMAGE_CodingLZW = 8,
  OMX_IMAGE_CodingBMP = 9,
  OMX_IMAGE_CodingMax = 0x7FFFFFFF
};

enum OMX_COLOR_FORMATTYPE : OMX_U32 {
  OMX_COLOR_FormatUnused = 0,
  OMX_COLOR_FormatMonochrome = 1,
  OMX_COLOR_Format8bitRGB332 = 2,
  OMX_COLOR_Format12bitRGB444 = 3,
  OMX_COLOR_Format16bitARGB4444 = 4,
  OMX_COLOR_Format16bitARGB1555 = 5,
  OMX_COLOR_Format16bitRGB565 = 6,
  OMX_COLOR_Format16bitBGR565 = 7,
  OMX_COLOR_Format18bitRGB666 = 8,
  OMX_COLOR_Format18bitARGB1665 = 9,
  OMX_COLOR_Format19bitARGB1666 = 10,
  OMX_COLOR_Format24bitRGB888 = 11,
  OMX_COLOR_Format24bitBGR888 = 12,
  OMX_COLOR_Format24bitARGB1887 = 13,
  OMX_COLOR_Format25bitARGB1888 = 14,
  OMX_COLOR_Format32bitBGRA8888 = 15,
  OMX_COLOR_Format32bitARGB8888 = 16,
  // Planar formats keep the three components in separate planes; SemiPlanar ones have a luma plane
  // and one plane of interleaved chroma. With 4:2:0 sampling a 16 x 16 picture has 256 luma and 2
  // x 64 chroma samples, 384 in all.
  OMX_COLOR_FormatYUV411Planar = 17,
  OMX_COLOR_FormatYUV411PackedPlanar = 18,
  OMX_COLOR_FormatYUV420Planar = 19,
  OMX_COLOR_FormatYUV420PackedPlanar = 20,
  OMX_COLOR_FormatYUV420SemiPlanar = 21,
  OMX_COLOR_FormatYUV422Planar = 22,
  OMX_COLOR_FormatYUV422PackedPlanar = 23,
  OMX_COLOR_FormatYUV422SemiPlanar = 24,
  OMX_COLOR_FormatYCbYCr = 25,
  OMX_COLOR_FormatYCrYCb = 26,
  OMX_COLOR_FormatCbYCrY = 27,
  OMX_COLOR_FormatCrYCbY = 28,
  OMX_COLOR_FormatMax = 0x7FFFFFFF
};

enum OMX_OTHER_FORMATTYPE : OMX_U32 {
  // The format of clock ports, whose buffers carry time updates instead of media data.
  OMX_OTHER_FormatTime = 0,
  OMX_OTHER_FormatPower = 1,
  OMX_OTHER_FormatStats = 2,
  OMX_OTHER_FormatBinary = 3,
  OMX_OTHER_FormatMax = 0x7FFFFFFF
};

struct OMX_AUDIO_PORTDEFINITIONTYPE {
  // The port owns this heap string and its destructor frees it. Copying the record copies just the
  // pointer, so a copy must not free it or outlive the port with it.
  OMX_STRING cMIMEType;
  OMX_NATIVE_DEVICETYPE pNativeRender;
  OMX_BOOL bFlagErrorConcealment;
  OMX_AUDIO_CODINGTYPE eEncoding;
};

struct OMX_VIDEO_PORTDEFINITIONTYPE {
  OMX_STRING cMIMEType;
  OMX_NATIVE_DEVICETYPE pNativeRender;
  OMX_U32 nFrameWidth;
  OMX_U32 nFrameHeight;
  // Bytes from one row to the next, at least the width of a row in size. It is signed because a
  // negative stride describes a picture stored bottom row first; cast with care when computing
  // sizes.
  OMX_S32 nStride;
  OMX_U32 nSliceHeight;
  OMX_U32 nBitrate;
  // The prefix suggests Q16, but the video port constructor stores a plain 15 here. Read as Q16
  // that would be 15/65536, about 0.0002 frames per second.
  OMX_U32 xFramerate;
  OMX_BOOL bFlagErrorConcealment;
  OMX_VIDEO_CODINGTYPE eCompressionFormat;
  OMX_COLOR_FORMATTYPE eColorFormat;
  OMX_NATIVE_WINDOWTYPE pNativeWindow;
};

// Lacks the bit rate and frame rate of the video record, so the fields after nSliceHeight lie at
// other offsets; read the union through the member that eDomain names.
struct OMX_IMAGE_PORTDEFINITIONTYPE {
  OMX_STRING cMIMEType;
  OMX_NATIVE_DEVICETYPE pNativeRender;
  OMX_U32 nFrameWidth;
  OMX_U32 nFrameHeight;
  OMX_S32 nStride;
  OMX_U32 nSliceHeight;
  OMX_BOOL bFlagErrorConcealment;
  OMX_IMAGE_CODINGTYPE eCompressionFormat;
  OMX_COLOR_FORMATTYPE eColorFormat;
  OMX_NATIVE_WINDOWTYPE pNativeWindow;
};

struct OMX_OTHER_PORTDEFINITIONTYPE {
  OMX_OTHER_FORMATTYPE eFormat;
};

// The standard definition followed by the board's 28 bytes, which the
// framework copies with the definition and never interprets.
struct OMX_PARAM_PORTDEFINITIONTYPE {
  // Must cover the whole record with the extension bytes; a size taken from the plain standard
  // definition is 28 bytes short.
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  OMX_DIRTYPE eDir;
  // The number of buffers in use, which may not fall below nBufferCountMin. The typed port
  // constructors set both to 4.
  OMX_U32 nBufferCountActual;
  OMX_U32 nBufferCountMin;
  OMX_U32 nBufferSize;
  // PORT_IS_ENABLED reads this field through omx_load; use that accessor instead of a plain read.
  OMX_BOOL bEnabled;
  OMX_BOOL bPopulated;
  OMX_PORTDOMAINTYPE eDomain;
  // As large as its largest member, video. Audio, video and image all begin with the MIME string
  // pointer, so that pointer occupies the same place in the three; the remaining fields do not all
  // line up.
  union {
    OMX_AUDIO_PORTDEFINITIONTYPE audio;
    OMX_VIDEO_PORTDEFINITIONTYPE video;
    OMX_IMAGE_PORTDEFINITIONTYPE image;
    OMX_OTHER_PORTDEFINITIONTYPE other;
  } format;
  OMX_BOOL bBuffersContiguous;
  OMX_U32 nBufferAlignment;
  OMX_U8 nExtension[28];
};

// ---- Buffer header ----------------------------------------------------------

// The standard header followed by this system's six extension words. Only
// nStreamError is read by the framework (carried with an end of stream);
// the other words belong to the components that write them.
struct OMX_BUFFERHEADERTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U8* pBuffer;
  // The valid bytes start at pBuffer + nOffset and run for nFilledLen, and must end within
  // nAllocLen. With an allocation of 4096, offset 16 and length 100, the data are bytes 16 to 115.
  OMX_U32 nAllocLen;
  OMX_U32 nFilledLen;
  OMX_U32 nOffset;
  // Belongs to whoever supplied the buffer and comes back untouched in the callbacks; a component
  // must not use it for its own data.
  OMX_PTR pAppPrivate;
  OMX_PTR pPlatformPrivate;
  OMX_PTR pInputPortPrivate;
  OMX_PTR pOutputPortPrivate;
  // A mark travels with the data from component to component until it reaches the one with this
  // handle, which then reports OMX_EventMark.
  OMX_HANDLETYPE hMarkTargetComponent;
  OMX_PTR pMarkData;
  OMX_U32 nTickCount;
  // In microseconds, unlike nTimeMs below: 1500000 here is 1500 there. On the 32-bit target the
  // fields before it end at byte 52, and its 8-byte alignment moves it to 56.
  OMX_TICKS nTimeStamp;
  OMX_U32 nFlags;
  // Both port numbers are kept because in a tunnel one header serves the output port of one
  // component and the input port of another, and these may have different numbers.
  OMX_U32 nOutputPortIndex;
  OMX_U32 nInputPortIndex;
  OMX_U32 nStandardTail;  // the standard header's tail padding (its time stamp aligns it to 8 bytes)
  OMX_U32 nTimeMs;        // a time in ms (last intra picture of a video decoder)
  OMX_U32 nExtReserved;   // always zero
  float fPlaySpeed;       // 1.0 normal, negative backwards
  OMX_U32 nStopMarker;    // 1 on video decoder outputs while stopped
  OMX_U32 nStreamError;   // error code carried with an end of stream
  OMX_U32 nCodecType;     // audio decoder output
};

// ---- Small parameter and configuration records ------------------------------

struct OMX_PORT_PARAM_TYPE {
  // Size and version open nearly all parameter records, and the receiver checks them before it
  // trusts the rest. The caller therefore fills them in even when it only wants to read values
  // back.
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPorts;
  // A domain's ports are numbered without gaps from here: with 2 ports and start number 1 they are
  // ports 1 and 2.
  OMX_U32 nStartPortNumber;
};

struct OMX_PARAM_BUFFERSUPPLIERTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  OMX_BUFFERSUPPLIERTYPE eBufferSupplier;
};

struct OMX_PRIORITYMGMTTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nGroupPriority;
  OMX_U32 nGroupID;
};

struct OMX_PARAM_COMPONENTROLETYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  // Declared as bytes and not char, so string functions need a cast. The terminator must fit
  // within the 128 bytes.
  OMX_U8 cRole[OMX_MAX_STRINGNAME_SIZE];
};

// Has no size or version, unlike the parameter records. It lasts for one OMX_SetupTunnel call and
// carries the supplier choice from the output side to the input side.
struct OMX_TUNNELSETUPTYPE {
  OMX_U32 nTunnelFlags;
  OMX_BUFFERSUPPLIERTYPE eSupplier;
};

struct OMX_MARKTYPE {
  OMX_HANDLETYPE hMarkTargetComponent;
  OMX_PTR pMarkData;
};

// Also used to list what a port supports: the caller raises nIndex from 0 and asks again until the
// answer is OMX_ErrorNoMore.
struct OMX_AUDIO_PARAM_PORTFORMATTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  OMX_U32 nIndex;
  OMX_AUDIO_CODINGTYPE eEncoding;
};

struct OMX_VIDEO_PARAM_PORTFORMATTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  OMX_U32 nIndex;
  OMX_VIDEO_CODINGTYPE eCompressionFormat;
  OMX_COLOR_FORMATTYPE eColorFormat;
  OMX_U32 xFramerate;
};

struct OMX_OTHER_PARAM_PORTFORMATTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  OMX_U32 nIndex;
  OMX_OTHER_FORMATTYPE eFormat;
};

enum OMX_AUDIO_PCMMODETYPE : OMX_U32 {
  OMX_AUDIO_PCMModeLinear = 0,
  OMX_AUDIO_PCMModeALaw = 1,
  OMX_AUDIO_PCMModeMULaw = 2,
  OMX_AUDIO_PCMModeMax = 0x7FFFFFFF
};

enum OMX_AUDIO_CHANNELTYPE : OMX_U32 {
  OMX_AUDIO_ChannelNone = 0,
  OMX_AUDIO_ChannelLF = 1,
  OMX_AUDIO_ChannelRF = 2,
  OMX_AUDIO_ChannelCF = 3,
  OMX_AUDIO_ChannelLS = 4,
  OMX_AUDIO_ChannelRS = 5,
  OMX_AUDIO_ChannelLFE = 6,
  OMX_AUDIO_ChannelCS = 7,
  OMX_AUDIO_ChannelLR = 8,
  OMX_AUDIO_ChannelRR = 9,
  OMX_AUDIO_ChannelMax = 0x7FFFFFFF
};

// Sets the length of the array in the PCM record and so its size: ten words and sixteen channel
// entries make 26 x 4 = 104 bytes. Changing it breaks the size check below.
constexpr OMX_U32 OMX_AUDIO_MAXCHANNELS = 16;

struct OMX_AUDIO_PARAM_PCMMODETYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  // Says how many leading entries of eChannelMapping count. Together with the sample width and
  // rate it gives the data rate: 2 channels of 16 bits at 48000 Hz are 192000 bytes per second.
  OMX_U32 nChannels;
  OMX_NUMERICALDATATYPE eNumData;
  OMX_ENDIANTYPE eEndian;
  OMX_BOOL bInterleaved;
  OMX_U32 nBitPerSample;
  OMX_U32 nSamplingRate;
  OMX_AUDIO_PCMMODETYPE ePCMMode;
  OMX_AUDIO_CHANNELTYPE eChannelMapping[OMX_AUDIO_MAXCHANNELS];
};

// Not a channel count: mono is 3 and stereo is 0, so a cleared MP3 record reads as stereo.
enum OMX_AUDIO_CHANNELMODETYPE : OMX_U32 {
  OMX_AUDIO_ChannelModeStereo = 0,
  OMX_AUDIO_ChannelModeJointStereo = 1,
  OMX_AUDIO_ChannelModeDual = 2,
  OMX_AUDIO_ChannelModeMono = 3,
  OMX_AUDIO_ChannelModeMax = 0x7FFFFFFF
};

enum OMX_AUDIO_MP3STREAMFORMATTYPE : OMX_U32 {
  OMX_AUDIO_MP3StreamFormatMP1Layer3 = 0,
  OMX_AUDIO_MP3StreamFormatMP2Layer3 = 1,
  OMX_AUDIO_MP3StreamFormatMP2_5Layer3 = 2,
  OMX_AUDIO_MP3StreamFormatMax = 0x7FFFFFFF
};

struct OMX_AUDIO_PARAM_MP3TYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  OMX_U32 nChannels;
  OMX_U32 nBitRate;
  OMX_U32 nSampleRate;
  OMX_U32 nAudioBandWidth;
  OMX_AUDIO_CHANNELMODETYPE eChannelMode;
  OMX_AUDIO_MP3STREAMFORMATTYPE eFormat;
};

struct OMX_BU32 {
  OMX_U32 nValue;
  OMX_U32 nMin;
  OMX_U32 nMax;
};

// The signed twin of OMX_BU32, needed by volume, where a logarithmic level below full gain is
// negative.
struct OMX_BS32 {
  OMX_S32 nValue;
  OMX_S32 nMin;
  OMX_S32 nMax;
};

struct OMX_AUDIO_CONFIG_VOLUMETYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  // Chooses the unit of sVolume: a linear scale from 0 to 100 when true, hundredths of a decibel
  // when false, so that -600 means -6 dB.
  OMX_BOOL bLinear;
  OMX_BS32 sVolume;
};

struct OMX_VIDEO_PARAM_MPEG4TYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  OMX_U32 nSliceHeaderSpacing;
  OMX_BOOL bSVH;
  OMX_BOOL bGov;
  OMX_U32 nPFrames;
  OMX_U32 nBFrames;
  OMX_U32 nIDCVLCThreshold;
  OMX_BOOL bACPred;
  OMX_U32 nMaxPacketSize;
  OMX_U32 nTimeIncRes;
  // Profile and level are plain words here, not enums, so the compiler does not check what is
  // stored; the width and offsets are the same as with 32-bit enums.
  OMX_U32 eProfile;
  OMX_U32 eLevel;
  OMX_U32 nAllowedPictureTypes;
  OMX_U32 nHeaderExtension;
  OMX_BOOL bReversibleVLC;
};

struct OMX_FRAMESIZETYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  OMX_U32 nWidth;
  OMX_U32 nHeight;
};

struct OMX_PARAM_SENSORMODETYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  OMX_U32 nFrameRate;
  OMX_BOOL bOneShot;
  // A complete record with a size, version and port index of its own, which must be filled in
  // separately from the outer ones. Its 20 bytes after five words give the 40 checked below.
  OMX_FRAMESIZETYPE sFrameSize;
};

struct OMX_CONFIG_ROTATIONTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  // Whole degrees, not Q16: a quarter turn is 90.
  OMX_S32 nRotation;
};

// The values work as bits: vertical (1) combined with horizontal (2) gives both (3).
enum OMX_MIRRORTYPE : OMX_U32 {
  OMX_MirrorNone = 0,
  OMX_MirrorVertical = 1,
  OMX_MirrorHorizontal = 2,
  OMX_MirrorBoth = 3,
  OMX_MirrorMax = 0x7FFFFFFF
};

struct OMX_CONFIG_MIRRORTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  OMX_MIRRORTYPE eMirror;
};

struct OMX_CONFIG_SCALEFACTORTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  // 1.0 is 65536, so 1.5 is 98304 and half size is 32768. A plain 1 would shrink the picture to
  // almost nothing.
  OMX_S32 xWidth;   // Q16
  OMX_S32 xHeight;  // Q16
};

struct OMX_CONFIG_POINTTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  OMX_S32 nX;
  OMX_S32 nY;
};

struct OMX_CONFIG_RECTTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  // The origin is signed but the size is unsigned, and adding them in C++ gives an unsigned
  // result: left -8 plus width 4 becomes 4294967292. Convert the width to signed before working
  // out the right edge.
  OMX_S32 nLeft;
  OMX_S32 nTop;
  OMX_U32 nWidth;
  OMX_U32 nHeight;
};

// ---- Clock ------------------------------------------------------------------

enum OMX_TIME_CLOCKSTATE : OMX_U32 {
  // Running is zero, so a cleared clock record describes a running clock; set the state explicitly
  // when a stopped one is meant.
  OMX_TIME_ClockStateRunning = 0,
  OMX_TIME_ClockStateWaitingForStartTime = 1,
  OMX_TIME_ClockStateStopped = 2,
  OMX_TIME_ClockStateMax = 0x7FFFFFFF
};

enum OMX_TIME_REFCLOCKTYPE : OMX_U32 {
  OMX_TIME_RefClockNone = 0,
  OMX_TIME_RefClockAudio = 1,
  OMX_TIME_RefClockVideo = 2,
  OMX_TIME_RefClockMax = 0x7FFFFFFF
};

enum OMX_TIME_UPDATETYPE : OMX_U32 {
  // Tells the receiver of an OMX_TIME_MEDIATIMETYPE why it came: an answer to its own request, a
  // new scale, or a new clock state.
  OMX_TIME_UpdateRequestFulfillment = 0,
  OMX_TIME_UpdateScaleChanged = 1,
  OMX_TIME_UpdateClockStateChanged = 2,
  OMX_TIME_UpdateMax = 0x7FFFFFFF
};

struct OMX_TIME_CONFIG_TIMESTAMPTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  // Needs 8-byte alignment, so four bytes of padding follow the three words before it and the
  // record takes 24 bytes, not 20.
  OMX_TICKS nTimestamp;
};

struct OMX_TIME_CONFIG_SCALETYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  // Normal speed is 65536 and double speed 131072; zero holds media time still and a negative
  // value runs it backwards.
  OMX_S32 xScale;  // Q16
};

struct OMX_TIME_CONFIG_CLOCKSTATETYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_TIME_CLOCKSTATE eState;
  OMX_TICKS nStartTime;
  OMX_TICKS nOffset;
  // One bit for each clock port whose start time the clock waits for before it runs: ports 0 and 2
  // give 0x5. It matters in the WaitingForStartTime state.
  OMX_U32 nWaitMask;
};

struct OMX_TIME_CONFIG_ACTIVEREFCLOCKTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_TIME_REFCLOCKTYPE eClock;
};

struct OMX_TIME_MEDIATIMETYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  // 32 bits wide on every host, while pClientPrivate in the request is a pointer. A small number
  // fits in both; a 64-bit pointer does not fit here.
  OMX_U32 nClientPrivate;
  OMX_TIME_UPDATETYPE eUpdateType;
  OMX_TICKS nMediaTimestamp;
  OMX_TICKS nOffset;
  OMX_TICKS nWallTimeAtMediaTime;
  OMX_S32 xScale;
  OMX_TIME_CLOCKSTATE eState;
};

// Holds a pointer: host layout, checked with sizeof.
struct OMX_TIME_CONFIG_MEDIATIMEREQUESTTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_U32 nPortIndex;
  OMX_PTR pClientPrivate;
  OMX_TICKS nMediaTimestamp;
  // How far ahead of the media time the update should arrive, which gives the client time to
  // prepare what is due then.
  OMX_TICKS nOffset;
};

// ---- Callbacks and the component handle --------------------------------------

struct OMX_CALLBACKTYPE {
  OMX_ERRORTYPE(*EventHandler)
  (OMX_HANDLETYPE hComponent, OMX_PTR pAppData, OMX_EVENTTYPE eEvent, OMX_U32 nData1, OMX_U32 nData2,
   OMX_PTR pEventData);
  // Hands an input buffer back once its data are used; FillBufferDone hands back an output buffer
  // that now holds data. Either way the buffer belongs to the client again.
  OMX_ERRORTYPE (*EmptyBufferDone)(OMX_HANDLETYPE hComponent, OMX_PTR pAppData, OMX_BUFFERHEADERTYPE* pBuffer);
  OMX_ERRORTYPE (*FillBufferDone)(OMX_HANDLETYPE hComponent, OMX_PTR pAppData, OMX_BUFFERHEADERTYPE* pBuffer);
};

// A hand-made table of methods: each call passes the handle again as its first argument, as
// OMX_SetupTunnel does with out and in. The order of the members is part of the interface, so a
// new one in the middle would shift those after it.
struct OMX_COMPONENTTYPE {
  OMX_U32 nSize;
  OMX_VERSIONTYPE nVersion;
  OMX_PTR pComponentPrivate;
  OMX_PTR pApplicationPrivate;
  OMX_ERRORTYPE(*GetComponentVersion)
  (OMX_HANDLETYPE hComponent, OMX_STRING pComponentName, OMX_VERSIONTYPE* pComponentVersion,
   OMX_VERSIONTYPE* pSpecVersion, OMX_UUIDTYPE* pComponentUUID);
  // Returning without an error means the command was accepted, not carried out; its end is
  // reported later through EventHandler.
  OMX_ERRORTYPE (*SendCommand)(OMX_HANDLETYPE hComponent, OMX_COMMANDTYPE Cmd, OMX_U32 nParam1, OMX_PTR pCmdData);
  OMX_ERRORTYPE(*GetParameter)
  (OMX_HANDLETYPE hComponent, OMX_INDEXTYPE nParamIndex, OMX_PTR pComponentParameterStructure);
  OMX_ERRORTYPE (*SetParameter)(OMX_HANDLETYPE hComponent, OMX_INDEXTYPE nIndex, OMX_PTR pComponentParameterStructure);
  OMX_ERRORTYPE (*GetConfig)(OMX_HANDLETYPE hComponent, OMX_INDEXTYPE nIndex, OMX_PTR pComponentConfigStructure);
  OMX_ERRORTYPE (*SetConfig)(OMX_HANDLETYPE hComponent, OMX_INDEXTYPE nIndex, OMX_PTR pComponentConfigStructure);
  OMX_ERRORTYPE (*GetExtensionIndex)(OMX_HANDLETYPE hComponent, OMX_STRING cParameterName, OMX_INDEXTYPE* pIndexType);
  OMX_ERRORTYPE (*GetState)(OMX_HANDLETYPE hComponent, OMX_STATETYPE* pState);
  // Called once on each side of a tunnel, with the other side as the peer. A null peer asks the
  // component to give up the tunnel on that port.
  OMX_ERRORTYPE(*ComponentTunnelRequest)
  (OMX_HANDLETYPE hComp, OMX_U32 nPort, OMX_HANDLETYPE hTunneledComp, OMX_U32 nTunneledPort,
   OMX_TUNNELSETUPTYPE* pTunnelSetup);
  // Wraps memory the caller already has in a new header, returned through ppBufferHdr;
  // AllocateBuffer has the component provide the memory as well. FreeBuffer ends both, and the
  // port's buffer states record which memory is its own to free.
  OMX_ERRORTYPE(*UseBuffer)
  (OMX_HANDLETYPE hComponent, OMX_BUFFERHEADERTYPE** ppBufferHdr, OMX_U32 nPortIndex, OMX_PTR pAppPrivate,
   OMX_U32 nSizeBytes, OMX_U8* pBuffer);
  OMX_ERRORTYPE(*AllocateBuffer)
  (OMX_HANDLETYPE hComponent, OMX_BUFFERHEADERTYPE** ppBuffer, OMX_U32 nPortIndex, OMX_PTR pAppPrivate,
   OMX_U32 nSizeBytes);
  OMX_ERRORTYPE (*FreeBuffer)(OMX_HANDLETYPE hComponent, OMX_U32 nPortIndex, OMX_BUFFERHEADERTYPE* pBuffer);
  // Takes no port number: the component finds the port from nInputPortIndex in the header, and
  // FillThisBuffer from nOutputPortIndex, so these must be right before the call.
  OMX_ERRORTYPE (*EmptyThisBuffer)(OMX_HANDLETYPE hComponent, OMX_BUFFERHEADERTYPE* pBuffer);
  OMX_ERRORTYPE (*FillThisBuffer)(OMX_HANDLETYPE hComponent, OMX_BUFFERHEADERTYPE* pBuffer);
  OMX_ERRORTYPE (*SetCallbacks)(OMX_HANDLETYPE hComponent, OMX_CALLBACKTYPE* pCallbacks, OMX_PTR pAppData);
  OMX_ERRORTYPE (*ComponentDeInit)(OMX_HANDLETYPE hComponent);
  OMX_ERRORTYPE(*UseEGLImage)
  (OMX_HANDLETYPE hComponent, OMX_BUFFERHEADERTYPE** ppBufferHdr, OMX_U32 nPortIndex, OMX_PTR pAppPrivate,
   void* eglImage);
  OMX_ERRORTYPE (*ComponentRoleEnum)(OMX_HANDLETYPE hComponent, OMX_U8* cRole, OMX_U32 nIndex);
};

// ---- The core call ------------------------------------------------------------

OMX_ERRORTYPE OMX_SetupTunnel(OMX_HANDLETYPE hOutput, OMX_U32 nPortOutput, OMX_HANDLETYPE hInput, OMX_U32 nPortInput);

// ---- Layout checks --------------------------------------------------------------

static_assert(sizeof(OMX_VERSIONTYPE) == 4);
static_assert(sizeof(OMX_PORT_PARAM_TYPE) == 16);
static_assert(sizeof(OMX_PARAM_BUFFERSUPPLIERTYPE) == 16);
static_assert(sizeof(OMX_PRIORITYMGMTTYPE) == 16);
static_assert(sizeof(OMX_AUDIO_PARAM_PORTFORMATTYPE) == 20);
static_assert(sizeof(OMX_VIDEO_PARAM_PORTFORMATTYPE) == 28);
static_assert(sizeof(OMX_OTHER_PARAM_PORTFORMATTYPE) == 20);
static_assert(sizeof(OMX_AUDIO_PARAM_PCMMODETYPE) == 104);
static_assert(sizeof(OMX_AUDIO_CONFIG_VOLUMETYPE) == 28);
static_assert(sizeof(OMX_PARAM_SENSORMODETYPE) == 40);
static_assert(sizeof(OMX_TIME_CONFIG_TIMESTAMPTYPE) == 24);
static_assert(sizeof(OMX_TIME_MEDIATIMETYPE) == 48);
static_assert(sizeof(OMX_CONFIG_ROTATIONTYPE) == 16);
static_assert(sizeof(OMX_CONFIG_RECTTYPE) == 28);
// Four words, nTimeMs to nStopMarker, lie between the two offsets. This holds on any host, so the
// extension words stay packed even where the pointers before them are wider.
static_assert(offsetof(OMX_BUFFERHEADERTYPE, nTimeMs) + 16 == offsetof(OMX_BUFFERHEADERTYPE, nStreamError));

// The 32-bit target's layouts of the records that hold pointers.
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(OMX_COMPONENTTYPE) == 88);
// The four bytes before the time stamp count here; without 8-byte alignment of 64-bit integers
// this and the offsets below would fail.
static_assert(sizeof(OMX_BUFFERHEADERTYPE) == 104);
static_assert(offsetof(OMX_BUFFERHEADERTYPE, nTimeStamp) == 56 && offsetof(OMX_BUFFERHEADERTYPE, nFlags) == 64);
static_assert(offsetof(OMX_BUFFERHEADERTYPE, nOutputPortIndex) == 68);
static_assert(offsetof(OMX_BUFFERHEADERTYPE, nInputPortIndex) == 72);
static_assert(offsetof(OMX_BUFFERHEADERTYPE, nTimeMs) == 80 && offsetof(OMX_BUFFERHEADERTYPE, nStreamError) == 96);
static_assert(offsetof(OMX_BUFFERHEADERTYPE, fPlaySpeed) == 88 && offsetof(OMX_BUFFERHEADERTYPE, nCodecType) == 100);
// Ten words (40), the video member of the union (48), two words (8) and the extension (28) add up
// to 124.
static_assert(sizeof(OMX_PARAM_PORTDEFINITIONTYPE) == 124);
#endif
