// The listing shared by the kest tool and the self-extracting stub: what it reports of
// each entry is checked against an independent reading of the archive's bytes, its
// storage forms against files laid out by hand, and its text against exact lines.
#include "archive/CKestArchive.h"
#include "ops/Listing.h"
#include "platform/Status.h"
#include "support/ArchiveBuilder.h"
#include "support/Container.h"
#include "support/JobArchive.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kest {
namespace {

using test::BlockForm;
using test::JobEntry;

// Ticks are 100 ns counted from 1601, so 10000000 of them make one second; the offsets and format
// cases below rest on that.
constexpr std::uint64_t kMay17 = 133604082000000000ull; // 2024-05-17T08:30:00Z

std::vector<JobEntry> MixedEntries() {
    std::vector<JobEntry> entries;
    auto add = [&](const char* name, std::vector<std::uint8_t> contents, BlockForm form,
                   std::uint32_t attributes, bool deleted = false) {
        JobEntry e;
        e.name = name;
        e.contents = std::move(contents);
        e.form = form;
        e.attributes = attributes;
        // The three times differ, one second before and two seconds after the write time, so a
        // listing that swapped two of them would fail the comparison.
        e.creation = kMay17 - 10000000;
        e.lastAccess = kMay17 + 20000000;
        e.lastWrite = kMay17;
        e.deleted = deleted;
        entries.push_back(std::move(e));
    };
    add("~task.dat", test::TableLikeBytes(40000, 1), BlockForm::Legacy, 0x20);
    add("SUB\\tables.dat", test::TableLikeBytes(50000, 2), BlockForm::Current, 0x21);
    add("noise.bin", test::RandomBytes(20000, 3), BlockForm::Raw, 0x80);
    add("gone.dat", test::TableLikeBytes(1000, 4), BlockForm::Current, 0x20, true);
    add("mixed.dat", test::TableLikeBytes(70000, 5), BlockForm::Mixed, 0x2027);
    // An entry without contents has no blocks at all, whatever form is named here, which is why
    // its stored size is later expected to be 0.
    add("empty.txt", {}, BlockForm::Raw, 0x20);
    return entries;
}

// Googletest builds a fresh fixture for each test, so each one gets its own scratch directory and
// its own job.bin and may write further files beside it.
class Listing : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_ / "job.bin";
        ASSERT_EQ(test::WriteJobArchive(path_, MixedEntries()), KEST_OK);
    }

    // Uses EXPECT rather than ASSERT because a fatal assertion can't be used in a function that
    // returns a value; after a failure the caller still receives whatever listing was filled in.
    // ListArchive has to return KEST_OK even for an archive with a damaged entry, since the damage
    // test comes through here too.
    ArchiveListing ListFile(const std::string& path, bool includeDeleted) {
        CKestArchive archive;
        ArchiveListing listing;
        EXPECT_EQ(archive.OpenArchiveFile(path.c_str(), 1), KEST_OK);
        EXPECT_EQ(ListArchive(archive, path, includeDeleted, listing), KEST_OK);
        return listing;
    }

    test::ScratchDir dir_;
    std::string path_;
};

