// Windows: the cache manager's lazy writer already writes dirty pages behind;
// FlushFileBuffers at the end does the rest.
#include "platform/FileSystem.h"

namespace kest::platform {

bool StartWriteBack(const std::string& path) {
    return PathExists(path);
}

} // namespace kest::platform
