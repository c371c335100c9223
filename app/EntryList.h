// The 40 job-table entries that a conversion carries over, in the order used
// for cleanup, extraction and packaging (the library's list, under the names
// the tool's own code and tools use).
#pragma once

#include "ops/JobConversion.h"
#include "ops/JobTables.h"

#include <string>
#include <string_view>

namespace travik {

inline constexpr const auto& kEntryNames = kest::kJobTableNames;

// The temporary copy of an entry: the directory, one separator, the name.
inline std::string TempCopyPath(const std::string& tempDir, std::string_view name) {
    return kest::JobTableCopyPath(tempDir, name);
}

} // namespace travik
