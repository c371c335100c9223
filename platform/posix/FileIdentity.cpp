// POSIX backend of SameFileIdentity: device and inode numbers.
#include "platform/FileSystem.h"
#include "platform/posix/SystemError.h"

#include <cerrno>
#include <sys/stat.h>

namespace kest::platform {

// Tells whether two paths lead to one file, links followed, by comparing device and inode
// together. False means a stat failed: the errno is recorded and same stays unset.
bool SameFileIdentity(const std::string& a, const std::string& b, bool& same) {
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) {
        posix::RecordError(errno);
        return false;
    }
    same = sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return true;
}

} // namespace kest::platform
