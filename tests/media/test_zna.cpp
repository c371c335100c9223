/*
 * Drives CZNAFileSystem against real files in a scratch directory, covering both its return values
 * and the bytes it leaves on disk. Fixture tests start from a header-only or prebuilt container,
 * attach to it, then create, open, seek, read and write through small integer handles. Handles are
 * expected to be given out from 0 upwards, so literal handle numbers in the tests depend on which
 * earlier ones were closed. An entry's new length is held by its handle and stored on close or
 * detach, so whole-file comparisons come after one of those. The later tests cover attaching,
 * containers behind a stub, and directories with damaged records or links.
 */
#include "media/CZNAFileSystem.h"

#include "platform/Bytes.h"
#include "platform/CrtFile.h"
#include "support/Container.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace kest {
namespace {

using test::BuildContainer;
using test::ContainerEntry;
using test::ReadFileBytes;
using test::WrapInStub;
using test::WriteFileBytes;
using Bytes = std::vector<std::uint8_t>;

// Yields a header and nothing else: there is no directory block yet, so the first ZNAcreat on such
// a container has to add one before it can store an entry.
Bytes EmptyContainer() {
    const ZNA_HEADER header = MakeEmptyZnaHeader();
    Bytes b(sizeof header);
    StoreRecord(b.data(), header);
    return b;
}

// Overwrites bytes of a file in place, behind the file system's back.
void PatchFile(const std::string& path, std::size_t at, const Bytes& bytes) {
    // Opening with both in and out keeps the existing contents; out alone would truncate the file.
    // The stream's destructor flushes the bytes when the function returns, so the caller's next
    // read of the file sees them.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good());
}

// Stores v in little-endian order with no bounds check, so the caller must make sure that at + 4
// does not exceed the size of b.
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
    StoreLE32(b.data() + at, v);
}

// The fixture gives each test its own scratch directory and an unattached file system, so a test
// must call Attach, or open path_ itself, before using entries.
class Container : public ::testing::Test {
protected:
    void SetUp() override { fs_ = std::make_unique<CZNAFileSystem>(); }

    // Writes `bytes` as the container file and attaches to it.
    void Attach(const Bytes& bytes, unsigned char readOnly = 0) {
        // A failed ASSERT leaves this helper but not the calling test, and the macro compiles only
        // in functions returning void. That is why Create and ReadAll, which return values, use
        // EXPECT instead.
        ASSERT_TRUE(WriteFileBytes(path_, bytes));
        ASSERT_EQ(fs_->ZNAopenFile(path_.c_str(), readOnly), 0);
    }

    // Returns ZNAcreat's result with the handle still open and positioned after the written data,
    // so the caller must close it. Empty data makes no write call, because a zero-byte write is a
    // truncation request rather than a no-op.
    int Create(const std::string& name, const std::string& data, std::uint16_t type = 1) {
        const int h = fs_->ZNAcreat(name.c_str(), 0, type);
        if (h >= 0 && !data.empty()) {
            EXPECT_EQ(fs_->ZNAwrite(h, data.data(), static_cast<unsigned>(data.size())),
                      static_cast<int>(data.size()));
        }
        return h;
    }

    // Reads from the handle's current position, not from the start, until a read returns 0. A
    // negative result records a failure and also ends the loop, so an error cannot spin forever.
    std::string ReadAll(int h, unsigned chunk = 100) {
        std::string out;
        std::vector<char> buf(chunk);
        for (;;) {
            const int n = fs_->ZNAread(h, buf.data(), chunk);
            EXPECT_GE(n, 0);
            if (n <= 0) {
                return out;
            }
            out.append(buf.data(), static_cast<std::size_t>(n));
        }
    }

    // Collects names in directory order. A type of 0 matches entries of any type, while another
    // value filters on it.
    std::vector<std::string> FindAll(const char* pattern, std::uint16_t type = 0) {
        std::vector<std::string> names;
        ZNA_FIND_DATA find{};
        for (int r = fs_->ZNAfindfirst(pattern, &find, type); r == 0; r = fs_->ZNAfindnext(&find)) {
            names.emplace_back(find.name);
            // Stops a search that keeps yielding entries, such as one caught in a looping chain,
            // from hanging the test run.
            if (names.size() > 1000) {
                break;
            }
        }
        return names;
    }

    // Declaration order matters here: path_ is initialised from dir_, and fs_ comes last so that
    // it is destroyed first and closes the container before the directory object goes away.
    test::ScratchDir dir_;
    std::string path_ = dir_ / "box.zna";
    std::unique_ptr<CZNAFileSystem> fs_;
};

