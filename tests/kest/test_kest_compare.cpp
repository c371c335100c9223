// kest compare decoding both tables in lockstep: a table of converted archives that
// differ from the source in one byte, in length, in a damaged block, or only in how
// their blocks are cut; and a run writes nothing anywhere.
#include "KestTest.h"

#include "ops/JobTables.h"
#include "platform/FileSystem.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>

namespace {

using namespace kest::test;

// Builds the entry name from the library's own table list, so the entries count as job tables to
// compare. The index is not checked here; this file passes only 0 and 1.
std::string Table(int i) {
    return std::string(kest::kJobTableNames[static_cast<std::size_t>(i)]);
}

std::vector<JobEntry> Source() {
    // 150001 bytes in blocks of 7000 make 21 full blocks and a last one of 3001. Recut at 16384,
    // the same bytes share no block boundary with this form after offset 0, so a comparison has to
    // carry on across block ends on both sides.
    JobEntry big = TestEntry(Table(0), 150001, 1, BlockForm::Legacy);
    big.blockSize = 7000;
    std::vector<JobEntry> e = {big, TestEntry(Table(1), 40000, 2, BlockForm::Current)};
    // This name is in no job table, and its escape byte shows how each output format treats
    // control characters.
    e.push_back(TestEntry("a\x1b[2Jnote.txt", 10, 3, BlockForm::Raw));
    return e;
}

TEST(KestCompareLockstep, DifferencesAnywhereInTheBytesAndNothingElse) {
    struct Case {
        const char* what;
        // Edits the converted copy after its third entry is dropped, so only e[0] and e[1] exist.
        std::function<void(std::vector<JobEntry>&)> change;
        const char* state;      // of the first table
        const char* difference; // its first difference, or null
    };
    const std::vector<Case> cases = {
        {"blocks cut elsewhere, other forms",
         [](auto& e) {
             e[0].form = BlockForm::Current;
             e[0].blockSize = 16384;
             e[1].form = BlockForm::Raw;
             e[1].blockSize = 999;
         },
         "same", nullptr},
        {"last byte changed", [](auto& e) { e[0].contents.back() ^= 1; }, "different",
         "bytes differ"},
        {"first byte of the third block changed",
         [](auto& e) {
             e[0].form = BlockForm::Current;
             e[0].blockSize = 16384;
             // Offset 32768 starts the third block here, but in the source's 7000-byte cut it lies
             // 4768 bytes into the fifth block.
             e[0].contents[2 * 16384] ^= 0x40;
         },
         "different", "bytes differ"},
        {"one byte shorter", [](auto& e) { e[0].contents.pop_back(); }, "different",
         "bytes differ"},
        {"one byte longer", [](auto& e) { e[0].contents.push_back(7); }, "different",
         "bytes differ"},
    };
    ScratchDir dir;
    ScratchDir temp;
    ASSERT_EQ(WriteJobArchive(dir / "src.bin", Source()), 0);
#if !defined(_WIN32)
    // What a compare of an earlier version left when it was killed: its folder goes.
    const std::string userTemp = temp / ("travik-" + std::to_string(::getuid()));
    ASSERT_TRUE(kest::platform::MakeDirectory(userTemp));
    // Made once, before the loop, so the first compare run has to remove it; otherwise the
    // directory walk below meets it and fails.
    const std::string stale = userTemp + "/kest-compare-Ab12Cd";
    ASSERT_TRUE(kest::platform::MakeDirectory(stale));
    ASSERT_TRUE(WriteFileBytes(stale + "/.travik.lock", {}));
    ASSERT_TRUE(WriteFileBytes(stale + "/~task.dat", std::vector<std::uint8_t>(100, 1)));
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built afresh for each case so changes don't add up. The "same" case relies on Source()
        // giving equal contents at every call.
        std::vector<JobEntry> converted = Source();
        converted.pop_back(); // not a job table: a conversion leaves it behind
        c.change(converted);
        ASSERT_EQ(WriteJobArchive(dir / "dst.bin", converted), 0);
        const auto r = Kest({"compare", "--json", dir / "src.bin", dir / "dst.bin"}, {},
                            KestEnvironment(temp.path()));
        // Wrapped in a string because == on two char pointers would compare addresses.
        const bool same = std::string(c.state) == "same";
        EXPECT_EQ(r.exitCode, same ? 0 : 2) << r.out << r.err;
        const auto doc = ParseJson(r.out);
        // Text that doesn't parse yields a discarded value, which is no object, so the test stops
        // here before indexing it.
        ASSERT_TRUE(doc.is_object()) << r.out;
        EXPECT_EQ(doc["same"], same);
        EXPECT_EQ(doc["tables"][0]["state"], c.state);
        EXPECT_EQ(doc["tables"][1]["state"], "same");
        if (c.difference != nullptr) {
            EXPECT_EQ(doc["tables"][0]["differences"][0], c.difference);
        } else {
            EXPECT_TRUE(doc["tables"][0]["differences"].empty());
        }
        // Parsing the JSON gives back the real escape byte, whereas the text output further down
        // must show it as the four characters \x1b.
        EXPECT_EQ(doc["not_carried"][0]["name"], "a\x1b[2Jnote.txt");
        EXPECT_TRUE(doc["error"].is_null());
        // Nothing was put in the temporary folder (the user's private folder at most), so
        // an interruption can leave nothing.
        for (const auto& p : std::filesystem::recursive_directory_iterator(temp.path())) {
            EXPECT_TRUE(p.is_directory() && p.path().parent_path() == temp.path() &&
                        p.path().filename().string().rfind("travik-", 0) == 0)
                << p.path();
        }
        const auto text =
            Kest({"compare", dir / "src.bin", dir / "dst.bin"}, {}, KestEnvironment(temp.path()));
        EXPECT_EQ(text.exitCode, r.exitCode);
        EXPECT_NE(text.out.find("not carried over (not a job table): a\\x1b[2Jnote.txt\n"),
                  std::string::npos)
            << text.out;
    }
}

