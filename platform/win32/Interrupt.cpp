// Win32 interruption: a console control handler, which the system runs on a
// thread of its own. It records the event, asks the run to stop, and waits
// until the run has cleaned up (Reraise), so that Ctrl-C never ends the
// process in the middle of a write.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/Interrupt.h"

#include <atomic>
#include <mutex>

namespace kest::platform {
namespace {

std::atomic<int> g_event{0};
std::atomic<bool> g_installed{false};
std::mutex g_callbackLock;
std::function<void()> g_callback;
HANDLE g_done = nullptr;

// The control events are numbered from 0 (Ctrl-C); the recorded value is
// event + 1 so that 0 means "nothing".
BOOL WINAPI OnControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    int expected = 0;
    (void)g_event.compare_exchange_strong(expected, static_cast<int>(type) + 1);
    {
        std::function<void()> cb;
        {
            std::lock_guard<std::mutex> lock(g_callbackLock);
            cb = g_callback;
        }
        if (cb) {
            cb();
        }
    }
    // The run cleans up and ends the process; a close event gives us about
    // five seconds before the system ends it anyway.
    if (g_done != nullptr) {
        (void)::WaitForSingleObject(g_done, type == CTRL_CLOSE_EVENT ? 4500 : INFINITE);
    }
    return TRUE;
}

} // namespace

InterruptScope::InterruptScope(std::function<void()> onInterrupt) {
    SetCallback(std::move(onInterrupt));
    if (g_installed.exchange(true)) {
        return;
    }
    g_event.store(0);
    g_done = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    (void)::SetConsoleCtrlHandler(OnControl, TRUE);
}

InterruptScope::~InterruptScope() {
    if (!g_installed.exchange(false)) {
        return;
    }
    (void)::SetConsoleCtrlHandler(OnControl, FALSE);
    if (g_done != nullptr) {
        (void)::SetEvent(g_done);
        ::CloseHandle(g_done);
        g_done = nullptr;
    }
    SetCallback({});
}

bool InterruptScope::Interrupted() const {
    return g_event.load() != 0;
}

int InterruptScope::Signal() const {
    const int e = g_event.load();
    return e == 0 ? 0 : e - 1;
}

void InterruptScope::SetCallback(std::function<void()> onInterrupt) {
    std::lock_guard<std::mutex> lock(g_callbackLock);
    g_callback = std::move(onInterrupt);
}

void InterruptScope::Reraise() {
    if (g_event.load() == 0) {
        return;
    }
    // What the default handler does for Ctrl-C, Ctrl-Break and close.
    ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

bool InterruptPending() {
    return g_installed.load() && g_event.load() != 0;
}

void SimulateInterrupt(int signal) {
    if (g_installed.load()) {
        int expected = 0;
        (void)g_event.compare_exchange_strong(expected, signal + 1);
        std::function<void()> cb;
        {
            std::lock_guard<std::mutex> lock(g_callbackLock);
            cb = g_callback;
        }
        if (cb) {
            cb();
        }
    }
}

} // namespace kest::platform
