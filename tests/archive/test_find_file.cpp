// Entry enumeration: every entry in storage order across two blocks, whole
// names compared with only A to Z folded, deleted entries skipped, the end of
// a search (21), unbound and closed archives, and over-long names.
#include "ArchiveTestUtil.h"

namespace kest::test {
namespace {

// Fixture with an empty, writable archive that tests fill through Add. Entries get their slots in
// the order they are added, so the expected slot numbers follow from the order of the Add calls.
class FindFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CreateEmptyArchive(archive_, dir_ / "a.bin"), KEST_OK); }
    // Only the number of bytes matters, not their value: tests use the size to tell which entry
    // was found. A failed ASSERT ends this helper but not the calling test.
    void Add(const std::string& name, std::uint32_t size = 0) {
        ASSERT_EQ(AddEntry(archive_, name, std::vector<std::uint8_t>(size, 0x33)), KEST_OK);
    }

    ScratchDir dir_;
    CKestArchive archive_;
};

TEST_F(FindFileTest, EveryFormOfMatchAllReportsTheFirstEntry) {
    Add("first", 5);
    Add("second");
    // The cast gives the null pointer the type const char*, so that all three list elements agree
    // on one type.
    for (const char* all : {static_cast<const char*>(nullptr), "", "*.*"}) {
        CKestFindFile finder(&archive_);
        ASSERT_EQ(finder.FindFirstFileA(all), KEST_OK);
        EXPECT_STREQ(finder.GetFoundName(), "first");
        // The found size counts the file's data alone, without the 292 header bytes that a
        // descriptor's size includes.
        EXPECT_EQ(finder.GetFoundFileSize(), 5u);
        EXPECT_EQ(finder.GetFoundBlockIndex(), 0u);
        EXPECT_EQ(finder.GetFoundSlot(), 0u);
        ASSERT_EQ(finder.FindNextFileA(), KEST_OK);
        EXPECT_STREQ(finder.GetFoundName(), "second");
        EXPECT_EQ(finder.FindNextFileA(), KEST_NO_MORE_ENTRIES);
        // A finished search stays finished: asking again gives the same status and does not start
        // over.
        EXPECT_EQ(finder.FindNextFileA(), KEST_NO_MORE_ENTRIES);
        EXPECT_STREQ(finder.GetFoundName(), "second"); // kept until a new match
    }
}

TEST_F(FindFileTest, NamesAreComparedWholeWithOnlyAtoZFolded) {
    // The sizes are chosen as slot + 1, so the loop below can check slot and size against each
    // other. When adding entries, keep this pattern.
    Add("~task.dat", 1);
    Add("*.dat", 2);
    Add("Readme.TXT", 3);
    Add("\xc4rger.dat", 4);
    Add("~task.dat", 5); // a second entry of the same name
    // An asterisk or question mark inside a query is an ordinary character: "*.DAT" finds the
    // entry literally named "*.dat", while "*.txt" does not find "Readme.TXT". The bytes C4 and E4
    // stay different because they lie outside A to Z.
    const struct {
        const char* query;
        int status;
        std::uint8_t slot;
    } cases[] = {
        {"~task.dat", KEST_OK, 0},
        {"~TASK.DAT", KEST_OK, 0},
        {"task.dat", KEST_NO_MORE_ENTRIES, 0},
        {"~task.da", KEST_NO_MORE_ENTRIES, 0},
        {"~task.dat ", KEST_NO_MORE_ENTRIES, 0},
        {"*.DAT", KEST_OK, 1},
        {"*.txt", KEST_NO_MORE_ENTRIES, 0},
        {"README.txt", KEST_OK, 2},
        {"\xc4RGER.DAT", KEST_OK, 3},
        {"\xe4rger.dat", KEST_NO_MORE_ENTRIES, 0},
        {"?eadme.txt", KEST_NO_MORE_ENTRIES, 0},
    };
    for (const auto& c : cases) {
        // A new finder for each case makes sure that the empty name and zeros after a failed
        // search are not left from an earlier match.
        CKestFindFile finder(&archive_);
        EXPECT_EQ(finder.FindFirstFileA(c.query), c.status) << c.query;
        if (c.status == KEST_OK) {
            EXPECT_EQ(finder.GetFoundSlot(), c.slot) << c.query;
            EXPECT_EQ(finder.GetFoundFileSize(), c.slot + 1u) << c.query;
        } else {
            EXPECT_STREQ(finder.GetFoundName(), "") << c.query;
            EXPECT_EQ(finder.GetFoundSlot(), 0u);
            EXPECT_EQ(finder.GetFoundFileSize(), 0u);
        }
    }
    CKestFindFile finder(&archive_);
    ASSERT_EQ(finder.FindFirstFileA("~Task.Dat"), KEST_OK);
    EXPECT_STREQ(finder.GetFoundName(), "~task.dat");
    // The search goes on with the same query behind slot 0, passes the three other names and
    // reaches the duplicate in slot 4.
    ASSERT_EQ(finder.FindNextFileA(), KEST_OK);
    EXPECT_EQ(finder.GetFoundSlot(), 4u);
    EXPECT_EQ(finder.FindNextFileA(), KEST_NO_MORE_ENTRIES);
}

