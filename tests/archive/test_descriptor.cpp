// Descriptor handles: the data_size rule, the open/closed statuses, read-only
// archives, closing by the destructor and after the archive closed, the limit
// of a data area, and offsets from a hostile descriptor.
#include "ArchiveTestUtil.h"

#include <functional>
#include <limits>

namespace kest::test {
namespace {

// Fixture that gives every test a newly created, empty, writable archive. Tests check a handle
// from two sides: through its own getters, and through the bytes stored in the archive. The
// members are destroyed in reverse order, so archive_ goes before dir_; keep that order.
class DescriptorTest : public ::testing::Test {
protected:
    // A failed ASSERT here is fatal, so the test body does not run without an archive.
    void SetUp() override {
        path_ = dir_ / "a.bin";
        ASSERT_EQ(CreateEmptyArchive(archive_, path_), KEST_OK);
    }
    // Reads the record straight from the archive, past the values any handle still holds in
    // memory. It returns a value, so it has to use EXPECT: ASSERT only compiles in void functions.
    // The archive must be open when it is called.
    DESCRIPTOR StoredDescriptor(std::int64_t offset) {
        char bytes[sizeof(DESCRIPTOR)];
        EXPECT_EQ(archive_.RawRead(offset, bytes, sizeof bytes), KEST_OK);
        DESCRIPTOR d{};
        LoadRecord(d, bytes);
        return d;
    }
    // A failed ASSERT leaves only this helper, not the calling test, so later checks would still
    // run.
    void Reopen(int readOnly) {
        ASSERT_EQ(archive_.Close(), KEST_OK);
        ASSERT_EQ(archive_.OpenArchiveFile(path_.c_str(), readOnly), KEST_OK);
    }

