// The salvage's analysis, for the workflow in ops/Salvage.cpp (internal to the library).
#pragma once

#include "archive/SalvageSource.h"
#include "ops/Salvage.h"
#include "platform/Result.h"

#include <string>

namespace kest::salvage {

// Opens `path` (a regular file, never waited on) with whatever volumes it needs and
// fills `report` with what is found, kept and lost. A failure: KEST_INPUT_NOT_OPENED
// (the file cannot be opened or read; the system's error number, 0 for a file that is
// no regular file) or KEST_NOT_ARCHIVE (nothing reads as an archive or an entry).
[[nodiscard]] platform::Result Analyse(SalvageSource& source, const std::string& path,
                                       const SalvageOptions& options, SalvageReport& report);

} // namespace kest::salvage
