// The vendor indices and events the playback client sends and receives, under
// the client's own names (the same number means different things to
// different components, so each name says what it is to whom).
#pragma once

#include "omx/omx_il.h"

#define ZEL_PIDX(name, value) constexpr OMX_INDEXTYPE name = static_cast<OMX_INDEXTYPE>(value)
#define ZEL_PEVT(name, value) constexpr OMX_EVENTTYPE name = static_cast<OMX_EVENTTYPE>(value)

// Parameters.
ZEL_PIDX(ZIDX_MEDIA_INFO, 0x7f000002);      // audio decoder: {4 header words, channels, bits, rate, duration}
ZEL_PIDX(ZIDX_0E_VALUE, 0x7f00000e);        // audio decoder: record word 38
ZEL_PIDX(ZIDX_CONTAINER_INFO, 0x7f00007f);  // cdmx_info_t
ZEL_PIDX(ZIDX_CONTAINER_TYPE, 0x7f000080);  // word (audio decoder: record word 33)
ZEL_PIDX(ZIDX_STREAM_SELECT, 0x7f000086);   // {3 header words, 4 ids}
ZEL_PIDX(ZIDX_LAST_KEY_TIME, 0x7f000091);   // ms
ZEL_PIDX(ZIDX_AUDIO_DISABLE, 0x7f000094);   // record word 37
ZEL_PIDX(ZIDX_NAL_AUD, 0x7f0000aa);         // demuxer: access-unit delimiters present
ZEL_PIDX(ZIDX_FRAME_RATE, 0x7f0000b2);      // video sink: thousandths
ZEL_PIDX(ZIDX_VIDEO_CODEC, 0x7f0000b6);     // video sink: codec id
ZEL_PIDX(ZIDX_DISPLAY_RECORD, 0x7f0000c2);  // video sink: five words

// Configurations.
ZEL_PIDX(ZIDX_PCM_FORMAT, 0x7f000006);       // ALSA sink: OMX_AUDIO_PARAM_PCMMODETYPE
ZEL_PIDX(ZIDX_ALSA_OPEN, 0x7f000009);        // ALSA sink: record word 31
ZEL_PIDX(ZIDX_SPDIF, 0x7f00000a);            // audio decoder: record words 31, 32
ZEL_PIDX(ZIDX_LANGUAGE, 0x7f00000d);         // audio decoder: record word 36
ZEL_PIDX(ZIDX_STOP, 0x7f00000f);             // record word 39
ZEL_PIDX(ZIDX_SYNC_STOP, 0x7f000010);        // record word 39
ZEL_PIDX(ZIDX_DISPLAY_MODE, 0x7f000067);     // video sink: {paused, mode}
ZEL_PIDX(ZIDX_PORT_IN_USE, 0x7f00006a);      // clock: get
ZEL_PIDX(ZIDX_PORT_IN_USE_SET, 0x7f00006b);  // clock
ZEL_PIDX(ZIDX_CLOCK_WAKE, 0x7f00007a);       // clock: no data
ZEL_PIDX(ZIDX_VSINK_7B, 0x7f00007b);         // video sink: 0 at open
ZEL_PIDX(ZIDX_SCREEN_MODE, 0x7f00007c);      // path text
ZEL_PIDX(ZIDX_MIN_START_RESET, 0x7f00007d);  // clock: no data
ZEL_PIDX(ZIDX_VIDEO_ONLY, 0x7f00007e);       // clock: video-only flag
ZEL_PIDX(ZIDX_DEMUX_EOF_STATE, 0x7f000081);
ZEL_PIDX(ZIDX_PICTURE, 0x7f000082);          // video decoder get / video sink set
ZEL_PIDX(ZIDX_DEST_RESOLUTION, 0x7f000083);  // video sink: {3 header words, x, y, w, h}
ZEL_PIDX(ZIDX_DISPLAY_INDEX, 0x7f000084);    // video decoder
ZEL_PIDX(ZIDX_VDEC_WORD, 0x7f000087);        // video decoder: trick-play word
ZEL_PIDX(ZIDX_FRAME_SLEEP, 0x7f000089);      // clock
ZEL_PIDX(ZIDX_LAST_FRAME_TIME, 0x7f00008a);  // video sink: get, ms
ZEL_PIDX(ZIDX_SPEED, 0x7f00008b);            // demuxer: float
ZEL_PIDX(ZIDX_DISCARD_FRAME, 0x7f00008d);    // video sink: wait for a key frame; video decoder: skip
ZEL_PIDX(ZIDX_STEP_COUNT, 0x7f00008e);       // video sink
ZEL_PIDX(ZIDX_AUDIO_SYNC_REQ, 0x7f000092);   // demuxer
ZEL_PIDX(ZIDX_SCAN_RELEASE, 0x7f000093);     // demuxer: scan release; video sink: notify on frame
ZEL_PIDX(ZIDX_VSINK_ACTIVE, 0x7f000095);     // video sink: 1 at open
ZEL_PIDX(ZIDX_ADEC_SEEK, 0x7f000096);        // audio decoder: 1 before a seek
ZEL_PIDX(ZIDX_SEEK_WAIT_MASK, 0x7f000097);   // clock
ZEL_PIDX(ZIDX_CLOCK_PAUSE, 0x7f000098);      // clock
ZEL_PIDX(ZIDX_AUDIO_SYNCED, 0x7f000099);     // clock: synced value; video sink: wait; demuxer: catch-up
ZEL_PIDX(ZIDX_TIME_STAMP, 0x7f00009d);       // video sink: {port, timestamp}
ZEL_PIDX(ZIDX_WAIT_SYNC, 0x7f00009e);        // audio decoder, ALSA sink
ZEL_PIDX(ZIDX_DECODE_FIRST, 0x7f00009f);     // demuxer
ZEL_PIDX(ZIDX_INTRA_NOTIFY, 0x7f0000a0);     // video decoder
ZEL_PIDX(ZIDX_AUDIO_HOLD, 0x7f0000a1);       // demuxer
ZEL_PIDX(ZIDX_SCAN_MODE, 0x7f0000a4);        // clock, demuxer
ZEL_PIDX(ZIDX_SCAN_LIMIT, 0x7f0000a6);       // float
ZEL_PIDX(ZIDX_SCAN_START, 0x7f0000a8);       // demuxer: ms
ZEL_PIDX(ZIDX_MEDIA_TIME_MS, 0x7f0000a9);    // clock: get, ms
ZEL_PIDX(ZIDX_SETTLED, 0x7f0000ab);          // demuxer: {1, value}
ZEL_PIDX(ZIDX_VDTIME, 0x7f0000ac);           // video sink
ZEL_PIDX(ZIDX_DEBUG_PRINT, 0x7f0000ae);      // video sink, ALSA sink
ZEL_PIDX(ZIDX_ZOOM, 0x7f0000af);             // video sink: rectangle
ZEL_PIDX(ZIDX_DECODING_INFO, 0x7f0000b0);    // video decoder
ZEL_PIDX(ZIDX_CAPTURE, 0x7f0000b1);          // video decoder: capture record
ZEL_PIDX(ZIDX_ADEC_B3, 0x7f0000b3);          // audio decoder: 1 at open
ZEL_PIDX(ZIDX_EXTOUT, 0x7f0000b4);           // video sink: {mode, width, height}
ZEL_PIDX(ZIDX_FAST_STOP, 0x7f0000b7);        // ALSA sink: get
ZEL_PIDX(ZIDX_H264_RESYNC, 0x7f0000c1);      // audio decoder: two words