    ScratchDir dir_;
    std::string path_;
    CKestArchive archive_;
};

TEST_F(DescriptorTest, SizeIsTheHighestPositionWrittenAndIsStoredAtClose) {
    CKestDescriptor handle(&archive_);
    DESCRIPTOR descriptor{};
    descriptor.type = DESCRIPTOR_TYPE_FILE;
    ASSERT_EQ(handle.Create(&descriptor), KEST_OK);
    ASSERT_EQ(handle.Write("0123456789", 10), KEST_OK);
    // Going back and writing 4 bytes moves the pointer to 4, but the size stays at 10, the end of
    // the first write.
    ASSERT_EQ(handle.SetDataPointer(0), KEST_OK);
    ASSERT_EQ(handle.Write("abcd", 4), KEST_OK);
    std::int64_t position = -1;
    ASSERT_EQ(handle.GetDataPointer(position), KEST_OK);
    EXPECT_EQ(position, 4);
    EXPECT_EQ(handle.GetSize(), 10u);
    // 2669 is the position of slot 0 in block 0. The unary plus turns the field into a temporary
    // value, so EXPECT_EQ does not bind a reference to the field itself.
    EXPECT_EQ(+StoredDescriptor(2669).data_size, 0u); // stored only at close
    ASSERT_EQ(handle.Close(), KEST_OK);
    EXPECT_EQ(+StoredDescriptor(2669).data_size, 10u);

    Reopen(1);
    // The same handle object can be opened again after Close. The size now comes from the stored
    // record, and the pointer starts at 0.
    ASSERT_EQ(handle.Open(0, 0), KEST_OK);
    EXPECT_EQ(handle.GetSize(), 10u);
    ASSERT_EQ(handle.GetDataPointer(position), KEST_OK);
    EXPECT_EQ(position, 0);
    char back[11] = {};
    ASSERT_EQ(handle.Read(back, 10), KEST_OK);
    EXPECT_STREQ(back, "abcd456789");
    // Reads are not limited by the size, only by the storage.
    EXPECT_EQ(handle.Read(back, 1), KEST_READ_FAILED);
    // The failed read did not move the pointer.
    ASSERT_EQ(handle.GetDataPointer(position), KEST_OK);
    EXPECT_EQ(position, 10);
}

TEST_F(DescriptorTest, ReadPastTheSizeReadsWhatTheArchiveHolds) {
    ASSERT_EQ(AddEntry(archive_, "first", {}), KEST_OK);         // 292 bytes
    ASSERT_EQ(AddEntry(archive_, "second", {1, 2, 3}), KEST_OK); // behind it
    CKestDescriptor handle(&archive_);
    ASSERT_EQ(handle.Open(0, 0), KEST_OK);
    // The second entry begins 292 bytes after the first, and its name sits 36 bytes into its
    // header. Position 328 is therefore well past the first entry's size of 292, yet the read
    // succeeds.
    ASSERT_EQ(handle.SetDataPointer(292 + 36), KEST_OK);
    char name[7] = {};
    ASSERT_EQ(handle.Read(name, 6), KEST_OK);
    EXPECT_STREQ(name, "second");
}

TEST_F(DescriptorTest, ClosedHandleAnswers13) {
    CKestDescriptor handle(&archive_);
    char buffer[4] = {};
    std::int64_t position = 0;
    // The calls are wrapped in lambdas so that one loop can check them all, with the label telling
    // which one failed.
    const std::pair<const char*, std::function<int()>> calls[] = {
        {"Read", [&] { return handle.Read(buffer, 4); }},
        {"Write", [&] { return handle.Write(buffer, 4); }},
        {"SetDataPointer", [&] { return handle.SetDataPointer(1); }},
        {"GetDataPointer", [&] { return handle.GetDataPointer(position); }},
        {"Close", [&] { return handle.Close(); }},
        {"Delete", [&] { return handle.Delete(); }},
    };
    for (const auto& [label, call] : calls) {
        EXPECT_EQ(call(), KEST_HANDLE_NOT_OPEN) << label;
    }
    // Also after a Close and after a Delete.
    ASSERT_EQ(AddEntry(archive_, "x"), KEST_OK);
    ASSERT_EQ(handle.Open(0, 0), KEST_OK);
    ASSERT_EQ(handle.Close(), KEST_OK);
    EXPECT_EQ(handle.Read(buffer, 1), KEST_HANDLE_NOT_OPEN);
    ASSERT_EQ(handle.Open(0, 0), KEST_OK);
    // Delete closes the handle by itself, so the following Write is refused without a Close in
    // between.
    ASSERT_EQ(handle.Delete(), KEST_OK);
    EXPECT_EQ(handle.Write(buffer, 1), KEST_HANDLE_NOT_OPEN);
}

TEST_F(DescriptorTest, UnboundClosedArchiveAndNullArgument) {
    CKestDescriptor unbound;
    DESCRIPTOR descriptor{};
    EXPECT_EQ(unbound.Create(&descriptor), KEST_NOT_ARCHIVE);
    EXPECT_EQ(unbound.Open(0, 0), KEST_NOT_ARCHIVE);
    EXPECT_EQ(unbound.SetArchive(nullptr), KEST_NOT_ARCHIVE);
    // The archive is checked before the argument: with no archive bound, a null descriptor still
    // reports KEST_NOT_ARCHIVE. The bound handle below gets KEST_NULL_ARGUMENT for the same call.
    EXPECT_EQ(unbound.Create(nullptr), KEST_NOT_ARCHIVE);

    CKestDescriptor handle;
    ASSERT_EQ(handle.SetArchive(&archive_), KEST_OK);
    EXPECT_EQ(handle.Create(nullptr), KEST_NULL_ARGUMENT);
    CKestArchive closed;
    // Binding to an archive that is not open succeeds; the error appears only when the handle is
    // used. A handle that is not open may also be bound to another archive.
    ASSERT_EQ(handle.SetArchive(&closed), KEST_OK);
    EXPECT_EQ(handle.Create(&descriptor), KEST_NOT_OPEN);
    EXPECT_EQ(handle.Open(0, 0), KEST_NOT_OPEN);
    EXPECT_EQ(handle.IsOpen(), 0);
}

TEST_F(DescriptorTest, OpenOfAnUnallocatedSlotIs15AndLeavesTheHandleClosed) {
    ASSERT_EQ(AddEntry(archive_, "x"), KEST_OK);
    CKestDescriptor handle(&archive_);
    // Covers a free slot next to a used one, the last slot of the block, and a block that does not
    // exist. Only the first pair names its type, from which the type of the whole list is deduced.
    for (auto [block, slot] : {std::pair<std::uint32_t, std::uint8_t>{0, 1}, {0, 127}, {1, 0}}) {
        EXPECT_EQ(handle.Open(block, slot), KEST_NO_SUCH_DESCRIPTOR);
        EXPECT_EQ(handle.IsOpen(), 0);
        EXPECT_EQ(handle.Close(), KEST_HANDLE_NOT_OPEN);
    }
}

TEST_F(DescriptorTest, OpenOnAnOpenHandleIs27AndKeepsItsDescriptor) {
    ASSERT_EQ(AddEntry(archive_, "a", {1}), KEST_OK);
    ASSERT_EQ(AddEntry(archive_, "b", {2}), KEST_OK);
    CKestDescriptor handle(&archive_);
    ASSERT_EQ(handle.Open(0, 1), KEST_OK);
    // Position 5 acts as a marker: a refused Open that still reset the handle would put the
    // pointer back to 0.
    ASSERT_EQ(handle.SetDataPointer(5), KEST_OK);
    EXPECT_EQ(handle.Open(0, 0), KEST_DESCRIPTOR_OPEN);
    EXPECT_EQ(handle.IsOpen(), 1);
    EXPECT_EQ(handle.GetSlot(), 1u);
    std::int64_t position = 0;
    ASSERT_EQ(handle.GetDataPointer(position), KEST_OK);
    EXPECT_EQ(position, 5);
}

TEST_F(DescriptorTest, DeletedDescriptorStillOpensWithType0) {
    ASSERT_EQ(AddEntry(archive_, "a", {1, 2}), KEST_OK);
    CKestDescriptor handle(&archive_);
    ASSERT_EQ(handle.Open(0, 0), KEST_OK);
    ASSERT_EQ(handle.Delete(), KEST_OK);
    // Delete changes the type but keeps size and offset, so the record still describes its old
    // area: 292 header bytes plus 2 data bytes, starting at 6765.
    const DESCRIPTOR stored = StoredDescriptor(2669);
    EXPECT_EQ(+stored.type, DESCRIPTOR_TYPE_DELETED);
    EXPECT_EQ(+stored.data_size, 292u + 2u);
    EXPECT_EQ(+stored.data_offset, 6765);
    ASSERT_EQ(handle.Open(0, 0), KEST_OK);
    EXPECT_EQ(+handle.GetImage().type, DESCRIPTOR_TYPE_DELETED);
    EXPECT_EQ(handle.GetSize(), 294u);
}

TEST_F(DescriptorTest, ReadOnlyCloseAndDeleteWriteNothing) {
    ASSERT_EQ(AddEntry(archive_, "keep", {1, 2, 3}), KEST_OK);
    Reopen(1);
    // The whole file is compared, so a change to any stored byte shows up, not only one in the
    // descriptor.
    const auto before = ReadFileBytes(path_);
    CKestDescriptor handle(&archive_);
    ASSERT_EQ(handle.Open(0, 0), KEST_OK);
    EXPECT_EQ(handle.Write("x", 1), KEST_READ_ONLY);
    // The refused write leaves the size at 292 + 3 = 295.
    EXPECT_EQ(handle.GetSize(), 295u);
    EXPECT_EQ(handle.Close(), KEST_OK);
    ASSERT_EQ(handle.Open(0, 0), KEST_OK);
    // Delete reports success on a read-only archive although nothing is stored. The listing below
    // shows that the entry is still there, so the status alone does not prove a deletion.
    EXPECT_EQ(handle.Delete(), KEST_OK);
    EXPECT_EQ(ListEntries(archive_).names, std::vector<std::string>{"keep"});
    EXPECT_EQ(ReadFileBytes(path_), before);
}

TEST_F(DescriptorTest, DestructorStoresTheSize) {
    {
        CKestDescriptor handle(&archive_);
        DESCRIPTOR descriptor{};
        ASSERT_EQ(handle.Create(&descriptor), KEST_OK);
        ASSERT_EQ(handle.Write("1234567", 7), KEST_OK);
    }
    EXPECT_EQ(+StoredDescriptor(2669).data_size, 7u);
}

TEST_F(DescriptorTest, CloseAfterTheArchiveClosedIs16AndClosesTheHandle) {
    CKestDescriptor handle(&archive_);
    DESCRIPTOR descriptor{};
    ASSERT_EQ(handle.Create(&descriptor), KEST_OK);
    ASSERT_EQ(handle.Write("abc", 3), KEST_OK);
    ASSERT_EQ(archive_.Close(), KEST_OK);
    // The size can no longer be stored, and the status says so, but the handle ends up closed all
    // the same. Close handles before their archive to keep the size.
    EXPECT_EQ(handle.Close(), KEST_NOT_REWRITTEN);
    EXPECT_EQ(handle.IsOpen(), 0);
}

TEST_F(DescriptorTest, LastHandleClosedDecidesTheStoredSize) {
    ASSERT_EQ(AddEntry(archive_, "a"), KEST_OK); // size 292
    CKestDescriptor longer(&archive_);
    CKestDescriptor shorter(&archive_);
    // Both handles take their own copy of the size, 292, when they open. Writing through one does
    // not update the other.
    ASSERT_EQ(longer.Open(0, 0), KEST_OK);
    ASSERT_EQ(shorter.Open(0, 0), KEST_OK);
    ASSERT_EQ(longer.SetDataPointer(292), KEST_OK);
    ASSERT_EQ(longer.Write("more", 4), KEST_OK);
    ASSERT_EQ(longer.Close(), KEST_OK);
    EXPECT_EQ(+StoredDescriptor(2669).data_size, 296u);
    // This handle wrote nothing, yet its Close stores its old 292 over the 296 from the other
    // handle. The four bytes written behind position 292 then lie outside the recorded size.
    ASSERT_EQ(shorter.Close(), KEST_OK);
    EXPECT_EQ(+StoredDescriptor(2669).data_size, 292u);
}

TEST_F(DescriptorTest, CreateOnAFullBlockChainsASecondBlock) {
    // 128 entries use up slots 0 to 127 of block 0, so the next Create has to add block 1.
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(AddEntry(archive_, "e" + std::to_string(i)), KEST_OK);
    }
    CKestDescriptor handle(&archive_);
    DESCRIPTOR descriptor{};
    ASSERT_EQ(handle.Create(&descriptor), KEST_OK);
    EXPECT_EQ(handle.GetBlockIndex(), 1u);
    EXPECT_EQ(handle.GetSlot(), 0u);
    // The empty entries take 128 * 292 = 37376 bytes from 6765 on, which ends at 44141. The new
    // block occupies 4145 bytes there, and the data follows at 48286.
    EXPECT_EQ(handle.GetDataStart(), 6765 + 128 * 292 + 4145);
    EXPECT_EQ(archive_.GetBlockCount(), 2u);
}

TEST_F(DescriptorTest, CreateOnReadOnlyArchiveIs12AndLeavesTheHandleClosed) {
    Reopen(1);
    CKestDescriptor handle(&archive_);
    DESCRIPTOR descriptor{};
    EXPECT_EQ(handle.Create(&descriptor), KEST_READ_ONLY);
    EXPECT_EQ(handle.IsOpen(), 0);
}

// data_size is 32 bits: a write that would end beyond 2^32 - 1 bytes of the
// data area, or start before it, is refused before anything reaches the file.
TEST_F(DescriptorTest, WritesOutsideTheDataAreaAreRefused) {
    ArchiveBuilder builder;
    builder.AddFile("wide", {1});
    builder.SetDataOffset(0, -(std::int64_t{1} << 31)); // lets 2^32-range positions reach the file
    const std::string hostile = dir_ / "hostile.bin";
    ASSERT_TRUE(builder.WritePlainFile(hostile));
    CKestArchive archive;
    ASSERT_EQ(archive.OpenArchiveFile(hostile.c_str(), 0), KEST_OK);
    CKestDescriptor handle(&archive);
    ASSERT_EQ(handle.Open(0, 0), KEST_OK);
    // The first two cases end at 2^32 and 2^32 + 16. The third has length 0 but already starts at
    // 2^32, so an empty write is refused too. The last two start before the data area.
    const struct {
        std::int64_t position;
        std::uint32_t length;
    } cases[] = {
        {std::int64_t{0xFFFFFFFF}, 1},
        {std::int64_t{0xFFFFFFF0}, 0x20},
        {std::int64_t{1} << 32, 0},
        {-1, 1},
        {std::numeric_limits<std::int64_t>::min(), 1},
    };
    for (const auto& c : cases) {
        // SetDataPointer accepts any of these positions, even negative ones; the range is checked
        // by Write.
        ASSERT_EQ(handle.SetDataPointer(c.position), KEST_OK);
        EXPECT_EQ(handle.Write("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", c.length), KEST_WRITE_FAILED)
            << c.position;
        // The size must stay as it was on opening, since a refused write that raised it would have
        // the wrong value stored by Close.
        EXPECT_EQ(handle.GetSize(), builder.Bytes().size() - 6765) << c.position;
    }
    ASSERT_EQ(handle.Close(), KEST_OK);
    ASSERT_EQ(archive.Close(), KEST_OK);
    EXPECT_EQ(ReadFileBytes(hostile), builder.PlainFile());
}

TEST_F(DescriptorTest, OffsetsThatCannotBeFormedAreReadFailures) {
    ArchiveBuilder builder;
    builder.AddFile("far", {1});
    // With the largest 64-bit offset, adding position 1 or the maximum overflows, and adding the
    // minimum gives -1. At position 0 the start can be formed, but the end of a one-byte read
    // cannot.
    builder.SetDataOffset(0, std::numeric_limits<std::int64_t>::max());
    const std::string hostile = dir_ / "far.bin";
    ASSERT_TRUE(builder.WritePlainFile(hostile));
    CKestArchive archive;
    ASSERT_EQ(archive.OpenArchiveFile(hostile.c_str(), 1), KEST_OK);
    CKestDescriptor handle(&archive);
    ASSERT_EQ(handle.Open(0, 0), KEST_OK);
    char byte = 0;
    for (std::int64_t position :
         {std::int64_t{0}, std::int64_t{1}, std::numeric_limits<std::int64_t>::max(),
          std::numeric_limits<std::int64_t>::min()}) {
        ASSERT_EQ(handle.SetDataPointer(position), KEST_OK);
        EXPECT_EQ(handle.Read(&byte, 1), KEST_READ_FAILED) << position;
    }
}

} // namespace
} // namespace kest::test
