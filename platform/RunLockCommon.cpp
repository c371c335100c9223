// The part of the run lock that is the same on every system: waiting for it.
#include "platform/RunLock.h"

#include "platform/Interrupt.h"

#include <cerrno>
#include <chrono>
#include <thread>

namespace kest::platform {

namespace {

// The error a wait ends with when an interruption stops it: the system's own number for
// an interrupted or aborted operation, so ErrorText says what happened.
#if defined(_WIN32)
constexpr int kInterruptedWait = 995; // ERROR_OPERATION_ABORTED
#else
constexpr int kInterruptedWait = EINTR;
#endif

} // namespace

bool RunLock::Acquire(const std::string& directory, const std::function<void()>& onWait) {
    bool told = false;
    for (;;) {
        const Result r = TryAcquire(directory);
        if (r == Result::Acquired) {
            return true;
        }
        if (r == Result::Failed) {
            return false;
        }
        if (!told) {
            told = true;
            if (onWait) {
                onWait();
            }
        }
        if (InterruptPending()) {
            error_ = kInterruptedWait;
            return false;
        }
        // Polling keeps the wait interruptible without a lock call that a signal or a
        // console event must break.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace kest::platform
