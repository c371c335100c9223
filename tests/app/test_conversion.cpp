// End-to-end conversions through the real travik binary, on job archives built
// by the tests, checked by an independent reader of the destination.
#include "app/EntryList.h"
#include "archive/Records.h"
#include "platform/Bytes.h"
#include "platform/FileSystem.h"
#include "support/HostFileSystem.h"
#include "support/JobArchive.h"
#include "support/Process.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using kest::test::BlockForm;
using kest::test::JobEntry;
using kest::test::ReadJobArchive;
using kest::test::ScratchDir;
using kest::test::WriteJobArchive;

// One run's directories. Temporary copies go to `tmp`, while source and destination stay in
// `work`, so a test can count the files in `work` exactly and look for leftovers in `tmp` without
// the two mixing.
struct Sandbox {
    ScratchDir tmp;  // TMPDIR of the run (TMP and TEMP on Windows)
    ScratchDir work; // source and destination
#if defined(_WIN32)
    // On Windows the run uses the temporary directory itself, so no subfolder is added here.
    std::string privateDir() const {
        return tmp.path();
    }
    kest::test::ProcessResult Travik(const std::string& src, const std::string& dst) const {
        return kest::test::RunProcess({KEST_TRAVIK_PATH, src, dst},
                                      {"TMP=" + tmp.path(), "TEMP=" + tmp.path()});
    }
#else
    // Elsewhere the run works in a subfolder named after the effective user id, for example
    // "<tmp>/travik-1000". The test can work the name out from its own id because the child runs
    // as the same user.
    std::string privateDir() const {
        return tmp.path() + "/travik-" + std::to_string(::geteuid());
    }
    kest::test::ProcessResult Travik(const std::string& src, const std::string& dst) const {
        return kest::test::RunProcess({KEST_TRAVIK_PATH, src, dst}, {"TMPDIR=" + tmp.path()});
    }
#endif
};

// The seed decides both contents and times, so two entries with different seeds differ in both,
// and a mix-up between tables shows in the comparisons.
JobEntry Entry(const std::string& name, std::size_t size, std::uint32_t seed,
               BlockForm form = BlockForm::Legacy) {
    JobEntry e;
    e.name = name;
    e.contents = kest::test::TableLikeBytes(size, seed);
    e.form = form;
    // Seed 1 gives 132000000001000003. The three times differ from one another and end in odd
    // digits, so swapped fields or rounding to a coarser unit on the way through the temporary
    // copies would be noticed.
    e.creation = 132000000000000000ULL + seed * 1000003ULL;
    e.lastAccess = e.creation + 5000000000ULL + 17;
    e.lastWrite = e.creation + 2000000000ULL + 3;
    e.attributes = 0x20;
    return e;
}

// The console output of a successful run, byte for byte.
std::string ExpectedOutput(const std::string& src, const std::string& dst, const std::string& tmp,
                           const std::vector<std::string>& packaged) {
    // The copies live in the run's own folder inside the temporary directory.
    const std::string copies = kest::JobTableCopyFolder(tmp);
    std::string out = "\nExtracting data from file '" + src + "'...";
    // Extraction prints a line for every listed name, whether or not the source holds that table.
    // Only the packaging part below depends on what was found.
    for (auto name : travik::kEntryNames) {
        out += "\n   " + travik::TempCopyPath(copies, name);
    }
    out += "\n\nPackaging data into file '" + dst + "'...";
    // `packaged` must be in the order of the destination's entries, since the result is compared
    // as one string.
    for (const auto& name : packaged) {
        out += "\n   " + travik::TempCopyPath(copies, name);
    }
    out += "\nCleaning up temporary files...";
    // No line end follows the clean-up line: a successful run's output stops right after the dots.
    return out;
}