TEST(KestCompareLockstep, ADamagedBlockIsNamedAsWhatCannotBeExtracted) {
    ScratchDir dir;
    ScratchDir temp;
    ASSERT_EQ(WriteJobArchive(dir / "src.bin", Source()), 0);
    std::vector<JobEntry> converted = Source();
    // Only the storage form changes and the contents stay equal, so any difference reported for
    // this table comes from the damage below.
    converted[0].form = BlockForm::Current;
    ASSERT_EQ(WriteJobArchive(dir / "dst.bin", converted), 0);
    // Read while the archive is still intact, since the slot and the first payload's length are
    // needed to locate the second block.
    const ReadArchive read = ReadJobArchive(dir / "dst.bin");
    ASSERT_EQ(read.status, 0);
    std::vector<std::uint8_t> bytes = ReadFileBytes(dir / "dst.bin");
    std::int64_t data = 0;
    // The entry's data offset is stored 24 bytes into its slot and counts from byte 12 of the
    // file, hence the 12 added here and again below.
    kest::LoadRecord(data, bytes.data() + 12 +
                               kest::SlotOffset(kest::FIRST_BLOCK_OFFSET, read.entries[0].slot) +
                               24);
    // The second block's payload, past its magic.
    const std::size_t second =
        12 + static_cast<std::size_t>(data) + 292 + 16 + read.entries[0].payloadLengths[0] + 16 + 4;
    // With data = 5000 and a first payload of 3000 bytes, second is 12 + 5000 + 292 + 16 + 3000 +
    // 16 + 4 = 8340, and bytes 8340 to 8539 are overwritten. The file keeps its length and the
    // first block stays intact.
    for (std::size_t i = second; i < second + 200; ++i) {
        bytes[i] = 0xFF;
    }
    ASSERT_TRUE(WriteFileBytes(dir / "dst.bin", bytes));
    const auto r = Kest({"compare", "--json", dir / "src.bin", dir / "dst.bin"}, {},
                        KestEnvironment(temp.path()));
    // An unreadable table counts as a difference, with the same exit code as changed bytes.
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    const auto doc = ParseJson(r.out);
    ASSERT_TRUE(doc.is_object()) << r.out;
    const std::string difference = doc["tables"][0]["differences"][0];
    // Matches only the start of the message, leaving open which status the damaged block produces.
    EXPECT_EQ(difference.rfind("cannot be extracted from the converted archive: KEST_", 0), 0u)
        << difference;
}

} // namespace
