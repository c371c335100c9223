// Opening an archive for a command, with the message every command gives.
#pragma once

#include "Kest.h"

#include "archive/CKestArchive.h"

#include <string>

namespace kest::cli {

// Opens `path` read-only. On failure says why on standard error, leaves the archive
// closed and returns false.
bool OpenForReading(CKestArchive& archive, const std::string& path);

// Sets "name" (UTF-8 for display) and "name_hex" (the stored bytes) of `object`.
void PutName(Json& object, const std::string& name);

} // namespace kest::cli
