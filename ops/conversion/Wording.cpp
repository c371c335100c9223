/*
 * Turns statuses, error numbers and path kinds into message text, and decides which statuses may
 * be explained by the system's last error number.
 */
#include "ops/conversion/Wording.h"

#include "platform/Status.h"
#include "platform/Text.h"

namespace kest::conversion {

std::string Quote(const std::string& s) {
    return "'" + s + "'";
}

std::string WithReason(std::string message, int error) {
    if (error != 0) {
        message += ": ";
        message += platform::ErrorText(error);
    }
    return message;
}

// The cast prints a negative status as a large positive number: -1 gives "Error 4294967295".
std::string StatusMessage(const char* what, int status) {
    return "Error " + std::to_string(static_cast<unsigned>(status)) + " " + what;
}

const char* KindText(platform::PathKind kind) {
    switch (kind) {
    case platform::PathKind::Directory:
        return "a directory";
    case platform::PathKind::Device:
        return "a device";
    case platform::PathKind::Pipe:
        return "a pipe (FIFO)";
    case platform::PathKind::Socket:
        return "a socket";
    default:
        return "not a regular file";
    }
}

bool CarriesSystemReason(int status) {
    switch (status) {
    case KEST_CREATE_FAILED:
    case KEST_WRITE_FAILED:
    case KEST_READ_FAILED:
    case KEST_INPUT_NOT_OPENED:
    case KEST_OUTPUT_NOT_CREATED:
        return true;
    // For other statuses an error number may be left from an unrelated call, so callers here use 0
    // and WithReason then adds nothing.
    default:
        return false;
    }
}

} // namespace kest::conversion
