// The verification pass over an archive's file entries: sound archives of every block
// form give no problem, and each kind of damage (shifted, zeroed or overlapping records,
// data sizes and block lengths that do not add up, names without their zero byte,
// broken chains, blocks that do not decode) is reported at its descriptor with a status,
// whatever the name reads as. Entries that were never completed are skipped.
#include "ArchiveTestUtil.h"

#include "archive/ArchiveVerify.h"
#include "ops/ArchiveTest.h"
#include "packager/CFilePackager.h"
#include "support/Container.h"
#include "support/JobArchive.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <set>

namespace kest::test {
namespace {

enum class Pass { Structure, Decoding };

struct Outcome {
    int status = -1;
    ArchiveVerifyReport report;
    std::vector<ArchiveEntryInfo> visited;
    std::vector<std::string> visitedNames;
};

Outcome Verify(const std::string& path, Pass pass) {
    Outcome outcome;
    CKestArchive archive;
    // A damaged chain is opened as far as it goes, and verified all the same.
    (void)archive.OpenArchiveFile(
        path.c_str(), 1); // a damaged chain opens with a status; IsOpen is what counts here
    EXPECT_EQ(archive.IsOpen(), 1);
    auto visitor = [&](const ArchiveEntryInfo& e) {
        outcome.visited.push_back(e);
        outcome.visitedNames.emplace_back(e.name);
    };
    if (pass == Pass::Structure) {
        ArchiveVerifyOptions options;
        options.visitor = visitor;
        outcome.status = VerifyArchive(&archive, options, outcome.report);
    } else {
        outcome.status = TestArchive(&archive, outcome.report, visitor);
    }
    return outcome;
}

std::string Describe(const ArchiveVerifyReport& report) {
    std::string text;
    for (const ArchiveProblem& p : report.problems) {
        text += "(" + std::to_string(p.blockIndex) + "," + std::to_string(p.slot) + ") " +
                std::to_string(p.status) + " [" + p.name + "] " + p.text + "\n";
    }
    return text;
}

// A small job archive with every block form, several blocks per entry and an empty file.
std::vector<JobEntry> FiveEntries() {
    std::vector<JobEntry> entries(5);
    entries[0] = {"~task.dat", TableLikeBytes(40000, 1)};
    entries[0].form = BlockForm::Raw;
    entries[1] = {"x~imgtask.dat", TableLikeBytes(40000, 2)};
    entries[1].form = BlockForm::Mixed;
    entries[2] = {"~dbver.dat", TableLikeBytes(20000, 3)};
    entries[2].form = BlockForm::Current;
    entries[3] = {"~evt.dat", {}};
    entries[4] = {"~copyfile.dat", RandomBytes(5000, 4)};
    entries[4].form = BlockForm::Legacy;
    return entries;
}

// Logical offsets inside a one-block archive's bytes.
std::int64_t SlotAt(unsigned slot) {
    return SlotOffset(FIRST_BLOCK_OFFSET, slot);
}
DESCRIPTOR DescriptorOf(const std::vector<std::uint8_t>& logical, unsigned slot) {
    return RecordAt<DESCRIPTOR>(logical, SlotAt(slot));
}
void StoreDescriptor(std::vector<std::uint8_t>& logical, unsigned slot, const DESCRIPTOR& d) {
    StoreRecord(logical.data() + SlotAt(slot), d);
}
std::int64_t DataOf(const std::vector<std::uint8_t>& logical, unsigned slot) {
    return DescriptorOf(logical, slot).data_offset;
}
void AddToDataSize(std::vector<std::uint8_t>& logical, unsigned slot, std::int64_t delta) {
    DESCRIPTOR d = DescriptorOf(logical, slot);
    d.data_size = static_cast<std::uint32_t>(d.data_size + delta);
    StoreDescriptor(logical, slot, d);
}
// The first block header of an entry (behind its record).
std::int64_t FirstBlockOf(const std::vector<std::uint8_t>& logical, unsigned slot) {
    return DataOf(logical, slot) + LONG_FILE_DATA_SIZE;
}

struct Problem {
    int slot;
    int status;
};

struct DamageCase {
    const char* label;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::vector<Problem> problems; // in storage order, as the decoding pass reports them
    bool structureSeesIt;          // the pass without decoding reports the same
    const char* firstName;         // name reported with the first problem; null: none readable
};

// The name an overlapping descriptor's record reads as is whatever lies there.
const char* const kAnyName = "(any)";

void InsertZeroByte(std::vector<std::uint8_t>& logical, std::int64_t at) {
    logical.insert(logical.begin() + at, 0);
}

const DamageCase kDamage[] = {
    // Every byte still there, those behind shifted by one: the data offsets of the entries
    // behind point one byte early and their records read with an empty name.
    {"zero byte inserted at the third record",
     [](auto& l) { InsertZeroByte(l, DataOf(l, 2) + 10); },
     {{2, KEST_READ_FAILED}, {3, KEST_READ_FAILED}, {4, KEST_READ_FAILED}},
     true,
     ""},
    {"zero byte inserted in the first entry's block header",
     [](auto& l) { InsertZeroByte(l, FirstBlockOf(l, 0) + 9); },
     {{0, KEST_READ_FAILED},
      {1, KEST_READ_FAILED},
      {2, KEST_READ_FAILED},
      {3, KEST_READ_FAILED},
      {4, KEST_READ_FAILED}},
     true,
     "~task.dat"},
    {"4096 bytes zeroed over the first records",
     [](auto& l) { std::fill_n(l.begin() + DataOf(l, 0), 4096, 0); },
     {{0, KEST_READ_FAILED}},
     true,
     ""},
    // The zeros in the first entry's last raw block keep its length: not to be seen.
    {"4096 zero bytes over the second record",
     [](auto& l) { std::fill_n(l.begin() + DataOf(l, 1) - 100, 4096, 0); },
     {{1, KEST_READ_FAILED}},
     true,
     ""},
    // Moved one byte on, "x~imgtask.dat" reads as the job table "~imgtask.dat".
    {"shifted record reads as a job table's name",
     [](auto& l) {
         DESCRIPTOR d = DescriptorOf(l, 1);
         d.data_offset += 1;
         d.data_size -= 1;
         StoreDescriptor(l, 1, d);
     },
     {{1, KEST_READ_FAILED}},
     true,
     "~imgtask.dat"},
    {"data size one byte too large",
     [](auto& l) { AddToDataSize(l, 0, 1); },
     {{0, KEST_READ_FAILED}},
     true,
     "~task.dat"},
    {"data size 16 bytes too large",
     [](auto& l) { AddToDataSize(l, 4, 16); },
     {{4, KEST_READ_FAILED}},
     true,
     "~copyfile.dat"},
    {"data size one byte too small",
     [](auto& l) { AddToDataSize(l, 1, -1); },
     {{1, KEST_READ_FAILED}},
     true,
     "x~imgtask.dat"},
    {"data size of the empty file too large",
     [](auto& l) { AddToDataSize(l, 3, 20); },
     {{3, KEST_READ_FAILED}},
     true,
     "~evt.dat"},
    {"raw blocks hold one byte less than the recorded size",
     [](auto& l) { StoreLE32(l.data() + DataOf(l, 0) + 32, 40001); },
     {{0, KEST_READ_FAILED}},
     true,
     "~task.dat"},
    {"raw blocks hold one byte more than the recorded size",
     [](auto& l) { StoreLE32(l.data() + DataOf(l, 0) + 32, 39999); },
     {{0, KEST_TOO_MUCH_DATA}},
     true,
     "~task.dat"},
    // Only decoding tells what compressed blocks hold.
    {"compressed blocks hold one byte more than the recorded size",
     [](auto& l) { StoreLE32(l.data() + DataOf(l, 2) + 32, 19999); },
     {{2, KEST_TOO_MUCH_DATA}},
     false,
     "~dbver.dat"},
    {"compressed blocks hold one byte less than the recorded size",
     [](auto& l) { StoreLE32(l.data() + DataOf(l, 2) + 32, 20001); },
     {{2, KEST_READ_FAILED}},
     false,
     "~dbver.dat"},
    {"recorded size far beyond what the blocks can hold",
     [](auto& l) { StoreLE32(l.data() + DataOf(l, 2) + 32, 10000000); },
     {{2, KEST_READ_FAILED}},
     true,
     "~dbver.dat"},
    {"empty file with a recorded size",
     [](auto& l) { StoreLE32(l.data() + DataOf(l, 3) + 32, 1); },
     {{3, KEST_READ_FAILED}},
     true,
     "~evt.dat"},
    {"legacy block does not decode",
     [](auto& l) { std::fill_n(l.begin() + FirstBlockOf(l, 4) + 16, 64, 0xFF); },
     {{4, KEST_DECOMPRESS_FAILED}},
     false,
     "~copyfile.dat"},
    {"current block does not decode",
     [](auto& l) { std::fill_n(l.begin() + FirstBlockOf(l, 2) + 20, 64, 0xFF); },
     {{2, KEST_DECOMPRESS_FAILED}},
     false,
     "~dbver.dat"},
    {"data area of the second entry points at the first",
     [](auto& l) {
         DESCRIPTOR d = DescriptorOf(l, 1);
         d.data_offset = DataOf(l, 0);
         d.data_size = DescriptorOf(l, 0).data_size;
         StoreDescriptor(l, 1, d);
     },
     {{1, KEST_READ_FAILED}},
     true,
     "~task.dat"},
    {"data area of the fourth entry starts inside the third",
     [](auto& l) {
         DESCRIPTOR d = DescriptorOf(l, 3);
         d.data_offset -= 20;
         StoreDescriptor(l, 3, d);
     },
     {{3, KEST_READ_FAILED}},
     true,
     kAnyName},
    {"data area starts inside the descriptor block",
     [](auto& l) {
         DESCRIPTOR d = DescriptorOf(l, 0);
         d.data_offset = FIRST_BLOCK_OFFSET + 100;
         StoreDescriptor(l, 0, d);
     },
     {{0, KEST_READ_FAILED}},
     true,
     kAnyName},
    {"name without its zero byte",
     [](auto& l) { std::fill_n(l.begin() + DataOf(l, 2) + 36, 256, 'n'); },
     {{2, KEST_READ_FAILED}},
     true,
     nullptr},
    {"data area outside the archive",
     [](auto& l) {
         DESCRIPTOR d = DescriptorOf(l, 4);
         d.data_offset = std::int64_t{1} << 40;
         StoreDescriptor(l, 4, d);
     },
     {{4, KEST_READ_FAILED}},
     true,
     nullptr},
    {"data area behind the end of the storage",
     [](auto& l) {
         DESCRIPTOR d = DescriptorOf(l, 4);
         d.data_offset = static_cast<std::int64_t>(l.size()) + 1000;
         StoreDescriptor(l, 4, d);
     },
     {{4, KEST_READ_FAILED}},
     true,
     nullptr},
    {"used count above 128",
     [](auto& l) { l[FIRST_BLOCK_OFFSET + 48] = 200; },
     {{VERIFY_NO_SLOT, KEST_READ_FAILED}},
     true,
     nullptr},
    {"link back to the first block",
     [](auto& l) { StoreLE64(l.data() + FIRST_BLOCK_OFFSET + 40, FIRST_BLOCK_OFFSET); },
     {{VERIFY_NO_SLOT, KEST_READ_FAILED}},
     true,
     nullptr},
    // Never completed: skipped, whatever lies at its data offset.
    {"entry whose data size cannot hold a record",
     [](auto& l) {
         DESCRIPTOR d = DescriptorOf(l, 4);
         d.data_size = LONG_FILE_DATA_SIZE - 1;
         StoreDescriptor(l, 4, d);
     },
     {},
     true,
     nullptr},
};

class DamagedArchive : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedArchive, IsReportedAtItsDescriptor) {
    const DamageCase& c = GetParam();
    ScratchDir dir;
    const std::string sound = dir / "sound.bin";
    ASSERT_EQ(WriteJobArchive(sound, FiveEntries()), KEST_OK);
    std::vector<std::uint8_t> logical = LogicalOf(sound);
    c.damage(logical);
    std::vector<std::uint8_t> file = ReadFileBytes(sound);
    file.resize(kVolumeHeader);
    file.insert(file.end(), logical.begin(), logical.end());
    const std::string path = dir / "damaged.bin";
    ASSERT_TRUE(WriteFileBytes(path, file));