TEST_F(Container, FreshContainerLayout) {
    Attach(EmptyContainer());
    const int h = Create("KEDATA", std::string(100, 'k'));
    ASSERT_EQ(h, 0);
    ASSERT_EQ(fs_->ZNAclose(h), 0);
    ASSERT_EQ(fs_->ZNAcloseFileHandle(), 0);

    const Bytes file = ReadFileBytes(path_);
    // The data starts after the 20-byte header and one full directory block: 12 bytes of block
    // header plus 32 records of 48 bytes make 1548, and 20 + 1548 = 1568. The block takes its full
    // size even with a single entry in it.
    ASSERT_EQ(file.size(), 1568u + 100u);
    EXPECT_EQ(LoadLE32(file.data() + 8), 20u); // first block right after the header
    EXPECT_EQ(std::memcmp(file.data() + 20, "ZDIR", 4), 0);
    // The first record starts at 20 + 12 = 32. Within a record the length sits at 28, the 16-bit
    // type at 38 and the data offset at 40.
    EXPECT_EQ(LoadLE32(file.data() + 20 + 12 + 40), 1568u); // first entry's data
    EXPECT_EQ(LoadLE32(file.data() + 20 + 12 + 28), 100u);
    EXPECT_EQ(LoadLE16(file.data() + 20 + 12 + 38), 1u);
    // Comparing with the independently built image also covers the bytes that the field checks
    // above skip, such as unused records and padding.
    EXPECT_EQ(file, BuildContainer({{"KEDATA", Bytes(100, 'k'), 0, 1}}));
}

// A block holds 32 records, so entry number 33 forces a second block to be appended and linked
// from the first. Each handle is closed before the next create, which is why every create is
// expected to return 0.
TEST_F(Container, ThirtyThirdEntryChainsSecondBlock) {
    Attach(EmptyContainer());
    std::vector<ContainerEntry> expected;
    for (int i = 0; i < 33; ++i) {
        const std::string name = "entry" + std::to_string(i);
        const std::string data(static_cast<std::size_t>(10 + i), static_cast<char>('a' + i % 26));
        const int h = Create(name, data, static_cast<std::uint16_t>(1 + i % 3));
        ASSERT_EQ(h, 0) << name;
        ASSERT_EQ(fs_->ZNAclose(h), 0);
        expected.push_back(
            {name, Bytes(data.begin(), data.end()), 0, static_cast<std::uint16_t>(1 + i % 3)});
    }
    const std::vector<std::string> found = FindAll("*");
    ASSERT_EQ(found.size(), 33u);
    EXPECT_EQ(found[0], "entry0");
    EXPECT_EQ(found[32], "entry32");
    // Types cycle 1, 2, 3, so type 2 belongs to i = 1, 4, ..., 31, which is 11 entries.
    EXPECT_EQ(FindAll("*", 2).size(), 11u);
    ASSERT_EQ(fs_->ZNAcloseFileHandle(), 0);

    const Bytes file = ReadFileBytes(path_);
    const Bytes built = BuildContainer(expected);
    const std::size_t second = test::ContainerBlockOffset(built, 1);
    // The link to the next block is stored 4 bytes into a block, and the first block starts at 20.
    EXPECT_EQ(LoadLE32(file.data() + 20 + 4), second);
    EXPECT_EQ(file, built);
}

// The name field is 28 bytes including its terminator, so 27 characters is the longest name and 28
// is refused. Creating also refuses null, an empty name, type 0, and names containing pattern
// characters or path separators.
TEST_F(Container, NamesAllowedAndRefused) {
    Attach(EmptyContainer());
    EXPECT_EQ(Create(std::string(27, 'n'), "x"), 0);
    EXPECT_EQ(fs_->ZNAclose(0), 0);
    EXPECT_EQ(fs_->ZNAopen(std::string(27, 'N').c_str(), 0), 0);
    EXPECT_EQ(fs_->ZNAclose(0), 0);
    EXPECT_EQ(fs_->ZNAcreat(std::string(28, 'm').c_str(), 0, 1), -1);
    EXPECT_EQ(fs_->ZNAcreat("", 0, 1), -1);
    EXPECT_EQ(fs_->ZNAcreat(nullptr, 0, 1), -1);
    EXPECT_EQ(fs_->ZNAcreat("typeless", 0, 0), -1);
    for (const char* bad : {"a?b", "a*", "[a]", "a]", "a\x1A", "!a", "a`b", "a\\b", "a/b"}) {
        EXPECT_EQ(fs_->ZNAcreat(bad, 0, 1), -1) << bad;
    }
    ASSERT_EQ(Create("KEDATA", "payload"), 0);
    ASSERT_EQ(fs_->ZNAclose(0), 0);
    // Lookups by name go through the matcher: pattern characters and separators are refused.
    for (const char* bad : {"KEDAT?", "KEDAT*", "KE/DATA", "KEDATA\x1A", "[K]EDATA", "!X"}) {
        EXPECT_EQ(fs_->ZNAopen(bad, 0), -1) << bad;
    }
    // A prefix of an existing name is not a match; the whole name has to agree.
    EXPECT_EQ(fs_->ZNAopen("KEDAT", 0), -1);
    EXPECT_EQ(fs_->ZNAopen(nullptr, 0), -1);
    // Only the 27-character name and KEDATA exist, which shows that none of the refused creates
    // left a record behind.
    EXPECT_EQ(FindAll("*", 0).size(), 2u);
}

