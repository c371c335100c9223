// Reopening an archive for writing appends behind everything the storage
// holds, including the bytes of an entry whose size never reached its
// descriptor.
#include "ArchiveTestUtil.h"

namespace kest::test {
namespace {

TEST(ReopenEndPosition, AnUnrecordedEntryIsNotWrittenOver) {
    ScratchDir dir;
    const std::string path = dir / "job.bin";
    const std::vector<char> first(1000, 'A');
    {
        CKestArchive archive;
        ARCHIVE_HEADER header{};
        ASSERT_EQ(archive.CreateArchive(path.c_str(), &header), KEST_OK);
        CKestDescriptor d(&archive);
        DESCRIPTOR desc{};
        desc.type = DESCRIPTOR_TYPE_FILE;
        ASSERT_EQ(d.Create(&desc), KEST_OK);
        ASSERT_EQ(d.Write(first.data(), static_cast<std::uint32_t>(first.size())), KEST_OK);
        ASSERT_EQ(d.Close(), KEST_OK);
        ASSERT_EQ(archive.Close(), KEST_OK);
    }
    // The descriptor forgets its size, as when Close never got to store it.
    auto bytes = ReadFileBytes(path);
    const std::size_t dataSizeAt = 12 + 2669 + 20;
    StoreLE32(&bytes[dataSizeAt], 0);
    ASSERT_TRUE(WriteFileBytes(path, bytes));

    CKestArchive archive;
    ASSERT_EQ(archive.OpenArchiveFile(path.c_str(), 0), KEST_OK);
    EXPECT_GE(archive.GetEndPosition(), FIRST_DATA_OFFSET + 1000);
    CKestDescriptor d(&archive);
    DESCRIPTOR desc{};
    desc.type = DESCRIPTOR_TYPE_FILE;
    ASSERT_EQ(d.Create(&desc), KEST_OK);
    const std::vector<char> second(500, 'B');
    ASSERT_EQ(d.Write(second.data(), static_cast<std::uint32_t>(second.size())), KEST_OK);
    ASSERT_EQ(d.Close(), KEST_OK);
    ASSERT_EQ(archive.Close(), KEST_OK);

    const auto after = ReadFileBytes(path);
    ASSERT_GE(after.size(), 12 + FIRST_DATA_OFFSET + 1000);
    for (std::size_t i = 0; i < first.size(); ++i) {
        ASSERT_EQ(after[12 + FIRST_DATA_OFFSET + i], 'A')
            << "byte " << i << " of the first entry was overwritten";
    }
}

} // namespace
} // namespace kest::test
