#include "app/PathText.h"

#include "platform/PathParts.h"

namespace travik {

std::size_t LastSeparator(const std::string& path) {
    return kest::platform::LastSeparator(path);
}

std::string StripTrailingSeparators(const std::string& path) {
    return kest::platform::WithoutTrailingSeparators(path);
}

std::string DirectoryOf(const std::string& path) {
    const std::string folder = kest::platform::FolderPart(path);
    return folder.empty() ? std::string(".") : folder;
}

std::string BaseNameOf(const std::string& path) {
    return kest::platform::NamePart(path);
}

} // namespace travik
