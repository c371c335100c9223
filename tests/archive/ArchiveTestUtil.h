// Helpers shared by the archive tests: archives made through the library,
// entries written the way the file-entry layer lays them out, and readers of
// the stored records straight from the file bytes.
#pragma once

#include "archive/CKestArchive.h"
#include "archive/CKestDescriptor.h"
#include "archive/CKestFindFile.h"
#include "archive/LongFileData.h"
#include "archive/Records.h"
#include "platform/Bytes.h"
#include "platform/Status.h"
#include "support/ArchiveBuilder.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kest::test {

inline constexpr std::size_t kVolumeHeader = 12;

inline int CreateEmptyArchive(CKestArchive& archive, const std::string& path,
                              std::uint32_t flags = 0) {
    ARCHIVE_HEADER header{};
    header.flags = flags;
    return archive.CreateArchive(path.c_str(), &header);
}

// Writes one file entry: a LONG_FILE_DATA record and the content, as the
// file-entry layer does (raw content, no block framing: the search and the
// descriptors do not look at it).
inline int AddEntry(CKestArchive& archive, const std::string& name,
                    const std::vector<std::uint8_t>& content = {}) {
    CKestDescriptor handle(&archive);
    DESCRIPTOR descriptor{};
    descriptor.type = DESCRIPTOR_TYPE_FILE;
    int status = handle.Create(&descriptor);
    if (status != KEST_OK) {
        return status;
    }
    LONG_FILE_DATA record{};
    record.file_size = static_cast<std::uint32_t>(content.size());
    std::memcpy(record.name, name.data(), std::min(name.size(), sizeof record.name - 1));
    char bytes[LONG_FILE_DATA_SIZE];
    StoreRecord(bytes, record);
    status = handle.Write(bytes, LONG_FILE_DATA_SIZE);
    if (status == KEST_OK && !content.empty()) {
        status = handle.Write(reinterpret_cast<const char*>(content.data()),
                              static_cast<std::uint32_t>(content.size()));
    }
    const int closed = handle.Close();
    return status != KEST_OK ? status : closed;
}

template <class T> T RecordAt(const std::vector<std::uint8_t>& logical, std::int64_t offset) {
    T record{};
    EXPECT_GE(offset, 0);
    EXPECT_LE(static_cast<std::size_t>(offset) + sizeof(T), logical.size());
    if (offset >= 0 && static_cast<std::size_t>(offset) + sizeof(T) <= logical.size()) {
        LoadRecord(record, logical.data() + offset);
    }
    return record;
}

inline std::vector<std::uint8_t> LogicalOf(const std::string& path) {
    return LogicalBytes(ReadFileBytes(path));
}

// Every entry the search reports, with the status that ended it.
struct Listing {
    std::vector<std::string> names;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> places; // block index, slot
    int endStatus = -1;
};

inline Listing ListEntries(CKestArchive& archive, const char* pattern = nullptr,
                           std::size_t limit = 100000) {
    Listing listing;
    CKestFindFile finder(&archive);
    int status = finder.FindFirstFileA(pattern);
    while (status == KEST_OK && listing.names.size() < limit) {
        listing.names.emplace_back(finder.GetFoundName());
        listing.places.emplace_back(finder.GetFoundBlockIndex(), finder.GetFoundSlot());
        status = finder.FindNextFileA();
    }
    listing.endStatus = status;
    return listing;
}

} // namespace kest::test
