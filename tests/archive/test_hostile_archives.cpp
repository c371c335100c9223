// Damaged and hostile archive files: loops and bad links in the descriptor
// chain, block counts that do not match, used counts above 128, names without
// their zero byte and data areas outside the storage. Each ends with a status:
// opening stops at the damage, the search reports what lies before it, and an
// archive opened for writing is never appended to across it.
#include "ArchiveTestUtil.h"

#include <functional>

namespace kest::test {
namespace {

constexpr int kEntries = 130; // two blocks: 128 + 2

ArchiveBuilder TwoBlockArchive() {
    ArchiveBuilder builder;
    for (int i = 0; i < kEntries; ++i) {
        builder.AddFile("e" + std::to_string(i), {static_cast<std::uint8_t>(i)});
    }
    return builder;
}

struct HostileCase {
    const char* label;
    std::function<void(ArchiveBuilder&)> damage;
    int openStatus;     // for read-only and for writing
    std::size_t listed; // entries the search reports before it ends
    int listEnd;        // the status that ends it
    int allocateStatus; // CreateNewDescriptor after opening for writing
};

class HostileArchive : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileArchive, EndsWithAStatus) {
    const HostileCase& c = GetParam();
    ScratchDir dir;
    const std::string path = dir / "hostile.bin";
    ArchiveBuilder builder = TwoBlockArchive();
    c.damage(builder);
    ASSERT_TRUE(builder.WritePlainFile(path));

