// The archive object's states, open and create rules, slot lookup, the end
// position after reopening for writing and after creating a second archive,
// and the spanned flag on a plain archive.
#include "ArchiveTestUtil.h"

namespace kest::test {
namespace {

// Drives a CKestArchive through its states (closed, open for writing, open read-only) and checks
// the status codes, the end position and the bytes left on disk. Many tests write an archive in an
// inner scope, let the destructor close it, and then reopen the file with a new object. Damaged
// input comes from ArchiveBuilder, which patches single fields before the file is written. The end
// position links many of the tests, since it decides where the next entry's data or block goes.
TEST(ArchiveObject, ClosedObjectRefusesEverythingButOpenAndCreate) {
    CKestArchive archive;
    EXPECT_EQ(archive.IsOpen(), 0);
    EXPECT_EQ(archive.IsReadOnly(), 1);
    EXPECT_EQ(archive.Close(), KEST_NOT_OPEN);
    std::uint32_t block = 0;
    std::uint8_t slot = 0;
    std::int64_t offset = 0;
    DESCRIPTOR descriptor{};
    EXPECT_EQ(archive.CreateNewDescriptor(block, slot, offset, descriptor), KEST_NOT_OPEN);
    EXPECT_EQ(archive.GetDescriptorOffset(0, 0, offset), KEST_NOT_OPEN);
    char byte = 0;
    EXPECT_EQ(archive.RawRead(0, &byte, 1), KEST_NOT_OPEN);
    EXPECT_EQ(archive.RawWrite(0, &byte, 1), KEST_NOT_OPEN);
    ARCHIVE_HEADER header{};
    EXPECT_EQ(archive.ReadArchiveHeader(&header), KEST_NOT_OPEN);
    EXPECT_EQ(archive.WriteArchiveHeader(&header), KEST_NOT_OPEN);
    EXPECT_EQ(archive.SetExeVersionInformation(nullptr), KEST_OK);
}

TEST(ArchiveObject, OpenOrCreateWhileOpenIsRefusedAndChangesNothing) {
    ScratchDir dir;
    CKestArchive archive;
    ASSERT_EQ(CreateEmptyArchive(archive, dir / "a.bin"), KEST_OK);
    ASSERT_EQ(AddEntry(archive, "one"), KEST_OK);
    EXPECT_EQ(CreateEmptyArchive(archive, dir / "b.bin"), KEST_ALREADY_OPEN);
    EXPECT_EQ(archive.OpenArchiveFile((dir / "a.bin").c_str(), 1), KEST_ALREADY_OPEN);
    // All bits set stands for a file that is not there: the refusal has to come before b.bin is
    // created.
    EXPECT_EQ(FileSizeOf(dir / "b.bin"), ~std::uint64_t{0});
    EXPECT_EQ(archive.IsReadOnly(), 0);
    // A further entry shows that the refused calls left the open archive usable and still pointing
    // at a.bin.
    ASSERT_EQ(AddEntry(archive, "two"), KEST_OK);
    EXPECT_EQ(ListEntries(archive).names, (std::vector<std::string>{"one", "two"}));
}

// Each case spoils one thing in an otherwise sound archive and expects the same status whether it
// is opened read-only or for writing.
TEST(ArchiveObject, OpenFailuresComeFromTheHeader) {
    ScratchDir dir;
    struct Case {
        const char* label;
        std::int64_t offset; // header field to change (-1: truncate after the header)
        std::uint32_t value;
        int expected;
    };
    // The first value differs from the real magic only in its lowest byte, 0x4e instead of 0x4d,
    // so a partial comparison of the magic would not be enough.
    const Case cases[] = {
        {"wrongMagic", 0, 0x1a2b3c4e, KEST_NOT_ARCHIVE},
        {"version2", 12, 2, KEST_BAD_VERSION},
        {"revision1", 16, 1, KEST_BAD_VERSION},
        {"noSubHeader", -1, 0, KEST_READ_FAILED},
    };
    for (const Case& c : cases) {
        ArchiveBuilder builder;
        if (c.offset >= 0) {
            builder.Put32(c.offset, c.value);
        } else {
            // Cuts the archive 100 bytes into the 540-byte sub-header: the header still reads
            // well, and the failure comes from the record after it.
            builder.Bytes().resize(2080 + 100);
        }
        const std::string path = dir / (std::string(c.label) + ".bin");
        ASSERT_TRUE(builder.WritePlainFile(path));
        for (int readOnly : {1, 0}) {
            CKestArchive archive;
            EXPECT_EQ(archive.OpenArchiveFile(path.c_str(), readOnly), c.expected) << c.label;
            // A failed open must leave the object closed, or a later open on it would be refused
            // as already open.
            EXPECT_EQ(archive.IsOpen(), 0) << c.label;
        }
    }
    CKestArchive archive;
    // A missing file gives the same status as a wrong magic, so callers cannot tell the two apart
    // by it.
    EXPECT_EQ(archive.OpenArchiveFile((dir / "missing.bin").c_str(), 1), KEST_NOT_ARCHIVE);
}

// A fresh archive counts one block, but after reopening, a first block without used slots is not
// listed and the count is 0. Code that walks the blocks must cope with an empty list.
TEST(ArchiveObject, EmptyArchiveReopensWithoutBlocks) {
    ScratchDir dir;
    const std::string path = dir / "a.bin";
    {
        CKestArchive archive;
        ASSERT_EQ(CreateEmptyArchive(archive, path), KEST_OK);
    } // the destructor closes it
    const auto before = ReadFileBytes(path);
    ASSERT_EQ(before.size(), 12u + 6765u);
    CKestArchive archive;
    ASSERT_EQ(archive.OpenArchiveFile(path.c_str(), 1), KEST_OK);
    EXPECT_EQ(archive.GetBlockCount(), 0u);
    std::int64_t offset = 0;
    EXPECT_EQ(archive.GetDescriptorOffset(0, 0, offset), KEST_NO_SUCH_DESCRIPTOR);
    EXPECT_EQ(ListEntries(archive).endStatus, KEST_NO_MORE_ENTRIES);
    ASSERT_EQ(archive.Close(), KEST_OK);
    // Opening read-only, listing and closing must not change a byte.
    EXPECT_EQ(ReadFileBytes(path), before);
}

// Without a block in the list, allocation first takes the block at 2620 that
// every archive has, so the result is the same as in a fresh archive.
TEST(ArchiveObject, AllocationInReopenedEmptyArchiveUsesTheFirstBlock) {
    ScratchDir dir;
    const std::string path = dir / "a.bin";
    {
        CKestArchive archive;
        ASSERT_EQ(CreateEmptyArchive(archive, path), KEST_OK);
    }
    {
        CKestArchive archive;
        ASSERT_EQ(archive.OpenArchiveFile(path.c_str(), 0), KEST_OK);
        // The 9s are markers: allocation has to overwrite both with 0, which a zero start value
        // would not show.
        std::uint32_t block = 9;
        std::uint8_t slot = 9;
        std::int64_t offset = 0;
        DESCRIPTOR descriptor{};
        descriptor.type = DESCRIPTOR_TYPE_FILE;
        ASSERT_EQ(archive.CreateNewDescriptor(block, slot, offset, descriptor), KEST_OK);
        EXPECT_EQ(block, 0u);
        EXPECT_EQ(slot, 0u);
        // 2620 for the block plus its 49-byte head gives slot 0.
        EXPECT_EQ(offset, 2669);
        EXPECT_EQ(+descriptor.data_offset, 6765);
        // The block has joined the list, so the count rises from 0 to 1.
        EXPECT_EQ(archive.GetBlockCount(), 1u);
    }
    ArchiveBuilder expected("a");
    expected.AddDescriptor(DESCRIPTOR_TYPE_FILE, {});
    EXPECT_EQ(LogicalOf(path), expected.Bytes());
}

// The archive opens for writing despite the bad block; the damage shows only when an allocation
// tries to take that block.
TEST(ArchiveObject, DamagedFirstBlockIsNotAllocatedFrom) {
    ScratchDir dir;
    const std::string path = dir / "a.bin";
    ArchiveBuilder builder;
    // 200 fits the one-byte count but exceeds the 128 slots of a block. Used as a slot number, it
    // would place a descriptor far beyond the block's end.
    builder.SetUsedCount(0, 200);
    ASSERT_TRUE(builder.WritePlainFile(path));
    CKestArchive archive;
    ASSERT_EQ(archive.OpenArchiveFile(path.c_str(), 0), KEST_OK);
    std::uint32_t block = 0;
    std::uint8_t slot = 0;
    std::int64_t offset = 0;
    DESCRIPTOR descriptor{};
    EXPECT_EQ(archive.CreateNewDescriptor(block, slot, offset, descriptor), KEST_READ_FAILED);
    EXPECT_EQ(archive.GetBlockCount(), 0u);
    ASSERT_EQ(archive.Close(), KEST_OK);
    // Neither the refused allocation nor the close may write, so the damaged file stays as it was.
    EXPECT_EQ(ReadFileBytes(path), builder.PlainFile());
}

// A slot exists only below its block's used count. With three entries, slot 2 lies at 2669 + 2 *
// 32 = 2733, while slot 3 is refused although its space is already in the file.
TEST(ArchiveObject, GetDescriptorOffsetKnowsOnlyAllocatedSlots) {
    ScratchDir dir;
    CKestArchive archive;
    ASSERT_EQ(CreateEmptyArchive(archive, dir / "a.bin"), KEST_OK);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(AddEntry(archive, "e" + std::to_string(i)), KEST_OK);
    }
    struct Case {
        std::uint32_t block;
        std::uint8_t slot;
        int status;
        std::int64_t offset;
    };
    for (const Case& c :
         {Case{0, 0, KEST_OK, 2669}, Case{0, 2, KEST_OK, 2669 + 64},
          Case{0, 3, KEST_NO_SUCH_DESCRIPTOR, -1}, Case{0, 255, KEST_NO_SUCH_DESCRIPTOR, -1},
          Case{1, 0, KEST_NO_SUCH_DESCRIPTOR, -1}}) {
        // The marker shows that a failed lookup leaves the output untouched.
        std::int64_t offset = -1;
        EXPECT_EQ(archive.GetDescriptorOffset(c.block, c.slot, offset), c.status);
        EXPECT_EQ(offset, c.offset);
    }
}

// Tries each writing call on a read-only archive, then compares the whole file with its earlier
// bytes.
TEST(ArchiveObject, ReadOnlyArchiveWritesNothing) {
    ScratchDir dir;
    const std::string path = dir / "a.bin";
    {
        CKestArchive archive;
        ASSERT_EQ(CreateEmptyArchive(archive, path), KEST_OK);
        ASSERT_EQ(AddEntry(archive, "one", {1, 2, 3}), KEST_OK);
    }
    const auto before = ReadFileBytes(path);
    CKestArchive archive;
    ASSERT_EQ(archive.OpenArchiveFile(path.c_str(), 1), KEST_OK);
    EXPECT_EQ(archive.IsReadOnly(), 1);
    std::uint32_t block = 0;
    std::uint8_t slot = 0;
    std::int64_t offset = 0;
    DESCRIPTOR descriptor{};
    EXPECT_EQ(archive.CreateNewDescriptor(block, slot, offset, descriptor), KEST_READ_ONLY);
    char byte = 0;
    // Stored data begins at 6765, so a write that slipped through would show in the final
    // comparison.
    EXPECT_EQ(archive.RawWrite(6765, &byte, 1), KEST_READ_ONLY);
    ARCHIVE_HEADER header{};
    // The header is read first, so the write that follows offers valid content and can only be
    // refused because of the mode.
    ASSERT_EQ(archive.ReadArchiveHeader(&header), KEST_OK);
    EXPECT_EQ(+header.magic, ARCHIVE_MAGIC);
    EXPECT_EQ(archive.WriteArchiveHeader(&header), KEST_READ_ONLY);
    // The refused allocation must not have raised the used count in memory either.
    EXPECT_EQ(archive.GetDescriptorOffset(0, 1, offset), KEST_NO_SUCH_DESCRIPTOR);
    ASSERT_EQ(archive.Close(), KEST_OK);
    EXPECT_EQ(ReadFileBytes(path), before);
}

TEST(ArchiveObject, RawTransfersGoToTheMediaAndRaiseTheEndPosition) {
    ScratchDir dir;
    const std::string path = dir / "a.bin";
    CKestArchive archive;
    ASSERT_EQ(CreateEmptyArchive(archive, path), KEST_OK);
    const char text[] = "payload";
    // 7000 lies beyond the current end of 6765, so the write leaves a gap. With its zero byte the
    // text takes 8 bytes, and the end moves to 7008.
    ASSERT_EQ(archive.RawWrite(7000, text, sizeof text), KEST_OK);
    EXPECT_EQ(archive.GetEndPosition(), 7000 + static_cast<std::int64_t>(sizeof text));
    char back[sizeof text] = {};
    ASSERT_EQ(archive.RawRead(7000, back, sizeof back), KEST_OK);
    EXPECT_STREQ(back, text);
    // Nothing is stored at 7008, so even a single byte there cannot be read.
    EXPECT_EQ(archive.RawRead(7000 + sizeof text, back, 1), KEST_READ_FAILED);
    // An offset of 2^32 is refused, and the failed write must not raise the end position, or later
    // entries would be placed out there.
    EXPECT_EQ(archive.RawWrite(std::int64_t{1} << 32, text, 1), KEST_WRITE_FAILED);
    EXPECT_EQ(archive.GetEndPosition(), 7000 + static_cast<std::int64_t>(sizeof text));
    // The next entry's data goes behind what was written.
    CKestDescriptor handle(&archive);
    DESCRIPTOR descriptor{};
    ASSERT_EQ(handle.Create(&descriptor), KEST_OK);
    EXPECT_EQ(handle.GetDataStart(), 7000 + static_cast<std::int64_t>(sizeof text));
}

// An object that wrote one archive places the next archive's first block at
// 2620 and its first data area at 6765, as in any fresh archive.
TEST(ArchiveObject, SecondArchiveCountsFromItsOwnStart) {
    ScratchDir dir;
    // One object serves both archives on purpose. The first grows to 6765 + 3 * 5292 = 22641
    // bytes, and none of that may carry over into the second.
    CKestArchive archive;
    ASSERT_EQ(CreateEmptyArchive(archive, dir / "first.bin"), KEST_OK);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(AddEntry(archive, "big" + std::to_string(i), std::vector<std::uint8_t>(5000, 1)),
                  KEST_OK);
    }
    ASSERT_EQ(archive.Close(), KEST_OK);

