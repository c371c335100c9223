// The salvage analysis, entry by entry: which way each entry was found, where, and what is
// reported for damage that the program's output only summarises; an interrupted salvage.
#include "ops/Salvage.h"
#include "platform/Bytes.h"
#include "platform/FileSystem.h"
#include "platform/Interrupt.h"
#include "platform/Status.h"
#include "support/JobArchive.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>

namespace {

using namespace kest;
using namespace kest::test;

std::vector<JobEntry> Entries() {
    std::vector<JobEntry> entries;
    for (std::uint32_t i = 0; i < 8; ++i) {
        JobEntry e;
        e.name = "table" + std::to_string(i) + ".dat";
        // Entries 2 and 5 are empty: a record and no block.
        e.contents =
            i == 2 || i == 5 ? std::vector<std::uint8_t>{} : TableLikeBytes(9000 + i * 4000, i);
        e.form = i % 2 ? BlockForm::Legacy : BlockForm::Current;
        e.creation = 132000000000000000ULL + i;
        entries.push_back(std::move(e));
    }
    return entries;
}

// File offsets of each entry's record in the plain file, from its descriptor.
std::vector<std::size_t> RecordOffsets(const std::vector<std::uint8_t>& file) {
    std::vector<std::size_t> at;
    const std::size_t block = 12 + 2620;
    for (std::size_t s = 0; s < file[block + 48]; ++s) {
        at.push_back(12 +
                     static_cast<std::size_t>(LoadLE64(file.data() + block + 49 + 32 * s + 24)));
    }
    return at;
}

const SalvageEntry* Named(const SalvageReport& r, const std::string& name) {
    for (const SalvageEntry& e : r.entries) {
        if (e.hasName && e.name == name) {
            return &e;
        }
    }
    return nullptr;
}

struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&, const std::vector<std::size_t>&)> damage;
    std::function<void(const SalvageReport&, const std::vector<std::size_t>&)> check;
};

