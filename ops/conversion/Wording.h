// The pieces the conversion's messages are built from.
#pragma once

#include "platform/FileSystem.h"

#include <string>

namespace kest::conversion {

std::string Quote(const std::string& s);
// `message` and, for a nonzero error number, ": " and the system's reason.
std::string WithReason(std::string message, int error);
// "Error N <what>".
std::string StatusMessage(const char* what, int status);
// "a directory", "a pipe (FIFO)", ... for what is not a regular file.
const char* KindText(platform::PathKind kind);

// Statuses behind which a local file operation failed, so that the system's
// reason (if one was recorded) says why.
bool CarriesSystemReason(int status);

} // namespace kest::conversion