// If a name occurs twice the later entry replaces the earlier one, so the map alone cannot reveal
// duplicates. The test compares the ordered list of names before it relies on this.
std::map<std::string, kest::test::ReadEntry> ByName(const kest::test::ReadArchive& a) {
    std::map<std::string, kest::test::ReadEntry> m;
    for (const auto& e : a.entries) {
        m[e.name] = e;
    }
    return m;
}

// Checks how an entry is cut into blocks: each block but the last holds exactly 16384 bytes, and
// the last holds at most that. The three per-block lists must be equally long, as one index serves
// them all. An empty entry without blocks passes the loop untested.
void ExpectFreshlyWritten(const kest::test::ReadEntry& e) {
    EXPECT_TRUE(e.allFramedAreCurrent) << e.name << " kept a legacy block";
    EXPECT_EQ(e.reserved, 0u);
    for (std::size_t i = 0; i < e.blockLengths.size(); ++i) {
        EXPECT_LE(e.blockLengths[i], 16384u);
        // Written as `i + 1 <` so that the last block is exempt: 40000 bytes give 16384, 16384 and
        // 7232, and only the first two must be full.
        if (i + 1 < e.blockLengths.size()) {
            EXPECT_EQ(e.blockLengths[i], 16384u) << e.name << " block " << i;
        }
        // Flag 1 marks a framed payload, which is allowed only if it is really shorter than the
        // data. A block that would not shrink has to be stored as it is, with equal lengths.
        if (e.blockFlags[i] == 1) {
            EXPECT_LT(e.payloadLengths[i], e.blockLengths[i]) << "a framed block must be shorter";
        } else {
            EXPECT_EQ(e.payloadLengths[i], e.blockLengths[i]);
        }
    }
}

