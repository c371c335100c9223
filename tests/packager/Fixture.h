// Shared set-up of the packager tests: a scratch directory holding a fresh archive, and
// helpers that look at an entry's stored bytes directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/CKestArchive.h"
#include "archive/CKestDescriptor.h"
#include "archive/CKestFindFile.h"
#include "archive/LongFileData.h"
#include "packager/CLongFileDescriptor.h"
#include "platform/Bytes.h"
#include "platform/Status.h"
#include "support/TestSupport.h"

namespace kest::test {

class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        archivePath = dir / "job.bin";
        ARCHIVE_HEADER header{};
        ASSERT_EQ(archive.CreateArchive(archivePath.c_str(), &header), KEST_OK);
    }

    // Closes the archive and opens it again (read-only when asked).
    void Reopen(int readOnly) {
        ASSERT_EQ(archive.Close(), KEST_OK);
        ASSERT_EQ(archive.OpenArchiveFile(archivePath.c_str(), readOnly), KEST_OK);
    }

    // The whole data area of the descriptor at (block, slot), as far as data_size says.
    std::vector<std::uint8_t> DataArea(std::uint32_t block, std::uint8_t slot) {
        CKestDescriptor d(&archive);
        EXPECT_EQ(d.Open(block, slot), KEST_OK);
        std::vector<std::uint8_t> bytes(d.GetSize());
        if (!bytes.empty()) {
            EXPECT_EQ(d.Read(reinterpret_cast<char*>(bytes.data()),
                             static_cast<std::uint32_t>(bytes.size())),
                      KEST_OK);
        }
        (void)d.Close(); // read only: nothing to lose
        return bytes;
    }

    // Type of the descriptor at (block, slot) as stored.
    std::uint32_t TypeOf(std::uint32_t block, std::uint8_t slot) {
        CKestDescriptor d(&archive);
        EXPECT_EQ(d.Open(block, slot), KEST_OK);
        const std::uint32_t type = d.GetImage().type;
        (void)d.Close(); // read only: nothing to lose
        return type;
    }

    // Writes an entry through the file-entry layer: the record with `size`, then one
    // block per element of `blocks`.
    void WriteEntry(const char* name, std::uint32_t size,
                    const std::vector<std::vector<std::uint8_t>>& blocks) {
        CLongFileDescriptor e(&archive);
        ASSERT_EQ(e.Create(name), KEST_OK);
        LONG_FILE_DATA info{};
        ASSERT_EQ(e.GetFileInfo(&info), KEST_OK);
        info.file_size = size;
        ASSERT_EQ(e.SetFileInfo(&info), KEST_OK);
        for (const auto& b : blocks) {
            ASSERT_EQ(e.WriteCompressedBlock(reinterpret_cast<const char*>(b.data()),
                                             static_cast<std::uint32_t>(b.size())),
                      KEST_OK);
        }
        ASSERT_EQ(e.Close(), KEST_OK);
    }

    ScratchDir dir;
    std::string archivePath;
    CKestArchive archive;
};

// One block of a data area: where it starts and what its header says.
struct StoredBlock {
    std::uint32_t signature, flag, length, reserved;
    std::vector<std::uint8_t> payload;
};

// Splits the data area behind the record into its blocks.
inline std::vector<StoredBlock> SplitBlocks(const std::vector<std::uint8_t>& area) {
    std::vector<StoredBlock> blocks;
    std::size_t pos = LONG_FILE_DATA_SIZE;
    while (pos + 16 <= area.size()) {
        StoredBlock b{LoadLE32(&area[pos]),
                      LoadLE32(&area[pos + 4]),
                      LoadLE32(&area[pos + 8]),
                      LoadLE32(&area[pos + 12]),
                      {}};
        pos += 16;
        if (b.length > area.size() - pos) {
            ADD_FAILURE() << "block payload runs past the data area";
            break;
        }
        b.payload.assign(area.begin() + static_cast<std::ptrdiff_t>(pos),
                         area.begin() + static_cast<std::ptrdiff_t>(pos + b.length));
        pos += b.length;
        blocks.push_back(std::move(b));
    }
    EXPECT_EQ(pos, area.size()) << "bytes behind the last block";
    return blocks;
}

inline LONG_FILE_DATA RecordOf(const std::vector<std::uint8_t>& area) {
    LONG_FILE_DATA info{};
    if (area.size() >= LONG_FILE_DATA_SIZE) {
        LoadRecord(info, area.data());
    }
    return info;
}

} // namespace kest::test