TEST_F(Listing, EntriesAgreeWithAnIndependentReadingOfTheBlocks) {
    const test::ReadArchive expected = test::ReadJobArchive(path_);
    ASSERT_EQ(expected.status, 0);
    const ArchiveListing listing = ListFile(path_, false);
    // Fatal on purpose: the loop below indexes both lists with the same counter, so differing
    // lengths must stop the test first.
    ASSERT_EQ(listing.entries.size(), expected.entries.size());
    ASSERT_EQ(listing.entries.size(), 5u); // the deleted entry is left out
    const std::vector<JobEntry> written = MixedEntries();
    ListingTotals totals;
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
        const ListingEntry& e = listing.entries[i];
        const test::ReadEntry& r = expected.entries[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(e.name, r.name);
        EXPECT_EQ(e.blockIndex, r.blockIndex);
        EXPECT_EQ(e.slot, r.slot);
        EXPECT_EQ(e.size, r.contents.size());
        EXPECT_EQ(e.attributes, r.attributes);
        EXPECT_EQ(e.creationTime, r.creation);
        EXPECT_EQ(e.lastAccessTime, r.lastAccess);
        EXPECT_EQ(e.lastWriteTime, r.lastWrite);
        EXPECT_FALSE(e.deleted);
        EXPECT_EQ(e.status, 0);
        // Recomputes the stored size from the reader's blocks: each one counts its payload plus 16
        // bytes. A flag of 1 marks a framed block and any other value a raw one.
        std::uint64_t stored = 0;
        std::uint32_t framed = 0;
        std::uint32_t raw = 0;
        for (std::size_t b = 0; b < r.blockFlags.size(); ++b) {
            stored += 16 + r.payloadLengths[b];
            ++(r.blockFlags[b] == 1 ? framed : raw);
        }
        EXPECT_EQ(e.storedBytes, stored);
        EXPECT_EQ(e.rawBlocks, raw);
        // The flag says that a block is framed but not which of the two framed formats it has, so
        // just the sum can be compared here. The split is checked by entry after the loop.
        EXPECT_EQ(e.currentBlocks + e.legacyBlocks, framed);
        totals.size += e.size;
        totals.storedBytes += e.storedBytes;
    }
    // The block formats as written.
    EXPECT_EQ(listing.entries[0].legacyBlocks, 3u); // 40000 bytes in 16384-byte blocks
    EXPECT_EQ(listing.entries[0].currentBlocks, 0u);
    EXPECT_GT(listing.entries[1].currentBlocks, 0u);
    EXPECT_EQ(listing.entries[1].legacyBlocks, 0u);
    // 20000 bytes need two blocks, one of 16384 and one of 3616.
    EXPECT_EQ(listing.entries[2].rawBlocks, 2u);
    EXPECT_EQ(listing.entries[2].currentBlocks + listing.entries[2].legacyBlocks, 0u);
    // Index 3 is mixed.dat here, because the deleted entry before it was not listed; it must show
    // both framed formats.
    EXPECT_GT(listing.entries[3].legacyBlocks, 0u);
    EXPECT_GT(listing.entries[3].currentBlocks, 0u);
    EXPECT_EQ(listing.entries[4].storedBytes, 0u);
    EXPECT_EQ(listing.totals.files, 5u);
    EXPECT_EQ(listing.totals.deleted, 0u);
    EXPECT_EQ(listing.totals.size, totals.size);
    EXPECT_EQ(listing.totals.storedBytes, totals.storedBytes);
    EXPECT_EQ(listing.form, StorageForm::Plain);
    EXPECT_FALSE(listing.externalVolumes);
}

TEST_F(Listing, DeletedEntriesOnlyWhenAskedAndNotInTheTotals) {
    const ArchiveListing without = ListFile(path_, false);
    const ArchiveListing with = ListFile(path_, true);
    ASSERT_EQ(with.entries.size(), 6u);
    EXPECT_EQ(with.entries[3].name, "gone.dat");
    EXPECT_TRUE(with.entries[3].deleted);
    EXPECT_EQ(with.entries[3].size, 1000u);
    EXPECT_EQ(with.totals.files, 5u);
    EXPECT_EQ(with.totals.deleted, 1u);
    // Listing the deleted entry raises the deleted count but must leave both sums as they were, so
    // its 1000 bytes appear in its own row and nowhere in the totals.
    EXPECT_EQ(with.totals.size, without.totals.size);
    EXPECT_EQ(with.totals.storedBytes, without.totals.storedBytes);
    const auto lines = FormatListing(with);
    EXPECT_NE(lines[5].find("gone.dat  (deleted)"), std::string::npos) << lines[5];
    EXPECT_NE(lines.back().find("5 files, 1 deleted"), std::string::npos) << lines.back();
}

