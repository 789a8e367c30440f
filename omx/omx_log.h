// Log lines of the framework and its components: standard error, "[function]
// [line] " prefix, each with a level and the category of its source file
// (platform/zel_log.h). OMX_LOG is the default level: the texts a user reads
// and the state reports. OMX_ERROR marks failures, OMX_DEBUG the component's
// own chatter, which the default level does not print.
#pragma once

#include <stdio.h>

#include "platform/zel_log.h"

#define OMX_LOG_AT(level, fmt, ...)                                                              \
  (zel_log_enabled(level, ZEL_LOG_CATEGORY)                                                      \
       ? static_cast<void>(fprintf(stderr, "[%s] [%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)) \
       : static_cast<void>(0))
#define OMX_ERROR(fmt, ...) OMX_LOG_AT(ZEL_LOG_ERROR, fmt, ##__VA_ARGS__)
#define OMX_LOG(fmt, ...) OMX_LOG_AT(ZEL_LOG_INFO, fmt, ##__VA_ARGS__)
#define OMX_DEBUG(fmt, ...) OMX_LOG_AT(ZEL_LOG_DEBUG, fmt, ##__VA_ARGS__)
