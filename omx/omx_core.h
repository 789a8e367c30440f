// The one OpenMAX IL core call of the system: components are built by their
// clients' own registries, never through a loader.
#pragma once

#include "omx/omx_il.h"
