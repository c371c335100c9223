// How many processors the process may run on.
//
// Work that can be spread over threads (the packager's block workers) sizes itself by the
// processors this process is allowed to use, not by the processors the machine has: a process
// started under `taskset`, in a cgroup cpuset or in a Windows job object with an affinity limit
// gets as many workers as it has processors. POSIX reads the process's affinity mask
// (sched_getaffinity), Windows the process affinity mask (GetProcessAffinityMask; on 32-bit
// Windows that mask covers the first 32 processors of the process's group).
#pragma once

#include "platform/Export.h"

namespace kest::platform {

// The number of processors in the calling process's affinity mask; at least 1. When the mask
// cannot be read, the number of processors the C++ runtime reports (1 when it reports none).
KEST_API unsigned ProcessorCount();

} // namespace kest::platform
