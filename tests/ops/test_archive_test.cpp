// The streamed test of a whole archive: used slots of an undefined type are damage,
// wherever they stand in the chain; the bytes of the sound entries are split exactly
// into decoded and raw ones; the listed form reports what the streamed one finds.
#include "archive/CKestArchive.h"
#include "archive/Records.h"
#include "ops/ArchiveTest.h"
#include "platform/Bytes.h"
#include "platform/Status.h"
#include "support/JobArchive.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kest {
namespace {

using test::BlockForm;
using test::JobEntry;

// Runs the archive test over a generated archive and over damaged copies of it, and compares what
// it finds with the plan. RunTest opens a file, passes TestArchive a visitor whose callbacks fill
// an Outcome, and returns that with the summary and status. The test first checks the sound
// archive against byte counts taken from a separate reading, then overwrites the type of one
// descriptor per case and expects exactly one problem, at that block and slot. Each damaged file
// also goes through the TestArchive form that fills a report.
struct Outcome {
    int status = 0;
    ArchiveTestSummary summary;
    std::vector<ArchiveProblem> chain; // problems of no entry
    std::vector<std::string> entries;  // names, in the order met
    std::vector<std::string> damaged;  // names of entries with a problem
};

Outcome RunTest(const std::string& path) {
    Outcome o;
    CKestArchive archive;
    EXPECT_EQ(archive.OpenArchiveFile(path.c_str(), 1), KEST_OK);
    ArchiveTestVisitor visitor;
    // The problem pointer is null for an entry that has nothing wrong, so it must be tested before
    // its name is read.
    visitor.entry = [&](const ArchiveEntryInfo& e, const ArchiveProblem* p) {
        o.entries.emplace_back(e.name);
        if (p != nullptr) {
            o.damaged.push_back(p->name);
        }
    };
    visitor.problem = [&](const ArchiveProblem& p) { o.chain.push_back(p); };
    o.status = TestArchive(&archive, visitor, o.summary);
    (void)archive.Close(); // read only
    return o;
}

TEST(StreamedTest, UndefinedSlotTypesAreDamageAndBytesAreAccountedFor) {
    std::vector<JobEntry> entries;
    // 130 entries need a second descriptor block: entry 127 takes the last slot of the first one
    // and entry 129 lies in the second, which the cases below rely on.
    for (int i = 0; i < 130; ++i) {
        JobEntry e;
        e.name = "t" + std::to_string(i) + ".dat";
        e.contents = test::TableLikeBytes(static_cast<std::size_t>(1000 + 37 * i),
                                          static_cast<std::uint32_t>(i));
        // Turning through the three forms by index gives 44 raw, 43 current and 43 legacy entries,
        // so both byte counts have something to add up.
        e.form = i % 3 == 0 ? BlockForm::Raw : i % 3 == 1 ? BlockForm::Current : BlockForm::Legacy;
        entries.push_back(e);
    }
    test::ScratchDir dir;
    const std::string path = dir / "job.bin";
    ASSERT_EQ(test::WriteJobArchive(path, entries), KEST_OK);
    const test::ReadArchive read = test::ReadJobArchive(path);
    ASSERT_EQ(read.entries.size(), entries.size());
    std::uint64_t raw = 0;
    std::uint64_t all = 0;
    for (const test::ReadEntry& e : read.entries) {
        for (std::size_t b = 0; b < e.blockFlags.size(); ++b) {
            // Only flag 1 marks a block that has to be decoded; a block with any other flag counts
            // as raw.
            raw += e.blockFlags[b] == 1 ? 0 : e.blockLengths[b];
            all += e.blockLengths[b];
        }
    }
    ASSERT_GT(raw, 0u);
    ASSERT_LT(raw, all);

    const Outcome sound = RunTest(path);
    EXPECT_EQ(sound.status, KEST_OK);
    EXPECT_EQ(sound.summary.entriesSound, 130u);
    EXPECT_EQ(sound.summary.rawBytes, raw);
    EXPECT_EQ(sound.summary.decodedBytes, all - raw);
    EXPECT_TRUE(sound.chain.empty());

    struct Case {
        const char* what;
        std::size_t entry; // whose descriptor gets the type
        std::uint32_t type;
    };
    const std::vector<Case> cases = {
        {"type 2 in the first block", 5, 2},
        {"type 0xFFFFFFFF in the last slot of the first block", 127, 0xFFFFFFFFu},
        {"type 7 in the second block", 129, 7},
    };
    const std::vector<std::uint8_t> original = test::ReadFileBytes(path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::ReadEntry& e = read.entries[c.entry];
        std::int64_t block = FIRST_BLOCK_OFFSET;
        // Follows the chain to the entry's block: the 64-bit value at byte 40 of a block is the
        // offset of the next. Offsets do not count the 12 bytes at the front of the file, hence
        // the + 12. Entry 5 takes no step, entry 129 takes one.
        for (std::uint32_t b = 0; b < e.blockIndex; ++b) {
            LoadRecord(block, original.data() + 12 + block + 40);
        }
        // Each case starts from the sound bytes again, or the damage would add up and the counts
        // of 1 below would fail.
        std::vector<std::uint8_t> bytes = original;
        StoreRecord(bytes.data() + 12 + SlotOffset(block, e.slot) + 16, c.type);
        const std::string damaged = dir / "damaged.bin";
        ASSERT_TRUE(test::WriteFileBytes(damaged, bytes));
        const Outcome o = RunTest(damaged);
        EXPECT_EQ(o.status, KEST_READ_FAILED);
        EXPECT_EQ(o.summary.undefinedSlots, 1u);
        EXPECT_EQ(o.summary.problemCount, 1u);
        EXPECT_EQ(o.entries.size(), 129u); // the entry is gone from every walk
        ASSERT_EQ(o.chain.size(), 1u);
        EXPECT_EQ(o.chain[0].blockIndex, e.blockIndex);
        EXPECT_EQ(o.chain[0].slot, int{e.slot});
        // The type is expected in decimal, so 0xFFFFFFFF has to appear as "type 4294967295".
        EXPECT_NE(o.chain[0].text.find("type " + std::to_string(c.type)), std::string::npos)
            << o.chain[0].text;
        // The listed form reports it too.
        CKestArchive archive;
        // Opening still succeeds, because the bad slot is for the test to report and not for the
        // open to refuse.
        ASSERT_EQ(archive.OpenArchiveFile(damaged.c_str(), 1), KEST_OK);
        ArchiveVerifyReport report;
        EXPECT_EQ(TestArchive(&archive, report), KEST_READ_FAILED);
        EXPECT_EQ(report.problemCount, 1u);
        ASSERT_EQ(report.problems.size(), 1u);
        EXPECT_EQ(report.problems[0].slot, int{e.slot});
        (void)archive.Close(); // read only
    }
}

} // namespace
} // namespace kest