// Events.
ZEL_PEVT(ZEVT_DISPLAY_INDEX, 0x7f000001);
ZEL_PEVT(ZEVT_SCAN_NEXT, 0x7f000003);
ZEL_PEVT(ZEVT_START_REACHED, 0x7f000005);
ZEL_PEVT(ZEVT_LAST_VALUE, 0x7f000006);
ZEL_PEVT(ZEVT_FIRST_INTRA, 0x7f000007);
ZEL_PEVT(ZEVT_NO_SEQ_HEADER, 0x7f000009);
ZEL_PEVT(ZEVT_AUDIO_ENDED, 0x7f00000a);
ZEL_PEVT(ZEVT_STREAM_ENDED, 0x7f00000b);
ZEL_PEVT(ZEVT_VDEC_ERROR, 0x7f00000c);
ZEL_PEVT(ZEVT_AUDIO_RESYNC, 0x7f00000d);
ZEL_PEVT(ZEVT_NOT_READY, 0x7f000010);
ZEL_PEVT(ZEVT_SCAN_FIRST_STEP, 0x7f000011);
ZEL_PEVT(ZEVT_VDEC_FATAL, 0x7f000012);
ZEL_PEVT(ZEVT_NO_SUBTITLE, 0x7f000013);
ZEL_PEVT(ZEVT_INTERLACED_H264, 0x7f000014);
ZEL_PEVT(ZEVT_SEEK_TAKEN, 0x7f000016);  // demuxer: ends sent before the seek, video and audio
ZEL_PEVT(ZEVT_H264_RESYNC, 0x7f000029);
ZEL_PEVT(ZEVT_CAPTURE_DONE, 0x7f00002a);
ZEL_PEVT(ZEVT_DECODED_FRAME, 0x7f00002c);

#undef ZEL_PIDX
#undef ZEL_PEVT