// Case is ignored for opening, searching and detecting duplicates, yet the stored spelling is what
// a search reports.
TEST_F(Container, NamesIgnoreCase) {
    Attach(EmptyContainer());
    ASSERT_EQ(Create("KEDATA", "archive bytes"), 0);
    ASSERT_EQ(fs_->ZNAclose(0), 0);
    const int h = fs_->ZNAopen("kedata", 1);
    ASSERT_EQ(h, 0);
    EXPECT_EQ(ReadAll(h), "archive bytes");
    EXPECT_EQ(fs_->ZNAcreat("Kedata", 0, 1), -1);
    EXPECT_EQ(FindAll("*kedata*"), std::vector<std::string>{"KEDATA"});
    // The pattern is matched character by character: ? takes the E and [a-c] takes the first A of
    // KEDATA.
    EXPECT_EQ(FindAll("k?d[a-c]ta"), std::vector<std::string>{"KEDATA"});
    EXPECT_TRUE(FindAll("*kedata*", 2).empty());
}

TEST_F(Container, FindReportsEntryFields) {
    Attach(EmptyContainer());
    ASSERT_GE(fs_->ZNAcreat("one.dat", 7, 3), 0);
    ASSERT_EQ(fs_->ZNAwrite(0, "12345", 5), 5);
    ASSERT_EQ(fs_->ZNAclose(0), 0);
    ZNA_FIND_DATA find{};
    ASSERT_EQ(fs_->ZNAfindfirst("*.DAT", &find, 3), 0);
    EXPECT_STREQ(find.name, "one.dat");
    EXPECT_EQ(find.length, 5u);
    EXPECT_EQ(find.value, 7u);
    EXPECT_EQ(find.type, 3u);
    // Asking twice checks that a finished search stays finished instead of starting over from the
    // first block.
    EXPECT_EQ(fs_->ZNAfindnext(&find), -1);
    EXPECT_EQ(fs_->ZNAfindnext(&find), -1);
    // Patterns have the same limit as names: 28 characters are refused even though they would
    // match, and 27 are accepted.
    EXPECT_EQ(fs_->ZNAfindfirst(std::string(28, '*').c_str(), &find, 0), -1);
    EXPECT_EQ(fs_->ZNAfindfirst(std::string(27, '*').c_str(), &find, 0), 0);
    EXPECT_EQ(fs_->ZNAfindfirst("*", nullptr, 0), -1);
    EXPECT_EQ(fs_->ZNAfindfirst(nullptr, &find, 0), -1);
}

// Entry data is stored back to back, so A's ten bytes are followed directly by B's. A can be
// rewritten in place but cannot grow, while B can, because nothing comes after it.
TEST_F(Container, EntryGrowsOnlyWhileItEndsTheFile) {
    Attach(EmptyContainer());
    const int a = Create("A", "0123456789");
    const int b = Create("B", "bb");
    ASSERT_EQ(a, 0);
    ASSERT_EQ(b, 1);
    ASSERT_EQ(fs_->ZNAlseek(a, 0, 0), 0);
    EXPECT_EQ(fs_->ZNAwrite(a, "xyz", 3), 3); // within its length
    ASSERT_EQ(fs_->ZNAlseek(a, 8, 0), 8);
    // Bytes 8 to 10 would pass the length of 10. The write is refused as a whole rather than cut
    // to two bytes, which the later read of "xyz3456789" confirms.
    EXPECT_EQ(fs_->ZNAwrite(a, "pqr", 3), -1); // would run into B
    EXPECT_EQ(fs_->ZNAwrite(b, "more", 4), 4); // B ends the file
    ASSERT_EQ(fs_->ZNAclose(a), 0);
    ASSERT_EQ(fs_->ZNAclose(b), 0);
    const int ra = fs_->ZNAopen("a", 0);
    EXPECT_EQ(ReadAll(ra), "xyz3456789");
    const int rb = fs_->ZNAopen("b", 0);
    EXPECT_EQ(ReadAll(rb), "bbmore");
}