    for (const Pass pass : {Pass::Decoding, Pass::Structure}) {
        SCOPED_TRACE(pass == Pass::Decoding ? "decoding" : "structure only");
        const Outcome outcome = Verify(path, pass);
        const bool expectSeen = pass == Pass::Decoding || c.structureSeesIt;
        const std::vector<Problem> expected = expectSeen ? c.problems : std::vector<Problem>{};
        EXPECT_EQ(outcome.status, expected.empty() ? KEST_OK : KEST_READ_FAILED);
        ASSERT_EQ(outcome.report.problems.size(), expected.size()) << Describe(outcome.report);
        EXPECT_EQ(outcome.report.problemCount, expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const ArchiveProblem& p = outcome.report.problems[i];
            EXPECT_EQ(p.blockIndex, 0u);
            EXPECT_EQ(p.slot, expected[i].slot) << p.text;
            EXPECT_EQ(p.status, expected[i].status) << p.text;
            EXPECT_FALSE(p.text.empty());
        }
        if (!expected.empty() && c.firstName != kAnyName) {
            const ArchiveProblem& first = outcome.report.problems[0];
            EXPECT_EQ(first.hasName, c.firstName != nullptr) << first.text;
            EXPECT_EQ(first.name, c.firstName != nullptr ? c.firstName : "") << first.text;
        }
        // The visitor hears of every entry checked, with the status of its problem.
        for (const ArchiveEntryInfo& e : outcome.visited) {
            int status = KEST_OK;
            for (const ArchiveProblem& p : outcome.report.problems) {
                if (p.slot == e.slot) {
                    status = p.status;
                }
            }
            EXPECT_EQ(e.status, status) << "slot " << unsigned{e.slot};
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedArchive, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<DamageCase>& param) {
                             std::string name;
                             for (const char* p = param.param.label; *p != '\0'; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// No writer stores a block without payload: a reader would take it for a block that
// yields nothing while bytes remain.
TEST(ArchiveVerify, EmptyBlockIsDamage) {
    ArchiveBuilder builder;
    builder.AddFile("a.dat", {1, 2, 3});
    const std::int64_t data = builder.DataOffset(0);
    // An empty raw block in front of the real one: 16 more bytes of data area.
    std::vector<std::uint8_t>& bytes = builder.Bytes();
    const std::uint8_t emptyBlock[16] = {0xAA, 0xAA, 0xB2, 0xA1};
    bytes.insert(bytes.begin() + data + LONG_FILE_DATA_SIZE, emptyBlock, emptyBlock + 16);
    builder.Put32(builder.DescriptorOffset(0) + 20, LONG_FILE_DATA_SIZE + 16 + 16 + 3);
    ScratchDir dir;
    ASSERT_TRUE(builder.WritePlainFile(dir / "a.bin"));
    for (const Pass pass : {Pass::Decoding, Pass::Structure}) {
        const Outcome outcome = Verify(dir / "a.bin", pass);
        ASSERT_EQ(outcome.report.problems.size(), 1u);
        EXPECT_EQ(outcome.report.problems[0].fileBlock, 1u);
        EXPECT_EQ(outcome.report.problems[0].name, "a.dat");
    }
}

// One sound entry after another: archives written by the test builders in every block
// form, by the library's own packager, and held in a container.
struct SoundCase {
    const char* label;
    std::function<std::string(const ScratchDir&)> make; // returns the archive's path
    std::uint32_t entries;                              // file entries checked
};

std::string JobArchiveIn(const ScratchDir& dir, BlockForm form, std::uint32_t blockSize) {
    std::vector<JobEntry> entries = FiveEntries();
    for (JobEntry& e : entries) {
        e.form = form;
        e.blockSize = blockSize;
    }
    entries[1].deleted = true;
    const std::string path = dir / "job.bin";
    EXPECT_EQ(WriteJobArchive(path, entries), KEST_OK);
    return path;
}

std::string ContainerOf(const ScratchDir& dir, bool behindStub) {
    const std::string plain = JobArchiveIn(dir, BlockForm::Mixed, 16384);
    const std::vector<std::uint8_t> logical = LogicalOf(plain);
    std::vector<std::uint8_t> container =
        BuildContainer({{"README.TXT", {'h', 'i'}, 0, 1}, {"KEDATA", logical, 0, 1}});
    if (behindStub) {
        container = WrapInStub(container, 3);
    }
    const std::string path = dir / (behindStub ? "job.exe" : "job.zna");
    EXPECT_TRUE(WriteFileBytes(path, container));
    return path;
}

std::string PackagedArchive(const ScratchDir& dir) {
    const std::string path = dir / "packaged.bin";
    CKestArchive archive;
    EXPECT_EQ(CreateEmptyArchive(archive, path), KEST_OK);
    CFilePackager packager(&archive);
    const std::vector<std::vector<std::uint8_t>> contents = {
        TableLikeBytes(70000, 7), RandomBytes(20000, 8), {}, TableLikeBytes(16384, 9)};
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const std::string local = dir / ("file" + std::to_string(i) + ".dat");
        EXPECT_TRUE(WriteFileBytes(local, contents[i]));
        EXPECT_EQ(packager.AddFile(local.c_str(), dir.path().c_str()), KEST_OK);
    }
    EXPECT_EQ(archive.Close(), KEST_OK);
    return path;
}

std::string ManyEntries(const ScratchDir& dir) {
    ArchiveBuilder builder;
    for (int i = 0; i < 300; ++i) {
        builder.AddFile("e" + std::to_string(i),
                        std::vector<std::uint8_t>(static_cast<std::size_t>(i % 7), 'x'));
    }
    const std::string path = dir / "many.bin";
    EXPECT_TRUE(builder.WritePlainFile(path));
    return path;
}

std::string SampleJob(const ScratchDir&) {
    const char* source = std::getenv("KEST_SOURCE_DIR");
    return source == nullptr ? std::string() : std::string(source) + "/examples/sample-job.bin";
}

const SoundCase kSound[] = {
    {"legacy blocks", [](const ScratchDir& d) { return JobArchiveIn(d, BlockForm::Legacy, 16384); },
     4},
    {"current blocks",
     [](const ScratchDir& d) { return JobArchiveIn(d, BlockForm::Current, 16384); }, 4},
    {"raw blocks", [](const ScratchDir& d) { return JobArchiveIn(d, BlockForm::Raw, 16384); }, 4},
    {"mixed blocks of 32768 raw bytes",
     [](const ScratchDir& d) { return JobArchiveIn(d, BlockForm::Mixed, 32768); }, 4},
    {"mixed blocks of 1000 raw bytes",
     [](const ScratchDir& d) { return JobArchiveIn(d, BlockForm::Mixed, 1000); }, 4},
    {"written by the packager", PackagedArchive, 4},
    {"300 entries in three descriptor blocks", ManyEntries, 300},
    {"bare container", [](const ScratchDir& d) { return ContainerOf(d, false); }, 4},
    {"container behind a stub", [](const ScratchDir& d) { return ContainerOf(d, true); }, 4},
    {"the sample job file", SampleJob, 41},
};

class SoundArchive : public ::testing::TestWithParam<SoundCase> {};

TEST_P(SoundArchive, HasNoProblem) {
    ScratchDir dir;
    const std::string path = GetParam().make(dir);
    if (path.empty()) {
        GTEST_SKIP() << "KEST_SOURCE_DIR is not set";
    }
    std::vector<std::string> enumerated;
    {
        CKestArchive archive;
        ASSERT_EQ(archive.OpenArchiveFile(path.c_str(), 1), KEST_OK);
        enumerated = ListEntries(archive).names;
    }
    for (const Pass pass : {Pass::Decoding, Pass::Structure}) {
        SCOPED_TRACE(pass == Pass::Decoding ? "decoding" : "structure only");
        const Outcome outcome = Verify(path, pass);
        EXPECT_EQ(outcome.status, KEST_OK) << Describe(outcome.report);
        EXPECT_EQ(outcome.report.problemCount, 0u);
        EXPECT_EQ(outcome.report.entriesChecked, GetParam().entries);
        EXPECT_EQ(outcome.report.entriesSkipped, 0u);
        EXPECT_EQ(outcome.report.decoded, pass == Pass::Decoding);
        // The same entries, in the same order, as the enumeration finds.
        EXPECT_EQ(outcome.visitedNames, enumerated);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, SoundArchive, ::testing::ValuesIn(kSound),
                         [](const ::testing::TestParamInfo<SoundCase>& param) {
                             std::string name;
                             for (const char* p = param.param.label; *p != '\0'; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// The shape of the reported damage: one byte inserted into the sample job file inside
// the 16th entry's last raw block shifts every record behind it.
TEST(ArchiveVerify, InsertedByteInTheSampleJobFile) {
    const char* source = std::getenv("KEST_SOURCE_DIR");
    if (source == nullptr) {
        GTEST_SKIP() << "KEST_SOURCE_DIR is not set";
    }
    std::vector<std::uint8_t> bytes =
        ReadFileBytes(std::string(source) + "/examples/sample-job.bin");
    ASSERT_GT(bytes.size(), 209487u);
    bytes.insert(bytes.begin() + 209487, 0);
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "job.bin", bytes));
    for (const Pass pass : {Pass::Decoding, Pass::Structure}) {
        const Outcome outcome = Verify(dir / "job.bin", pass);
        EXPECT_EQ(outcome.status, KEST_READ_FAILED);
        // Slots 16 to 41: every entry behind the insertion. The 16th keeps its length; the
        // changed byte in its raw block is not something any check can see.
        std::set<int> slots;
        for (const ArchiveProblem& p : outcome.report.problems) {
            slots.insert(p.slot);
            EXPECT_FALSE(p.hasName && !p.name.empty()) << p.name;
        }
        ASSERT_EQ(slots.size(), 26u) << Describe(outcome.report);
        EXPECT_EQ(*slots.begin(), 16);
        EXPECT_EQ(*slots.rbegin(), 41);
    }
}

// One zero byte inserted at the first descriptor block's slot count (file offset 12 +
// 2620 + 48): the count reads 0 and the descriptors, shifted by one, lie above it.
// Enumeration then finds no entry at all; the check must name the block's slot 0.
TEST(ArchiveVerify, InsertedByteAtTheFirstBlocksSlotCount) {
    const char* source = std::getenv("KEST_SOURCE_DIR");
    if (source == nullptr) {
        GTEST_SKIP() << "KEST_SOURCE_DIR is not set";
    }
    std::vector<std::uint8_t> bytes =
        ReadFileBytes(std::string(source) + "/examples/sample-job.bin");
    ASSERT_GT(bytes.size(), 2680u);
    bytes.insert(bytes.begin() + 2680, 0);
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "job.bin", bytes));
    for (const Pass pass : {Pass::Decoding, Pass::Structure}) {
        const Outcome outcome = Verify(dir / "job.bin", pass);
        EXPECT_EQ(outcome.status, KEST_READ_FAILED);
        ASSERT_FALSE(outcome.report.problems.empty());
        EXPECT_EQ(outcome.report.problems.front().blockIndex, 0u);
        EXPECT_EQ(outcome.report.problems.front().slot, 0) << Describe(outcome.report);
    }
}

// 2400 descriptor blocks whose 128 slots all point at one record: every slot but the
// first overlaps it and is refused without reading its data area.
TEST(ArchiveVerify, DescriptorsPointingAtOneRecord) {
    ArchiveBuilder builder;
    builder.AddFile("~task.dat", TableLikeBytes(1000, 5));
    const DESCRIPTOR first = RecordAt<DESCRIPTOR>(builder.Bytes(), builder.DescriptorOffset(0));
    std::vector<std::uint8_t>& bytes = builder.Bytes();
    constexpr std::uint32_t kBlocks = 2400;
    std::int64_t previous = FIRST_BLOCK_OFFSET;
    for (std::uint32_t b = 1; b < kBlocks; ++b) {
        const auto offset = static_cast<std::int64_t>(bytes.size());
        bytes.resize(bytes.size() + DESCRIPTOR_BLOCK_SIZE, 0);
        StoreLE64(bytes.data() + previous + 40, static_cast<std::uint64_t>(offset));
        bytes[static_cast<std::size_t>(offset) + 48] = DESCRIPTORS_PER_BLOCK;
        for (std::uint32_t s = 0; s < DESCRIPTORS_PER_BLOCK; ++s) {
            StoreRecord(bytes.data() + SlotOffset(offset, s), first);
        }
        previous = offset;
    }
    builder.SetBlockCount(kBlocks);
    ScratchDir dir;
    ASSERT_TRUE(builder.WritePlainFile(dir / "hostile.bin"));

    const Outcome outcome = Verify(dir / "hostile.bin", Pass::Decoding);
    EXPECT_EQ(outcome.status, KEST_READ_FAILED);
    EXPECT_EQ(outcome.report.descriptorBlocks, kBlocks);
    EXPECT_EQ(outcome.report.problemCount, std::uint64_t{kBlocks - 1} * DESCRIPTORS_PER_BLOCK);
    ASSERT_EQ(outcome.report.problems.size(), VERIFY_MAX_LISTED_PROBLEMS);
    const ArchiveProblem& p = outcome.report.problems[0];
    EXPECT_EQ(p.blockIndex, 1u);
    EXPECT_EQ(p.slot, 0);
    EXPECT_EQ(p.name, "~task.dat") << "a listed problem names the entry";
    EXPECT_NE(p.text.find("before the end of descriptor block 1"), std::string::npos) << p.text;
    EXPECT_EQ(outcome.visited.size(), std::size_t{kBlocks - 1} * DESCRIPTORS_PER_BLOCK + 1);
}

// One entry at a time, with the first failing block's number and status.
TEST(ArchiveVerify, OneEntry) {
    ScratchDir dir;
    const std::string path = dir / "job.bin";
    std::vector<JobEntry> entries = FiveEntries();
    entries[3].deleted = true;
    ASSERT_EQ(WriteJobArchive(path, entries), KEST_OK);
    std::vector<std::uint8_t> file = ReadFileBytes(path);
    {
        // The second block of entry 1 (raw, in the mixed form) is left alone; its third
        // (current format) gets garbage.
        std::vector<std::uint8_t> logical = LogicalBytes(file);
        std::int64_t at = FirstBlockOf(logical, 1);
        for (int block = 0; block < 2; ++block) {
            at += 16 + LoadLE32(logical.data() + at + 8);
        }
        std::fill_n(file.begin() + kVolumeHeader + at + 20, 40, 0xEE);
    }
    ASSERT_TRUE(WriteFileBytes(path, file));
    CKestArchive archive;
    ASSERT_EQ(archive.OpenArchiveFile(path.c_str(), 1), KEST_OK);
    ArchiveVerifyReport report;
    EXPECT_EQ(TestArchiveEntry(&archive, 0, 0, report), KEST_OK);
    EXPECT_EQ(report.entriesChecked, 1u);
    EXPECT_TRUE(report.problems.empty());

    EXPECT_EQ(TestArchiveEntry(&archive, 0, 1, report), KEST_DECOMPRESS_FAILED);
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0].fileBlock, 3u);
    EXPECT_EQ(report.problems[0].name, "x~imgtask.dat");
    // Without decoding the entry's structure is sound.
    EXPECT_EQ(VerifyArchiveEntry(&archive, 0, 1, {}, report), KEST_OK);

    EXPECT_EQ(TestArchiveEntry(&archive, 0, 3, report), KEST_NOT_FILE_ENTRY) << "deleted";
    EXPECT_EQ(TestArchiveEntry(&archive, 0, 5, report), KEST_NO_SUCH_DESCRIPTOR);
    EXPECT_EQ(TestArchiveEntry(&archive, 1, 0, report), KEST_NO_SUCH_DESCRIPTOR);
    EXPECT_EQ(TestArchiveEntry(nullptr, 0, 0, report), KEST_NOT_ARCHIVE);
    (void)archive.Close(); // only to test the closed archive
    EXPECT_EQ(TestArchiveEntry(&archive, 0, 0, report), KEST_NOT_OPEN);
    EXPECT_EQ(TestArchive(&archive, report), KEST_NOT_OPEN);
    EXPECT_EQ(VerifyArchive(nullptr, report), KEST_NOT_ARCHIVE);
}

// An interrupted writer leaves a descriptor whose size was never stored: it is skipped
// by the whole pass and named as no file entry by the one-entry call, and enumeration
// still reports it as before.
TEST(ArchiveVerify, EntryNeverCompletedIsSkipped) {
    ScratchDir dir;
    const std::string path = dir / "job.bin";
    {
        CKestArchive archive;
        ASSERT_EQ(CreateEmptyArchive(archive, path), KEST_OK);
        ASSERT_EQ(AddEntry(archive, "done.dat"), KEST_OK);
        CKestDescriptor unfinished(&archive);
        DESCRIPTOR d{};
        d.type = DESCRIPTOR_TYPE_FILE;
        ASSERT_EQ(unfinished.Create(&d), KEST_OK);
        ASSERT_EQ(archive.Close(), KEST_OK); // its size (0) is what the slot keeps
    }
    const Outcome outcome = Verify(path, Pass::Decoding);
    EXPECT_EQ(outcome.status, KEST_OK) << Describe(outcome.report);
    EXPECT_EQ(outcome.report.entriesChecked, 1u);
    EXPECT_EQ(outcome.report.entriesSkipped, 1u);
    CKestArchive archive;
    ASSERT_EQ(archive.OpenArchiveFile(path.c_str(), 1), KEST_OK);
    ArchiveVerifyReport report;
    EXPECT_EQ(TestArchiveEntry(&archive, 0, 1, report), KEST_NOT_FILE_ENTRY);
    EXPECT_EQ(report.entriesSkipped, 1u);
    EXPECT_EQ(ListEntries(archive).endStatus, KEST_READ_FAILED)
        << "enumeration is unchanged: it reads whatever lies at the offset";
}

} // namespace
} // namespace kest::test