TEST_F(FindFileTest, HundredThirtyEntriesAcrossTwoBlocks) {
    for (int i = 0; i < 130; ++i) {
        Add("entry" + std::to_string(i));
    }
    // Reopening makes the listing depend on what was stored in the file, including the link to the
    // second block.
    ASSERT_EQ(archive_.Close(), KEST_OK);
    ASSERT_EQ(archive_.OpenArchiveFile((dir_ / "a.bin").c_str(), 1), KEST_OK);
    const Listing listing = ListEntries(archive_);
    ASSERT_EQ(listing.endStatus, KEST_NO_MORE_ENTRIES);
    ASSERT_EQ(listing.names.size(), 130u);
    for (std::size_t i = 0; i < 130; ++i) {
        EXPECT_EQ(listing.names[i], "entry" + std::to_string(i));
        // A block holds 128 slots, so entry 127 is at block 0, slot 127, and entry 129 at block 1,
        // slot 1.
        EXPECT_EQ(listing.places[i], (std::pair<std::uint32_t, std::uint32_t>(i / 128, i % 128)));
    }
    CKestFindFile finder(&archive_);
    ASSERT_EQ(finder.FindFirstFileA("ENTRY129"), KEST_OK);
    EXPECT_EQ(finder.GetFoundBlockIndex(), 1u);
    EXPECT_EQ(finder.GetFoundSlot(), 1u);
}

TEST_F(FindFileTest, DeletedEntriesAreSkipped) {
    Add("a");
    Add("b");
    Add("c");
    CKestDescriptor handle(&archive_);
    ASSERT_EQ(handle.Open(0, 1), KEST_OK);
    ASSERT_EQ(handle.Delete(), KEST_OK);
    EXPECT_EQ(ListEntries(archive_).names, (std::vector<std::string>{"a", "c"}));
    CKestFindFile finder(&archive_);
    // A deleted entry cannot be found by its exact name either, so skipping does not depend on the
    // match-all query.
    EXPECT_EQ(finder.FindFirstFileA("b"), KEST_NO_MORE_ENTRIES);
}

TEST_F(FindFileTest, OnlyEntryDeletedOrNoneAtAllEndsAtOnce) {
    // One finder is used before the entry exists and again after its deletion; each FindFirstFileA
    // starts a new search.
    CKestFindFile finder(&archive_);
    EXPECT_EQ(finder.FindFirstFileA(nullptr), KEST_NO_MORE_ENTRIES);
    Add("only");
    CKestDescriptor handle(&archive_);
    ASSERT_EQ(handle.Open(0, 0), KEST_OK);
    ASSERT_EQ(handle.Delete(), KEST_OK);
    EXPECT_EQ(finder.FindFirstFileA(nullptr), KEST_NO_MORE_ENTRIES);
    EXPECT_EQ(finder.FindNextFileA(), KEST_NO_MORE_ENTRIES);
}

