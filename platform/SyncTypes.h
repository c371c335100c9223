// The lock, the event and the message window that the library's public classes hold
// or take: what a program hands to CFilePackager::SetAsyncNotify to receive progress.
//
// Progress notification reaches the application either as a message posted to
// a window or as an event that is signalled. On Windows these are a real HWND
// and a real event HANDLE (PostMessageA, SetEvent). On POSIX a "window" is a
// MessageWindow: a thread-safe message queue that a receiving thread waits on;
// an event is an Event object. Both are owned by the application; the library
// only posts to them.
#pragma once

#include "platform/Export.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#if defined(_WIN32)
struct HWND__; // declared at global scope, as <windows.h> does
#endif

namespace kest::platform {

// A non-recursive lock (CreateMutexA on Windows).
class KEST_API Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void Lock();
    void Unlock();

private:
#if defined(_WIN32)
    void* handle_ = nullptr;
#else
    std::mutex mutex_;
#endif
};

#if !defined(_WIN32)
struct WindowMessage {
    std::uint32_t message = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
};

// The POSIX stand-in for a window that receives posted messages.
class KEST_API MessageWindow {
public:
    void Post(const WindowMessage& msg);
    // Waits up to `timeout` for the next message.
    std::optional<WindowMessage> Wait(std::chrono::milliseconds timeout);
    std::optional<WindowMessage> Peek();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<WindowMessage> queue_;
};

// An auto- or manual-reset event.
class KEST_API Event {
public:
    explicit Event(bool manualReset = false) : manual_(manualReset) {}
    void Set();
    void Reset();
    // True when the event was signalled within `timeout`.
    bool Wait(std::chrono::milliseconds timeout);
    // How many times Set was called (for tests and diagnostics).
    std::uint64_t SetCount();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool manual_;
    bool signalled_ = false;
    std::uint64_t count_ = 0;
};

using WindowHandle = MessageWindow*;
using EventHandle = Event*;
#else
using WindowHandle = ::HWND__*; // <windows.h>'s HWND
using EventHandle = void*;
#endif

} // namespace kest::platform