// A zero-byte write on the entry that ends the file sets its length to the current position, here
// 20 down to 10. The file itself does not shrink, so ten leftover bytes follow the data and the
// entry can no longer grow.
TEST_F(Container, ZeroByteWriteTruncatesTheLastEntry) {
    Attach(EmptyContainer());
    const int h = Create("LAST", std::string(20, 't'));
    ASSERT_EQ(h, 0);
    const std::uint64_t size = test::FileSizeOf(path_);
    ASSERT_EQ(fs_->ZNAlseek(h, 10, 0), 10);
    EXPECT_EQ(fs_->ZNAwrite(h, "", 0), 0);
    EXPECT_EQ(fs_->ZNAlseek(h, 0, 2), 10);   // length is now 10
    EXPECT_EQ(fs_->ZNAwrite(h, "u", 1), -1); // the data no longer ends the file
    EXPECT_EQ(fs_->ZNAlseek(h, 5, 0), 5);
    EXPECT_EQ(fs_->ZNAwrite(h, "uu", 2), 2); // rewriting within the length still works
    ASSERT_EQ(fs_->ZNAclose(h), 0);
    EXPECT_EQ(test::FileSizeOf(path_), size);
    ZNA_FIND_DATA find{};
    ASSERT_EQ(fs_->ZNAfindfirst("last", &find, 0), 0);
    EXPECT_EQ(find.length, 10u);

    // On an entry that does not end the file a zero-byte write changes nothing.
    ASSERT_EQ(Create("NEXT", "n"), 0);
    const int first = fs_->ZNAopen("LAST", 0);
    ASSERT_EQ(fs_->ZNAlseek(first, 3, 0), 3);
    EXPECT_EQ(fs_->ZNAwrite(first, "", 0), 0);
    EXPECT_EQ(fs_->ZNAlseek(first, 0, 2), 10);
}

// The tail here is the last handle before the first free slot, not the highest open one. It may be
// positioned beyond the entry's length, while another handle may go no further than the length
// itself.
TEST_F(Container, OnlyTheTailHandleSeeksPastTheEnd) {
    Attach(EmptyContainer());
    ASSERT_EQ(Create("E", "0123456789"), 0);
    ASSERT_EQ(fs_->ZNAclose(0), 0);
    ASSERT_EQ(fs_->ZNAopen("E", 0), 0);
    EXPECT_EQ(fs_->ZNAlseek(0, 100, 0), 100); // only handle 0 open: it is the tail
    ASSERT_EQ(fs_->ZNAlseek(0, 4, 0), 4);
    ASSERT_EQ(fs_->ZNAopen("E", 0), 1);
    EXPECT_EQ(fs_->ZNAlseek(0, 11, 0), -1);
    EXPECT_EQ(fs_->ZNAlseek(0, 0, 1), 4);   // position unchanged
    EXPECT_EQ(fs_->ZNAlseek(0, 10, 0), 10); // the end itself is fine
    EXPECT_EQ(fs_->ZNAlseek(1, 5, 2), 15);
    // The offset is added modulo 2^32, so 0xFFFFFFFF acts as -1 and 15 becomes 14.
    EXPECT_EQ(fs_->ZNAlseek(1, 0xFFFFFFFFu, 1), 14); // wraps around: back by one
    // Handles 0, 1 and 3 open: the tail is 1.
    ASSERT_EQ(fs_->ZNAopen("E", 0), 2);
    ASSERT_EQ(fs_->ZNAopen("E", 0), 3);
    ASSERT_EQ(fs_->ZNAclose(2), 0);
    EXPECT_EQ(fs_->ZNAlseek(3, 20, 0), -1);
    EXPECT_EQ(fs_->ZNAlseek(1, 20, 0), 20);
    // Going below 0 on another handle is a position past the length: refused, unchanged.
    ASSERT_EQ(fs_->ZNAlseek(3, 6, 0), 6);
    // 0xFFFFFFF0 acts as -16, so 6 would become -10. Seen as unsigned, that is far beyond the
    // length of 10.
    EXPECT_EQ(fs_->ZNAlseek(3, 0xFFFFFFF0u, 1), -1);
    EXPECT_EQ(fs_->ZNAlseek(3, 0, 1), 6);
    // On the tail handle a negative position is refused and resets to 0.
    ASSERT_EQ(fs_->ZNAlseek(1, 6, 0), 6);
    EXPECT_EQ(fs_->ZNAlseek(1, 0xFFFFFFF0u, 1), -1);
    EXPECT_EQ(fs_->ZNAlseek(1, 0, 1), 0);
    EXPECT_EQ(fs_->ZNAlseek(3, 0, 3), -1);
    EXPECT_EQ(fs_->ZNAlseek(2, 0, 0), -1); // closed
    EXPECT_EQ(fs_->ZNAlseek(20, 0, 0), -1);
    EXPECT_EQ(fs_->ZNAlseek(-1, 0, 0), -1);
}

