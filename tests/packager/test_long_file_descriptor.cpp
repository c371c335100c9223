// File entries: the record, the block layout, reading blocks back, positions, the
// scratch buffer, and the refusals of hostile block headers.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixture.h"
#include "compress/CBlockCodec.h"
#include "packager/CLongFileDescriptor.h"

namespace kest::test {
namespace {

using LongFileDescriptorTest = ArchiveTest;

// Packs four values into a 16-byte block header, each little-endian at offsets 0, 4, 8 and 12.
// Writing it with plain Write lets a test store headers whose fields disagree with the payload
// behind them.
std::vector<std::uint8_t> Header(std::uint32_t sig, std::uint32_t flag, std::uint32_t len,
                                 std::uint32_t reserved) {
    std::vector<std::uint8_t> h(16);
    StoreLE32(&h[0], sig);
    StoreLE32(&h[4], flag);
    StoreLE32(&h[8], len);
    StoreLE32(&h[12], reserved);
    return h;
}

// The pointer borrows the vector's storage. Passing a temporary, as in Chars(Header(...)), works
// because the temporary lives until the end of the full call expression; storing the result beyond
// that would dangle.
const char* Chars(const std::vector<std::uint8_t>& v) {
    return reinterpret_cast<const char*>(v.data());
}

TEST_F(LongFileDescriptorTest, EmptyFileIsTheRecordAlone) {
    {
        CLongFileDescriptor e(&archive);
        ASSERT_EQ(e.Create("a.dat"), KEST_OK);
        // Starts at 99 so that the 0 expected below has to come from the call.
        std::uint32_t pos = 99;
        ASSERT_EQ(e.GetFilePointer(pos), KEST_OK);
        EXPECT_EQ(pos, 0u);
        LONG_FILE_DATA info{};
        ASSERT_EQ(e.GetFileInfo(&info), KEST_OK);
        EXPECT_STREQ(info.name, "a.dat");
        info.attributes = 0x21;
        info.last_write_time = 132000000001234567ULL;
        ASSERT_EQ(e.SetFileInfo(&info), KEST_OK);
        ASSERT_EQ(e.Close(), KEST_OK);
    }
    const auto area = DataArea(0, 0);
    ASSERT_EQ(area.size(), 292u);
    const LONG_FILE_DATA rec = RecordOf(area);
    EXPECT_EQ(rec.attributes, 0x21u);
    EXPECT_EQ(rec.reserved, 0u);
    EXPECT_EQ(rec.last_write_time, 132000000001234567ULL);
    EXPECT_EQ(rec.file_size, 0u);
    EXPECT_STREQ(rec.name, "a.dat");
    // The name field starts at byte 36 of the 292-byte record. "a.dat" and its terminator take 6
    // bytes, so bytes 42 to 291 are the rest of the field and must be zero, not leftovers from
    // memory.
    for (std::size_t i = 36 + 6; i < 292; ++i) {
        ASSERT_EQ(area[i], 0) << "name field byte " << i - 36;
    }

    CLongFileDescriptor e(&archive);
    // The entry was created as "a.dat", so finding it here shows that lookup by name ignores the
    // case of these letters.
    ASSERT_EQ(e.Open("A.DAT"), KEST_OK);
    std::uint32_t size = 99;
    ASSERT_EQ(e.GetFileDataSize(size), KEST_OK);
    EXPECT_EQ(size, 0u);
}

TEST_F(LongFileDescriptorTest, IncompressibleBlockIsStoredRawAndReadWithoutTheCodec) {
    // Seeded random bytes do not get shorter under compression, so the writer has to fall back to
    // flag 0, with a length equal to the input and a payload identical to it.
    const auto raw = RandomBytes(16384, 7);
    WriteEntry("r.dat", 16384, {raw});
    const auto blocks = SplitBlocks(DataArea(0, 0));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].signature, 0xA1B2AAAAu);
    EXPECT_EQ(blocks[0].flag, 0u);
    EXPECT_EQ(blocks[0].length, 16384u);
    EXPECT_EQ(blocks[0].reserved, 0u);
    EXPECT_EQ(blocks[0].payload, raw);

