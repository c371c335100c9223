// Windows backend: locks, events, the message queue and the tick counter (platform/Sync.h).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/Sync.h"

#include <mutex>

namespace kest::platform {

Mutex::Mutex() : handle_(::CreateMutexA(nullptr, FALSE, nullptr)) {}

Mutex::~Mutex() {
    if (handle_ != nullptr) {
        ::CloseHandle(static_cast<HANDLE>(handle_));
    }
}

void Mutex::Lock() {
    if (handle_ != nullptr) {
        (void)::WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
    }
}

void Mutex::Unlock() {
    if (handle_ != nullptr) {
        (void)::ReleaseMutex(static_cast<HANDLE>(handle_));
    }
}

bool PostWindowMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam) {
    // A null window would post to the calling thread's queue: refused, as on
    // POSIX.
    if (window == nullptr) {
        return false;
    }
    return ::PostMessageA(window, message, static_cast<WPARAM>(wParam),
                          static_cast<LPARAM>(lParam)) != 0;
}

bool SignalEvent(EventHandle event) {
    if (event == nullptr) {
        return false;
    }
    return ::SetEvent(static_cast<HANDLE>(event)) != 0;
}

std::uint32_t TickCount() {
    return static_cast<std::uint32_t>(::GetTickCount());
}

} // namespace kest::platform
