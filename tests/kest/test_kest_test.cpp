// kest test on sound archives in every form and on a table of damaged ones.
#include "KestTest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace {

using namespace kest::test;

// The order and sizes matter to the tests below. The damage cases address entries by index 0, 1
// and 2, and 40000 + 30000 gives the 70000 bytes expected as decoded, while the 5000 of the raw
// entry are the ones expected as unchecked.
std::vector<JobEntry> Entries() {
    return {TestEntry("~task.dat", 40000, 1, BlockForm::Current),
            TestEntry("~imgtask.dat", 30000, 2, BlockForm::Legacy),
            TestEntry("~cfgset.dat", 5000, 3, BlockForm::Raw)};
}

TEST(KestTest, SoundArchivesInEveryFormAndTheSample) {
    ScratchDir dir;
    ScratchDir temp;
    const FormFiles f = WriteEveryForm(dir.path(), Entries(), 40000);
    // KEST_EXAMPLES_DIR has to come from the build as a macro that yields a string; the sample
    // archive is read from there, not from the scratch directory.
    const std::string sample = std::string(KEST_EXAMPLES_DIR) + "/sample-job.bin";
    const auto r = Kest({"test", "--json", f.plain, f.container, f.sfx, f.volumes, sample}, {},
                        KestEnvironment(temp.path()));
    // An assertion, not an expectation, so that output of a failed run is not parsed and indexed
    // as JSON below.
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto doc = ParseJson(r.out);
    // Four written forms plus the sample make five. The checks on index 0 further down take the
    // plain file's three entries.
    ASSERT_EQ(doc["archives"].size(), 5u);
    for (const auto& a : doc["archives"]) {
        EXPECT_EQ(a["sound"], true) << a.dump();
        EXPECT_TRUE(a["problems"].empty());
    }
    EXPECT_EQ(doc["archives"][0]["entries"].size(), 3u);
    const auto text = Kest({"test", f.sfx}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(text.exitCode, 0);
    // The verdict is padded to nine columns, "ok" with seven spaces against "DAMAGED" with two, so
    // names line up in both kinds of line.
    EXPECT_NE(text.out.find("ok       ~imgtask.dat\n"), std::string::npos) << text.out;
    // The verdict says what decoding checked and what nothing can check (raw blocks).
    EXPECT_NE(text.out.find(": sound (3 entries tested: 70000 bytes decoded from compressed "
                            "blocks and 5000 bytes stored raw, which the format gives no means "
                            "to check)\n"),
              std::string::npos)
        << text.out;
    // The JSON report must split the bytes the same way as the text verdict: 40000 + 30000
    // decoded, 5000 raw and unchecked.
    const auto& totals = doc["archives"][0]["totals"];
    EXPECT_EQ(totals["bytes_decoded"], 70000);
    EXPECT_EQ(totals["bytes_raw_unchecked"], 5000);
    EXPECT_EQ(totals["entries_sound"], 3);
}

// One way to damage a sound archive and what the report must then show. The callback edits a copy
// of the whole file in place and may also resize it, as the cut case does.
struct Damage {
    const char* what;
    // Changes the plain file's bytes; `at(entry)` is the file offset of that entry's
    // data area (its 292-byte record), `slot(entry)` of its descriptor.
    std::function<void(std::vector<std::uint8_t>& file, const std::function<std::size_t(int)>& at,
                       const std::function<std::size_t(int)>& slot)>
        apply;
    const char* entry;          // the entry a problem names, or null for none in particular
    const char* line = nullptr; // text the report's lines hold, when given
};

TEST(KestTest, DamagedArchivesAreReportedWithExitTwo) {
    // Offsets stored in the archive count from behind this 12-byte volume header, so it is added
    // to turn one into a file offset and subtracted before one is stored.
    constexpr std::size_t kVolumeHeader = 12;
    const std::vector<Damage> cases = {
        {"framed payload garbled",
         [](auto& file, auto at, auto) {
             // Entry 0 is in the Current form. The payload is taken to start 16 bytes after the
             // 292-byte record; its first 4 bytes stay, and the next 396 are overwritten.
             const std::size_t payload = at(0) + 292 + 16;
             for (std::size_t i = payload + 4; i < payload + 400; ++i) {
                 file[i] = 0xFF;
             }
         },
         "~task.dat"},
        {"recorded size beyond the blocks",
         [](auto& file, auto at, auto) {
             // The old value is loaded first so that the claim stays relative to it: 30000 becomes
             // 130000, far more than the unchanged blocks can deliver.
             std::uint32_t size = 0;
             kest::LoadRecord(size, file.data() + at(1) + 32);
             kest::StoreRecord(file.data() + at(1) + 32, size + 100000);
         },
         "~imgtask.dat"},
        {"recorded size short of the blocks",
         [](auto& file, auto at, auto) {
             // The reverse mismatch: the raw blocks still hold 5000 bytes while the record admits
             // to 10. The explicit 32-bit type sets how many bytes StoreRecord writes, so the name
             // at offset 36 is untouched.
             kest::StoreRecord(file.data() + at(2) + 32, std::uint32_t{10});
         },
         "~cfgset.dat"},
        {"name without a terminator",
         [](auto& file, auto at, auto) {
             // The name field runs from offset 36 to the end of the 292-byte record, 256 bytes.
             // Filling it completely leaves no zero byte to end the name.
             for (std::size_t i = at(2) + 36; i < at(2) + 292; ++i) {
                 file[i] = 'x';
             }
         },
         nullptr},
        {"data area beyond the end",
         [](auto& file, auto, auto slot) {
             // Offset 24 of a descriptor holds the 64-bit position of the entry's data area, the
             // same field that dataOffset reads below.
             kest::StoreRecord(file.data() + slot(1) + 24, std::int64_t{900000000});
         },
         nullptr},
        {"data areas overlap",
         [](auto& file, auto at, auto slot) {
             // at() returns a file offset, so the volume header is taken off again before storing.
             // The extra 64 bytes put entry 2's area inside entry 1's 292-byte record.
             kest::StoreRecord(file.data() + slot(2) + 24,
                               static_cast<std::int64_t>(at(1) - kVolumeHeader + 64));
         },
         nullptr},
        {"file cut short", [](auto& file, auto at, auto) { file.resize(at(1) + 5000); }, nullptr},
        // Eight bytes over a descriptor's type and size: the entry vanishes from every listing.
        {"used slot of an undefined type",
         [](auto& file, auto, auto slot) {
             // One 64-bit store covers two 32-bit fields: the low half sets the type at offset 16
             // to 5, which the expected line quotes, and the high half puts 0x1234 in the field at
             // offset 20.
             kest::StoreRecord(file.data() + slot(1) + 16, std::uint64_t{0x0000123400000005});
         },
         nullptr, "DAMAGED  descriptor 0/1: used slot of type 5"},
    };
    ScratchDir dir;
    ScratchDir temp;
    const std::string plain = dir / "sound.bin";
    ASSERT_EQ(WriteJobArchive(plain, Entries()), 0);
    const ReadArchive read = ReadJobArchive(plain);
    ASSERT_EQ(read.status, 0);
    // The untouched bytes serve twice: as the starting point of each case, and as the source of
    // dataOffset, which therefore stays right even after a case has changed a descriptor.
    const std::vector<std::uint8_t> sound = ReadFileBytes(plain);
    // The slot comes from reading the archive back instead of assuming that it equals the index.
    // The first descriptor block is enough here because there are just three entries.
    auto slotOffset = [&](int entry) {
        return kVolumeHeader + static_cast<std::size_t>(kest::SlotOffset(
                                   kest::FIRST_BLOCK_OFFSET, read.entries.at(entry).slot));
    };
    auto dataOffset = [&](int entry) {
        std::int64_t offset = 0;
        kest::LoadRecord(offset, sound.data() + slotOffset(entry) + 24);
        return kVolumeHeader + static_cast<std::size_t>(offset);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps one damage from leaking into the next; damaged.bin is
        // rewritten every round.
        std::vector<std::uint8_t> bytes = sound;
        c.apply(bytes, dataOffset, slotOffset);
        const std::string damaged = dir / "damaged.bin";
        ASSERT_TRUE(WriteFileBytes(damaged, bytes));
        // A sound archive goes first in the same run, to show that one damaged file is enough for
        // exit code 2 and that it does not spoil the verdict on the other.
        const auto r = Kest({"test", "--json", plain, damaged}, {}, KestEnvironment(temp.path()));
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        const auto doc = ParseJson(r.out);
        ASSERT_TRUE(doc.is_object()) << r.out;
        EXPECT_EQ(doc["archives"][0]["sound"], true);
        const auto& a = doc["archives"][1];
        EXPECT_EQ(a["sound"], false);
        ASSERT_FALSE(a["problems"].empty()) << a.dump();
        for (const auto& p : a["problems"]) {
            EXPECT_TRUE(p["what"].is_string());
            // Both keys must be present in each problem, even where no single entry is to blame,
            // so that readers of the JSON can rely on its shape.
            EXPECT_TRUE(p.contains("descriptor"));
            EXPECT_TRUE(p.contains("entry"));
        }
        if (c.entry != nullptr) {
            // One damage may raise several problems, so it is enough that one of them names the
            // entry.
            bool named = false;
            for (const auto& p : a["problems"]) {
                named = named || p["entry"] == c.entry;
            }
            EXPECT_TRUE(named) << a.dump();
        }
        const auto text = Kest({"test", damaged}, {}, KestEnvironment(temp.path()));
        EXPECT_EQ(text.exitCode, 2);
        EXPECT_NE(text.out.find("DAMAGED"), std::string::npos) << text.out;
        if (c.line != nullptr) {
            EXPECT_NE(text.out.find(c.line), std::string::npos) << text.out;
        }
    }
}

// Many damaged entries, more than a verification report lists: every problem line names its entry,
// however many there are, and names are shown with their control bytes as escapes (JSON keeps the
// bytes exactly).
TEST(KestTest, EveryProblemLineNamesItsEntryWithEscapes) {
    // With 128 descriptors to a block, 300 entries need a chain of three blocks, filled with 128,
    // 128 and 44.
    constexpr int kEntries = 300;
    std::vector<JobEntry> entries;
    for (int i = 0; i < kEntries; ++i) {
        char name[32];
        // The name carries an escape and a carriage return, which would act on a terminal if
        // printed as they are. At 13 characters it fits the buffer.
        std::snprintf(name, sizeof name, "e%03d\x1b[2J\r.dat", i);
        entries.push_back(TestEntry(name, 100, static_cast<std::uint32_t>(i), BlockForm::Raw));
    }
    ScratchDir dir;
    ScratchDir temp;
    const std::string path = dir / "overlap.bin";
    ASSERT_EQ(WriteJobArchive(path, entries), 0);
    const ReadArchive read = ReadJobArchive(path);
    ASSERT_EQ(read.entries.size(), std::size_t{kEntries});
    std::vector<std::uint8_t> bytes = ReadFileBytes(path);
    auto slotAt = [&](int i) {
        const auto& e = read.entries.at(static_cast<std::size_t>(i));
        // The chain's blocks follow each other behind the data of the 128 entries before.
        std::int64_t block = kest::FIRST_BLOCK_OFFSET;
        // Offset 40 of a descriptor block holds the position of the next one, so each round
        // replaces block by its successor. Entry 299 takes two hops, entry 5 none.
        for (std::uint32_t b = 0; b < e.blockIndex; ++b) {
            kest::LoadRecord(block, bytes.data() + 12 + block + 40);
        }
        return 12 + static_cast<std::size_t>(kest::SlotOffset(block, e.slot));
    };
    // Every entry but the first claims one byte more than its blocks hold.
    for (int i = 1; i < kEntries; ++i) {
        std::int64_t data = 0;
        kest::LoadRecord(data, bytes.data() + slotAt(i) + 24);
        // Two steps lead here: the descriptor gives the data area, whose record keeps the size at
        // offset 32. Storing 101 over 100 asks for one byte too many.
        kest::StoreRecord(bytes.data() + 12 + data + 32, std::uint32_t{101});
    }
    ASSERT_TRUE(WriteFileBytes(path, bytes));

    const auto text = Kest({"test", path}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(text.exitCode, 2);
    for (char c : text.out) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
        // control bytes.
        ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << text.out;
    }
    for (int i = 1; i < kEntries; ++i) {
        char line[64];
        // The doubled backslashes look for the visible text \x1b and \x0d, not for the bytes
        // themselves.
        std::snprintf(line, sizeof line, "DAMAGED  e%03d\\x1b[2J\\x0d.dat: the blocks hold 100 of",
                      i);
        ASSERT_NE(text.out.find(line), std::string::npos) << line << text.out.substr(0, 1500);
    }
    EXPECT_NE(text.out.find("ok       e000\\x1b[2J\\x0d.dat\n"), std::string::npos);
    EXPECT_NE(text.out.find(": DAMAGED (299 problems;"), std::string::npos) << text.out;

    const auto json = Kest({"test", "--json", path}, {}, KestEnvironment(temp.path()));
    const auto doc = ParseJson(json.out);
    ASSERT_TRUE(doc.is_object()) << json.out;
    const auto& a = doc["archives"][0];
    ASSERT_EQ(a["entries"].size(), std::size_t{kEntries});
    for (int i = 1; i < kEntries; ++i) {
        const auto& e = a["entries"][static_cast<std::size_t>(i)];
        // Here the comparison is with the original name, control bytes included, as parsing the
        // JSON has to give it back unchanged.
        EXPECT_EQ(e["name"], entries[static_cast<std::size_t>(i)].name);
        EXPECT_EQ(e["problem"]["entry"], entries[static_cast<std::size_t>(i)].name);
        EXPECT_EQ(e["sound"], false);
    }
    EXPECT_EQ(a["problem_count"], kEntries - 1);
    EXPECT_EQ(a["totals"]["entries_sound"], 1);
}

} // namespace
