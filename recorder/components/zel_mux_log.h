// Log lines of the muxer and its recording files: standard error, "[function]
// [line] " prefix, each with a level and the category of its source file
// (platform/zel_log.h). MUX_LOG is the default level: the file and recording
// reports a user follows.
#pragma once

#include <stdio.h>

#include "platform/zel_log.h"

#define MUX_LOG_AT(level, fmt, ...) ZEL_LOGF(level, stderr, "[%s] [%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define MUX_ERROR(fmt, ...) MUX_LOG_AT(ZEL_LOG_ERROR, fmt, ##__VA_ARGS__)
#define MUX_WARN(fmt, ...) MUX_LOG_AT(ZEL_LOG_WARN, fmt, ##__VA_ARGS__)
#define MUX_LOG(fmt, ...) MUX_LOG_AT(ZEL_LOG_INFO, fmt, ##__VA_ARGS__)