TEST_F(Listing, StorageFormsFromTheFilesOwnBytes) {
    // The same logical archive in a bare container and behind an "MZ" stub.
    const auto logical = test::LogicalBytes(test::ReadFileBytes(path_));
    const auto container = test::BuildContainer({{"KEDATA", logical}});
    ASSERT_TRUE(test::WriteFileBytes(dir_ / "bare.zna", container));
    ASSERT_TRUE(test::WriteFileBytes(dir_ / "job.exe", test::WrapInStub(container, 4)));
    EXPECT_EQ(ListFile(dir_ / "bare.zna", false).form, StorageForm::Container);
    const ArchiveListing sfx = ListFile(dir_ / "job.exe", false);
    EXPECT_EQ(sfx.form, StorageForm::SelfExtracting);
    EXPECT_EQ(sfx.entries.size(), 5u);
    EXPECT_EQ(FormatListing(sfx)[0], "Storage: sfx");

    // A set of numbered volumes.
    CKestArchive archive;
    ARCHIVE_HEADER header{};
    // A nonzero volume size makes CreateArchive write a numbered set. No entries are added, so the
    // form has to be recognised without any, and the same 3000 must come back in the storage line.
    header.volume_size = 3000;
    const std::string volumes = dir_ / "set.bin";
    ASSERT_EQ(archive.CreateArchive(volumes.c_str(), &header), KEST_OK);
    ASSERT_EQ(archive.Close(), KEST_OK);
    const ArchiveListing set = ListFile(volumes, false);
    EXPECT_EQ(set.form, StorageForm::Volumes);
    EXPECT_EQ(FormatListing(set)[0], "Storage: volumes (3000 bytes each)");
}

TEST_F(Listing, DamagedBlockChainIsReportedOnItsEntryAndTheRestIsListed) {
    // Make the first entry's first block claim more payload than its data area holds.
    test::ReadArchive read = test::ReadJobArchive(path_);
    ASSERT_EQ(read.status, 0);
    auto file = test::ReadFileBytes(path_);
    CKestArchive archive;
    ASSERT_EQ(archive.OpenArchiveFile(path_.c_str(), 1), KEST_OK);
    std::int64_t descriptorAt = 0;
    ASSERT_EQ(
        archive.GetDescriptorOffset(read.entries[0].blockIndex, read.entries[0].slot, descriptorAt),
        KEST_OK);
    std::int64_t dataAt = 0;
    // Descriptor offsets don't count the 12 bytes at the start of the file, so 12 is added to
    // reach the position in the raw image. The 8 bytes found 24 into the descriptor give the
    // offset of the entry's data, which needs the same 12 added below.
    std::memcpy(&dataAt, &file[12 + descriptorAt + 24], 8);
    ASSERT_EQ(archive.Close(), KEST_OK);
    const std::size_t payloadLength = 12 + dataAt + 292 + 8;
    // Byte 3 is the highest of the little-endian length, so the claim becomes at least 0x7F000000,
    // over two thousand million bytes for an entry of 40000, while still positive if read as a
    // signed number.
    file[payloadLength + 3] = 0x7F;
    const std::string damaged = dir_ / "damaged.bin";
    ASSERT_TRUE(test::WriteFileBytes(damaged, file));

    const ArchiveListing listing = ListFile(damaged, false);
    ASSERT_EQ(listing.entries.size(), 5u);
    // The very first block fails, so none is counted for this entry. The status is kept on the
    // entry and printed as the number in "damaged: 7", while the next entry is unaffected.
    EXPECT_EQ(listing.entries[0].status, KEST_READ_FAILED);
    EXPECT_EQ(listing.entries[0].legacyBlocks, 0u);
    EXPECT_EQ(listing.entries[1].status, 0);
    EXPECT_NE(FormatListing(listing)[2].find("~task.dat  (damaged: 7)"), std::string::npos);
}

