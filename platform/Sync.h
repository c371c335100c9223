// Locks, posting to a window or an event, and the tick counter: the library's own use
// of the types in SyncTypes.h.
#pragma once

#include "platform/Export.h"
#include "platform/SyncTypes.h"

#include <cstdint>

namespace kest::platform {

class MutexLock {
public:
    explicit MutexLock(Mutex& m) : mutex_(m) { mutex_.Lock(); }
    ~MutexLock() { mutex_.Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

[[nodiscard]] KEST_API bool PostWindowMessage(WindowHandle window, std::uint32_t message,
                                              std::uintptr_t wParam, std::intptr_t lParam);
[[nodiscard]] KEST_API bool SignalEvent(EventHandle event);

// Milliseconds since an arbitrary start, wrapping at 2^32 (GetTickCount).
KEST_API std::uint32_t TickCount();

} // namespace kest::platform
