// The bytes an archive object writes: a fresh archive, the first descriptor and
// its data area, the sub-header after 1, 128 and 129 allocations, and the
// chaining of a second block. The library's output is also compared whole with
// the independently built archive of the test builder.
#include "ArchiveTestUtil.h"

namespace kest::test {
namespace {

// Writes archives through CKestArchive and CKestDescriptor, closes them, then reads the file back
// and checks offsets, counters and contents against fixed numbers. Offsets are logical: they leave
// out the 12 bytes that come before the archive in the file. Header and sub-header fill the first
// 2620 bytes. A descriptor block takes 4145, a 49-byte head plus 128 slots of 32 bytes, so the
// first data area starts at 6765. Closing comes before reading, so the checks see the finished
// file.
TEST(ArchiveLayout, FreshArchiveIsHeaderSubHeaderAndOneEmptyBlock) {
    ScratchDir dir;
    const std::string path = dir / "job.bin";
    {
        CKestArchive archive;
        ARCHIVE_HEADER header{};
        ASSERT_EQ(archive.CreateArchive(path.c_str(), &header), KEST_OK);
        EXPECT_EQ(+header.magic, ARCHIVE_MAGIC);
        EXPECT_STREQ(header.volume_name, "job");
        EXPECT_EQ(archive.GetEndPosition(), 2620 + 4145);
        EXPECT_EQ(archive.GetBlockCount(), 1u);
        ASSERT_EQ(archive.Close(), KEST_OK);
    }
    EXPECT_EQ(FileSizeOf(path), 12u + 2620u + 4145u);
    const auto logical = LogicalOf(path);
    ASSERT_EQ(logical.size(), 2620u + 4145u);
    const std::vector<std::uint8_t> magic = {0x4d, 0x3c, 0x2b, 0x1a};
    EXPECT_EQ(std::vector<std::uint8_t>(logical.begin(), logical.begin() + 4), magic);
    EXPECT_EQ(LoadLE32(&logical[12]), 1u); // version
    EXPECT_EQ(LoadLE32(&logical[16]), 0u); // revision
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&logical[800])), "job");
    // Everything else zero: the sub-header and the whole first block included.
    EXPECT_EQ(logical, ArchiveBuilder("job").Bytes());
}

// One row gives the work to do, then the expected place of the last allocation and the expected
// sub-header once the archive is closed.
struct AllocationCase {
    const char* label;
    int allocations;
    std::uint32_t bytesPerEntry; // written through each descriptor before the next allocation
    // the last allocation
    std::uint32_t block;
    std::uint32_t slot;
    std::int64_t descriptorOffset;
    std::int64_t dataOffset;
    // the sub-header afterwards
    std::uint32_t blockCount;
    std::int64_t lastBlockOffset;
    std::int64_t endOffset;
    std::uint32_t lastBlockUsed;
};

class AllocationLayout : public ::testing::TestWithParam<AllocationCase> {};

