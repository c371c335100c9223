// POSIX: starts the write of a file's dirty pages without waiting for it
// (sync_file_range), so that the FlushFileToDisk at the end has little left.
#include "platform/FileSystem.h"
#include "platform/posix/SystemError.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kest::platform {

bool StartWriteBack(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        posix::RecordError(errno);
        return false;
    }
#if defined(KEST_FUZZ_NO_FLUSH)
    const bool ok = true; // the fuzz build writes nothing back (see SyncToDisk)
#else
    const bool ok = ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0;
#endif
    if (!ok) {
        posix::RecordError(errno);
    }
    ::close(fd);
    return ok;
}

bool FlushWhileWriting(const std::string& path) {
    return FlushFileToDisk(path);
}

} // namespace kest::platform
