// The conversion's entry points; the run itself is the steps in ops/conversion/.
#include "ops/JobConversion.h"

#include "ops/JobTables.h"
#include "ops/conversion/Run.h"
#include "platform/FileSystem.h"

#include <string>

namespace kest {

std::string JobTableCopyPath(const std::string& tempDirectory, std::string_view name) {
    std::string path = tempDirectory;
    path.push_back(platform::kPathSeparator);
    path.append(name);
    return path;
}

void CleanupJobTableCopies(const std::string& tempDirectory) {
    for (std::string_view name : kJobTableNames) {
        const std::string path = JobTableCopyPath(tempDirectory, name);
        // Extraction restores the stored attributes, read-only included, so
        // they are reset first; a missing copy fails here and is skipped.
        if (platform::SetAttributes(path, platform::kAttrNormal)) {
            (void)platform::RemoveFile(path);
        }
    }
}

JobConversionResult RunJobConversion(const JobConversionOptions& options,
                                     const JobConversionObserver& observer) {
    conversion::Run run(options, observer);
    JobConversionResult result = run.Execute();
    return run.Finish(std::move(result));
}

} // namespace kest
