// Win32 backend of ProcessorCount: the process affinity mask.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/Processors.h"

#include <bitset>
#include <thread>

namespace kest::platform {

// Counts the set bits of the process affinity mask, so 0x0F gives 4; without a usable mask it
// takes hardware_concurrency, and 1 if that is 0.
unsigned ProcessorCount() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0) {
        return static_cast<unsigned>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1u;
}

} // namespace kest::platform
