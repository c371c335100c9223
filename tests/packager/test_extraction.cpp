// Extraction of many entries into one folder, shared by the kest tool and the
// self-extracting stub: selection by patterns, contents, times and attributes, the
// overwrite policy and its answers, names and links that would lead out of the folder,
// damaged entries and abort.
#include "archive/CKestArchive.h"
#include "packager/CFilePackager.h"
#include "packager/Extraction.h"
#include "platform/FileSystem.h"
#include "platform/Status.h"
#include "support/JobArchive.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace kest {
namespace {

using test::JobEntry;
using test::ReadFileBytes;

// A fixed FILETIME-style count of 100 ns ticks. A constant rather than the current time lets the
// overwrite callback compare the stored time for equality.
constexpr std::uint64_t kTime = 133604082000000000ull; // 2024-05-17T08:30:00Z

// Builds one archive entry whose three times all differ: creation lies 3 seconds (30000000 ticks)
// before kTime and last access 5 seconds (50000000 ticks) after it. Were they equal, an extraction
// that swapped two of them would still pass the time checks.
JobEntry Entry(const std::string& name, std::vector<std::uint8_t> contents,
               std::uint32_t attributes = 0x20) {
    JobEntry e;
    e.name = name;
    e.contents = std::move(contents);
    e.attributes = attributes;
    e.creation = kTime - 30000000;
    e.lastAccess = kTime + 50000000;
    e.lastWrite = kTime;
    e.form = test::BlockForm::Mixed;
    return e;
}

// Keeps the order of the summary, so comparing the result with a literal list checks the order of
// the entries as well as the selection.
std::vector<std::string> Names(const ExtractSummary& s) {
    std::vector<std::string> names;
    for (const auto& e : s.entries) {
        names.push_back(e.name);
    }
    return names;
}

// Every path below `dir`, relative, sorted: what an extraction left behind.
std::vector<std::string> Tree(const std::string& dir) {
    std::vector<std::string> paths;
    // Folders are listed too, not just files. The iterator does not descend into directory links
    // by default, so a link shows up as a single path.
    for (auto it = std::filesystem::recursive_directory_iterator(dir);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        // generic_string gives '/' on each platform, so the expected lists can be written once.
        // The sort below is needed because directory iteration has no defined order.
        paths.push_back(std::filesystem::relative(it->path(), dir).generic_string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Removes a folder that extraction filled; read-only files (which Windows will not
// delete) are made writable first.
void RemoveTree(const std::string& dir) {
    // Tests call this before the first extraction has made the folder, and constructing the
    // iterator on a missing path would throw.
    if (!std::filesystem::exists(dir)) {
        return;
    }
    for (auto it = std::filesystem::recursive_directory_iterator(dir);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        EXPECT_TRUE(platform::SetAttributes(it->path().string(), platform::kAttrNormal));
    }
    std::filesystem::remove_all(dir);
}

// Each test first builds and opens an archive through Make or MakeDefault, then extracts it into
// target_. entries_ keeps the input, so results are checked against what was packed, index by
// index. archive_ is declared after dir_ and is therefore destroyed before it.
class Extraction : public ::testing::Test {
protected:
    // Must return void, because the ASSERT macros leave the function with a plain return. target_
    // is only named here, not created, so that tests can tell whether extraction made the folder.
    void Make(const std::vector<JobEntry>& entries) {
        entries_ = entries;
        archivePath_ = dir_ / "job.bin";
        ASSERT_EQ(test::WriteJobArchive(archivePath_, entries), KEST_OK);
        ASSERT_EQ(archive_.OpenArchiveFile(archivePath_.c_str(), 1), KEST_OK);
        target_ = dir_ / "out";
    }
    void MakeDefault() {
        // Tests refer to these four entries by index and rely on their sizes: 40000 + 70000 + 5000
        // + 0 = 115000 bytes. They cover a file at the top, one and two folder levels, a read-only
        // entry and an empty one. Changing the order or a size means changing the expectations
        // too.
        Make({Entry("~task.dat", test::TableLikeBytes(40000, 1)),
              Entry("SUB\\tables.dat", test::TableLikeBytes(70000, 2), 0x21),
              Entry("SUB\\deep\\noise.bin", test::RandomBytes(5000, 3), 0x22),
              Entry("empty.txt", {})});
    }
    int Extract(const ExtractOptions& options, ExtractSummary& summary) {
        return ExtractEntries(archive_, target_, options, summary);
    }
    // A path below the target folder, with the native separator as extraction forms it.
    std::string Out(const std::string& local) const {
        std::string path = target_ + platform::kPathSeparator + local;
        // The replacement starts behind the target folder's own text, so that prefix stays exactly
        // as it was passed to extraction. Otherwise the comparison with outputPath could fail on a
        // separator the test had changed itself.
        std::replace(path.begin() + static_cast<std::ptrdiff_t>(target_.size()), path.end(), '/',
                     platform::kPathSeparator);
        return path;
    }

    test::ScratchDir dir_;
    std::vector<JobEntry> entries_;
    std::string archivePath_;
    std::string target_;
    CKestArchive archive_;
};

TEST_F(Extraction, EveryEntryByteExactWithTimesAndAttributes) {
    MakeDefault();
    ExtractSummary s;
    ASSERT_EQ(Extract({}, s), KEST_OK);
    EXPECT_EQ(s.extracted, 4u);
    EXPECT_EQ(s.bytesExtracted, 115000u);
    // The stored names with '/' for '\\', in the same order as entries_; the loop pairs the two by
    // index.
    const char* locals[] = {"~task.dat", "SUB/tables.dat", "SUB/deep/noise.bin", "empty.txt"};
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        SCOPED_TRACE(entries_[i].name);
        EXPECT_EQ(s.entries[i].outcome, ExtractOutcome::Extracted);
        EXPECT_EQ(s.entries[i].outputPath, Out(locals[i]));
        platform::File f;
        ASSERT_TRUE(f.Open(Out(locals[i]), platform::Access::Read, platform::Share::Read,
                           platform::Disposition::OpenExisting));
        platform::FileTimes times;
        // The times are taken before the contents are read further down, since reading a file may
        // move its last-access time.
        ASSERT_TRUE(f.GetTimes(times));
        EXPECT_EQ(times.lastWrite, entries_[i].lastWrite);
        EXPECT_EQ(times.lastAccess, entries_[i].lastAccess);
#if !defined(_WIN32) // Wine reports the last-write time as the creation time
        EXPECT_EQ(times.creation, entries_[i].creation);
#endif
        f.Close();
        // The mask limits the comparison to bits 0x20 and 0x01. For noise.bin, stored as 0x22,
        // both sides must come to 0x20; its bit 0x02 is not compared.
        EXPECT_EQ(platform::GetAttributes(Out(locals[i])) & 0x21, entries_[i].attributes & 0x21);
        EXPECT_EQ(ReadFileBytes(Out(locals[i])), entries_[i].contents);
    }
    // The read-only entry (0x21) is read-only on disk.
    EXPECT_NE(platform::GetAttributes(Out("SUB/tables.dat")) & platform::kAttrReadOnly, 0u);
}

TEST_F(Extraction, PatternsSelectByWholeStoredName) {
    MakeDefault();
    struct Case {
        std::vector<std::string> patterns;
        std::vector<std::string> selected;
        std::vector<std::string> unmatched;
    };
    // The cases fix the matching rules: '*' also runs across backslashes, so "*.dat" finds
    // SUB\tables.dat and "sub\*" reaches SUB\deep\noise.bin; letter case is ignored; "[!~]"
    // excludes a first character. With overlapping patterns such as "*.dat" and "*" an entry is
    // still listed once, in archive order.
    const Case cases[] = {
        {{"*.dat"}, {"~task.dat", "SUB\\tables.dat"}, {}},
        {{"sub\\*"}, {"SUB\\tables.dat", "SUB\\deep\\noise.bin"}, {}},
        {{"~TASK.DAT", "nothing.*"}, {"~task.dat"}, {"nothing.*"}},
        {{"[!~]*.???"}, {"SUB\\tables.dat", "SUB\\deep\\noise.bin", "empty.txt"}, {}},
        {{"*.dat", "*"}, {"~task.dat", "SUB\\tables.dat", "SUB\\deep\\noise.bin", "empty.txt"}, {}},
        {{"none"}, {}, {"none"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patterns[0]);
        // Clears what the previous case extracted; otherwise the check that an empty selection
        // makes no folder would see the old one.
        RemoveTree(target_);
        ExtractOptions o;
        o.patterns = c.patterns;
        ExtractSummary s;
        // A pattern without a match is not an error: the call still succeeds and reports the
        // pattern in unmatchedPatterns.
        EXPECT_EQ(Extract(o, s), KEST_OK);
        EXPECT_EQ(Names(s), c.selected);
        EXPECT_EQ(s.unmatchedPatterns, c.unmatched);
        EXPECT_EQ(s.extracted, c.selected.size());
        // Nothing selected: not even the folder is made.
        EXPECT_EQ(platform::PathExists(target_), !c.selected.empty());
    }
    ExtractOptions bad;
    // The unclosed bracket makes the whole call fail before anything is written, although "*.dat"
    // alone would select two entries.
    bad.patterns = {"*.dat", "[abc"};
    ExtractSummary s;
    RemoveTree(target_);
    EXPECT_EQ(Extract(bad, s), KEST_NULL_ARGUMENT);
    EXPECT_TRUE(s.entries.empty());
    EXPECT_FALSE(platform::PathExists(target_));
}

TEST_F(Extraction, OverwritePolicyAndAnswers) {
    MakeDefault();
    const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
    const char* locals[] = {"~task.dat", "SUB/tables.dat", "SUB/deep/noise.bin", "empty.txt"};
    // Puts an old file in the place of all four outputs, so each entry runs into the overwrite
    // policy. It runs anew for each case because the previous one may have replaced files or
    // changed attributes.
    auto prepare = [&] {
        RemoveTree(target_);
        std::filesystem::create_directories(Out("SUB/deep"));
        for (const char* l : locals) {
            ASSERT_TRUE(test::WriteFileBytes(Out(l), old));
        }
        // A read-only existing file is replaced too when the answer says so.
        ASSERT_TRUE(platform::SetAttributes(Out("SUB/tables.dat"), platform::kAttrReadOnly));
    };
    struct Case {
        const char* name;
        OverwritePolicy policy;
        bool withCallback;
        std::vector<OverwriteAnswer> answers; // given in turn
        std::vector<bool> replaced;           // per entry
        std::size_t questions;
    };
    using A = OverwriteAnswer;
    // All and None apply to the entry being asked about as well as to the rest. In "no then all"
    // the first file is kept, the second question is answered All, and entries 1 to 3 are replaced
    // without a third question. Ask without a callback keeps the existing files.
    const Case cases[] = {
        {"never", OverwritePolicy::Never, true, {}, {false, false, false, false}, 0},
        {"always", OverwritePolicy::Always, true, {}, {true, true, true, true}, 0},
        {"ask without anyone to answer",
         OverwritePolicy::Ask,
         false,
         {},
         {false, false, false, false},
         0},
        {"yes no yes no",
         OverwritePolicy::Ask,
         true,
         {A::Yes, A::No, A::Yes, A::No},
         {true, false, true, false},
         4},
        {"no then all", OverwritePolicy::Ask, true, {A::No, A::All}, {false, true, true, true}, 2},
        {"yes then none",
         OverwritePolicy::Ask,
         true,
         {A::Yes, A::None},
         {true, false, false, false},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare();
        std::vector<std::string> asked;
        ExtractOptions o;
        o.overwrite = c.policy;
        if (c.withCallback) {
            o.askOverwrite = [&](const std::string& path, const LONG_FILE_DATA& stored) {
                asked.push_back(path);
                // Copied to a local first because EXPECT_EQ takes its arguments by reference, and
                // a reference cannot be bound to a packed field.
                const std::uint64_t lastWrite = stored.last_write_time; // packed field
                EXPECT_EQ(lastWrite, kTime);
                // The path has already been added, so the first question reads answers[0]. A
                // question beyond the planned answers gets No instead of reading past the end, and
                // the count check below then reports it.
                return asked.size() <= c.answers.size() ? c.answers[asked.size() - 1] : A::No;
            };
        }
        ExtractSummary s;
        ASSERT_EQ(Extract(o, s), KEST_OK);
        EXPECT_EQ(asked.size(), c.questions);
        for (std::size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(locals[i]);
            EXPECT_EQ(s.entries[i].outcome,
                      c.replaced[i] ? ExtractOutcome::Extracted : ExtractOutcome::Kept);
            EXPECT_EQ(ReadFileBytes(Out(locals[i])), c.replaced[i] ? entries_[i].contents : old);
            // Every output exists beforehand, so questions come for consecutive entries from the
            // first on, and asked[i] belongs to entry i. After All or None there are fewer
            // questions than entries.
            if (i < asked.size()) {
                EXPECT_EQ(asked[i], Out(locals[i]));
            }
        }
        const auto kept = std::count(c.replaced.begin(), c.replaced.end(), false);
        EXPECT_EQ(s.kept, static_cast<std::uint32_t>(kept));
    }
}

TEST_F(Extraction, NamesThatWouldLeaveTheFolderAreRefused) {
    // Eight names to refuse and one to accept. Both separators count on every platform, and a name
    // that is empty or ends in a separator is refused as well. The good entry comes last, which
    // shows that a refusal does not end the run, even though the call returns an error status.
    Make({Entry("..\\escape.txt", {'x'}), Entry("\\absolute.txt", {'x'}),
          Entry("C:\\drive.txt", {'x'}), Entry("a\\..\\..\\up.txt", {'x'}),
          Entry("\\\\server\\share\\net.txt", {'x'}), Entry("dir\\", {'x'}), Entry("", {'x'}),
          Entry("sub/../../slash.txt", {'x'}), Entry("fine.txt", {'y'})});
    ExtractSummary s;
    EXPECT_EQ(Extract({}, s), KEST_OUTPUT_NOT_CREATED);
    EXPECT_EQ(s.refused, 8u);
    EXPECT_EQ(s.extracted, 1u);
    EXPECT_EQ(s.entries.back().outcome, ExtractOutcome::Extracted);
    EXPECT_EQ(Tree(target_), std::vector<std::string>{"fine.txt"});
    // Nothing beside the archive and the target folder.
    EXPECT_EQ(Tree(dir_.path()), (std::vector<std::string>{"job.bin", "out", "out/fine.txt"}));

    struct Name {
        const char* name;
        bool safe;
    };
    // Dots inside a longer name, as in "..a" or "a..b", are harmless; a part made up of dots alone
    // is refused, even with three of them. "c:x" has no separator but still names a drive.
    for (const Name& n :
         {Name{"a.txt", true}, Name{"SUB\\b\\c.dat", true}, Name{"..a", true},
          Name{"a..b\\c", true}, Name{"..", false}, Name{"a\\...\\b", false}, Name{"", false},
          Name{"x\\", false}, Name{"/etc/passwd", false}, Name{"c:x", false}}) {
        EXPECT_EQ(IsSafeEntryName(n.name), n.safe) << n.name;
    }
#if defined(_WIN32)
    // Windows reserves device names regardless of case, folder, extension or trailing blank. The
    // names accepted below merely begin like a device: "console.txt" and "com10".
    for (const char* device : {"CON", "nul.txt", "SUB\\com1", "lpt9.log", "aux ", "conin$"}) {
        EXPECT_FALSE(IsSafeEntryName(device)) << device;
    }
    EXPECT_FALSE(IsSafeEntryName("file.txt:stream"));
    EXPECT_TRUE(IsSafeEntryName("console.txt"));
    EXPECT_TRUE(IsSafeEntryName("com10"));
#endif
}

#if !defined(_WIN32)
TEST_F(Extraction, LinksInsideTheFolderAreNeverFollowed) {
    MakeDefault();
    const std::string outside = dir_ / "outside";
    std::filesystem::create_directories(outside);
    const std::vector<std::uint8_t> victim = {'k', 'e', 'e', 'p'};
    ASSERT_TRUE(test::WriteFileBytes(outside + "/victim", victim));
    std::filesystem::create_directories(target_);
    // A folder of the names is a link to outside, and an output file is a link to a file
    // outside.
    std::filesystem::create_directory_symlink(outside, Out("SUB"));
    std::filesystem::create_symlink(outside + "/victim", Out("~task.dat"));

    ExtractOptions o;
    // With Always, an existing output is no reason to keep it, so the Refused outcomes below must
    // come from the links.
    o.overwrite = OverwritePolicy::Always;
    ExtractSummary s;
    EXPECT_EQ(Extract(o, s), KEST_OUTPUT_NOT_CREATED);
    EXPECT_EQ(s.entries[0].outcome, ExtractOutcome::Refused);
    EXPECT_EQ(s.entries[1].outcome, ExtractOutcome::Refused);
    EXPECT_EQ(s.entries[2].outcome, ExtractOutcome::Refused);
    EXPECT_EQ(s.entries[3].outcome, ExtractOutcome::Extracted);
    EXPECT_EQ(Tree(outside), std::vector<std::string>{"victim"});
    EXPECT_EQ(ReadFileBytes(outside + "/victim"), victim);
    // The link must survive too: replacing it with a regular file would leave the victim intact
    // but still counts as a failure here.
    EXPECT_TRUE(std::filesystem::is_symlink(Out("~task.dat")));

    // The target folder itself may be a link: it is the user's choice.
    const std::string linkedTarget = dir_ / "linked";
    std::filesystem::create_directory_symlink(outside, linkedTarget);
    ExtractSummary s2;
    EXPECT_EQ(ExtractEntries(archive_, linkedTarget, {}, s2), KEST_OK);
    EXPECT_EQ(ReadFileBytes(outside + "/SUB/tables.dat"), entries_[1].contents);
}
#endif

TEST_F(Extraction, DamagedEntryFailsAndTheOthersAreExtracted) {
    MakeDefault();
    // The archive is closed before its file is rewritten and opened again afterwards, so
    // extraction works on the damaged bytes.
    ASSERT_EQ(archive_.Close(), KEST_OK);
    // Corrupt the first block of the first entry (a framed block's bit stream).
    const test::ReadArchive read = test::ReadJobArchive(archivePath_);
    ASSERT_EQ(read.status, 0);
    auto bytes = ReadFileBytes(archivePath_);
    const auto& payload = read.entries[0].payloads[0];
    auto at = std::search(bytes.begin(), bytes.end(), payload.begin(), payload.end());
    ASSERT_NE(at, bytes.end());
    // The first four bytes of the block stay as they are and the rest becomes 0xFF. The length
    // does not change, so the entries behind it keep their positions and remain readable.
    std::fill(at + 4, at + static_cast<std::ptrdiff_t>(payload.size()), std::uint8_t{0xFF});
    ASSERT_TRUE(test::WriteFileBytes(archivePath_, bytes));
    ASSERT_EQ(archive_.OpenArchiveFile(archivePath_.c_str(), 1), KEST_OK);

    std::vector<std::string> seen;
    ExtractOptions o;
    o.onEntry = [&](const ExtractEntryResult& r) { seen.push_back(r.name); };
    ExtractSummary s;
    // The failure's status is returned even though three later entries succeed.
    EXPECT_EQ(Extract(o, s), KEST_DECOMPRESS_FAILED);
    EXPECT_EQ(s.entries[0].outcome, ExtractOutcome::Failed);
    EXPECT_EQ(s.entries[0].status, KEST_DECOMPRESS_FAILED);
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.extracted, 3u);
    EXPECT_EQ(seen, Names(s));
    EXPECT_EQ(ReadFileBytes(Out("SUB/tables.dat")), entries_[1].contents);

    ExtractOptions stop;
    stop.stopOnFailure = true;
    RemoveTree(target_);
    // The summary is used again after a run that left four entries in it; a size of 1 shows that
    // it starts afresh and that the run ended at the damaged first entry.
    EXPECT_EQ(Extract(stop, s), KEST_DECOMPRESS_FAILED);
    EXPECT_EQ(s.entries.size(), 1u);
}

TEST_F(Extraction, AbortStopsAtTheEntryInTransferAndRemovesIt) {
    MakeDefault();
    ExtractOptions o;
    // The callback receives the packager that extraction works with and aborts it at once, so the
    // first entry is the one affected. SUB must not exist afterwards because the second entry is
    // never begun.
    o.onPackager = [](CFilePackager& packager) { packager.AbortOperation(); };
    ExtractSummary s;
    EXPECT_EQ(Extract(o, s), KEST_ABORTED);
    ASSERT_EQ(s.entries.size(), 1u);
    EXPECT_EQ(s.entries[0].outcome, ExtractOutcome::Failed);
    EXPECT_FALSE(platform::PathExists(Out("~task.dat")));
    EXPECT_FALSE(platform::PathExists(Out("SUB")));
}

TEST_F(Extraction, TargetFolderProblems) {
    MakeDefault();
    // A file where the folder should be.
    ASSERT_TRUE(test::WriteFileBytes(target_, {'f'}));
    ExtractSummary s;
    // The failure concerns the target as a whole, so no entry gets a result of its own.
    EXPECT_EQ(Extract({}, s), KEST_OUTPUT_NOT_CREATED);
    EXPECT_TRUE(s.entries.empty());
    // Missing parents are made.
    const std::string deep = dir_ / "a/b/c";
    EXPECT_EQ(ExtractEntries(archive_, deep, {}, s), KEST_OK);
    EXPECT_EQ(ReadFileBytes(deep + "/~task.dat"), entries_[0].contents);
    // A closed archive.
    CKestArchive closed;
    // The target folder already exists from the call above, so the error can only come from the
    // archive that was never opened.
    EXPECT_EQ(ExtractEntries(closed, deep, {}, s), KEST_NOT_OPEN);
}

} // namespace
} // namespace kest