    CLongFileDescriptor e(&archive);
    ASSERT_EQ(e.Open(0, 0), KEST_OK);
    // The capacity is twice the block, so produced must report the 16384 bytes stored and not the
    // room offered.
    std::vector<char> out(32768);
    std::uint32_t produced = 0;
    ASSERT_EQ(e.ReadCompressedBlock(out.data(), 32768, produced), KEST_OK);
    ASSERT_EQ(produced, 16384u);
    EXPECT_EQ(std::memcmp(out.data(), raw.data(), raw.size()), 0);
}

TEST_F(LongFileDescriptorTest, CompressibleBlockIsFramedOnlyWhenShorter) {
    const std::vector<std::uint8_t> zeros(16384, 0);
    WriteEntry("z.dat", 16384, {zeros});
    const auto blocks = SplitBlocks(DataArea(0, 0));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].flag, 1u);
    EXPECT_LT(blocks[0].length, 16384u);
    ASSERT_GE(blocks[0].payload.size(), 4u);
    // A framed payload opens with the codec's own magic, apart from the signature in the 16-byte
    // block header before it.
    EXPECT_EQ(LoadLE32(blocks[0].payload.data()), BLOCK_MAGIC);

    CLongFileDescriptor e(&archive);
    ASSERT_EQ(e.Open(0, 0), KEST_OK);
    // Filled with 1 so that the zeros checked below can only have been written by the decoder.
    std::vector<char> out(32768, 1);
    std::uint32_t produced = 0;
    ASSERT_EQ(e.ReadCompressedBlock(out.data(), 32768, produced), KEST_OK);
    ASSERT_EQ(produced, 16384u);
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 16384, [](char c) { return c == 0; }));
}

// Only the flag and the length matter to a reader; a flag other than 1 means raw bytes.
TEST_F(LongFileDescriptorTest, ReaderLooksOnlyAtFlagAndLength) {
    // Writes a block by hand with an unknown signature, flag 2 and a nonzero reserved word. Only
    // the length of 5 is meaningful, and the read must still return "hello".
    CLongFileDescriptor e(&archive);
    ASSERT_EQ(e.Create("odd.dat"), KEST_OK);
    const auto h = Header(0xDEADBEEFu, 2, 5, 7);
    ASSERT_EQ(e.Write(Chars(h), 16), KEST_OK);
    ASSERT_EQ(e.Write("hello", 5), KEST_OK);
    // The two writes left the position at 16 + 5 = 21. Going back to 0 lands on the block header,
    // since positions do not count the record.
    ASSERT_EQ(e.SetFilePointer(0), KEST_OK);
    char out[64] = {};
    std::uint32_t produced = 0;
    ASSERT_EQ(e.ReadCompressedBlock(out, sizeof out, produced), KEST_OK);
    EXPECT_EQ(produced, 5u);
    EXPECT_EQ(std::string(out, 5), "hello");
}