// Create already holds handle 0, so the loop fills the remaining slots. With the table full, both
// open and create fail, and a freed slot is the one handed out next.
TEST_F(Container, TwentyHandlesAtMost) {
    Attach(EmptyContainer());
    ASSERT_EQ(Create("E", "e"), 0);
    for (int h = 1; h < ZNA_MAX_HANDLES; ++h) {
        ASSERT_EQ(fs_->ZNAopen("E", 0), h);
    }
    EXPECT_EQ(fs_->ZNAopen("E", 0), -1);
    EXPECT_EQ(fs_->ZNAcreat("F", 0, 1), -1);
    ASSERT_EQ(fs_->ZNAclose(7), 0);
    EXPECT_EQ(fs_->ZNAopen("E", 0), 7);
    EXPECT_EQ(fs_->ZNAclose(7), 0);
    EXPECT_EQ(fs_->ZNAclose(7), -1);
}

// Short reads are served from a cache of 8192 bytes, while a read of 4096 goes to the file. The
// test tells the two apart by changing the file directly and checking whether old or new bytes
// come back.
TEST_F(Container, LongReadsBypassTheCache) {
    const Bytes data = test::RandomBytes(10000, 6);
    Attach(BuildContainer({{"BIG", data}}));
    const std::size_t dataAt = 1568;
    const int h = fs_->ZNAopen("BIG", 0);
    ASSERT_EQ(h, 0);
    char small[16] = {};
    ASSERT_EQ(fs_->ZNAread(h, small, 10), 10); // fills the cache from position 0
    EXPECT_EQ(std::memcmp(small, data.data(), 10), 0);

    // Change the data behind the handle's back.
    PatchFile(path_, dataAt + 10, Bytes(10, 0xEE));
    PatchFile(path_, dataAt + 5000, Bytes(10, 0xEE));

    ASSERT_EQ(fs_->ZNAread(h, small, 10), 10);
    EXPECT_EQ(std::memcmp(small, data.data() + 10, 10), 0) << "served from the cache";
    ASSERT_EQ(fs_->ZNAlseek(h, 4990, 0), 4990);
    // The range 4990 to 5005 includes the patched bytes from 5000 on, so getting the original data
    // proves that the cache was used.
    ASSERT_EQ(fs_->ZNAread(h, small, 16), 16);
    EXPECT_EQ(std::memcmp(small, data.data() + 4990, 16), 0) << "still inside the cached 8192";

    std::vector<char> big(4096);
    ASSERT_EQ(fs_->ZNAlseek(h, 0, 0), 0);
    ASSERT_EQ(fs_->ZNAread(h, big.data(), 4096), 4096);
    EXPECT_EQ(static_cast<std::uint8_t>(big[10]), 0xEE) << "read straight from the file";
    EXPECT_EQ(static_cast<std::uint8_t>(big[19]), 0xEE);

    // A write empties the cache.
    ASSERT_EQ(fs_->ZNAlseek(h, 0, 0), 0);
    ASSERT_EQ(fs_->ZNAwrite(h, "Z", 1), 1);
    ASSERT_EQ(fs_->ZNAread(h, small, 16), 16);
    // The one-byte write left the position at 1, so small[9] holds data byte 10, the first patched
    // one.
    EXPECT_EQ(static_cast<std::uint8_t>(small[9]), 0xEE);

    // The end of the data.
    ASSERT_EQ(fs_->ZNAlseek(h, 9995, 0), 9995);
    EXPECT_EQ(fs_->ZNAread(h, small, 16), 5);
    EXPECT_EQ(fs_->ZNAread(h, small, 16), 0);
    ASSERT_EQ(fs_->ZNAlseek(h, 5000, 0), 5000);
    EXPECT_EQ(fs_->ZNAread(h, big.data(), 4096), 4096);
    // The previous read ended at 5000 + 4096 = 9096, leaving 10000 - 9096 = 904 bytes.
    EXPECT_EQ(fs_->ZNAread(h, big.data(), 4096), 904);
    EXPECT_EQ(fs_->ZNAread(7, small, 1), -1);
}

