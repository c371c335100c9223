// POSIX backend: locks, events, the message queue and the tick counter (platform/Sync.h).
#include "platform/Sync.h"

#include <mutex>
#include <time.h>

namespace kest::platform {

Mutex::Mutex() = default;
Mutex::~Mutex() = default;
void Mutex::Lock() {
    mutex_.lock();
}
void Mutex::Unlock() {
    mutex_.unlock();
}

// The message is queued under the lock, and waiters are notified after its release, so a woken
// thread need not block on a mutex still held here.
void MessageWindow::Post(const WindowMessage& msg) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(msg);
    }
    cv_.notify_all();
}

// Takes the oldest message, sleeping until one arrives or the timeout ends. The predicate is
// checked under the lock, so spurious wake-ups and messages already taken by another thread do not
// end the wait early.
std::optional<WindowMessage> MessageWindow::Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return !queue_.empty(); })) {
        return std::nullopt;
    }
    WindowMessage m = queue_.front();
    queue_.pop_front();
    return m;
}

std::optional<WindowMessage> MessageWindow::Peek() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) {
        return std::nullopt;
    }
    WindowMessage m = queue_.front();
    queue_.pop_front();
    return m;
}

void Event::Set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
        // Counts each call, even when the event is already signalled: two calls before one wait
        // leave a single signal but a count raised by 2. Reset leaves the count alone.
        ++count_;
    }
    cv_.notify_all();
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
}

bool Event::Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return signalled_; })) {
        return false;
    }
    // An automatic event is consumed by the first waiter to retake the lock; the others find the
    // flag cleared and go on waiting.
    if (!manual_) {
        signalled_ = false;
    }
    return true;
}

std::uint64_t Event::SetCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

bool PostWindowMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam) {
    if (window == nullptr) {
        return false;
    }
    window->Post(WindowMessage{message, wParam, lParam});
    return true;
}

bool SignalEvent(EventHandle event) {
    if (event == nullptr) {
        return false;
    }
    event->Set();
    return true;
}

std::uint32_t TickCount() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                    static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    // Keeps the low 32 bits, so the counter wraps to 0 after about 49.7 days; elapsed time must be
    // taken by unsigned 32-bit subtraction.
    return static_cast<std::uint32_t>(ms);
}

} // namespace kest::platform
