// Log lines of the framework: standard error, "[function] [line] " prefix.
#pragma once

#include <stdio.h>

#define OMX_LOG(fmt, ...) fprintf(stderr, "[%s] [%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)
