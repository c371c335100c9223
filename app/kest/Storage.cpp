#include "Storage.h"

#include "media/CVolumeSet.h"
#include "media/CZNAFileSystem.h"
#include "platform/Bytes.h"
#include "platform/FileSystem.h"

#include <array>

namespace kest::cli {

namespace {

// The first `n` bytes of a file; fewer when it is shorter or unreadable.
std::vector<std::uint8_t> Head(const std::string& path, std::uint32_t n) {
    std::vector<std::uint8_t> bytes(n);
    platform::File f;
    std::uint32_t done = 0;
    if (!f.Open(path, platform::Access::Read, platform::Share::Read,
                platform::Disposition::OpenExisting) ||
        !f.Read(bytes.data(), n, done)) {
        done = 0;
    }
    bytes.resize(done);
    return bytes;
}

bool IsContainer(const std::string& path) {
    CZNAFileSystem zna;
    return zna.ZNAopenFile(path.c_str(), 1) == 0;
}

std::string DirectoryOf(const std::string& path) {
    const auto parts = SplitPath(path);
    return parts.directory;
}

// Volume 0 and every numbered volume that follows it without a gap.
void CollectVolumes(const std::string& base, StorageInfo& info) {
    for (std::uint32_t i = 0; i < VOLUME_INDEX_LIMIT; ++i) {
        const std::string name = VolumeFileName(base, i);
        if (!platform::PathExists(name)) {
            break;
        }
        VolumeFile v{name, i, 0, "volume"};
        platform::File f;
        if (f.Open(name, platform::Access::Read, platform::Share::Read,
                   platform::Disposition::OpenExisting)) {
            (void)f.Size(v.size); // a size that cannot be read shows as 0
        }
        info.volumes.push_back(v);
    }
    if (auto h = ReadVolumeHeader(base)) {
        // Copies: the record is packed, so its fields cannot be bound to references.
        const std::uint32_t id = h->set_id;
        const std::uint32_t size = h->volume_size;
        info.setId = id;
        info.volumeSize = size;
    }
}

} // namespace

std::string StorageForm(const std::string& path) {
    if (IsContainer(path)) {
        const auto head = Head(path, 2);
        return head.size() == 2 && head[0] == 'M' && head[1] == 'Z' ? "sfx" : "container";
    }
    if (auto h = ReadVolumeHeader(path); h && h->volume_size != 0) {
        return "volumes";
    }
    return "plain";
}

StorageInfo InspectStorage(const std::string& path, const std::string& volumeName, bool spanned) {
    StorageInfo info;
    info.form = StorageForm(path);
    if (info.form == "plain" || info.form == "volumes") {
        CollectVolumes(path, info);
    } else {
        platform::File f;
        std::uint64_t size = 0;
        if (f.Open(path, platform::Access::Read, platform::Share::Read,
                   platform::Disposition::OpenExisting)) {
            (void)f.Size(size); // a size that cannot be read shows as 0
        }
        info.volumes.push_back({path, 0, size, "container"});
        if (spanned && !volumeName.empty()) {
            StorageInfo set;
            CollectVolumes(DirectoryOf(path) + volumeName, set);
            info.setId = set.setId;
            info.volumeSize = set.volumeSize;
            info.volumes.insert(info.volumes.end(), set.volumes.begin(), set.volumes.end());
        }
    }
    return info;
}

} // namespace kest::cli