TEST(ListingText, FieldFormats) {
    struct Attr {
        std::uint32_t word;
        const char* text;
    };
    // Bits 0x1, 0x2, 0x4 and 0x20 become the letters R, H, S and A; whatever is left follows in
    // hex after a plus sign. For 0x2021 that is R and A with 2000 left over, and for all bits set
    // the rest is ffffffd8.
    for (const Attr& c :
         {Attr{0, "----"}, Attr{0x1, "R---"}, Attr{0x27, "RHSA"}, Attr{0x20, "---A"},
          Attr{0x80, "----+80"}, Attr{0x2021, "R--A+2000"}, Attr{0xFFFFFFFF, "RHSA+ffffffd8"}}) {
        EXPECT_EQ(FormatAttributes(c.word), c.text) << c.word;
    }
    struct Time {
        std::uint64_t fileTime;
        const char* text;
    };
    // Zero means no time and prints a dash, while 1 is already a date. Fractions of a second are
    // cut off, not rounded: 9999999 ticks past 08:30:00 still print 08:30:00. The largest value
    // checks that the full unsigned range works, even with a five-digit year.
    for (const Time& c :
         {Time{0, "-"}, Time{1, "1601-01-01T00:00:00Z"},
          Time{116444736000000000ull, "1970-01-01T00:00:00Z"},
          Time{116444735990000000ull, "1969-12-31T23:59:59Z"},
          Time{kMay17 + 9999999, "2024-05-17T08:30:00Z"},
          Time{(951825600ull + 11644473600ull) * 10000000ull, "2000-02-29T12:00:00Z"},
          Time{0xFFFFFFFFFFFFFFFFull, "60056-05-28T05:36:10Z"}}) {
        EXPECT_EQ(FormatFileTime(c.fileTime), c.text) << c.fileTime;
    }
    // The arguments are stored bytes and then size. With both zero there is no ratio to give, but
    // 0 of 7 is a real 0.0%. Results round to the nearest tenth, so 2/3 gives 66.7%, and may pass
    // 100%: 20000 bytes in two raw blocks come to 20032.
    EXPECT_EQ(FormatRatio(0, 0), "-");
    EXPECT_EQ(FormatRatio(50, 100), "50.0%");
    EXPECT_EQ(FormatRatio(1, 3), "33.3%");
    EXPECT_EQ(FormatRatio(2, 3), "66.7%");
    EXPECT_EQ(FormatRatio(20032, 20000), "100.2%");
    EXPECT_EQ(FormatRatio(0, 7), "0.0%");
}

TEST(ListingText, ExactColumns) {
    ArchiveListing listing;
    listing.form = StorageForm::SelfExtracting;
    listing.externalVolumes = true;
    listing.volumeSize = 1000000;
    ListingEntry e;
    e.name = "SUB\\a.txt";
    e.size = 40000;
    e.storedBytes = 12345;
    e.attributes = 0x20;
    e.lastWriteTime = kMay17;
    e.currentBlocks = 3;
    listing.entries.push_back(e);
    // No walk runs in this test, so the totals are filled in by hand to match the single entry.
    listing.totals.files = 1;
    listing.totals.size = 40000;
    listing.totals.storedBytes = 12345;
    listing.totals.currentBlocks = 3;
    // Four lines, not five: the two adjacent literals of the entry row join into one string. The
    // ratio is 12345 / 40000 = 30.86%, shown as 30.9%, and a count of one prints "file" in the
    // singular.
    const std::vector<std::string> expected = {
        "Storage: sfx (external volumes, 1000000 bytes each)",
        "        Size       Stored  Ratio  Attr      Modified (UTC)        Blocks c/l/r  Name",
        "       40000        12345  30.9%  ---A      2024-05-17T08:30:00Z  3/0/0         "
        "SUB\\a.txt",
        "       40000        12345  30.9%                                  3/0/0         1 file",
    };
    EXPECT_EQ(FormatListing(listing), expected);
}