TEST_F(LongFileDescriptorTest, FilePointerCountsFromTheEndOfTheRecord) {
    CLongFileDescriptor e(&archive);
    ASSERT_EQ(e.Create("p.dat"), KEST_OK);
    const auto first = RandomBytes(1000, 1);
    const auto second = RandomBytes(500, 2);
    ASSERT_EQ(e.WriteCompressedBlock(Chars(first), 1000), KEST_OK);
    ASSERT_EQ(e.WriteCompressedBlock(Chars(second), 500), KEST_OK);
    std::uint32_t pos = 0;
    ASSERT_EQ(e.GetFilePointer(pos), KEST_OK);
    // Random blocks are kept raw, so each costs its header plus its length: 1016 + 516 = 1532. The
    // 292 bytes of the record are not part of this.
    EXPECT_EQ(pos, 16u + 1000 + 16 + 500);
    std::uint32_t size = 0;
    ASSERT_EQ(e.GetFileDataSize(size), KEST_OK);
    // The position is at the end of the data here, so the two values must agree; both leave out
    // the record.
    EXPECT_EQ(size, pos);

    ASSERT_EQ(e.SetFilePointer(0), KEST_OK);
    std::vector<char> out(32768);
    std::uint32_t produced = 0;
    ASSERT_EQ(e.ReadCompressedBlock(out.data(), 32768, produced), KEST_OK);
    ASSERT_EQ(produced, 1000u);
    EXPECT_EQ(std::memcmp(out.data(), first.data(), 1000), 0);
    ASSERT_EQ(e.GetFilePointer(pos), KEST_OK);
    // Reading one block moves past its header and payload, to 1016, where the header of the second
    // block starts. Blocks can therefore be read one after another without seeking.
    EXPECT_EQ(pos, 16u + 1000);
}

// Prepares two unsuitable slots: slot 0 holds a deleted file, whose type has become 0, and slot 1
// a live descriptor of type 5 made through the base descriptor class. Opening either by position
// must fail and leave the handle closed.
TEST_F(LongFileDescriptorTest, OpenRefusesDescriptorsThatAreNoFileEntries) {
    {
        CLongFileDescriptor e(&archive);
        ASSERT_EQ(e.Create("gone.dat"), KEST_OK);
        ASSERT_EQ(e.Delete(), KEST_OK);
        EXPECT_EQ(e.IsOpen(), 0);
        CKestDescriptor other(&archive);
        DESCRIPTOR d{};
        d.type = 5;
        ASSERT_EQ(other.Create(&d), KEST_OK);
        ASSERT_EQ(other.Close(), KEST_OK);
    }
    EXPECT_EQ(TypeOf(0, 0), 0u);
    for (std::uint8_t slot : {0, 1}) {
        CLongFileDescriptor e(&archive);
        EXPECT_EQ(e.Open(0, slot), KEST_NOT_FILE_ENTRY);
        EXPECT_EQ(e.IsOpen(), 0);
    }
    CLongFileDescriptor e(&archive);
    // The status tells the kinds of failure apart: a name search that runs out of entries, a slot
    // that exists but holds no file, and slot 2, which was never allocated.
    EXPECT_EQ(e.Open("gone.dat"), KEST_NO_MORE_ENTRIES);
    EXPECT_EQ(e.Open(0, 2), KEST_NO_SUCH_DESCRIPTOR);
}

TEST_F(LongFileDescriptorTest, ReadOnlyArchive_CloseWritesNothingAndDeleteGives16) {
    WriteEntry("ro.dat", 3, {{1, 2, 3}});
    Reopen(1);
    // Comparing the whole archive file byte for byte catches any write, including a rewritten
    // record or descriptor that would leave the size unchanged.
    const auto before = ReadFileBytes(archivePath);

    CLongFileDescriptor e(&archive);
    ASSERT_EQ(e.Open("ro.dat"), KEST_OK);
    EXPECT_EQ(e.Close(), KEST_OK);
    EXPECT_EQ(ReadFileBytes(archivePath), before);

    ASSERT_EQ(e.Open("ro.dat"), KEST_OK);
    // Delete cannot rewrite the descriptor here, yet it still closes the handle. The entry itself
    // survives, which is why the Open by name below succeeds again on the same object.
    EXPECT_EQ(e.Delete(), KEST_NOT_REWRITTEN);
    EXPECT_EQ(e.IsOpen(), 0);
    EXPECT_EQ(ReadFileBytes(archivePath), before);
    EXPECT_EQ(e.Open("ro.dat"), KEST_OK);

    CLongFileDescriptor fresh(&archive);
    EXPECT_EQ(fresh.Create("new.dat"), KEST_READ_ONLY);
    EXPECT_EQ(fresh.IsOpen(), 0);
}

