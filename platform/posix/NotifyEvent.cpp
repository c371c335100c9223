// POSIX backend of platform/NotifyEvent.h.
#include "platform/NotifyEvent.h"

namespace kest::platform {

NotifyEvent::NotifyEvent() = default;
NotifyEvent::~NotifyEvent() = default;

// Points into this object, so the handle must not outlive it. SignalEvent on it has the same
// effect as Signal.
EventHandle NotifyEvent::Handle() {
    return &event_;
}

bool NotifyEvent::Wait(std::chrono::milliseconds timeout) {
    return event_.Wait(timeout);
}

void NotifyEvent::Signal() {
    event_.Set();
}

} // namespace kest::platform
