// Progress notification, status query and abort of CFilePackager.
#include <atomic>
#include <cstring>

#include "archive/CKestArchive.h"
#include "packager/CFilePackager.h"
#include "packager/NotifyHook.h"
#include "platform/Status.h"
#include "platform/Sync.h"

namespace kest {

namespace {
std::atomic<NotifyHook> g_notifyHook{nullptr};
std::atomic<void*> g_notifyContext{nullptr};
} // namespace

void SetNotifyHook(NotifyHook hook, void* context) {
    // The context goes in before the hook, so a SendNotify call that loads the new hook also finds
    // the context stored with it.
    g_notifyContext.store(context);
    g_notifyHook.store(hook);
}

int CFilePackager::SetAsyncNotify(platform::WindowHandle window, std::uint32_t message,
                                  int interval) {
    notifyWindow_.store(window);
    notifyMessage_.store(message);
    notifyInterval_.store(interval);
    notifyEvent_.store(nullptr);
    notifyCounter_.store(0);
    // The flag goes up last: SendNotify tests it first, so a call that sees notification switched
    // on from off finds target, interval and counter in place.
    notifyEnabled_.store(1);
    return KEST_OK;
}

int CFilePackager::SetAsyncNotify(platform::EventHandle event, int interval) {
    notifyEvent_.store(event);
    notifyInterval_.store(interval);
    // Clearing the window is what lets the event through, as SendNotify looks at the event only
    // when there is no window.
    notifyWindow_.store(nullptr);
    notifyMessage_.store(0);
    notifyCounter_.store(0);
    notifyEnabled_.store(1);
    return KEST_OK;
}

int CFilePackager::StopNotification() {
    // Cleared first, so that new SendNotify calls return before the target is taken away.
    notifyEnabled_.store(0);
    notifyWindow_.store(nullptr);
    notifyMessage_.store(0);
    notifyInterval_.store(0);
    notifyCounter_.store(0);
    notifyEvent_.store(nullptr);
    return KEST_OK;
}

void CFilePackager::SendNotify(int progress) {
    if (notifyEnabled_.load() == 0) {
        return;
    }
    // Atomic increments wrap instead of overflowing when the interval is never reached.
    const int counter = notifyCounter_.fetch_add(1) + 1;
    // With interval 3, calls with non-zero progress return at counts 1 and 2, and the third
    // notifies and resets the counter. A progress of 0 passes whatever the interval, but its count
    // stays and brings the next notification one call nearer.
    if (progress != 0 && counter < notifyInterval_.load()) {
        return;
    }
    if (platform::WindowHandle window = notifyWindow_.load(); window != nullptr) {
        // A notification is a hint: a target that is gone does not stop the transfer.
        (void)platform::PostWindowMessage(window, notifyMessage_.load(), 0, 0);
    } else if (platform::EventHandle event = notifyEvent_.load(); event != nullptr) {
        (void)platform::SignalEvent(event); // as above
    }
    if (NotifyHook hook = g_notifyHook.load(); hook != nullptr) {
        hook(*this, progress, g_notifyContext.load());
    }
    if (progress != 0) {
        notifyCounter_.store(0);
    }
}

int CFilePackager::GetCurrentFileStatus(std::uint32_t& total, std::uint32_t& remaining,
                                        char* name) {
    platform::MutexLock lock(statusLock_);
    total = currentTotal_;
    remaining = currentRemaining_.load();
    // A null name skips the copy; otherwise the buffer must hold the whole name and its
    // terminator, as no size is passed.
    if (name != nullptr) {
        std::memcpy(name, currentName_.data(), std::strlen(currentName_.data()) + 1);
    }
    return KEST_OK;
}

void CFilePackager::AbortOperation() {
    abortRequest_.store(1);
}

int CFilePackager::GetTotalFileDataSize(std::int64_t& total) {
    if (archive_ == nullptr) {
        return KEST_NOT_ARCHIVE;
    }
    if (archive_->IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    (void)finder_.SetArchive(archive_); // archive_ is bound and open (checked above)
    total = 0;
    int status = finder_.FindFirstFileA(nullptr);
    while (status == KEST_OK) {
        if (abortRequest_.load() != 0) {
            break;
        }
        total += finder_.GetFoundFileSize();
        status = finder_.FindNextFileA();
    }
    // Testing again catches a request that arrived while the last entry was looked up. The flag is
    // cleared so that this request does not also end the next operation; total keeps the partial
    // sum.
    if (abortRequest_.load() != 0) {
        abortRequest_.store(0);
        return KEST_ABORTED;
    }
    return status == KEST_NO_MORE_ENTRIES ? KEST_OK : status;
}

} // namespace kest
