// kest test on sound archives in every form and on a table of damaged ones.
#include "KestTest.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace kest::test;

std::vector<JobEntry> Entries() {
    return {TestEntry("~task.dat", 40000, 1, BlockForm::Current),
            TestEntry("~imgtask.dat", 30000, 2, BlockForm::Legacy),
            TestEntry("~cfgset.dat", 5000, 3, BlockForm::Raw)};
}

TEST(KestTest, SoundArchivesInEveryFormAndTheSample) {
    ScratchDir dir;
    ScratchDir temp;
    const FormFiles f = WriteEveryForm(dir.path(), Entries(), 40000);
    const std::string sample = std::string(KEST_EXAMPLES_DIR) + "/sample-job.bin";
    const auto r = Kest({"test", "--json", f.plain, f.container, f.sfx, f.volumes, sample}, {},
                        KestEnvironment(temp.path()));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto doc = ParseJson(r.out);
    ASSERT_EQ(doc["archives"].size(), 5u);
    for (const auto& a : doc["archives"]) {
        EXPECT_EQ(a["sound"], true) << a.dump();
        EXPECT_TRUE(a["problems"].empty());
    }
    EXPECT_EQ(doc["archives"][0]["entries"].size(), 3u);
    const auto text = Kest({"test", f.sfx}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(text.exitCode, 0);
    EXPECT_NE(text.out.find("ok       ~imgtask.dat\n"), std::string::npos) << text.out;
    // The verdict says what decoding checked and what nothing can check (raw blocks).
    EXPECT_NE(text.out.find(": sound (3 entries tested: 70000 bytes decoded from compressed "
                            "blocks and 5000 bytes stored raw, which the format gives no means "
                            "to check)\n"),
              std::string::npos)
        << text.out;
    const auto& totals = doc["archives"][0]["totals"];
    EXPECT_EQ(totals["bytes_decoded"], 70000);
    EXPECT_EQ(totals["bytes_raw_unchecked"], 5000);
    EXPECT_EQ(totals["entries_sound"], 3);
}

struct Damage {
    const char* what;
    // Changes the plain file's bytes; `at(entry)` is the file offset of that entry's
    // data area (its 292-byte record), `slot(entry)` of its descriptor.
    std::function<void(std::vector<std::uint8_t>& file, const std::function<std::size_t(int)>& at,
                       const std::function<std::size_t(int)>& slot)>
        apply;
    const char* entry; // the entry a problem names, or null for none in particular
};

TEST(KestTest, DamagedArchivesAreReportedWithExitTwo) {
    constexpr std::size_t kVolumeHeader = 12;
    const std::vector<Damage> cases = {
        {"framed payload garbled",
         [](auto& file, auto at, auto) {
             const std::size_t payload = at(0) + 292 + 16;
             for (std::size_t i = payload + 4; i < payload + 400; ++i) {
                 file[i] = 0xFF;
             }
         },
         "~task.dat"},
        {"recorded size beyond the blocks",
         [](auto& file, auto at, auto) {
             std::uint32_t size = 0;
             kest::LoadRecord(size, file.data() + at(1) + 32);
             kest::StoreRecord(file.data() + at(1) + 32, size + 100000);
         },
         "~imgtask.dat"},
        {"recorded size short of the blocks",
         [](auto& file, auto at, auto) {
             kest::StoreRecord(file.data() + at(2) + 32, std::uint32_t{10});
         },
         "~cfgset.dat"},
        {"name without a terminator",
         [](auto& file, auto at, auto) {
             for (std::size_t i = at(2) + 36; i < at(2) + 292; ++i) {
                 file[i] = 'x';
             }
         },
         nullptr},
        {"data area beyond the end",
         [](auto& file, auto, auto slot) {
             kest::StoreRecord(file.data() + slot(1) + 24, std::int64_t{900000000});
         },
         nullptr},
        {"data areas overlap",
         [](auto& file, auto at, auto slot) {
             kest::StoreRecord(file.data() + slot(2) + 24,
                               static_cast<std::int64_t>(at(1) - kVolumeHeader + 64));
         },
         nullptr},
        {"file cut short", [](auto& file, auto at, auto) { file.resize(at(1) + 5000); }, nullptr},
    };
    ScratchDir dir;
    ScratchDir temp;
    const std::string plain = dir / "sound.bin";
    ASSERT_EQ(WriteJobArchive(plain, Entries()), 0);
    const ReadArchive read = ReadJobArchive(plain);
    ASSERT_EQ(read.status, 0);
    const std::vector<std::uint8_t> sound = ReadFileBytes(plain);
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
        std::vector<std::uint8_t> bytes = sound;
        c.apply(bytes, dataOffset, slotOffset);
        const std::string damaged = dir / "damaged.bin";
        ASSERT_TRUE(WriteFileBytes(damaged, bytes));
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
            EXPECT_TRUE(p.contains("descriptor"));
            EXPECT_TRUE(p.contains("entry"));
        }
        if (c.entry != nullptr) {
            bool named = false;
            for (const auto& p : a["problems"]) {
                named = named || p["entry"] == c.entry;
            }
            EXPECT_TRUE(named) << a.dump();
        }
        const auto text = Kest({"test", damaged}, {}, KestEnvironment(temp.path()));
        EXPECT_EQ(text.exitCode, 2);
        EXPECT_NE(text.out.find("DAMAGED"), std::string::npos) << text.out;
    }
}

} // namespace
