// An event that a program hands to CFilePackager::SetAsyncNotify and waits on.
//
// The packager signals the event from the transferring thread; a display thread
// waits on it. On Windows this is a real auto-reset event (CreateEventA,
// WaitForSingleObject); on POSIX it is a platform::Event.
#pragma once

#include "platform/Export.h"
#include "platform/SyncTypes.h"

#include <chrono>

namespace kest::platform {

class KEST_API NotifyEvent {
public:
    NotifyEvent();
    ~NotifyEvent();
    NotifyEvent(const NotifyEvent&) = delete;
    NotifyEvent& operator=(const NotifyEvent&) = delete;

    // What SetAsyncNotify takes; null when the event could not be made.
    EventHandle Handle();
    // True when the event was signalled within `timeout`.
    bool Wait(std::chrono::milliseconds timeout);
    // Signals the event (lets a waiter stop waiting at once).
    void Signal();

private:
#if defined(_WIN32)
    void* handle_ = nullptr;
#else
    Event event_;
#endif
};

} // namespace kest::platform