TEST_F(LongFileDescriptorTest, OpenByNameOnAnOpenHandleKeepsItsEntry) {
    WriteEntry("one.dat", 0, {});
    WriteEntry("two.dat", 0, {});
    CLongFileDescriptor e(&archive);
    ASSERT_EQ(e.Open("one.dat"), KEST_OK);
    // The second Open is refused before it changes the handle, so the record read afterwards must
    // still be that of one.dat.
    EXPECT_EQ(e.Open("two.dat"), KEST_FILE_ALREADY_OPEN);
    LONG_FILE_DATA info{};
    ASSERT_EQ(e.GetFileInfo(&info), KEST_OK);
    EXPECT_STREQ(info.name, "one.dat");
}

TEST_F(LongFileDescriptorTest, NamesUpTo255BytesFitLongerOnesAreRefused) {
    // The name field holds 256 bytes with its terminator. A name of 255 fills bytes 36 to 290 and
    // leaves byte 291 for the zero; a name of 256 would have no room for it.
    const std::string longest(255, 'n');
    const std::string tooLong(256, 'n');
    {
        CLongFileDescriptor e(&archive);
        ASSERT_EQ(e.Create(longest.c_str()), KEST_OK);
        ASSERT_EQ(e.Close(), KEST_OK);
    }
    const auto area = DataArea(0, 0);
    ASSERT_EQ(area.size(), 292u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&area[36]), 255), longest);
    EXPECT_EQ(area[291], 0);

    // Taken before the refused calls. Together with the missing slot 1 below, an unchanged end
    // position shows that the name is checked before anything is allocated.
    const std::int64_t end = archive.GetEndPosition();
    CLongFileDescriptor e(&archive);
    EXPECT_EQ(e.Create(tooLong.c_str()), KEST_NULL_ARGUMENT);
    EXPECT_EQ(e.Create(nullptr), KEST_NULL_ARGUMENT);
    EXPECT_EQ(e.IsOpen(), 0);
    std::int64_t offset = 0;
    EXPECT_EQ(archive.GetDescriptorOffset(0, 1, offset), KEST_NO_SUCH_DESCRIPTOR)
        << "a refused name must not allocate a descriptor";
    EXPECT_EQ(archive.GetEndPosition(), end);
    // Open treats an overlong name as one that is simply not found. The stored name equals its
    // first 255 bytes, so a search that cut the name to the field size would match wrongly.
    EXPECT_EQ(e.Open(tooLong.c_str()), KEST_NO_MORE_ENTRIES);
    EXPECT_EQ(e.Open(longest.c_str()), KEST_OK);
}

// A block header comes from the archive: its payload length must fit where it goes.
TEST_F(LongFileDescriptorTest, PayloadsThatDoNotFitAreRefusedBeforeReading) {
    struct Case {
        const char* name;
        std::uint32_t flag;
        std::uint32_t length;
    };
    // The read below offers 1000 bytes. A raw payload may be at most that long, so 1001 is the
    // first length refused; a framed one may reach 1000 + 4096 = 5096, so 5097 is. The huge
    // lengths lie so near the 32-bit limit that adding even 16 wraps to 0, which would let a
    // careless sum pass.
    const Case cases[] = {
        {"raw longer than the capacity", 0, 1001},
        {"raw of a huge length", 0, 0xFFFFFFF0u},
        {"framed longer than capacity + 4096", 1, 1000 + 4096 + 1},
        {"framed of a huge length", 1, 0xFFFFFFF0u},
    };
    // 6000 bytes are more than both 1001 and 5097, so in those cases the refusal cannot come from
    // running out of data.
    const auto payload = RandomBytes(6000, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLongFileDescriptor e(&archive);
        // The description of the case doubles as the entry name, so each case works on an entry of
        // its own.
        ASSERT_EQ(e.Create(c.name), KEST_OK);
        ASSERT_EQ(e.Write(Chars(Header(0xA1B2AAAAu, c.flag, c.length, 0)), 16), KEST_OK);
        ASSERT_EQ(e.Write(Chars(payload), static_cast<std::uint32_t>(payload.size())), KEST_OK);
        ASSERT_EQ(e.SetFilePointer(0), KEST_OK);
        // The 64 bytes past the stated capacity are a guard area: any overrun would replace an
        // 'x'. The check covers the first 1000 bytes too, since a refused block must leave the
        // output untouched.
        std::vector<char> out(1000 + 64, 'x');
        std::uint32_t produced = 12345;
        EXPECT_EQ(e.ReadCompressedBlock(out.data(), 1000, produced), KEST_DECOMPRESS_FAILED);
        EXPECT_EQ(produced, 12345u);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](char ch) { return ch == 'x'; }));
        std::uint32_t pos = 0;
        ASSERT_EQ(e.GetFilePointer(pos), KEST_OK);
        EXPECT_EQ(pos, 16u) << "the payload was not read";
        ASSERT_EQ(e.Close(), KEST_OK);
    }
}