    {
        CKestArchive archive;
        EXPECT_EQ(archive.OpenArchiveFile(path.c_str(), 1), c.openStatus);
        ASSERT_EQ(archive.IsOpen(), 1);
        const Listing listing = ListEntries(archive);
        EXPECT_EQ(listing.names.size(), c.listed);
        EXPECT_EQ(listing.endStatus, c.listEnd);
        for (std::size_t i = 0; i < listing.names.size(); ++i) {
            EXPECT_EQ(listing.names[i], "e" + std::to_string(i));
        }
        // The damage stays where it is: the next call reports it again.
        if (c.listEnd != KEST_NO_MORE_ENTRIES) {
            CKestFindFile finder(&archive);
            int status = finder.FindFirstFileA(nullptr);
            for (std::size_t i = 0; i < c.listed; ++i) {
                status = finder.FindNextFileA();
            }
            EXPECT_EQ(status, c.listEnd);
            EXPECT_EQ(finder.FindNextFileA(), c.listEnd);
        }
    }
    {
        CKestArchive archive;
        EXPECT_EQ(archive.OpenArchiveFile(path.c_str(), 0), c.openStatus);
        std::uint32_t block = 0;
        std::uint8_t slot = 0;
        std::int64_t offset = 0;
        DESCRIPTOR descriptor{};
        descriptor.type = DESCRIPTOR_TYPE_FILE;
        EXPECT_EQ(archive.CreateNewDescriptor(block, slot, offset, descriptor), c.allocateStatus);
    }
    if (c.allocateStatus != KEST_OK) {
        EXPECT_EQ(ReadFileBytes(path), builder.PlainFile()) << "a refused archive was changed";
    }
}

const std::int64_t kFar = std::int64_t{1} << 40;

INSTANTIATE_TEST_SUITE_P(
    Damage, HostileArchive,
    ::testing::Values(
        HostileCase{"linkBackToTheFirstBlock",
                    [](ArchiveBuilder& b) {
                        b.SetNextBlock(1, FIRST_BLOCK_OFFSET);
                        b.SetBlockCount(3);
                    },
                    KEST_READ_FAILED, 130, KEST_READ_FAILED, KEST_READ_FAILED},
        HostileCase{"linkToItself",
                    [](ArchiveBuilder& b) {
                        b.SetNextBlock(1, b.BlockOffset(1));
                        b.SetBlockCount(1000);
                    },
                    KEST_READ_FAILED, 130, KEST_READ_FAILED, KEST_READ_FAILED},
        HostileCase{"linkIntoThePreviousBlock",
                    [](ArchiveBuilder& b) { b.SetNextBlock(0, FIRST_BLOCK_OFFSET + 100); },
                    KEST_READ_FAILED, 128, KEST_READ_FAILED, KEST_READ_FAILED},
        HostileCase{"linkPastTheEndOfTheStorage",
                    [](ArchiveBuilder& b) {
                        b.SetNextBlock(1, b.EndPosition() + 100000);
                        b.SetBlockCount(3);
                    },
                    KEST_READ_FAILED, 130, KEST_READ_FAILED, KEST_READ_FAILED},
        HostileCase{"linkBeyondTheAddressSpace",
                    [](ArchiveBuilder& b) {
                        b.SetNextBlock(1, kFar);
                        b.SetBlockCount(3);
                    },
                    KEST_READ_FAILED, 130, KEST_READ_FAILED, KEST_READ_FAILED},
        HostileCase{"blockCountAtItsMaximum",
                    [](ArchiveBuilder& b) { b.SetBlockCount(0xFFFFFFFF); }, KEST_READ_FAILED, 130,
                    KEST_NO_MORE_ENTRIES, KEST_READ_FAILED},
        HostileCase{"blockCountLargerThanTheChain",
                    [](ArchiveBuilder& b) { b.SetBlockCount(1000); }, KEST_READ_FAILED, 130,
                    KEST_NO_MORE_ENTRIES, KEST_READ_FAILED},
        // Fewer blocks counted than chained: reading is fine, but a new block
        // would have to replace the link to the uncounted one.
        HostileCase{"blockCountSmallerThanTheChain", [](ArchiveBuilder& b) { b.SetBlockCount(1); },
                    KEST_OK, 130, KEST_NO_MORE_ENTRIES, KEST_READ_FAILED},
        HostileCase{"blockCountZeroWithEntries", [](ArchiveBuilder& b) { b.SetBlockCount(0); },
                    KEST_OK, 130, KEST_NO_MORE_ENTRIES, KEST_READ_FAILED},
        HostileCase{"usedCountAbove128InTheFirstBlock",
                    [](ArchiveBuilder& b) { b.SetUsedCount(0, 200); }, KEST_READ_FAILED, 0,
                    KEST_READ_FAILED, KEST_READ_FAILED},
        HostileCase{"usedCountAbove128InTheLastBlock",
                    [](ArchiveBuilder& b) { b.SetUsedCount(1, 129); }, KEST_READ_FAILED, 128,
                    KEST_READ_FAILED, KEST_READ_FAILED},
        HostileCase{"secondBlockCutShort",
                    [](ArchiveBuilder& b) {
                        b.Bytes().resize(static_cast<std::size_t>(b.BlockOffset(1)) + 20);
                    },
                    KEST_READ_FAILED, 128, KEST_READ_FAILED, KEST_READ_FAILED},
        HostileCase{"nameWithoutItsZeroByte", [](ArchiveBuilder& b) { b.FillName(5, 'x'); },
                    KEST_OK, 5, KEST_READ_FAILED, KEST_OK},
        HostileCase{"dataAreaPastTheEndOfTheStorage",
                    [](ArchiveBuilder& b) { b.SetDataOffset(3, b.EndPosition() + 10); }, KEST_OK, 3,
                    KEST_READ_FAILED, KEST_OK},
        HostileCase{"dataAreaBelowZero", [](ArchiveBuilder& b) { b.SetDataOffset(0, -1); }, KEST_OK,
                    0, KEST_READ_FAILED, KEST_OK},
        HostileCase{"dataAreaBeyondTheAddressSpace",
                    [](ArchiveBuilder& b) { b.SetDataOffset(129, kFar); }, KEST_OK, 129,
                    KEST_READ_FAILED, KEST_OK}),
    [](const ::testing::TestParamInfo<HostileCase>& param) { return param.param.label; });

// An end_offset or data area far out must not make an allocation wrap or land
// on stored data: the allocation is refused by the storage instead.
TEST(HostileArchiveWriting, EndOffsetBeyondTheAddressSpaceIsIgnored) {
    ScratchDir dir;
    const std::string path = dir / "a.bin";
    ArchiveBuilder builder;
    builder.AddFile("one", {1});
    builder.Put64(SUB_HEADER_OFFSET + 524, kFar);
    ASSERT_TRUE(builder.WritePlainFile(path));
    CKestArchive archive;
    ASSERT_EQ(archive.OpenArchiveFile(path.c_str(), 0), KEST_OK);
    EXPECT_EQ(archive.GetEndPosition(), builder.EndPosition());
}

TEST(HostileArchiveWriting, DataAreaNearTheLimitRefusesTheNextAllocation) {
    ScratchDir dir;
    const std::string path = dir / "a.bin";
    ArchiveBuilder builder;
    builder.AddFile("one", {1});
    builder.SetDataOffset(0, (std::int64_t{1} << 32) - 100); // and data_size 309
    ASSERT_TRUE(builder.WritePlainFile(path));
    CKestArchive archive;
    ASSERT_EQ(archive.OpenArchiveFile(path.c_str(), 0), KEST_OK);
    EXPECT_EQ(archive.GetEndPosition(), std::int64_t{1} << 32);
    CKestDescriptor handle(&archive);
    DESCRIPTOR descriptor{};
    ASSERT_EQ(handle.Create(&descriptor), KEST_OK); // the slot is below the limit
    EXPECT_EQ(handle.Write("x", 1), KEST_WRITE_FAILED);
    ASSERT_EQ(handle.Close(), KEST_OK);
    ASSERT_EQ(archive.Close(), KEST_OK);
    EXPECT_LT(FileSizeOf(path), 100000u);
}

} // namespace
} // namespace kest::test
