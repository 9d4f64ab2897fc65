// Process-wide flags and tunables used by the memory manager and the streams: now provided by the
// constants unit.
#pragma once

#include "core/constants.h"
