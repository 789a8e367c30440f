// The input side shared by the sinks that take camera frames (JPEG
// snapshots, motion detection): one video input port per configured camera
// (at most two, the ports of the two-port sink loop), and the port
// parameters both accept.
#pragma once

#include "omx/omx_base_sink.h"
#include "omx/omx_base_video_port.h"

constexpr OMX_U32 ZEL_CAMERA_SINK_BUFFER_SIZE = 10240;
constexpr OMX_U32 ZEL_CAMERA_SINK_MAX_PORTS = 2;

// The ports a sink builds for the configured camera count (1 or 2).
OMX_U32 zel_camera_sink_port_count(void);
// The base sink on a zeroed private record of private_size bytes (unless the
// handle has one), with that many video input ports carrying each camera's
// picture and buffers of 10240 bytes, and the buffer loop for them. On
// failure nothing of it is left but the record.
OMX_ERRORTYPE zel_camera_sink_Constructor(OMX_COMPONENTTYPE* handle, OMX_STRING name, size_t private_size);
void zel_camera_sink_destroy_ports(OMX_COMPONENTTYPE* handle);

// SetParameter of a port definition (frame size, stride, bit rate, frame
// rate, error concealment; slice height = frame height, buffers of 10240
// bytes) and of a video port format (colour format and frame rate; only
// uncompressed). OMX_ErrorUnsupportedIndex for any other index. Failures
// print the caller's "Parameter Check Error" line.
OMX_ERRORTYPE zel_camera_sink_set_port_parameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure,
                                                 const char* caller);
// GetParameter of the video port range and of port 0's video format;
// OMX_ErrorUnsupportedIndex for any other index.
OMX_ERRORTYPE zel_camera_sink_get_port_parameter(OMX_HANDLETYPE handle, OMX_INDEXTYPE index, OMX_PTR structure);

// The port a buffer came in on, or -1.
int zel_camera_sink_channel(OMX_HANDLETYPE handle, const OMX_BUFFERHEADERTYPE* buffer);