// Runs the library and the ArchiveBuilder side by side, one AddDescriptor per closed handle, so
// the final whole comparison also covers bytes that no single check names.
TEST_P(AllocationLayout, DescriptorsAndSubHeaderLandWhereTheFormatSays) {
    const AllocationCase& c = GetParam();
    ScratchDir dir;
    const std::string path = dir / "a.bin";
    // The name must match the stem of a.bin, because the volume name comes from the file name and
    // is among the compared bytes.
    ArchiveBuilder expected("a");
    {
        CKestArchive archive;
        ASSERT_EQ(CreateEmptyArchive(archive, path), KEST_OK);
        const std::vector<std::uint8_t> data(c.bytesPerEntry, 0x5a);
        for (int i = 0; i < c.allocations; ++i) {
            CKestDescriptor handle(&archive);
            DESCRIPTOR descriptor{};
            descriptor.type = DESCRIPTOR_TYPE_FILE;
            ASSERT_EQ(handle.Create(&descriptor), KEST_OK) << i;
            if (i == c.allocations - 1) {
                EXPECT_EQ(handle.GetBlockIndex(), c.block);
                EXPECT_EQ(handle.GetSlot(), c.slot);
                EXPECT_EQ(handle.GetDescriptorOffset(), c.descriptorOffset);
                EXPECT_EQ(handle.GetDataStart(), c.dataOffset);
                // Create also hands the assigned data offset back in the caller's struct.
                EXPECT_EQ(+descriptor.data_offset, c.dataOffset);
            }
            if (!data.empty()) {
                ASSERT_EQ(handle.Write(reinterpret_cast<const char*>(data.data()), c.bytesPerEntry),
                          KEST_OK);
            }
            ASSERT_EQ(handle.Close(), KEST_OK);
            expected.AddDescriptor(DESCRIPTOR_TYPE_FILE, data);
        }
        ASSERT_EQ(archive.Close(), KEST_OK);
    }
    const auto logical = LogicalOf(path);
    const auto sub = RecordAt<ARCHIVE_SUB_HEADER>(logical, SUB_HEADER_OFFSET);
    // The unary plus makes a temporary, so the macro's reference parameter does not bind to the
    // record's field itself.
    EXPECT_EQ(+sub.block_count, c.blockCount);
    EXPECT_EQ(+sub.last_block_offset, c.lastBlockOffset);
    // The end is fixed at allocation and leaves out what is then written through that descriptor:
    // firstWithData writes 300 bytes but still expects 6765, and secondSlotOfSecondBlock counts
    // the 10 bytes of entry 129 but not those of entry 130.
    EXPECT_EQ(+sub.end_offset, c.endOffset);
    EXPECT_EQ(+sub.last_block_used, c.lastBlockUsed);
    EXPECT_EQ(+sub.last_block_index, c.blockCount - 1);
    // The 512 bytes at the front of the sub-header stay zero; its fields start at 2592. The
    // assertion stops at the first wrong byte.
    for (std::uint8_t b :
         std::vector<std::uint8_t>(logical.begin() + 2080, logical.begin() + 2592)) {
        ASSERT_EQ(b, 0);
    }
    // No row needs more than two blocks, so the first block's link must lead straight to the last
    // one.
    if (c.blockCount > 1) {
        const auto first = RecordAt<DESCRIPTOR_BLOCK_HEADER>(logical, FIRST_BLOCK_OFFSET);
        EXPECT_EQ(+first.next_block_offset, c.lastBlockOffset);
        EXPECT_EQ(+first.used_count, 128);
    }
    const auto last = RecordAt<DESCRIPTOR_BLOCK_HEADER>(logical, c.lastBlockOffset);
    // A zero link ends the chain.
    EXPECT_EQ(+last.next_block_offset, 0);
    EXPECT_EQ(last.used_count + 0u, c.lastBlockUsed);
    EXPECT_EQ(logical, expected.Bytes());
}

// Slot 127 starts at 2669 + 4064 = 6733 and ends at 6765, exactly where the first data area
// begins. With 10 bytes per entry, the 128 entries of the first block take 1280 bytes, which
// pushes the second block to 8045.
INSTANTIATE_TEST_SUITE_P(
    Allocations, AllocationLayout,
    ::testing::Values(
        AllocationCase{"first", 1, 0, 0, 0, 2669, 6765, 1, 2620, 6765, 1},
        AllocationCase{"firstWithData", 1, 300, 0, 0, 2669, 6765, 1, 2620, 6765, 1},
        // Descriptors allocated back to back share their data offset.
        AllocationCase{"fullBlock", 128, 0, 0, 127, 2669 + 127 * 32, 6765, 1, 2620, 6765, 128},
        AllocationCase{"secondBlock", 129, 0, 1, 0, 6765 + 49, 6765 + 4145, 2, 6765, 6765 + 4145,
                       1},
        // With data the second block lands behind the 128th entry's data.
        AllocationCase{"secondBlockAfterData", 129, 10, 1, 0, 6765 + 1280 + 49, 6765 + 1280 + 4145,
                       2, 6765 + 1280, 6765 + 1280 + 4145, 1},
        AllocationCase{"secondSlotOfSecondBlock", 130, 10, 1, 1, 6765 + 1280 + 49 + 32,
                       6765 + 1280 + 4145 + 10, 2, 6765 + 1280, 6765 + 1280 + 4145 + 10, 2}),
    [](const ::testing::TestParamInfo<AllocationCase>& param) { return param.param.label; });

// A file entry's data area opens with a 292-byte record, so 100 bytes of content give a data size
// of 392. The name sits 36 bytes into that record.
TEST(ArchiveLayout, DescriptorHoldsTypeDataSizeAndDataOffset) {
    ScratchDir dir;
    const std::string path = dir / "a.bin";
    {
        CKestArchive archive;
        ASSERT_EQ(CreateEmptyArchive(archive, path), KEST_OK);
        ASSERT_EQ(AddEntry(archive, "~task.dat", std::vector<std::uint8_t>(100, 7)), KEST_OK);
        ASSERT_EQ(archive.Close(), KEST_OK);
    }
    const auto logical = LogicalOf(path);
    const auto d = RecordAt<DESCRIPTOR>(logical, 2669);
    EXPECT_EQ(+d.type, 1u);
    EXPECT_EQ(+d.data_size, 292u + 100u);
    EXPECT_EQ(+d.data_offset, 6765);
    for (std::uint8_t b : d.reserved) {
        EXPECT_EQ(b, 0);
    }
    EXPECT_EQ(logical.size(), 6765u + 392u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&logical[6765 + 36]), "~task.dat");
}

} // namespace
} // namespace kest::test