    const std::string second = dir / "second.bin";
    ASSERT_EQ(CreateEmptyArchive(archive, second), KEST_OK);
    EXPECT_EQ(archive.GetEndPosition(), 6765);
    ASSERT_EQ(archive.Close(), KEST_OK);
    EXPECT_EQ(LogicalOf(second), ArchiveBuilder("second").Bytes());

    // The same object now takes the open path, which has to work out the end position from the
    // file rather than from what it held before.
    ASSERT_EQ(archive.OpenArchiveFile(second.c_str(), 0), KEST_OK);
    ASSERT_EQ(AddEntry(archive, "small", {9}), KEST_OK);
    ASSERT_EQ(archive.Close(), KEST_OK);
    const auto logical = LogicalOf(second);
    EXPECT_EQ(+RecordAt<DESCRIPTOR>(logical, 2669).data_offset, 6765);
    // One content byte behind the 292-byte record makes 293.
    EXPECT_EQ(logical.size(), 6765u + 293u);
}

// After an open for writing, new data goes behind everything stored: the last
// entry's data (beyond the sub-header's end_offset), blocks and deleted entries.
TEST(ArchiveObject, ReopenedForWritingAppendsBehindEverythingStored) {
    // Each row leaves something different at the end of the file. In the first, end_offset was
    // fixed when the second entry was allocated, at 6765 + 1292 = 8057, while the stored bytes run
    // to 9349; trusting the field alone would overwrite that entry.
    struct Case {
        const char* label;
        int entries;
        std::uint32_t bytesPerEntry;
        bool deleteLast;
    };
    for (const Case& c :
         {Case{"dataBeyondEndOffset", 2, 1000, false}, Case{"deletedLastEntry", 2, 1000, true},
          Case{"blockBeyondData", 129, 0, false}}) {
        ScratchDir dir;
        const std::string path = dir / "a.bin";
        {
            CKestArchive archive;
            ASSERT_EQ(CreateEmptyArchive(archive, path), KEST_OK);
            for (int i = 0; i < c.entries; ++i) {
                ASSERT_EQ(AddEntry(archive, "e" + std::to_string(i),
                                   std::vector<std::uint8_t>(c.bytesPerEntry, 0xee)),
                          KEST_OK);
            }
            if (c.deleteLast) {
                CKestDescriptor handle(&archive);
                // The deleting row has two entries, so its last one is in block 0 and the index
                // fits the slot.
                ASSERT_EQ(handle.Open(0, static_cast<std::uint8_t>(c.entries - 1)), KEST_OK);
                ASSERT_EQ(handle.Delete(), KEST_OK);
            }
        }
        const auto before = LogicalOf(path);
        {
            CKestArchive archive;
            ASSERT_EQ(archive.OpenArchiveFile(path.c_str(), 0), KEST_OK);
            // The end must equal the stored length, also when the last entry is deleted: its data
            // area is not given out again.
            EXPECT_EQ(archive.GetEndPosition(), static_cast<std::int64_t>(before.size()))
                << c.label;
            ASSERT_EQ(AddEntry(archive, "new", {1, 2, 3}), KEST_OK);
        }
        const auto after = LogicalOf(path);
        // The new entry adds 292 + 3 bytes. No row fills a block at this point, so no further
        // descriptor block adds to the growth.
        ASSERT_EQ(after.size(), before.size() + 295) << c.label;
        CKestArchive archive;
        ASSERT_EQ(archive.OpenArchiveFile(path.c_str(), 1), KEST_OK);
        const Listing listing = ListEntries(archive);
        ASSERT_EQ(listing.endStatus, KEST_NO_MORE_ENTRIES);
        ASSERT_EQ(listing.names.size(),
                  static_cast<std::size_t>(c.entries + 1 - (c.deleteLast ? 1 : 0)));
        EXPECT_EQ(listing.names.back(), "new") << c.label;
        // Nothing stored before changed but the new slot, its block's head and
        // the sub-header's fields.
        std::int64_t slotOffset = 0;
        // A listed place is a pair of block index and slot, which is turned into the file position
        // of the new descriptor.
        ASSERT_EQ(archive.GetDescriptorOffset(
                      listing.places.back().first,
                      static_cast<std::uint8_t>(listing.places.back().second), slotOffset),
                  KEST_OK);
        // The new slot was taken in the last block, so this is the block whose head may have
        // changed.
        const std::int64_t blockOffset =
            RecordAt<ARCHIVE_SUB_HEADER>(after, SUB_HEADER_OFFSET).last_block_offset;
        // Cuts the bytes to the old length and blanks what an allocation may rewrite: 28 bytes of
        // sub-header fields (2592 to 2620), the 49-byte block head and the 32-byte slot. Applying
        // it to both sides makes any other difference fail.
        auto masked = [&](std::vector<std::uint8_t> bytes) {
            bytes.resize(before.size());
            std::fill_n(bytes.begin() + 2592, 28, 0);
            std::fill_n(bytes.begin() + blockOffset, 49, 0);
            std::fill_n(bytes.begin() + slotOffset, 32, 0);
            return bytes;
        };
        EXPECT_EQ(masked(after), masked(before)) << c.label;
        EXPECT_EQ(+RecordAt<DESCRIPTOR>(after, slotOffset).data_offset,
                  static_cast<std::int64_t>(before.size()));
    }
}

