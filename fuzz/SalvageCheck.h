// What every salvage fuzz target checks of the archive a salvage wrote: each entry tests
// sound and is, record and blocks, a run of the source's own bytes (an entry kept in part:
// its blocks are), and the archive holds the entries the report counts.
#pragma once

#include "archive/CKestArchive.h"
#include "archive/LongFileData.h"
#include "fuzz/FuzzHelpers.h"
#include "ops/ArchiveTest.h"
#include "ops/Salvage.h"
#include "packager/CLongFileDescriptor.h"
#include "platform/Bytes.h"
#include "platform/Status.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kest::fuzz {

inline bool Contains(const std::vector<std::uint8_t>& haystack, const std::uint8_t* needle,
                     std::size_t n) {
    return std::search(haystack.begin(), haystack.end(), needle, needle + n) != haystack.end();
}

// Every entry of the written archive: sound, and made of the input's bytes.
inline void CheckWritten(const std::string& path, const std::vector<std::uint8_t>& input,
                         const kest::SalvageReport& report) {
    kest::CKestArchive archive;
    Check(archive.OpenArchiveFile(path.c_str(), 1) == kest::KEST_OK, "the output does not open");
    kest::ArchiveVerifyReport tested;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> places;
    Check(kest::TestArchive(&archive, tested,
                            [&](const kest::ArchiveEntryInfo& e) {
                                places.emplace_back(e.blockIndex, e.slot);
                            }) == kest::KEST_OK,
          "the output does not test sound");
    Check(places.size() == report.writtenEntries, "the output holds other entries than reported");
    const auto file = ReadBytes(path);
    for (const auto& [block, slot] : places) {
        kest::CLongFileDescriptor entry(&archive);
        Check(entry.Open(block, slot) == kest::KEST_OK, "an output entry does not open");
        std::uint32_t size = 0;
        Check(entry.GetFileDataSize(size) == kest::KEST_OK, "no data size");
        kest::LONG_FILE_DATA record{};
        Check(entry.GetFileInfo(&record) == kest::KEST_OK, "no record");
        std::vector<std::uint8_t> blocks(size);
        Check(entry.SetFilePointer(0) == kest::KEST_OK &&
                  (size == 0 ||
                   entry.Read(reinterpret_cast<char*>(blocks.data()), size) == kest::KEST_OK),
              "the blocks do not read");
        const std::string name(record.name);
        const bool partial = name.size() > 8 && name.ends_with(kest::kSalvagePartialSuffix);
        if (!partial) {
            std::vector<std::uint8_t> area(sizeof record + blocks.size());
            kest::StoreRecord(area.data(), record);
            std::copy(blocks.begin(), blocks.end(), area.begin() + sizeof record);
            Check(Contains(input, area.data(), area.size()),
                  "an entry was written that is not in the input");
        } else {
            Check(Contains(input, blocks.data(), blocks.size()),
                  "a partial entry's blocks are not in the input");
        }
        (void)entry.Close(); // read only
    }
    (void)archive.Close();
}

} // namespace kest::fuzz
