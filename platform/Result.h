// The library's one result: the status of a call and, for a failure, what the person
// reading the message needs to act on it.
//
// A status alone (platform/Status.h) says what failed. A failure also carries why (the
// system's error number, "No space left on device"), where (the path of the real file:
// the volume "job.3", not the set's name "job.bin") and what was being done ("open",
// "read", "write", "create", "rename", ...). The code where the failure happens fills
// these in; the layers above pass the result up by value, unchanged, or name a status of
// their own while keeping the reason, the path and the action. Nothing above guesses a
// reason later by probing the file again.
//
// Objects whose operations return the format's int statuses keep them and also keep the
// Result of their last failure (LastResult()). Describe words a result the one way the
// library words failures; a program that has fixed texts of its own builds them from the
// fields.
#pragma once

#include "platform/Export.h"
#include "platform/Status.h"

#include <string>
#include <utility>

namespace kest::platform {

struct Result {
    int status = KEST_OK; // 0 for success, else a KEST_* status
    int systemError = 0;  // the platform's error number (errno / GetLastError), 0 for none
    std::string path;     // the real file the failure concerns; may be empty
    std::string action;   // what was being done: "open", "read", "write", ...; may be empty

    bool Ok() const { return status == KEST_OK; }
    explicit operator bool() const { return Ok(); }

    static Result Success() { return Result{}; }
    static Result Failure(int status, int systemError, std::string path = {},
                          std::string action = {}) {
        return Result{status, systemError, std::move(path), std::move(action)};
    }
    // The same failure under another status (a layer that names its own), keeping the
    // reason, the path and the action.
    Result WithStatus(int newStatus) const& {
        Result copy = *this;
        copy.status = newStatus;
        return copy;
    }
};

// The system's reason for an error number ("Permission denied"); empty for 0.
KEST_API std::string SystemReason(int systemError);

// The one description of a result, for messages:
//   "cannot open job.3: Permission denied"            (an action, a path, a reason)
//   "cannot read job.bin: KEST_READ_FAILED (7): ..."   (no system error: the status)
//   "job.bin: KEST_NOT_ARCHIVE (8): ..."              (no action)
// Empty for a success.
KEST_API std::string Describe(const Result& result);

} // namespace kest::platform
