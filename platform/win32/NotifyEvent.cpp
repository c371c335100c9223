// Windows backend of platform/NotifyEvent.h.
#include "platform/NotifyEvent.h"

#include <windows.h>

namespace kest::platform {

// Wraps an auto-reset Windows event: Signal sets it and one successful Wait consumes it, so
// several signals before a Wait count as one.
NotifyEvent::NotifyEvent() : handle_(::CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

NotifyEvent::~NotifyEvent() {
    if (handle_ != nullptr) {
        ::CloseHandle(static_cast<HANDLE>(handle_));
    }
}

EventHandle NotifyEvent::Handle() {
    return handle_;
}

bool NotifyEvent::Wait(std::chrono::milliseconds timeout) {
    // Without an event this still sleeps for the whole timeout, so a polling caller does not spin.
    if (handle_ == nullptr) {
        ::Sleep(static_cast<DWORD>(timeout.count()));
        return false;
    }
    return ::WaitForSingleObject(static_cast<HANDLE>(handle_),
                                 static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}

void NotifyEvent::Signal() {
    if (handle_ != nullptr) {
        ::SetEvent(static_cast<HANDLE>(handle_));
    }
}

} // namespace kest::platform