TEST(Salvage, EachEntryIsFoundTheWayTheDamageLeaves) {
    ScratchDir dir;
    ASSERT_EQ(WriteJobArchive(dir / "a.bin", Entries()), 0);
    const auto original = ReadFileBytes(dir / "a.bin");
    const auto records = RecordOffsets(original);
    ASSERT_EQ(records.size(), 8u);
    const std::vector<Case> cases = {
        {"sound", [](auto&, auto&) {},
         [](const SalvageReport& r, auto& at) {
             EXPECT_TRUE(r.chainIntact);
             ASSERT_EQ(r.entries.size(), 8u);
             for (std::size_t i = 0; i < 8; ++i) {
                 const SalvageEntry& e = r.entries[i];
                 EXPECT_EQ(e.state, SalvageState::Recovered);
                 EXPECT_TRUE(e.viaDescriptor);
                 EXPECT_FALSE(e.viaScan);
                 EXPECT_EQ(e.slot, i);
                 EXPECT_EQ(e.offset + 12, static_cast<std::int64_t>(at[i]));
             }
         }},
        {"one byte inserted in entry 3: the descriptors behind it point one byte early",
         [](auto& f, auto& at) {
             f.insert(f.begin() + static_cast<std::ptrdiff_t>(at[3] + 400), 0x0D);
         },
         [](const SalvageReport& r, auto& at) {
             ASSERT_EQ(r.entries.size(), 8u);
             EXPECT_EQ(Named(r, "table3.dat")->state, SalvageState::Lost);
             for (std::size_t i = 4; i < 8; ++i) {
                 const SalvageEntry* e = Named(r, "table" + std::to_string(i) + ".dat");
                 ASSERT_NE(e, nullptr) << i;
                 EXPECT_EQ(e->state, SalvageState::Recovered) << i;
                 EXPECT_TRUE(e->viaDescriptor && e->viaScan) << i;
                 EXPECT_EQ(e->slot, i);
                 EXPECT_EQ(e->offset + 12, static_cast<std::int64_t>(at[i]) + 1) << i;
             }
         }},
        {"the descriptor block zeroed: found by the scan alone, the empty entries too",
         [](auto& f, auto&) { std::fill(f.begin() + 12 + 2620, f.begin() + 12 + 2620 + 4145, 0); },
         [](const SalvageReport& r, auto& at) {
             EXPECT_FALSE(r.chainIntact);
             EXPECT_NE(r.chainProblem.find("holds 0 of the 8 descriptors"), std::string::npos)
                 << r.chainProblem;
             ASSERT_EQ(r.entries.size(), 8u);
             for (std::size_t i = 0; i < 8; ++i) {
                 EXPECT_EQ(r.entries[i].state, SalvageState::Recovered) << i;
                 EXPECT_TRUE(r.entries[i].viaScan && !r.entries[i].viaDescriptor) << i;
                 EXPECT_EQ(r.entries[i].offset + 12, static_cast<std::int64_t>(at[i])) << i;
             }
         }},
        {"the record of entry 6 zeroed: lost at its descriptor, without a name",
         [](auto& f, auto& at) {
             std::fill(f.begin() + static_cast<std::ptrdiff_t>(at[6]),
                       f.begin() + static_cast<std::ptrdiff_t>(at[6] + 292), 0);
         },
         [](const SalvageReport& r, auto&) {
             EXPECT_EQ(r.lost, 1u);
             EXPECT_EQ(r.recovered, 7u);
             const auto lost = std::find_if(r.entries.begin(), r.entries.end(),
                                            [](auto& e) { return e.state == SalvageState::Lost; });
             ASSERT_NE(lost, r.entries.end());
             EXPECT_FALSE(lost->hasName);
             EXPECT_TRUE(lost->viaDescriptor);
             EXPECT_EQ(lost->slot, 6);
             EXPECT_EQ(lost->reason, "its file information record is damaged");
         }},
        {"cut in the middle of entry 4's first block",
         [](auto& f, auto& at) { f.resize(at[4] + 292 + 100); },
         [](const SalvageReport& r, auto&) {
             const SalvageEntry* e = Named(r, "table4.dat");
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->state, SalvageState::Lost);
             EXPECT_EQ(e->failedBlock, 1u);
             EXPECT_EQ(e->reason, "block 1 is cut at end of file");
             EXPECT_EQ(r.recovered, 4u); // 0 to 3
             EXPECT_EQ(r.lost, 4u);      // 4, and 5 to 7 whose records are beyond the end
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = original;
        c.damage(bytes, records);
        ASSERT_TRUE(WriteFileBytes(dir / "d.bin", bytes));
        SalvageReport report;
        ASSERT_EQ(AnalyseForSalvage(dir / "d.bin", {}, report), KEST_OK);
        EXPECT_TRUE(report.headerFound);
        EXPECT_EQ(report.form, "plain");
        c.check(report, records);
    }
}

TEST(Salvage, AnInterruptedRunRemovesWhatItMadeAndWritesNothing) {
    ScratchDir dir;
    ASSERT_EQ(WriteJobArchive(dir / "a.bin", Entries()), 0);
    {
        platform::InterruptScope scope({});
        platform::SimulateInterrupt(SIGTERM);
        SalvageReport report;
        std::string error;
        EXPECT_EQ(SalvageArchive(dir / "a.bin", dir / "out.bin", {}, report, error), KEST_ABORTED);
        EXPECT_EQ(error, "interrupted");
        EXPECT_FALSE(report.written);
    }
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(e.path().filename(), "a.bin");
        ++files;
    }
    EXPECT_EQ(files, 1u);
    // Afterwards the same run completes.
    SalvageReport report;
    std::string error;
    EXPECT_EQ(SalvageArchive(dir / "a.bin", dir / "out.bin", {}, report, error), KEST_OK) << error;
    EXPECT_EQ(report.writtenEntries, 8u);
}

} // namespace
