// File services built on the File class alone, the same on every platform.
#include "platform/FileSystem.h"

namespace kest::platform {

// The size is asked for once and checked against `maxSize` before the buffer is sized, so a file
// refused at that point leaves `bytes` as it was.
bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes,
                   std::uint64_t maxSize) {
    File f;
    std::uint64_t size = 0;
    if (!f.Open(path, Access::Read, Share::Read, Disposition::OpenExisting) || !f.Size(size) ||
        size > maxSize) {
        return false;
    }
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::uint32_t got = 0;
        // A read may deliver less than was asked, so the next one goes on from `done`. A count of
        // zero means the file ended before the size taken above; without that test the loop would
        // not end.
        if (!f.Read(bytes.data() + done, static_cast<std::uint32_t>(bytes.size() - done), got) ||
            got == 0) {
            return false;
        }
        done += got;
    }
    return true;
}

Result ExaminePath(const std::string& path, PathKind& kind, LinkRule links) {
    kind = GetPathKind(path, links == LinkRule::Follow);
    if (kind == PathKind::Error) {
        return Result::Failure(KEST_READ_FAILED, LastErrorNumber(), path, "examine");
    }
    return Result::Success();
}

} // namespace kest::platform
