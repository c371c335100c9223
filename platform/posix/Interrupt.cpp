// POSIX interruption: the handler records the signal and wakes a watcher
// thread through a semaphore (sem_post is safe in a signal handler); the
// watcher runs the callback outside signal context.
#include "platform/Interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <thread>

namespace kest::platform {
namespace {

constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t g_signal = 0;
std::atomic<bool> g_installed{false};
sem_t g_wake;
std::atomic<bool> g_stop{false};
std::thread g_watcher;
std::mutex g_callbackLock;
std::function<void()> g_callback;
struct sigaction g_old[3];
struct sigaction g_oldXfsz;

extern "C" void RecordSignal(int sig) {
    const int saved = errno;
    g_signal = sig;
    (void)::sem_post(&g_wake);
    errno = saved;
}

void Watch() {
    for (;;) {
        while (::sem_wait(&g_wake) != 0 && errno == EINTR) {
        }
        if (g_stop.load()) {
            return;
        }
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

} // namespace

InterruptScope::InterruptScope(std::function<void()> onInterrupt) {
    SetCallback(std::move(onInterrupt));
    if (g_installed.exchange(true)) {
        return; // one scope at a time; an inner one shares the outer's handlers
    }
    g_signal = 0;
    g_stop.store(false);
    (void)::sem_init(&g_wake, 0, 0);
    // The watcher never takes the signals itself: they stay with the threads
    // of the run (the handler records them wherever they land).
    sigset_t block;
    sigset_t previous;
    sigemptyset(&block);
    for (int sig : kCaught) {
        sigaddset(&block, sig);
    }
    (void)::pthread_sigmask(SIG_BLOCK, &block, &previous);
    g_watcher = std::thread(Watch);
    (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    struct sigaction sa {};
    sa.sa_handler = RecordSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) {
        (void)::sigaction(kCaught[i], &sa, &g_old[i]);
    }
    // Over the file-size limit a write then fails with EFBIG instead of the
    // process dying without a word.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    (void)::sigaction(SIGXFSZ, &ign, &g_oldXfsz);
}

InterruptScope::~InterruptScope() {
    if (!g_installed.exchange(false)) {
        return;
    }
    for (int i = 0; i < 3; ++i) {
        (void)::sigaction(kCaught[i], &g_old[i], nullptr);
    }
    (void)::sigaction(SIGXFSZ, &g_oldXfsz, nullptr);
    g_stop.store(true);
    (void)::sem_post(&g_wake);
    g_watcher.join();
    (void)::sem_destroy(&g_wake);
    SetCallback({});
}

bool InterruptScope::Interrupted() const {
    return g_signal != 0;
}

int InterruptScope::Signal() const {
    return g_signal;
}

void InterruptScope::SetCallback(std::function<void()> onInterrupt) {
    std::lock_guard<std::mutex> lock(g_callbackLock);
    g_callback = std::move(onInterrupt);
}

void InterruptScope::Reraise() {
    const int sig = g_signal;
    if (sig == 0) {
        return;
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)::sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    (void)::raise(sig);
}

bool InterruptPending() {
    return g_installed.load() && g_signal != 0;
}

void SimulateInterrupt(int signal) {
    if (g_installed.load()) {
        RecordSignal(signal);
    }
}

} // namespace kest::platform