TEST_F(Container, CloseStoresLengthOnlyWhenChanged) {
    Attach(BuildContainer({{"E", Bytes(30, 'e')}}));
    const std::size_t lengthField = 20 + 12 + 28;
    int h = fs_->ZNAopen("E", 0);
    // Planting a different length on disk while the handle is open makes a rewrite visible: a
    // close that stored the handle's 30 would erase the 77.
    PatchFile(path_, lengthField, {77, 0, 0, 0}); // the handle's copy still says 30
    ASSERT_EQ(fs_->ZNAclose(h), 0);
    EXPECT_EQ(ReadFileBytes(path_)[lengthField], 77) << "unchanged length: block not rewritten";

    // The correct length must be back before the reopen, because the handle takes its copy of the
    // record at that point.
    PatchFile(path_, lengthField, {30, 0, 0, 0});
    h = fs_->ZNAopen("E", 0);
    ASSERT_EQ(fs_->ZNAlseek(h, 0, 2), 30);
    ASSERT_EQ(fs_->ZNAwrite(h, "++", 2), 2);
    ASSERT_EQ(fs_->ZNAclose(h), 0);
    EXPECT_EQ(ReadFileBytes(path_)[lengthField], 32);
}

// Detaching, destroying the object and attaching to another file must each store the lengths of
// handles that are still open, otherwise data just written would be missing from the directory.
TEST_F(Container, DetachWritesOpenLengths) {
    Attach(EmptyContainer());
    ASSERT_EQ(Create("KEDATA", std::string(50, 'd')), 0);
    ASSERT_EQ(fs_->ZNAcloseFileHandle(), 0);
    EXPECT_EQ(fs_->ZNAcloseFileHandle(), -1);
    EXPECT_EQ(fs_->ZNAopen("KEDATA", 0), -1); // detached

    ASSERT_EQ(fs_->ZNAopenFile(path_.c_str(), 0), 0);
    ASSERT_EQ(Create("MORE", std::string(5, 'm')), 0);
    fs_.reset(); // the destructor closes too
    const Bytes file = ReadFileBytes(path_);
    EXPECT_EQ(file, BuildContainer({{"KEDATA", Bytes(50, 'd')}, {"MORE", Bytes(5, 'm')}}));

    // Attaching another container first releases this one.
    const std::string other = dir_ / "other.zna";
    ASSERT_TRUE(WriteFileBytes(other, EmptyContainer()));
    fs_ = std::make_unique<CZNAFileSystem>();
    ASSERT_EQ(fs_->ZNAopenFile(path_.c_str(), 0), 0);
    const int h = fs_->ZNAopen("MORE", 0);
    ASSERT_EQ(fs_->ZNAlseek(h, 0, 2), 5);
    ASSERT_EQ(fs_->ZNAwrite(h, "++", 2), 2);
    ASSERT_EQ(fs_->ZNAopenFile(other.c_str(), 0), 0);
    EXPECT_EQ(fs_->ZNAopen("MORE", 0), -1);
    EXPECT_EQ(ReadFileBytes(path_),
              BuildContainer({{"KEDATA", Bytes(50, 'd')},
                              {"MORE", Bytes{'m', 'm', 'm', 'm', 'm', '+', '+'}}}));
}

// The container is attached read-only, so the create fails while writing. The duplicate name that
// follows is refused before that stage, and it also shows that the earlier error number does not
// linger.
TEST_F(Container, CreateFailuresAreNeverHandles) {
    Attach(BuildContainer({{"KEDATA", Bytes(4, 'k')}}), 1);
    EXPECT_EQ(fs_->ZNAopen("KEDATA", 1), 0);
    const int h = fs_->ZNAcreat("NEW", 0, 1);
    EXPECT_EQ(h, -1);
    EXPECT_NE(fs_->ZNAlastError(), 0) << "the write's error number is reported separately";
    EXPECT_EQ(fs_->ZNAcreat("KEDATA", 0, 1), -1);
    EXPECT_EQ(fs_->ZNAlastError(), 0) << "a refusal has no error number";
}

struct AttachCase {
    const char* what;
    Bytes file;
    int expected; // 0 attached, -1 not a container
};

