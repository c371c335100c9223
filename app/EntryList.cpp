#include "app/EntryList.h"

#include "platform/FileSystem.h"

namespace travik {

std::string TempCopyPath(const std::string& tempDir, std::string_view name) {
    std::string path = tempDir;
    path.push_back(kest::platform::kPathSeparator);
    path.append(name);
    return path;
}

void CleanupTempCopies(const std::string& tempDir) {
    for (std::string_view name : kEntryNames) {
        const std::string path = TempCopyPath(tempDir, name);
        // Extraction restores the stored attributes, read-only included, so
        // they are reset first; a missing copy fails here and is skipped.
        if (kest::platform::SetAttributes(path, kest::platform::kAttrNormal)) {
            (void)kest::platform::RemoveFile(path);
        }
    }
}

} // namespace travik
