// One result: the status of a call, the system's error number behind it and the path
// it concerns.
//
// A status alone (platform/Status.h) says what failed; the person reading the message
// also needs why ("No space left on device") and where. The layer where the failure
// happens fills all three in, and the layers above pass the result up unchanged or
// name a status of their own while keeping the system's reason and the path. Internal
// to the library for now: the installed interface still returns plain statuses.
#pragma once

#include "platform/Status.h"

#include <string>
#include <utility>

namespace kest::platform {

struct Result {
    int status = KEST_OK; // 0 for success, else a KEST_* status
    int systemError = 0;  // the platform's error number (errno / GetLastError), 0 for none
    std::string path;     // the path the failure concerns; may be empty

    bool Ok() const { return status == KEST_OK; }

    static Result Success() { return Result{}; }
    static Result Failure(int status, int systemError, std::string path = {}) {
        return Result{status, systemError, std::move(path)};
    }
};

} // namespace kest::platform