// Counterpart of the test before: the end position is the larger of the stored end and the
// recorded one, so a recorded end of 9000 wins over a shorter file.
TEST(ArchiveObject, EndOffsetOfTheSubHeaderIsHonouredWhenLarger) {
    ScratchDir dir;
    const std::string path = dir / "a.bin";
    ArchiveBuilder builder;
    builder.AddFile("one", {1});
    builder.Put64(SUB_HEADER_OFFSET + 524, 9000); // end_offset beyond the stored bytes
    ASSERT_TRUE(builder.WritePlainFile(path));
    CKestArchive archive;
    ASSERT_EQ(archive.OpenArchiveFile(path.c_str(), 0), KEST_OK);
    EXPECT_EQ(archive.GetEndPosition(), 9000);
}

// The media opens a plain archive with FLAG_SPANNED like any other, so the
// flag is stored as the caller gave it and the archive reopens.
TEST(ArchiveObject, PlainArchiveWithSpannedFlagKeepsItAndReopens) {
    ScratchDir dir;
    const std::string path = dir / "a.bin";
    {
        CKestArchive archive;
        ARCHIVE_HEADER header{};
        header.flags = FLAG_SPANNED;
        ASSERT_EQ(archive.CreateArchive(path.c_str(), &header), KEST_OK);
        // CreateArchive must not clear the flag in the caller's header either.
        EXPECT_EQ(+header.flags, FLAG_SPANNED);
        ASSERT_EQ(AddEntry(archive, "one", {1, 2}), KEST_OK);
    }
    // The flags follow the 4-byte magic. The temporary vector lives until the whole expression is
    // done, so the pointer into it holds while LoadLE32 reads.
    EXPECT_EQ(LoadLE32(&LogicalOf(path)[4]), FLAG_SPANNED);
    for (int readOnly : {1, 0}) {
        CKestArchive archive;
        ASSERT_EQ(archive.OpenArchiveFile(path.c_str(), readOnly), KEST_OK);
        EXPECT_EQ(ListEntries(archive).names, std::vector<std::string>{"one"});
    }
}

// The parent directory does not exist, so the storage cannot create the file. The object stays
// closed, and the null checks that follow therefore meet a closed archive and not the already-open
// refusal.
TEST(ArchiveObject, CreateFailureOfTheStorageIsReported) {
    ScratchDir dir;
    CKestArchive archive;
    EXPECT_EQ(CreateEmptyArchive(archive, dir / "missing/a.bin"), KEST_CREATE_FAILED);
    EXPECT_EQ(archive.IsOpen(), 0);
    ARCHIVE_HEADER header{};
    EXPECT_EQ(archive.CreateArchive(nullptr, &header), KEST_NULL_ARGUMENT);
    EXPECT_EQ(archive.CreateArchive((dir / "a.bin").c_str(), nullptr), KEST_NULL_ARGUMENT);
}

} // namespace
} // namespace kest::test