TEST(Conversion, LegacySourceBecomesACurrentArchiveOfTheListedTables) {
    Sandbox run;
    // The order here differs from the order expected in the destination, so the test also shows
    // that the result follows the list of table names and not the source.
    std::vector<JobEntry> entries = {
        Entry("~task.dat", 40000, 1),                       // three blocks
        Entry("not-a-table.txt", 500, 2),                   // dropped
        Entry("~bootoptions.dat", 0, 3),                    // empty
        Entry("~imgtask.dat", 120000, 4, BlockForm::Mixed), // over 100 KB, every block form
        Entry("~dbver.dat", 16384, 5, BlockForm::Raw),      // exactly one block
        Entry("~evt.dat", 3000, 6),
    };
    entries[5].attributes = 0x21; // read-only: restored on the copy, added, cleaned up
    entries[5].creation = 94354848000000000ULL; // 1900: kept exactly through the copy
    entries.push_back(Entry("~waittsk.dat", 20000, 7, BlockForm::Current));
    // Random bytes do not shrink, although the source stores them in the current form. The 20000
    // bytes make two blocks, 16384 and 3616, and both are expected with flag 0 further down.
    entries.back().contents = kest::test::RandomBytes(20000, 9); // stays raw
    const std::string src = run.work / "job.bin";
    const std::string dst = run.work / "job-new.bin";
    ASSERT_EQ(WriteJobArchive(src, entries), 0);
    // Taken before the run, so that any write to the source shows up afterwards.
    const auto before = kest::test::ReadFileBytes(src);

    auto r = run.Travik(src, dst);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, ExpectedOutput(src, dst, run.privateDir(),
                                    {"~bootoptions.dat", "~dbver.dat", "~evt.dat", "~imgtask.dat",
                                     "~task.dat", "~waittsk.dat"}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(kest::test::ReadFileBytes(src), before) << "the source must not change";

    const auto out = ReadJobArchive(dst);
    ASSERT_EQ(out.status, 0);
    // The order is collected from the entries themselves, because the map used later sorts by name
    // and would hide a wrong storage order.
    std::vector<std::string> order;
    for (const auto& e : out.entries) {
        order.push_back(e.name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"~bootoptions.dat", "~dbver.dat", "~evt.dat",
                                               "~imgtask.dat", "~task.dat", "~waittsk.dat"}));
    auto got = ByName(out);
    for (const JobEntry& e : entries) {
        if (e.name == "not-a-table.txt") {
            EXPECT_EQ(got.count(e.name), 0u);
            continue;
        }
        SCOPED_TRACE(e.name);
        ASSERT_EQ(got.count(e.name), 1u);
        const auto& g = got[e.name];
        EXPECT_EQ(g.contents, e.contents);
        EXPECT_EQ(g.attributes, e.attributes);
        // The times pass through temporary copies on disk, so a creation time can only be compared
        // where the host's file system keeps it.
        if (kest::test::KeepsCreationTimes()) {
            EXPECT_EQ(g.creation, e.creation);
        }
        EXPECT_EQ(g.lastAccess, e.lastAccess);
        EXPECT_EQ(g.lastWrite, e.lastWrite);
        ExpectFreshlyWritten(g);
    }
    // 40000 = 16384 + 16384 + 7232. Together with the flags below this pins down the exact layout,
    // which the general check leaves open.
    EXPECT_EQ(got["~task.dat"].blockLengths, (std::vector<std::uint32_t>{16384, 16384, 7232}));
    EXPECT_EQ(got["~waittsk.dat"].blockFlags, (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(got["~task.dat"].blockFlags, (std::vector<std::uint32_t>{1, 1, 1}));

    // The header names the destination; the temporary copies are gone.
    const auto bytes = kest::test::ReadFileBytes(dst);
    // Guards the read below: the volume header takes 12 bytes and the archive header 2080, so
    // offset 12 + 800 lies inside the file.
    ASSERT_GT(bytes.size(), 12u + 2080u);
    // The text is read up to its terminating zero. The destination "job-new.bin" is recorded
    // without its extension.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + 12 + 800), "job-new");
    for (auto name : travik::kEntryNames) {
        EXPECT_FALSE(kest::platform::PathExists(run.privateDir() + "/" + std::string(name)))
            << name;
    }
    // Nothing else was left beside the destination.
    int files = 0;
    for (const auto& p : std::filesystem::directory_iterator(run.work.path())) {
        (void)p;
        ++files;
    }
    // The two files are the source and the destination. A staging file or folder left in `work`
    // would raise the count.
    EXPECT_EQ(files, 2);
}

// Source and destination are the same path here, so the archive has to be read completely before
// it is replaced. The cases cover an archive without entries and names that match only when case
// is ignored.
TEST(Conversion, InPlaceEmptyAndCaseVariants) {
    struct Case {
        const char* what;
        std::vector<JobEntry> entries;
        std::vector<std::string> expected; // names in the destination, in order
    };
    std::vector<Case> cases;
    cases.push_back({"empty archive", {}, {}});
    {
        // The table is found despite its upper-case name, and the destination uses the listed
        // spelling: "~TASK.DAT" comes out as "~task.dat".
        auto upper = Entry("~TASK.DAT", 5000, 11);
        auto deleted = Entry("~evt.dat", 900, 12);
        // Two entries share one name, and the deleted one comes first with 900 bytes. The result
        // must hold the 700 bytes of the live entry, so a look-up that stops at the deleted one
        // fails the contents check.
        deleted.deleted = true;
        auto live = Entry("~evt.dat", 700, 13);
        cases.push_back({"upper-case name and a deleted older copy",
                         {upper, deleted, live},
                         {"~evt.dat", "~task.dat"}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox run;
        const std::string path = run.work / "same.bin";
        ASSERT_EQ(WriteJobArchive(path, c.entries), 0);
#if !defined(_WIN32)
        // Sets a known mode before the run, so that the check at the end does not depend on the
        // umask of whoever runs the tests.
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
#endif
        auto r = run.Travik(path, path);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(r.out, ExpectedOutput(path, path, run.privateDir(), c.expected));
        const auto out = ReadJobArchive(path);
        ASSERT_EQ(out.status, 0);
        std::vector<std::string> names;
        for (const auto& e : out.entries) {
            names.push_back(e.name);
        }
        EXPECT_EQ(names, c.expected);
        for (const auto& e : out.entries) {
            for (const auto& src : c.entries) {
                // Names are compared without regard to case because the destination changes their
                // spelling. Deleted source entries are left out, since their contents must not
                // appear under the name they share with a live entry.
                if (!src.deleted && kest::test::ReadFileBytes(path).size() > 0 &&
                    std::equal(src.name.begin(), src.name.end(), e.name.begin(), e.name.end(),
                               [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
                    EXPECT_EQ(e.contents, src.contents) << e.name;
                }
            }
        }
#if !defined(_WIN32)
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << "replacing keeps the file's permission bits";
#endif
    }
}

// Failures leave the user's files as they were.
TEST(Conversion, FailuresNeverTouchTheDestination) {
    // The expected message is a function, not a string, because the paths are known only once the
    // case has its own directories. The lambdas capture nothing, which lets them convert to plain
    // function pointers.
    struct Case {
        const char* what;
        int exitCode;
        std::string (*message)(const std::string& src, const std::string& dst,
                               const std::string& tmp);
        void (*prepare)(const std::string& src, const std::string& dst);
        bool destinationInMissingDir;
    };
    const Case cases[] = {
        {"source is not an archive", 4,
         [](const std::string& src, const std::string&, const std::string&) {
             return "\nError 8 opening archive '" + src + "'\a\n";
         },
         [](const std::string& src, const std::string&) {
             ASSERT_TRUE(kest::test::WriteFileBytes(src, std::vector<std::uint8_t>(5000, 'x')));
         },
         false},
        {"a damaged block", 5,
         [](const std::string& src, const std::string&, const std::string&) {
             return "\n\nError 19 extracting file '~task.dat' from archive '" + src + "'\a\n";
         },
         [](const std::string& src, const std::string&) {
             // ~task.dat is added last so that its payload lies at the end of the file, where the
             // 40 spoiled bytes hit it. ~evt.dat before it stays intact, and the error must name
             // ~task.dat.
             ASSERT_EQ(
                 WriteJobArchive(src, {Entry("~evt.dat", 100, 1), Entry("~task.dat", 8000, 2)}), 0);
             // Spoil the legacy stream of ~task.dat: its last payload bytes.
             auto bytes = kest::test::ReadFileBytes(src);
             for (std::size_t i = bytes.size() - 40; i < bytes.size(); ++i) {
                 bytes[i] = 0xFF;
             }
             ASSERT_TRUE(kest::test::WriteFileBytes(src, bytes));
         },
         false},
        {"read-only destination", 9,
         [](const std::string&, const std::string& dst, const std::string&) {
             return "Error: destination '" + dst + "' is read-only\n\a";
         },
         [](const std::string& src, const std::string& dst) {
             ASSERT_EQ(WriteJobArchive(src, {Entry("~evt.dat", 100, 1)}), 0);
             // `prepare` runs after the old destination has been written. The other order would
             // make the test's own write meet a read-only file.
             ASSERT_TRUE(kest::platform::SetAttributes(dst, kest::platform::kAttrReadOnly));
         },
         false},
        {"destination directory missing", 9,
         [](const std::string&, const std::string& dst, const std::string&) {
             // Cutting "/out.bin" (8 characters) off the destination leaves the directory the
             // message has to name: ".../no/such/dir".
             const std::string dir = dst.substr(0, dst.size() - std::string("/out.bin").size());
             return "Error: destination '" + dst + "' cannot be created: '" + dir +
                    "' does not exist\n\a";
         },
         [](const std::string& src, const std::string&) {
             ASSERT_EQ(WriteJobArchive(src, {Entry("~evt.dat", 100, 1)}), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox run;
        const std::string src = run.work / "in.bin";
        const std::string dst =
            c.destinationInMissingDir ? run.work / "no/such/dir/out.bin" : run.work / "out.bin";
        // Known old contents, so that an emptied, replaced or half-written destination differs
        // from them.
        const std::vector<std::uint8_t> oldDestination = {'o', 'l', 'd'};
        if (!c.destinationInMissingDir) {
            ASSERT_TRUE(kest::test::WriteFileBytes(dst, oldDestination));
        }
        c.prepare(src, dst);
        auto r = run.Travik(src, dst);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
        const std::string msg = c.message(src, dst, run.privateDir());
        // Without this check the subtraction below would wrap around when the output is shorter
        // than the message. Only the end of the output is compared, because progress lines may
        // come before the error.
        ASSERT_GE(r.out.size(), msg.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - msg.size()), msg);
        if (!c.destinationInMissingDir) {
            EXPECT_EQ(kest::test::ReadFileBytes(dst), oldDestination);
        } else {
            EXPECT_FALSE(kest::platform::PathExists(dst));
        }
        int files = 0;
        for (const auto& p : std::filesystem::directory_iterator(run.work.path())) {
            (void)p;
            ++files;
        }
        // With a missing directory only in.bin exists in `work`; otherwise in.bin and the old
        // out.bin do.
        EXPECT_EQ(files, c.destinationInMissingDir ? 1 : 2) << "no partial file is left behind";
    }
}

// First rebuilds the sample and compares it byte for byte with the stored one, then converts the
// stored one. A change in how the sample is generated is therefore reported separately from a
// change in the conversion.
TEST(Conversion, SampleJobFileIsReproducibleAndConverts) {
    const char* root = std::getenv("KEST_SOURCE_DIR");
    // Must stop the test here, as building a string from a null pointer is undefined.
    ASSERT_NE(root, nullptr);
    const std::string sample = std::string(root) + "/examples/sample-job.bin";
    Sandbox run;
    const std::string fresh = run.work / "sample-job.bin";
    auto gen = kest::test::RunProcess({KEST_MAKE_SAMPLE_PATH, fresh});
    ASSERT_EQ(gen.exitCode, 0) << gen.err;
    EXPECT_EQ(kest::test::ReadFileBytes(fresh), kest::test::ReadFileBytes(sample))
        << "examples/sample-job.bin is out of date: run tools/make-sample-job";

    const std::string dst = run.work / "converted.bin";
    auto r = run.Travik(sample, dst);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const auto in = ReadJobArchive(sample);
    const auto out = ReadJobArchive(dst);
    ASSERT_EQ(in.status, 0);
    ASSERT_EQ(out.status, 0);
    // The sample holds every listed table, so all 40 must arrive. The fixed count also makes the
    // indexing in the loop below valid.
    ASSERT_EQ(out.entries.size(), 40u);
    for (std::size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(out.entries[i].name, travik::kEntryNames[i]);
        ExpectFreshlyWritten(out.entries[i]);
        const auto& o = out.entries[i];
        // The source may spell a name in another case. The sizes are compared first because this
        // form of `std::equal` takes its length from the first range and would read past a shorter
        // second name.
        const auto match = std::find_if(in.entries.begin(), in.entries.end(), [&](const auto& e) {
            return e.name.size() == o.name.size() &&
                   std::equal(e.name.begin(), e.name.end(), o.name.begin(),
                              [](char a, char b) { return std::tolower(a) == std::tolower(b); });
        });
        // Ends the test before `match` is dereferenced when no source entry has the name.
        ASSERT_NE(match, in.entries.end()) << o.name;
        EXPECT_EQ(o.contents, match->contents) << o.name;
        EXPECT_EQ(o.attributes, match->attributes) << o.name;
        EXPECT_EQ(o.lastWrite, match->lastWrite) << o.name;
    }
}

} // namespace
