// The first missing volume of a set, from the volume headers and sizes (VolumeFiles.h).
#include "archive/VolumeFiles.h"

#include "media/CVolumeSet.h"
#include "platform/Bytes.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"

#include <array>
#include <cstdint>
#include <optional>

namespace kest {

namespace {

struct VolumeFile {
    VOLUME_HEADER header{};
    std::uint64_t size = 0;
};

// The header and size of a volume file; nothing when it cannot be read as one.
std::optional<VolumeFile> ReadVolume(const std::string& name) {
    platform::File f;
    std::array<char, VOLUME_HEADER_SIZE> bytes{};
    std::uint32_t done = 0;
    VolumeFile v;
    if (!f.Open(name, platform::Access::Read, platform::Share::Read,
                platform::Disposition::OpenExisting) ||
        !f.Read(bytes.data(), VOLUME_HEADER_SIZE, done) || done != VOLUME_HEADER_SIZE ||
        !f.Size(v.size)) {
        return std::nullopt;
    }
    LoadRecord(v.header, bytes.data());
    if (v.header.marker != VOLUME_MARKER) {
        return std::nullopt;
    }
    return v;
}

// A volume name as it is shown: the set forms "dir//job.3" from "dir/job.bin" when the
// folder ends in a separator; one separator reads better and names the same file. A
// leading pair (a network path) stays.
std::string Shown(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool separator = name[i] == '/' || name[i] == '\\';
        if (separator && i > 1 && !out.empty() && (out.back() == '/' || out.back() == '\\')) {
            continue;
        }
        // A trail byte of a double-byte character is never a separator.
        const std::size_t n = platform::CharLength(std::string_view(name).substr(i));
        out.append(name, i, n);
        i += n - 1;
    }
    return out;
}

} // namespace

std::string MissingVolumeFile(const std::string& path) {
    const std::optional<VolumeFile> first = ReadVolume(path);
    if (!first || first->header.volume_size == 0) {
        return {};
    }
    const std::uint32_t volumeSize = first->header.volume_size;
    const std::uint32_t setId = first->header.set_id;
    const std::uint64_t full = std::uint64_t{VOLUME_HEADER_SIZE} + volumeSize;
    // Ends: one file a round, at most the 65,536 indexes a set can have.
    std::uint64_t size = first->size;
    for (std::uint32_t i = 1; i < VOLUME_INDEX_LIMIT && size >= full; ++i) {
        const std::string name = VolumeFileName(path, i);
        const std::optional<VolumeFile> v = ReadVolume(name);
        if (!v || v->header.volume_index != i || v->header.set_id != setId) {
            return Shown(name);
        }
        size = v->size;
    }
    return {};
}

} // namespace kest
