// The salvage analysis, entry by entry: which way each entry was found, where, and what is
// reported for damage that the program's output only summarises; an interrupted salvage;
// the output written through the folder's handle, and what a killed salvage left.
#include "ops/Salvage.h"
#include "platform/Bytes.h"
#include "platform/FileSystem.h"
#include "platform/Interrupt.h"
#include "platform/Status.h"
#include "support/JobArchive.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#if defined(KEST_TEST_SEAMS)
#include "platform/seam/SafeTreeSeam.h"
#endif

namespace {

using namespace kest;
using namespace kest::test;

// Damages a small archive in one chosen way at a time and compares the salvage report with what
// that damage must leave. Entries() supplies eight entries, and RecordOffsets() reads where their
// records lie in the undamaged file, so both the damage and the expected offsets start from the
// same numbers. Salvaged() turns two paths into a request, and Named() finds an entry in the
// report. The later tests cover refused sources, an interrupt, and, through a hook called at steps
// of the write, a swapped folder and a killed process.
std::vector<JobEntry> Entries() {
    std::vector<JobEntry> entries;
    for (std::uint32_t i = 0; i < 8; ++i) {
        JobEntry e;
        e.name = "table" + std::to_string(i) + ".dat";
        // Entries 2 and 5 are empty: a record and no block.
        e.contents =
            i == 2 || i == 5 ? std::vector<std::uint8_t>{} : TableLikeBytes(9000 + i * 4000, i);
        // Odd entries are Legacy and even ones Current, so both forms meet every kind of damage;
        // the empty entries 2 and 5 cover one of each.
        e.form = i % 2 ? BlockForm::Legacy : BlockForm::Current;
        e.creation = 132000000000000000ULL + i;
        entries.push_back(std::move(e));
    }
    return entries;
}

// File offsets of each entry's record in the plain file, from its descriptor.
std::vector<std::size_t> RecordOffsets(const std::vector<std::uint8_t>& file) {
    std::vector<std::size_t> at;
    // The descriptor block starts at 12 + 2620 = 2632. Its count byte is at 2632 + 48 = 2680 and
    // the 32-byte slots follow from 2681, each with its position in the last 8 bytes; slot 1's
    // position is read at 2681 + 32 + 24 = 2737.
    const std::size_t block = 12 + 2620;
    for (std::size_t s = 0; s < file[block + 48]; ++s) {
        // Stored positions do not count the file's first 12 bytes, so 12 is added to get a file
        // offset. The checks below add the same 12 to the offset in a report.
        at.push_back(12 +
                     static_cast<std::size_t>(LoadLE64(file.data() + block + 49 + 32 * s + 24)));
    }
    return at;
}

// Returns the first match, or nullptr. Entries without a recovered name are skipped, since their
// name field means nothing. The pointer is into the report and lasts only as long as it does.
const SalvageEntry* Named(const SalvageReport& r, const std::string& name) {
    for (const SalvageEntry& e : r.entries) {
        if (e.hasName && e.name == name) {
            return &e;
        }
    }
    return nullptr;
}

// A salvage into `destination`, or (empty) the analysis alone.
SalvageReport Salvaged(const std::string& source, const std::string& destination,
                       SalvageOptions options = {}) {
    SalvageRequest request;
    request.source = source;
    request.destination = destination;
    request.options = options;
    request.analyseOnly = destination.empty();
    return ops::Salvage(request);
}

// One kind of damage and its expected result. Both functions get the record offsets of the
// undamaged file, so a check has to add any shift the damage caused. A failed ASSERT inside a
// check leaves only that check, and the remaining cases still run.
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
    // The cases index up to at[7], so the count has to be right before any of them runs.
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
                 // Descriptors were written in entry order, so the slot number equals the index.
                 EXPECT_EQ(e.slot, i);
                 EXPECT_EQ(e.offset + 12, static_cast<std::int64_t>(at[i]));
             }
         }},
        {"one byte inserted in entry 3: the descriptors behind it point one byte early",
         [](auto& f, auto& at) {
             // 400 bytes behind the start of the record is past its 292 bytes, so entry 3 keeps
             // its record and name and only its block data is broken.
             f.insert(f.begin() + static_cast<std::ptrdiff_t>(at[3] + 400), 0x0D);
         },
         [](const SalvageReport& r, auto& at) {
             ASSERT_EQ(r.entries.size(), 8u);
             EXPECT_EQ(Named(r, "table3.dat")->state, SalvageState::Lost);
             // Entries 4 to 7 moved back by one byte while their descriptors did not. Each is
             // still tied to its slot, though its record is found one byte later, hence viaScan as
             // well and at[i] + 1.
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
             // The record is 292 bytes long and holds the name, so zeroing it takes the name away.
             // The slot survives in the descriptor block and is all that still identifies the
             // entry.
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
             // Blocks are counted from 1, in this field as in the reason text.
             EXPECT_EQ(e->failedBlock, 1u);
             EXPECT_EQ(e->reason, "block 1 is cut at end of file");
             EXPECT_EQ(r.recovered, 4u); // 0 to 3
             EXPECT_EQ(r.lost, 4u);      // 4, and 5 to 7 whose records are beyond the end
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that damage does not add up.
        auto bytes = original;
        c.damage(bytes, records);
        ASSERT_TRUE(WriteFileBytes(dir / "d.bin", bytes));
        const SalvageReport report = Salvaged(dir / "d.bin", "");
        // Lost entries do not make the analysis fail; the status is KEST_OK for every case here.
        ASSERT_EQ(report.result.status, KEST_OK);
        EXPECT_TRUE(report.headerFound);
        EXPECT_EQ(report.form, "plain");
        c.check(report, records);
    }
}