// Each rejected image differs from a valid one in a single respect, or is too short or foreign
// altogether. The stub helper takes the container's position in KB.
TEST(ContainerAttach, RecognisesBareAndStubbedContainers) {
    const Bytes bare = BuildContainer({{"KEDATA", Bytes{'h', 'i'}}});
    Bytes badVersion = bare;
    Put32(badVersion, 4, 0x00020000);
    Bytes badOne = bare;
    Put32(badOne, 16, 2);
    Bytes stubNoContainer = WrapInStub(Bytes(40, 0), 5);
    Bytes stubPastEnd = WrapInStub({}, 5);
    // The stub points to 5 KB, but the file is resized to 1024 bytes, so the position lies beyond
    // its end.
    stubPastEnd.resize(1024);
    const std::vector<AttachCase> cases = {
        {"bare", bare, 0},
        {"behind a stub at 5 KB", WrapInStub(bare, 5), 0},
        {"behind a stub at 1 KB", WrapInStub(bare, 1), 0},
        {"stub without container", stubNoContainer, -1},
        {"stub with 0 at offset 18", WrapInStub(bare, 0), -1},
        {"stub pointing past the end", stubPastEnd, -1},
        {"version word", badVersion, -1},
        {"word at 16", badOne, -1},
        {"empty file", {}, -1},
        {"short file", {'Z', 'N', 'A'}, -1},
        {"header cut short", Bytes(bare.begin(), bare.begin() + 19), -1},
        {"plain bytes", Bytes(100, 'x'), -1},
    };
    test::ScratchDir dir;
    for (const AttachCase& c : cases) {
        const std::string path = dir / "f.bin";
        ASSERT_TRUE(WriteFileBytes(path, c.file));
        // Created inside the loop so that its destructor releases f.bin before the next case
        // overwrites the same path.
        CZNAFileSystem fs;
        EXPECT_EQ(fs.ZNAopenFile(path.c_str(), 1), c.expected) << c.what;
        EXPECT_EQ(fs.IsAttached(), c.expected == 0 ? 1 : 0) << c.what;
        if (c.expected == 0) {
            const int h = fs.ZNAopen("kedata", 1);
            ASSERT_EQ(h, 0) << c.what;
            char buf[4] = {};
            // Four bytes are requested from a two-byte entry, so the count shows that reading
            // stops at the entry's length even behind a stub.
            EXPECT_EQ(fs.ZNAread(h, buf, 4), 2) << c.what;
            EXPECT_EQ(std::string(buf, 2), "hi") << c.what;
        }
    }
}

// A failure to open the file returns the positive errno value, while a null path, a bad descriptor
// or a file without a container returns -1.
TEST(ContainerAttach, FileErrorsAndDescriptors) {
    test::ScratchDir dir;
    CZNAFileSystem fs;
    EXPECT_EQ(fs.ZNAopenFile((dir / "missing.zna").c_str(), 1), ENOENT);
    EXPECT_EQ(fs.IsAttached(), 0);
    EXPECT_EQ(fs.ZNAopenFile(nullptr, 1), -1);
    EXPECT_EQ(fs.ZNAsetFileHandle(-1), -1);

    // A descriptor that holds no container stays the caller's.
    const std::string path = dir / "plain.bin";
    ASSERT_TRUE(WriteFileBytes(path, Bytes(64, 'p')));
    const int fd = platform::CrtOpen(path, platform::kCrtReadOnly | platform::kCrtBinary);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fs.ZNAsetFileHandle(fd), -1);
    EXPECT_EQ(platform::CrtClose(fd), 0) << "still open for the caller";
}

// The stub is 2 KB long, so the entry's stored data offset of 1568 refers to byte 2048 + 1568 =
// 3616 of the file.
TEST(ContainerAttach, CreatesBehindAStub) {
    test::ScratchDir dir;
    const std::string path = dir / "setup.exe";
    const Bytes stub = WrapInStub(EmptyContainer(), 2);
    ASSERT_TRUE(WriteFileBytes(path, stub));
    {
        CZNAFileSystem fs;
        ASSERT_EQ(fs.ZNAopenFile(path.c_str(), 0), 0);
        const int h = fs.ZNAcreat("KEDATA", 0, 1);
        ASSERT_EQ(h, 0);
        ASSERT_EQ(fs.ZNAwrite(h, "stubbed", 7), 7);
        ASSERT_EQ(fs.ZNAcloseFileHandle(), 0);
    }
    // Offsets inside the container are relative to its start at 2048.
    EXPECT_EQ(
        ReadFileBytes(path),
        WrapInStub(BuildContainer({{"KEDATA", Bytes{'s', 't', 'u', 'b', 'b', 'e', 'd'}}}), 2));
}

// Hostile directories: every structure read from the file is checked.
TEST_F(Container, UnterminatedNamesAreSkipped) {
    Bytes file = BuildContainer({{"GOOD", Bytes(3, 'g')}, {"X", Bytes(3, 'x')}});
    const std::size_t rec = test::ContainerEntryRecordOffset(file, 1);
    std::memset(file.data() + rec, 'N', 28); // no terminator inside the 28 bytes
    Attach(file);
    EXPECT_EQ(FindAll("*"), std::vector<std::string>{"GOOD"});
    // 27 characters is the longest name a lookup accepts, so this checks that the unterminated
    // field is not cut to 27 and matched.
    EXPECT_EQ(fs_->ZNAopen(std::string(27, 'N').c_str(), 0), -1);
}

