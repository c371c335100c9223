// A plain archive file split into a volume set, the way the media writes one: each
// volume a 12-byte volume header and `volumeSize` bytes of the archive's data.
#pragma once

#include "media/CVolumeSet.h"
#include "platform/Bytes.h"
#include "support/ArchiveBuilder.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <string>
#include <vector>

namespace kest::test {

// Writes the set whose volume 0 is `base` from the plain archive file `plain`; false
// when a file cannot be read or written.
inline bool SplitIntoVolumes(const std::string& plain, const std::string& base,
                             std::uint32_t volumeSize) {
    std::vector<std::uint8_t> data = LogicalBytes(ReadFileBytes(plain));
    if (data.size() < 800 || volumeSize == 0) {
        return false;
    }
    StoreRecord(data.data() + 788, volumeSize); // the header's volume size
    for (std::uint32_t i = 0; i * std::size_t{volumeSize} < data.size(); ++i) {
        const VOLUME_HEADER h{VOLUME_MARKER, 0x12345678u, static_cast<std::uint16_t>(i),
                              volumeSize};
        const std::size_t begin = i * std::size_t{volumeSize};
        const std::size_t end = std::min(data.size(), begin + volumeSize);
        std::vector<std::uint8_t> file(sizeof h + (end - begin));
        StoreRecord(file.data(), h);
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(begin),
                  data.begin() + static_cast<std::ptrdiff_t>(end), file.begin() + sizeof h);
        if (!WriteFileBytes(VolumeFileName(base, i), file)) {
            return false;
        }
    }
    return true;
}

} // namespace kest::test
