// POSIX backend of ProcessorCount: the process's affinity mask.
#include "platform/Processors.h"

#include <sched.h>

#include <cerrno>
#include <memory>
#include <thread>

namespace kest::platform {

unsigned ProcessorCount() {
#if defined(__linux__)
    // Start with the fixed-size set and grow it: the kernel refuses a set smaller than its own
    // mask (EINVAL) on machines with more than CPU_SETSIZE processors.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus),
                                                             [](cpu_set_t* s) { CPU_FREE(s); });
        if (!set) {
            break;
        }
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set.get());
        if (sched_getaffinity(0, bytes, set.get()) == 0) {
            const int n = CPU_COUNT_S(bytes, set.get());
            return n > 0 ? static_cast<unsigned>(n) : 1u;
        }
        if (errno != EINVAL) {
            break;
        }
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1u;
}

} // namespace kest::platform