// A source that is no archive file is refused the way the opener refuses it, with its
// path and the system's reason, before anything opens it (a FIFO would wait forever).
TEST(Salvage, ASourceThatIsNoFileIsRefusedBeforeItIsOpened) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "folder");
#if !defined(_WIN32)
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
#endif
    const struct {
        std::string source;
        SalvageIssue issue;
        // ENOENT for the path that does not exist; 0 for those that exist and are refused for
        // their kind, where no system call failed.
        int systemError;
    } cases[] = {
        {dir / "missing.bin", SalvageIssue::SourceMissing, ENOENT},
        {dir / "folder", SalvageIssue::SourceIsFolder, 0},
#if !defined(_WIN32)
        {dir / "fifo", SalvageIssue::SourceIsPipe, 0},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const SalvageReport report = Salvaged(c.source, dir / "out.bin");
        EXPECT_EQ(report.issue, c.issue);
        EXPECT_EQ(report.result.status, KEST_INPUT_NOT_OPENED);
        EXPECT_EQ(report.result.systemError, c.systemError);
        EXPECT_EQ(report.result.path, c.source);
        EXPECT_FALSE(report.written);
    }
    // All cases share this destination, so one look at the end covers them all.
    EXPECT_FALSE(platform::PathExists(dir / "out.bin"));
}

TEST(Salvage, AnInterruptedRunRemovesWhatItMadeAndWritesNothing) {
    ScratchDir dir;
    ASSERT_EQ(WriteJobArchive(dir / "a.bin", Entries()), 0);
    {
        // The scope ends with these braces, before the second run below, which must not see the
        // interrupt.
        platform::InterruptScope scope({});
        // Raised before the salvage starts, so the run finds the request already pending.
        platform::SimulateInterrupt(SIGTERM);
        const SalvageReport report = Salvaged(dir / "a.bin", dir / "out.bin");
        EXPECT_EQ(report.result.status, KEST_ABORTED);
        EXPECT_EQ(report.issue, SalvageIssue::Interrupted);
        EXPECT_FALSE(report.written);
    }
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(e.path().filename(), "a.bin");
        ++files;
    }
    // The loop alone would also pass on an empty folder; the count shows that the source is still
    // there.
    EXPECT_EQ(files, 1u);
    // Afterwards the same run completes.
    const SalvageReport report = Salvaged(dir / "a.bin", dir / "out.bin");
    EXPECT_EQ(report.result.status, KEST_OK) << platform::Describe(report.result);
    EXPECT_EQ(report.writtenEntries, 8u);
}

// The names directly in `dir`, sorted.
std::vector<std::string> NamesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, and callers compare the result with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