TEST(ListingText, ControlBytesOfNamesAreShownAsEscapes) {
    struct Case {
        std::string name, shown;
    };
    // Bytes below 0x20 and 0x7f turn into \x and two lowercase hex digits; a backslash and bytes
    // from 0x80 up pass unchanged. When adding cases, note that a hex escape in a C++ literal
    // swallows any hex digits that follow it.
    const std::vector<Case> cases = {
        {"a\x1b[2J\rb.dat", "a\\x1b[2J\\x0db.dat"},
        {"x\x1b]0;t\x07y", "x\\x1b]0;t\\x07y"},
        {"del\x7f\ttab", "del\\x7f\\x09tab"},
        {"SUB\\plain \xe9.dat", "SUB\\plain \xe9.dat"},
    };
    for (const Case& c : cases) {
        ArchiveListing listing;
        ListingEntry e;
        e.name = c.name;
        listing.entries.push_back(e);
        const std::vector<std::string> lines = FormatListing(listing);
        ASSERT_EQ(lines.size(), 4u);
        const std::string& line = lines[2];
        // The name is the last column, so comparing the end of the line checks it without
        // depending on the widths before it.
        EXPECT_EQ(line.substr(line.size() - c.shown.size()), c.shown) << line;
        EXPECT_EQ(FormatListingEntry(e), line);
        for (char ch : line) {
            // The cast matters where char is signed: 0xe9 would otherwise be negative and count as
            // a control byte.
            EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << line;
        }
    }
}

// Runs the visitor overload beside the collecting one and requires the same entries in the same
// order, with the same totals, while the summary itself holds no entries.
TEST_F(Listing, StreamedWalkSeesWhatTheListHolds) {
    for (bool includeDeleted : {false, true}) {
        SCOPED_TRACE(includeDeleted);
        const ArchiveListing whole = ListFile(path_, includeDeleted);
        CKestArchive archive;
        ASSERT_EQ(archive.OpenArchiveFile(path_.c_str(), 1), KEST_OK);
        std::vector<std::string> order;
        ListingVisitor visitor;
        visitor.head = [&](const ArchiveListing& head) {
            EXPECT_TRUE(order.empty());
            EXPECT_TRUE(head.entries.empty());
            order.push_back("head");
        };
        visitor.entry = [&](const ListingEntry& e) {
            // The head callback has already pushed one item, so the entry's index is one less than
            // the size. Were an entry to arrive before the head, the subtraction would wrap to a
            // huge value and the next assertion would catch it.
            const std::size_t i = order.size() - 1;
            ASSERT_LT(i, whole.entries.size());
            const ListingEntry& w = whole.entries[i];
            EXPECT_EQ(e.name, w.name);
            EXPECT_EQ(e.storedBytes, w.storedBytes);
            EXPECT_EQ(e.currentBlocks + e.legacyBlocks + e.rawBlocks,
                      w.currentBlocks + w.legacyBlocks + w.rawBlocks);
            EXPECT_EQ(e.deleted, w.deleted);
            order.push_back(e.name);
        };
        ArchiveListing summary;
        ASSERT_EQ(ListArchive(archive, path_, includeDeleted, visitor, summary), KEST_OK);
        // Catches a walk that stops early, which the checks inside the callback can't notice; the
        // extra one is the head.
        EXPECT_EQ(order.size(), whole.entries.size() + 1);
        EXPECT_TRUE(summary.entries.empty());
        EXPECT_EQ(summary.totals.files, whole.totals.files);
        EXPECT_EQ(summary.totals.deleted, whole.totals.deleted);
        EXPECT_EQ(summary.totals.storedBytes, whole.totals.storedBytes);
        EXPECT_EQ(summary.totals.size, whole.totals.size);
        EXPECT_EQ(FormatListingTotals(summary.totals), FormatListing(whole).back());
        (void)archive.Close(); // read only
    }
}

TEST(ListingText, ClosedArchiveIsRefused) {
    CKestArchive archive;
    ArchiveListing listing;
    // Leftover entries from an earlier use must be cleared even when the call is refused, so a
    // caller can't mistake them for a result.
    listing.entries.resize(2);
    EXPECT_EQ(ListArchive(archive, "none", false, listing), KEST_NOT_OPEN);
    EXPECT_TRUE(listing.entries.empty());
}

} // namespace
} // namespace kest