// A framed block must decode into the capacity offered.
TEST_F(LongFileDescriptorTest, FramedBlockLargerThanTheCapacityGives19) {
    // The header length describes the framed payload, not the 16384 bytes it decodes to. The
    // decoder itself therefore has to respect the 1000 bytes offered.
    const std::vector<std::uint8_t> zeros(16384, 0);
    WriteEntry("z.dat", 16384, {zeros});
    CLongFileDescriptor e(&archive);
    ASSERT_EQ(e.Open(0, 0), KEST_OK);
    std::vector<char> out(1000);
    std::uint32_t produced = 0;
    EXPECT_EQ(e.ReadCompressedBlock(out.data(), 1000, produced), KEST_DECOMPRESS_FAILED);
}

TEST_F(LongFileDescriptorTest, ClosedHandleAndNullArguments) {
    CLongFileDescriptor e(&archive);
    LONG_FILE_DATA info{};
    std::uint32_t value = 7;
    char buf[16];
    EXPECT_EQ(e.Close(), KEST_HANDLE_NOT_OPEN);
    EXPECT_EQ(e.Delete(), KEST_HANDLE_NOT_OPEN);
    EXPECT_EQ(e.GetFileInfo(&info), KEST_HANDLE_NOT_OPEN);
    EXPECT_EQ(e.SetFileInfo(&info), KEST_HANDLE_NOT_OPEN);
    EXPECT_EQ(e.GetFilePointer(value), KEST_HANDLE_NOT_OPEN);
    EXPECT_EQ(e.SetFilePointer(0), KEST_HANDLE_NOT_OPEN);
    EXPECT_EQ(e.GetFileDataSize(value), KEST_HANDLE_NOT_OPEN);
    // The value was 7 before the refused getters, so at least one of them sets its output to 0
    // even on a closed handle. A refused block read, by contrast, leaves its count alone in the
    // capacity test above.
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(e.WriteCompressedBlock("abc", 3), KEST_HANDLE_NOT_OPEN);
    EXPECT_EQ(e.ReadCompressedBlock(buf, sizeof buf, value), KEST_HANDLE_NOT_OPEN);

    // From here the same object is open, so the statuses below come from the arguments and not
    // from the state of the handle.
    ASSERT_EQ(e.Create("n.dat"), KEST_OK);
    EXPECT_EQ(e.GetFileInfo(nullptr), KEST_NULL_ARGUMENT);
    EXPECT_EQ(e.SetFileInfo(nullptr), KEST_NULL_ARGUMENT);
    // The codec takes at most 65535 bytes per block.
    const std::vector<char> big(70000, 'a');
    // The call after this one claims 0xFFFFF000 bytes, and adding 4096 to that gives exactly 2^32,
    // which is 0 in 32 bits. It claims far more than the 70000 bytes behind the pointer, so it has
    // to be refused before any data is read.
    EXPECT_EQ(e.WriteCompressedBlock(big.data(), 70000), KEST_COMPRESS_FAILED);
    // A length whose scratch size cannot be formed.
    EXPECT_EQ(e.WriteCompressedBlock(big.data(), 0xFFFFF000u), KEST_NO_SCRATCH);
    std::uint32_t pos = 1;
    ASSERT_EQ(e.GetFilePointer(pos), KEST_OK);
    EXPECT_EQ(pos, 0u) << "refused blocks write nothing";

    // SetFileInfo keeps the position.
    ASSERT_EQ(e.WriteCompressedBlock("abcdef", 6), KEST_OK);
    // The record lies in front of the data, so rewriting it must not leave the position there; the
    // next block would otherwise overwrite the first. It has to stay at 22.
    ASSERT_EQ(e.GetFileInfo(&info), KEST_OK);
    info.file_size = 6;
    ASSERT_EQ(e.SetFileInfo(&info), KEST_OK);
    ASSERT_EQ(e.GetFilePointer(pos), KEST_OK);
    EXPECT_EQ(pos, 16u + 6);
}