#if defined(KEST_TEST_SEAMS) && !defined(_WIN32)
// The destination's folder swapped for a link to a folder outside while the salvage runs
// (right before its private folder is made, right before the archive is renamed into
// place): the file outside of the destination's name is never touched, and whatever is
// written lands in the folder that was opened.
TEST(Salvage, AFolderSwappedForALinkSendsNothingOutside) {
    const struct {
        const char* what;
        platform::SafeTreeStep when;
        bool written; // the archive arrives in the folder that was opened
    } cases[] = {
        {"before the private folder is made", platform::SafeTreeStep::CreateFolder, false},
        {"before the archive is put in place", platform::SafeTreeStep::PublishFile, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree for each case, because the swap leaves the folders renamed.
        ScratchDir dir;
        ASSERT_EQ(WriteJobArchive(dir / "a.bin", Entries()), 0);
        std::filesystem::create_directories(dir / "pub/sub");
        std::filesystem::create_directories(dir / "elsewhere");
        ASSERT_TRUE(WriteFileBytes(dir / "pub/sub/out.bin", {'o', 'l', 'd'}));
        ASSERT_TRUE(WriteFileBytes(dir / "elsewhere/out.bin", {'k', 'e', 'e', 'p'}));
        // The hook is a plain function pointer and cannot capture, so its paths and its state
        // travel through the context pointer.
        struct Swap {
            platform::SafeTreeStep when;
            std::string sub, real, elsewhere;
            bool done = false;
        } swap{c.when, dir / "pub/sub", dir / "pub/sub.real", dir / "elsewhere"};
        platform::SetSafeTreeHook(
            [](platform::SafeTreeStep step, const std::string&, void* context) {
                auto& w = *static_cast<Swap*>(context);
                // The step may come more than once, and a second rename would try to put the link
                // in the real folder's place.
                if (!w.done && step == w.when) {
                    w.done = true;
                    // The folder has to move away first to free its name for the link.
                    std::filesystem::rename(w.sub, w.real);
                    std::filesystem::create_directory_symlink(w.elsewhere, w.sub);
                }
            },
            &swap);
        SalvageOptions options;
        // out.bin already exists in the destination, so the salvage must be allowed to replace it.
        options.overwrite = true;
        const SalvageReport report = Salvaged(dir / "a.bin", dir / "pub/sub/out.bin", options);
        const int status = report.result.status;
        // Removed before swap goes out of scope, as the hook holds its address, and before the
        // second salvage below.
        platform::SetSafeTreeHook(nullptr, nullptr);
        // Without this the checks would pass even if the step was never reached and nothing was
        // swapped.
        ASSERT_TRUE(swap.done);
        EXPECT_EQ(NamesIn(dir / "elsewhere"), std::vector<std::string>{"out.bin"});
        EXPECT_EQ(ReadFileBytes(dir / "elsewhere/out.bin"),
                  (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
        // The list is exact, so a private folder left behind would fail here too.
        EXPECT_EQ(NamesIn(dir / "pub/sub.real"), std::vector<std::string>{"out.bin"});
        if (c.written) {
            EXPECT_EQ(status, KEST_OK) << platform::Describe(report.result);
            const SalvageReport again = Salvaged(dir / "pub/sub.real/out.bin", "");
            ASSERT_EQ(again.result.status, KEST_OK);
            EXPECT_EQ(again.recovered, 8u);
        } else {
            EXPECT_NE(status, KEST_OK);
            EXPECT_EQ(ReadFileBytes(dir / "pub/sub.real/out.bin"),
                      (std::vector<std::uint8_t>{'o', 'l', 'd'}));
        }
    }
}

// A salvage killed with its archive written in its private folder leaves that folder; the
// next salvage into the folder removes it, and a user's folder of a similar name stays.
TEST(Salvage, TheNextRunRemovesWhatAKilledRunLeft) {
    ScratchDir dir;
    ASSERT_EQ(WriteJobArchive(dir / "a.bin", Entries()), 0);
    std::filesystem::create_directories(dir / "out/.kest-salvage-notes");
    ASSERT_TRUE(WriteFileBytes(dir / "out/.kest-salvage-notes/plan.txt", {'p'}));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The hook is set in the child alone; the parent's later salvage runs without it.
    if (child == 0) {
        // Killed where it stands, right before the archive would be put in place.
        platform::SetSafeTreeHook(
            [](platform::SafeTreeStep step, const std::string&, void*) {
                // SIGKILL cannot be caught, so no destructor or handler gets to clean up.
                if (step == platform::SafeTreeStep::PublishFile) {
                    ::kill(::getpid(), SIGKILL);
                }
            },
            nullptr);
        (void)Salvaged(dir / "a.bin", dir / "out/first.bin");
        ::_exit(0);
    }
    int wait = 0;
    ASSERT_EQ(::waitpid(child, &wait, 0), child);
    // A child that never reached the step would leave through _exit(0) and fail here.
    ASSERT_TRUE(WIFSIGNALED(wait));
    const std::vector<std::string> left = NamesIn(dir / "out");
    ASSERT_EQ(left.size(), 3u); // the record, the private folder, the user's folder
    const auto leftover = std::find_if(left.begin(), left.end(), [](const std::string& n) {
        // rfind with position 0 can match only at the start, so this is a prefix test; the user's
        // folder shares the prefix and is excluded by name.
        return n.rfind(".kest-salvage-", 0) == 0 && n != ".kest-salvage-notes";
    });
    ASSERT_NE(leftover, left.end());
    EXPECT_GT(FileSizeOf(dir / ("out/" + *leftover + "/first.bin")), 0u);

    // Another file name in the same folder: the clean-up goes by folder, not by the output's name.
    const SalvageReport report = Salvaged(dir / "a.bin", dir / "out/second.bin");
    ASSERT_EQ(report.result.status, KEST_OK) << platform::Describe(report.result);
    // Neither the killed run's record nor its private folder remains, and first.bin was never put
    // in place.
    EXPECT_EQ(NamesIn(dir / "out"),
              (std::vector<std::string>{".kest-salvage-notes", "second.bin"}));
    EXPECT_EQ(ReadFileBytes(dir / "out/.kest-salvage-notes/plan.txt"),
              std::vector<std::uint8_t>{'p'});
}
#endif

} // namespace
