// The storage form of an archive file and the files that hold it, read from the
// file's own bytes (public media classes only).
#pragma once

#include "media/CVolumeSet.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kest::cli {

struct VolumeFile {
    std::string path;
    std::uint32_t index = 0;
    std::uint64_t size = 0;
    std::string role; // "volume", or "container" for the file that holds a container
};

struct StorageInfo {
    std::string form;                   // "plain", "volumes", "container", "sfx"
    std::optional<std::uint32_t> setId; // from the first volume header, when there is a set
    std::uint32_t volumeSize = 0;       // of that volume header
    std::vector<VolumeFile> volumes;    // volume files found, in index order
};

// The form of `path` and its volume files. `volumeName` and `spanned` come from the
// archive header (a spanned container keeps its data in the volume set named there).
StorageInfo InspectStorage(const std::string& path, const std::string& volumeName, bool spanned);

using kest::ReadVolumeHeader;

// "plain", "volumes", "container" or "sfx" from the file's bytes alone (no header read).
std::string StorageForm(const std::string& path);

} // namespace kest::cli