// Makes the scratch buffer members callable from the test through using-declarations and inherits
// the constructors. It adds no behaviour, so what is measured is the real class.
class ScratchProbe : public CLongFileDescriptor {
public:
    using CLongFileDescriptor::CLongFileDescriptor;
    using CLongFileDescriptor::FreeScratchBuffer;
    using CLongFileDescriptor::InitScratchBuffer;
    using CLongFileDescriptor::ScratchSize;
};

TEST_F(LongFileDescriptorTest, ScratchBufferOnlyGrowsAndOutlivesCloseAndOpen) {
    ScratchProbe e(&archive);
    EXPECT_EQ(e.ScratchSize(), 0u);
    EXPECT_EQ(e.InitScratchBuffer(100), 1);
    // A request for 100 gives 2148 bytes, 2048 more than asked. The smaller request that follows
    // must keep this buffer.
    EXPECT_EQ(e.ScratchSize(), 2148u);
    EXPECT_EQ(e.InitScratchBuffer(50), 1);
    EXPECT_EQ(e.ScratchSize(), 2148u);

    ASSERT_EQ(e.Create("s.dat"), KEST_OK);
    const auto block = RandomBytes(16384, 5);
    ASSERT_EQ(e.WriteCompressedBlock(Chars(block), 16384), KEST_OK);
    EXPECT_EQ(e.ScratchSize(), 16384u + 4096);
    ASSERT_EQ(e.WriteCompressedBlock(Chars(block), 100), KEST_OK);
    EXPECT_EQ(e.ScratchSize(), 16384u + 4096);
    // The buffer belongs to the object and not to the open entry, so the size must be the same
    // after closing and opening again.
    ASSERT_EQ(e.Close(), KEST_OK);
    ASSERT_EQ(e.Open("s.dat"), KEST_OK);
    EXPECT_EQ(e.ScratchSize(), 16384u + 4096);
    std::vector<char> out(32768);
    std::uint32_t produced = 0;
    ASSERT_EQ(e.ReadCompressedBlock(out.data(), 32768, produced), KEST_OK);
    // Reading sizes the buffer by the capacity offered, 32768, and not by the 16384 bytes stored.
    // That makes room for the longest framed payload accepted, capacity + 4096 = 36864.
    EXPECT_EQ(e.ScratchSize(), 32768u + 4096);

    // A request that cannot be met returns 0 and also gives up the buffer held before, so the size
    // falls from 36864 to 0. Freeing again with nothing held must be harmless.
    EXPECT_EQ(e.InitScratchBuffer(0xFFFFFFFFu), 0);
    EXPECT_EQ(e.ScratchSize(), 0u);
    e.FreeScratchBuffer();
    EXPECT_EQ(e.ScratchSize(), 0u);
}

} // namespace
} // namespace kest::test