// Each case damages one link in a valid two-block chain. A search must end with -1 instead of
// looping or reading outside the file, and a create must not add an entry to a chain it cannot
// follow to its end.
TEST_F(Container, BadChainsEndTheSearch) {
    std::vector<ContainerEntry> entries;
    // Two full blocks, so that a create has to follow every link.
    for (int i = 0; i < 64; ++i) {
        entries.push_back({"e" + std::to_string(i), Bytes(1, 'x')});
    }
    const Bytes good = BuildContainer(entries);
    const std::size_t first = test::ContainerBlockOffset(good, 0);
    const std::size_t second = test::ContainerBlockOffset(good, 1);
    struct ChainCase {
        const char* what;
        std::size_t field;
        std::uint32_t value;
    };
    const ChainCase cases[] = {
        {"block links to itself", second + 4, static_cast<std::uint32_t>(second)},
        {"block links back", second + 4, static_cast<std::uint32_t>(first)},
        {"blocks overlap", first + 4, static_cast<std::uint32_t>(first + 100)},
        {"block past the end", second + 4, static_cast<std::uint32_t>(good.size())},
        {"block cut by the end", second + 4, static_cast<std::uint32_t>(good.size() - 10)},
        {"far past the end", first + 4, 0xFFFFFFF0u},
        {"first block inside the header", 8, 4},
    };
    for (const ChainCase& c : cases) {
        Bytes file = good;
        Put32(file, c.field, c.value);
        ASSERT_TRUE(WriteFileBytes(path_, file));
        CZNAFileSystem fs;
        ASSERT_EQ(fs.ZNAopenFile(path_.c_str(), 0), 0) << c.what;
        ZNA_FIND_DATA find{};
        int found = 0;
        // A pattern that matches nothing forces the search through the whole reachable chain,
        // damaged link included.
        int r = fs.ZNAfindfirst("nothing-matches", &find, 0);
        for (; r == 0 && found < 100; r = fs.ZNAfindnext(&find)) {
            ++found;
        }
        EXPECT_EQ(r, -1) << c.what;
        // A block value of 0 marks the search as over.
        EXPECT_EQ(find.block, 0u) << c.what;
        // Entries in front of the damaged link can still be found. Only a bad first-block offset
        // in the header leaves nothing reachable.
        EXPECT_EQ(fs.ZNAfindfirst("*", &find, 0) == 0 ? 1 : 0,
                  std::string(c.what) == "first block inside the header" ? 0 : 1)
            << c.what;
        // A full chain that cannot be walked to its end gets no new entry.
        EXPECT_EQ(fs.ZNAcreat("fresh", 0, 1), -1) << c.what;
    }
}

// Lengths and offsets in a record may exceed the file, so reads are limited by the actual file
// size as well. Small and large requests are both tried, since they take the cached and the direct
// path.
TEST_F(Container, ReadsStayInsideTheFile) {
    Bytes file = BuildContainer({{"SHORT", Bytes(100, 's')}, {"AWAY", Bytes(8, 'a')}});
    const std::size_t shortRec = test::ContainerEntryRecordOffset(file, 0);
    const std::size_t awayRec = test::ContainerEntryRecordOffset(file, 1);
    Put32(file, shortRec + 28, 100000);     // claims far more than the file holds
    Put32(file, awayRec + 40, 0xFFFFFF00u); // data far past the end
    Attach(file);
    std::vector<char> buf(8192, '?');
    int h = fs_->ZNAopen("SHORT", 0);
    const std::size_t available = file.size() - 1568; // its 100 bytes, then AWAY's data
    EXPECT_EQ(fs_->ZNAread(h, buf.data(), 10), 10);
    // The file holds 100 + 8 = 108 bytes from offset 1568 on. After the first 10, a request for
    // 200 gets the remaining 98.
    EXPECT_EQ(fs_->ZNAread(h, buf.data(), 200), static_cast<int>(available - 10));
    EXPECT_EQ(fs_->ZNAread(h, buf.data(), 200), 0);
    ASSERT_EQ(fs_->ZNAlseek(h, 0, 0), 0);
    EXPECT_EQ(fs_->ZNAread(h, buf.data(), 8192), static_cast<int>(available));
    h = fs_->ZNAopen("AWAY", 0);
    EXPECT_EQ(fs_->ZNAread(h, buf.data(), 8), 0);
    EXPECT_EQ(fs_->ZNAread(h, buf.data(), 8192), 0);
}

} // namespace
} // namespace kest
