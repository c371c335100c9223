// Interruption of a long run by the user or the system.
//
// POSIX: SIGINT, SIGTERM and SIGHUP are caught by a handler that only records
// the signal; SIGXFSZ is ignored so that a write over the file-size limit
// fails with EFBIG and is reported like any other write failure. Windows: a
// console control handler records Ctrl-C, Ctrl-Break and close, then waits
// (on the system's handler thread) until the run has cleaned up.
//
// A watcher thread calls the registered callback once per interruption, so
// that the callback may do more than a signal handler may (for example ask a
// packager to abort at its next block).
#pragma once

#include "platform/Export.h"

#include <functional>

namespace kest::platform {

class KEST_API InterruptScope {
public:
    // Installs the handlers for the scope's lifetime; `onInterrupt` (may be
    // empty) runs on the watcher thread after each recorded interruption.
    explicit InterruptScope(std::function<void()> onInterrupt);
    // Restores the previous handlers (unless Reraise already ended the process).
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    // True once an interruption was recorded.
    bool Interrupted() const;
    // The recorded signal number (Windows: the console control event), or 0.
    int Signal() const;

    // Ends the process the way the interruption would have without the
    // handler: POSIX restores the default action of the recorded signal and
    // raises it again; Windows lets the waiting control handler return, so the
    // system ends the process. Returns only when nothing was recorded or the
    // signal did not end the process.
    void Reraise();

    // Replaces the callback (e.g. bind it to the packager of the current step).
    void SetCallback(std::function<void()> onInterrupt);
};

// True while an InterruptScope is installed and has recorded an interruption
// (lets a wait elsewhere in the platform layer give up).
KEST_API bool InterruptPending();

// Records an interruption as if the signal had arrived (tests; no handler runs).
KEST_API void SimulateInterrupt(int signal);

} // namespace kest::platform