TEST_F(FindFileTest, EmptyArchiveReopenedEndsAtOnce) {
    ASSERT_EQ(archive_.Close(), KEST_OK);
    ASSERT_EQ(archive_.OpenArchiveFile((dir_ / "a.bin").c_str(), 1), KEST_OK);
    const Listing listing = ListEntries(archive_);
    EXPECT_TRUE(listing.names.empty());
    EXPECT_EQ(listing.endStatus, KEST_NO_MORE_ENTRIES);
}

TEST_F(FindFileTest, FindNextBeforeFindFirstReportsOnlyEmptyNames) {
    Add("named");
    Add("");
    Add("other");
    CKestFindFile finder(&archive_);
    // Without a FindFirstFileA the query is empty and is compared as a plain name, so only slot 1
    // matches. The same empty string passed to FindFirstFileA would match everything.
    ASSERT_EQ(finder.FindNextFileA(), KEST_OK);
    EXPECT_EQ(finder.GetFoundSlot(), 1u);
    EXPECT_STREQ(finder.GetFoundName(), "");
    EXPECT_EQ(finder.FindNextFileA(), KEST_NO_MORE_ENTRIES);
}

TEST_F(FindFileTest, EntriesAddedBehindTheResumePointAreSeen) {
    Add("a");
    CKestFindFile finder(&archive_);
    ASSERT_EQ(finder.FindFirstFileA(nullptr), KEST_OK);
    // The entry is added while the search is under way. FindNextFileA looks at the archive's
    // current entries, not at a list taken when the search began.
    Add("b");
    ASSERT_EQ(finder.FindNextFileA(), KEST_OK);
    EXPECT_STREQ(finder.GetFoundName(), "b");
}

TEST_F(FindFileTest, UnboundIs8AndClosedArchiveIs4) {
    CKestFindFile unbound;
    EXPECT_EQ(unbound.FindFirstFileA(nullptr), KEST_NOT_ARCHIVE);
    EXPECT_EQ(unbound.FindNextFileA(), KEST_NOT_ARCHIVE);
    EXPECT_EQ(unbound.SetArchive(nullptr), KEST_NOT_ARCHIVE);
    CKestArchive closed;
    // The failed calls do no lasting harm to the finder: once bound, it reports the state of the
    // archive instead.
    ASSERT_EQ(unbound.SetArchive(&closed), KEST_OK);
    EXPECT_EQ(unbound.FindFirstFileA(nullptr), KEST_NOT_OPEN);
    EXPECT_EQ(unbound.FindNextFileA(), KEST_NOT_OPEN);
}

// A stored name has at most 255 characters, so a longer one finds nothing;
// the longest possible name is still found.
TEST_F(FindFileTest, OverlongNamesMatchNothing) {
    const std::string longest(255, 'n');
    Add(longest);
    CKestFindFile finder(&archive_);
    ASSERT_EQ(finder.FindFirstFileA(longest.c_str()), KEST_OK);
    EXPECT_EQ(std::string(finder.GetFoundName()), longest);
    // The 256-character query begins with the whole stored name, so cutting it to 255 characters
    // would wrongly give a match.
    for (std::size_t length : {256u, 257u, 4096u}) {
        const std::string name(length, 'n');
        EXPECT_EQ(finder.FindFirstFileA(name.c_str()), KEST_NO_MORE_ENTRIES) << length;
        EXPECT_EQ(finder.FindNextFileA(), KEST_NO_MORE_ENTRIES) << length;
        // The finder still held the 255-character name from the search above; a failed
        // FindFirstFileA clears it, unlike a FindNextFileA that reaches the end.
        EXPECT_STREQ(finder.GetFoundName(), "");
    }
}

} // namespace
} // namespace kest::test
