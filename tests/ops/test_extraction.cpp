// Extraction of many entries into one folder, shared by the kest tool and the
// self-extracting stub: selection by patterns, contents, times and attributes, the
// overwrite policy and its answers, names and links that would lead out of the folder,
// damaged entries and abort.
#include "archive/CKestArchive.h"
#include "ops/Extraction.h"
#include "packager/CFilePackager.h"
#include "packager/NotifyHook.h"
#include "platform/FaultInjection.h"
#include "platform/FileSystem.h"
#include "platform/Status.h"
#include "platform/Text.h"
#include "support/JobArchive.h"
#include "support/TestSupport.h"
#if defined(KEST_TEST_SEAMS)
#include "platform/seam/SafeTreeSeam.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kest {
namespace {

using test::JobEntry;
using test::ReadFileBytes;

constexpr std::uint64_t kTime = 133604082000000000ull; // 2024-05-17T08:30:00Z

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

std::vector<std::string> Names(const ExtractSummary& s) {
    std::vector<std::string> names;
    for (const auto& e : s.entries) {
        names.push_back(e.name);
    }
    return names;
}

// Every path below `dir`, relative, sorted: what an extraction left behind.
// (Private files of a run would show up here as ".kest-part-...".)
std::vector<std::string> Tree(const std::string& dir) {
    std::vector<std::string> paths;
    for (auto it = std::filesystem::recursive_directory_iterator(dir);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        paths.push_back(std::filesystem::relative(it->path(), dir).generic_string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Removes a folder that extraction filled; read-only files (which Windows will not
// delete) are made writable first.
void RemoveTree(const std::string& dir) {
    if (!std::filesystem::exists(dir)) {
        return;
    }
    for (auto it = std::filesystem::recursive_directory_iterator(dir);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        EXPECT_TRUE(platform::SetAttributes(it->path().string(), platform::kAttrNormal));
    }
    std::filesystem::remove_all(dir);
}

class Extraction : public ::testing::Test {
protected:
    void Make(const std::vector<JobEntry>& entries) {
        entries_ = entries;
        archivePath_ = dir_ / "job.bin";
        ASSERT_EQ(test::WriteJobArchive(archivePath_, entries), KEST_OK);
        ASSERT_EQ(archive_.OpenArchiveFile(archivePath_.c_str(), 1), KEST_OK);
        target_ = dir_ / "out";
    }
    void MakeDefault() {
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
    const char* locals[] = {"~task.dat", "SUB/tables.dat", "SUB/deep/noise.bin", "empty.txt"};
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        SCOPED_TRACE(entries_[i].name);
        EXPECT_EQ(s.entries[i].outcome, ExtractOutcome::Extracted);
        EXPECT_EQ(s.entries[i].outputPath, Out(locals[i]));
        platform::File f;
        ASSERT_TRUE(f.Open(Out(locals[i]), platform::Access::Read, platform::Share::Read,
                           platform::Disposition::OpenExisting));
        platform::FileTimes times;
        ASSERT_TRUE(f.GetTimes(times));
        EXPECT_EQ(times.lastWrite, entries_[i].lastWrite);
        EXPECT_EQ(times.lastAccess, entries_[i].lastAccess);
#if !defined(_WIN32) // Wine reports the last-write time as the creation time
        EXPECT_EQ(times.creation, entries_[i].creation);
#endif
        f.Close();
        EXPECT_EQ(platform::GetAttributes(Out(locals[i])) & 0x21, entries_[i].attributes & 0x21);
        EXPECT_EQ(ReadFileBytes(Out(locals[i])), entries_[i].contents);
    }
    // The read-only entry (0x21) is read-only on disk.
    EXPECT_NE(platform::GetAttributes(Out("SUB/tables.dat")) & platform::kAttrReadOnly, 0u);
}

// The workflow itself: the observer hears the packager once on each side of the
// entries and every entry in storage order; the report keeps none of them unless asked,
// and an observer that answers nothing keeps every existing file.
TEST_F(Extraction, TheObserverHearsTheRunAsItGoes) {
    MakeDefault();
    struct Recorder : ops::ExtractObserver {
        std::vector<std::string> events;
        void OnPackager(CFilePackager&) override { events.push_back("packager"); }
        void OnPackagerDone(CFilePackager&) override { events.push_back("done"); }
        void OnEntry(const ExtractEntryResult& r) override { events.push_back(r.name); }
    } recorder;
    ops::ExtractRequest request;
    request.archive = &archive_;
    request.targetDirectory = target_;
    ops::ExtractReport report = ops::Extract(request, recorder);
    EXPECT_TRUE(report.result.Ok());
    EXPECT_EQ(recorder.events,
              (std::vector<std::string>{"packager", "~task.dat", "SUB\\tables.dat",
                                        "SUB\\deep\\noise.bin", "empty.txt", "done"}));
    EXPECT_TRUE(report.entries.empty());
    EXPECT_EQ(report.extracted, 4u);

    ASSERT_TRUE(test::WriteFileBytes(Out("empty.txt"), {'o', 'l', 'd'}));
    ops::ExtractObserver silent;
    request.recordEntries = true;
    report = ops::Extract(request, silent);
    EXPECT_TRUE(report.result.Ok());
    EXPECT_EQ(report.kept, 4u);
    ASSERT_EQ(report.entries.size(), 4u);
    EXPECT_EQ(ReadFileBytes(Out("empty.txt")), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
}

TEST_F(Extraction, PatternsSelectByWholeStoredName) {
    MakeDefault();
    struct Case {
        std::vector<std::string> patterns;
        std::vector<std::string> selected;
        std::vector<std::string> unmatched;
    };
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
        RemoveTree(target_);
        ExtractOptions o;
        o.patterns = c.patterns;
        ExtractSummary s;
        EXPECT_EQ(Extract(o, s), KEST_OK);
        EXPECT_EQ(Names(s), c.selected);
        EXPECT_EQ(s.unmatchedPatterns, c.unmatched);
        EXPECT_EQ(s.extracted, c.selected.size());
        // Nothing selected: not even the folder is made.
        EXPECT_EQ(platform::PathExists(target_), !c.selected.empty());
    }
    ExtractOptions bad;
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
                const std::uint64_t lastWrite = stored.last_write_time; // packed field
                EXPECT_EQ(lastWrite, kTime);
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
            if (i < asked.size()) {
                EXPECT_EQ(asked[i], Out(locals[i]));
            }
        }
        const auto kept = std::count(c.replaced.begin(), c.replaced.end(), false);
        EXPECT_EQ(s.kept, static_cast<std::uint32_t>(kept));
    }
}

TEST_F(Extraction, NamesThatWouldLeaveTheFolderAreRefused) {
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
    for (const Name& n :
         {Name{"a.txt", true}, Name{"SUB\\b\\c.dat", true}, Name{"..a", true},
          Name{"a..b\\c", true}, Name{"..", false}, Name{"a\\...\\b", false}, Name{"", false},
          Name{"x\\", false}, Name{"/etc/passwd", false}, Name{"c:x", false}, Name{"a\\\\b", true},
          Name{"a\\.\\b", true}, Name{"a\\.", false}, Name{".", false}}) {
        EXPECT_EQ(IsSafeEntryName(n.name), n.safe) << n.name;
    }
#if defined(_WIN32)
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
    o.overwrite = OverwritePolicy::Always;
    ExtractSummary s;
    EXPECT_EQ(Extract(o, s), KEST_OUTPUT_NOT_CREATED);
    EXPECT_EQ(s.entries[0].outcome, ExtractOutcome::Refused);
    EXPECT_EQ(s.entries[1].outcome, ExtractOutcome::Refused);
    EXPECT_EQ(s.entries[2].outcome, ExtractOutcome::Refused);
    EXPECT_EQ(s.entries[3].outcome, ExtractOutcome::Extracted);
    EXPECT_EQ(Tree(outside), std::vector<std::string>{"victim"});
    EXPECT_EQ(ReadFileBytes(outside + "/victim"), victim);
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
    ASSERT_EQ(archive_.Close(), KEST_OK);
    // Corrupt the first block of the first entry (a framed block's bit stream).
    const test::ReadArchive read = test::ReadJobArchive(archivePath_);
    ASSERT_EQ(read.status, 0);
    auto bytes = ReadFileBytes(archivePath_);
    const auto& payload = read.entries[0].payloads[0];
    auto at = std::search(bytes.begin(), bytes.end(), payload.begin(), payload.end());
    ASSERT_NE(at, bytes.end());
    std::fill(at + 4, at + static_cast<std::ptrdiff_t>(payload.size()), std::uint8_t{0xFF});
    ASSERT_TRUE(test::WriteFileBytes(archivePath_, bytes));
    ASSERT_EQ(archive_.OpenArchiveFile(archivePath_.c_str(), 1), KEST_OK);

    std::vector<std::string> seen;
    ExtractOptions o;
    o.onEntry = [&](const ExtractEntryResult& r) { seen.push_back(r.name); };
    ExtractSummary s;
    EXPECT_EQ(Extract(o, s), KEST_DECOMPRESS_FAILED);
    EXPECT_EQ(s.entries[0].outcome, ExtractOutcome::Failed);
    EXPECT_EQ(s.entries[0].result.status, KEST_DECOMPRESS_FAILED);
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.extracted, 3u);
    EXPECT_EQ(seen, Names(s));
    EXPECT_EQ(ReadFileBytes(Out("SUB/tables.dat")), entries_[1].contents);

    ExtractOptions stop;
    stop.stopOnFailure = true;
    RemoveTree(target_);
    EXPECT_EQ(Extract(stop, s), KEST_DECOMPRESS_FAILED);
    EXPECT_EQ(s.entries.size(), 1u);
}

TEST_F(Extraction, AbortStopsAtTheEntryInTransferAndRemovesIt) {
    MakeDefault();
    ExtractOptions o;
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
    EXPECT_EQ(Extract({}, s), KEST_OUTPUT_NOT_CREATED);
    EXPECT_TRUE(s.entries.empty());
    // The system's reason and the folder's path come up with the status.
    EXPECT_NE(s.result.systemError, 0);
    EXPECT_EQ(s.result.path, target_);
#if !defined(_WIN32)
    EXPECT_EQ(s.result.systemError, ENOTDIR);
#endif
    // Missing parents are made.
    const std::string deep = dir_ / "a/b/c";
    EXPECT_EQ(ExtractEntries(archive_, deep, {}, s), KEST_OK);
    EXPECT_EQ(ReadFileBytes(deep + "/~task.dat"), entries_[0].contents);
    // A closed archive.
    CKestArchive closed;
    EXPECT_EQ(ExtractEntries(closed, deep, {}, s), KEST_NOT_OPEN);
}

// Corrupts block `block` (0-based) of entry `entry` in the archive file: its payload's
// bytes behind the first four become 0xFF, so a framed block no longer decodes.
void DamageBlock(const std::string& archivePath, std::size_t entry, std::size_t block) {
    const test::ReadArchive read = test::ReadJobArchive(archivePath);
    ASSERT_EQ(read.status, 0);
    ASSERT_LT(block, read.entries[entry].payloads.size());
    ASSERT_EQ(read.entries[entry].blockFlags[block], 1u) << "a framed block";
    auto bytes = ReadFileBytes(archivePath);
    const auto& payload = read.entries[entry].payloads[block];
    auto at = std::search(bytes.begin(), bytes.end(), payload.begin(), payload.end());
    ASSERT_NE(at, bytes.end());
    std::fill(at + 4, at + static_cast<std::ptrdiff_t>(payload.size()), std::uint8_t{0xFF});
    ASSERT_TRUE(test::WriteFileBytes(archivePath, bytes));
}

// Replacing never destroys: whatever stops an entry that would replace a file (a block
// that does not decode, a write that fails, an abort after the first block), the old
// file stays as it was, no private file is left, and the message says where and why.
TEST_F(Extraction, AFailedReplacementLeavesTheOldFileAsItWas) {
    JobEntry big = Entry("big.dat", test::TableLikeBytes(80000, 5));
    big.form = test::BlockForm::Current;
    Make({big, Entry("after.txt", {'a'})});
    ASSERT_EQ(archive_.Close(), KEST_OK);
    const std::vector<std::uint8_t> old = test::TableLikeBytes(80000, 9);
    // A fault of the system's calls: the Nth call of that kind fails as the system would.
    struct Fault {
        platform::FaultOp op;
        std::uint64_t nth; // 0: none
    };
    struct Case {
        const char* name;
        bool damageSecondBlock;
        Fault fault;
        bool abortAfterFirstBlock;
        int status;
        const char* detailHas;
    };
    using platform::FaultOp;
    const Case cases[] = {
        {"second block damaged",
         true,
         {FaultOp::Write, 0},
         false,
         KEST_DECOMPRESS_FAILED,
         "block 2: "},
        {"a write fails", false, {FaultOp::Write, 2}, false, KEST_WRITE_FAILED, "a write failed: "},
        {"the flush before the rename fails",
         false,
         {FaultOp::Flush, 1},
         false,
         KEST_WRITE_FAILED,
         "cannot put the file in place"},
        {"the rename fails",
         false,
         {FaultOp::Rename, 1},
         false,
         KEST_OUTPUT_NOT_CREATED,
         "cannot put the file in place"},
        {"the new file cannot be created",
         false,
         {FaultOp::Create, 1},
         false,
         KEST_OUTPUT_NOT_CREATED,
         "cannot create a file in "},
        {"aborted after the first block",
         false,
         {FaultOp::Write, 0},
         true,
         KEST_ABORTED,
         "aborted"},
    };
    const std::string pristine = archivePath_ + ".pristine";
    std::filesystem::copy_file(archivePath_, pristine);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed first: the mingw runtime's copy_file does not overwrite.
        std::filesystem::remove(archivePath_);
        std::filesystem::copy_file(pristine, archivePath_);
        if (c.damageSecondBlock) {
            DamageBlock(archivePath_, 0, 1);
        }
        CKestArchive archive;
        ASSERT_EQ(archive.OpenArchiveFile(archivePath_.c_str(), 1), KEST_OK);
        RemoveTree(target_);
        std::filesystem::create_directories(target_);
        ASSERT_TRUE(test::WriteFileBytes(Out("big.dat"), old));

        ExtractOptions o;
        o.overwrite = OverwritePolicy::Always;
        o.stopOnFailure = c.abortAfterFirstBlock;
        struct Abort {
            bool armed;
            bool done = false;
        } abort{c.abortAfterFirstBlock};
        if (c.abortAfterFirstBlock) {
            o.onPackager = [](CFilePackager& p) {
                (void)p.SetAsyncNotify(platform::EventHandle{}, 1); // every block is told
            };
            SetNotifyHook(
                [](CFilePackager& p, int progress, void* context) {
                    auto& a = *static_cast<Abort*>(context);
                    if (progress == 1 && a.armed && !a.done) {
                        a.done = true;
                        p.AbortOperation();
                    }
                },
                &abort);
        }
        if (c.fault.nth != 0) {
            platform::ArmFault(c.fault.op, c.fault.nth);
        }
        ExtractSummary s;
        const int status = ExtractEntries(archive, target_, o, s);
        platform::DisarmFaults();
        SetNotifyHook(nullptr, nullptr);
        EXPECT_EQ(status, c.status);
        ASSERT_FALSE(s.entries.empty());
        EXPECT_EQ(s.entries[0].outcome, ExtractOutcome::Failed);
        EXPECT_EQ(s.entries[0].result.status, c.status);
        EXPECT_NE(DescribeExtractProblem(s.entries[0]).find(c.detailHas), std::string::npos)
            << DescribeExtractProblem(s.entries[0]);
        if (c.fault.nth != 0) {
            // The system's own reason (the seam's EIO / write fault).
            ASSERT_NE(s.entries[0].result.systemError, 0);
            EXPECT_NE(DescribeExtractProblem(s.entries[0])
                          .find(platform::ErrorText(s.entries[0].result.systemError)),
                      std::string::npos)
                << DescribeExtractProblem(s.entries[0]);
        }
        EXPECT_EQ(ReadFileBytes(Out("big.dat")), old);
        const std::vector<std::string> left =
            c.abortAfterFirstBlock ? std::vector<std::string>{"big.dat"}
                                   : std::vector<std::string>{"after.txt", "big.dat"};
        EXPECT_EQ(Tree(target_), left);
    }
    // A new file that fails leaves nothing under its name, nor the folders it made.
    JobEntry deep = big;
    deep.name = "made\\for\\big.dat";
    Make({deep});
    ASSERT_EQ(archive_.Close(), KEST_OK);
    DamageBlock(archivePath_, 0, 1);
    ASSERT_EQ(archive_.OpenArchiveFile(archivePath_.c_str(), 1), KEST_OK);
    RemoveTree(target_);
    ExtractSummary s;
    EXPECT_EQ(Extract({}, s), KEST_DECOMPRESS_FAILED);
    EXPECT_NE(DescribeExtractProblem(s.entries[0]).find("no file was left under its name"),
              std::string::npos);
    EXPECT_TRUE(Tree(target_).empty());
}

// What may be at an output name, with and without replacing: only a regular file is ever
// replaced (a hard link loses just that name), everything else is refused and stays.
#if !defined(_WIN32)
TEST_F(Extraction, OnlyARegularFileAtTheNameIsEverReplaced) {
    Make({Entry("x.dat", {'n', 'e', 'w'})});
    const std::string outside = dir_ / "outside";
    const std::vector<std::uint8_t> victim = {'v', 'i', 'c', 't', 'i', 'm'};
    enum class Kind { File, HardLink, SymLink, Fifo, Device, Socket, Folder };
    struct Case {
        const char* name;
        Kind kind;
        ExtractOutcome always;
        ExtractOutcome never;
        const char* says; // in the refusal's detail
    };
    const Case cases[] = {
        {"regular file", Kind::File, ExtractOutcome::Extracted, ExtractOutcome::Kept, ""},
        {"hard link", Kind::HardLink, ExtractOutcome::Extracted, ExtractOutcome::Kept, ""},
        {"symbolic link", Kind::SymLink, ExtractOutcome::Refused, ExtractOutcome::Refused,
         "is a symbolic link"},
        {"FIFO", Kind::Fifo, ExtractOutcome::Refused, ExtractOutcome::Refused, "is a FIFO"},
        {"device node", Kind::Device, ExtractOutcome::Refused, ExtractOutcome::Refused,
         "is a device"},
        {"socket", Kind::Socket, ExtractOutcome::Refused, ExtractOutcome::Refused, "is a socket"},
        {"folder", Kind::Folder, ExtractOutcome::Refused, ExtractOutcome::Refused, "is a folder"},
    };
    for (const Case& c : cases) {
        for (const bool replace : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (replace ? ", --overwrite" : ", keep"));
            RemoveTree(target_);
            std::filesystem::remove_all(outside);
            std::filesystem::create_directories(target_);
            std::filesystem::create_directories(outside);
            ASSERT_TRUE(test::WriteFileBytes(outside + "/victim", victim));
            const std::string at = Out("x.dat");
            int socketFd = -1;
            switch (c.kind) {
            case Kind::File:
                ASSERT_TRUE(test::WriteFileBytes(at, victim));
                break;
            case Kind::HardLink:
                ASSERT_EQ(::link((outside + "/victim").c_str(), at.c_str()), 0);
                break;
            case Kind::SymLink:
                std::filesystem::create_symlink(outside + "/victim", at);
                break;
            case Kind::Fifo:
                ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
                break;
            case Kind::Device:
                // A private node of the null device, inside the test's own folder.
                if (::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
                    GTEST_SKIP() << "mknod is not allowed here: " << std::strerror(errno);
                }
                break;
            case Kind::Socket: {
                socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                if (at.size() >= sizeof addr.sun_path) {
                    GTEST_SKIP() << "the scratch path is too long for a socket";
                }
                std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", at.c_str());
                ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
                break;
            }
            case Kind::Folder:
                std::filesystem::create_directories(at + "/inside");
                break;
            }
            ExtractOptions o;
            o.overwrite = replace ? OverwritePolicy::Always : OverwritePolicy::Never;
            ExtractSummary s;
            (void)Extract(o, s);
            if (socketFd >= 0) {
                ::close(socketFd);
            }
            ASSERT_EQ(s.entries.size(), 1u);
            const ExtractOutcome expected = replace ? c.always : c.never;
            EXPECT_EQ(s.entries[0].outcome, expected);
            EXPECT_NE(DescribeExtractProblem(s.entries[0]).find(c.says), std::string::npos)
                << DescribeExtractProblem(s.entries[0]);
            if (expected == ExtractOutcome::Refused) {
                EXPECT_NE(DescribeExtractProblem(s.entries[0]).find(at), std::string::npos)
                    << "names the path";
            }
            // What was outside never changes, whatever was at the name.
            EXPECT_EQ(ReadFileBytes(outside + "/victim"), victim);
            struct stat st {};
            ASSERT_EQ(::lstat(at.c_str(), &st), 0);
            if (expected == ExtractOutcome::Extracted) {
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_nlink, 1u);
                EXPECT_EQ(ReadFileBytes(at), entries_[0].contents);
                EXPECT_TRUE(s.entries[0].replaced);
            } else if (c.kind == Kind::File || c.kind == Kind::HardLink) {
                EXPECT_EQ(ReadFileBytes(at), victim);
            } else {
                EXPECT_FALSE(S_ISREG(st.st_mode)) << "left as it was";
            }
            // Nothing of ours stays beside it.
            for (const auto& e : std::filesystem::directory_iterator(target_)) {
                EXPECT_EQ(e.path().filename().string().rfind(".kest-part-", 0), std::string::npos);
            }
        }
    }
}

// A link at any level of a deep name, planted before the run, is refused and nothing
// is written outside; the levels above it keep what they had.
TEST_F(Extraction, ALinkAtAnyLevelOfADeepNameIsRefused) {
    Make({Entry("a\\b\\c\\d\\f.txt", {'f'})});
    const std::string outside = dir_ / "outside";
    const char* levels[] = {"a", "a/b", "a/b/c", "a/b/c/d"};
    for (const char* level : levels) {
        SCOPED_TRACE(level);
        RemoveTree(target_);
        std::filesystem::remove_all(outside);
        std::filesystem::create_directories(outside + "/b/c/d");
        std::filesystem::create_directories(std::filesystem::path(Out(level)).parent_path());
        std::filesystem::create_directory_symlink(outside, Out(level));
        ExtractSummary s;
        EXPECT_EQ(Extract({}, s), KEST_OUTPUT_NOT_CREATED);
        ASSERT_EQ(s.entries.size(), 1u);
        EXPECT_EQ(s.entries[0].outcome, ExtractOutcome::Refused);
        EXPECT_NE(DescribeExtractProblem(s.entries[0]).find(Out(level) + " is a symbolic link"),
                  std::string::npos)
            << DescribeExtractProblem(s.entries[0]);
        EXPECT_EQ(Tree(outside), (std::vector<std::string>{"b", "b/c", "b/c/d"}));
    }
}

// A private-looking name that no record names proves nothing, locked or not: both stay
// (a user's own file may be called so; what a killed run left is named by its record).
TEST_F(Extraction, PrivateLookingFilesNoRecordNamesStay) {
    MakeDefault();
    std::filesystem::create_directories(Out("SUB"));
    const std::string stale = Out("SUB/.kest-part-0123456789abcdef");
    const std::string live = Out("SUB/.kest-part-fedcba9876543210");
    ASSERT_TRUE(test::WriteFileBytes(stale, {1}));
    ASSERT_TRUE(test::WriteFileBytes(live, {2}));
    const int holder = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    ExtractSummary s;
    EXPECT_EQ(Extract({}, s), KEST_OK);
    ::close(holder);
    EXPECT_TRUE(platform::PathExists(stale));
    EXPECT_TRUE(platform::PathExists(live));
}
#endif

// The archive being read is never an output: an entry named like the archive, extracted
// with --overwrite into the archive's own folder, is refused, and the archive is whole.
TEST_F(Extraction, TheArchiveItselfIsNeverReplaced) {
    Make({Entry("job.bin", {'x'}), Entry("other.txt", {'o'})});
    const auto before = ReadFileBytes(archivePath_);
    ExtractOptions o;
    o.overwrite = OverwritePolicy::Always;
    o.archivePath = archivePath_;
    ExtractSummary s;
    EXPECT_EQ(ExtractEntries(archive_, dir_.path(), o, s), KEST_OUTPUT_NOT_CREATED);
    ASSERT_EQ(s.entries.size(), 2u);
    EXPECT_EQ(s.entries[0].outcome, ExtractOutcome::Refused);
    EXPECT_NE(DescribeExtractProblem(s.entries[0]).find("is the archive being read"),
              std::string::npos);
    EXPECT_EQ(s.entries[1].outcome, ExtractOutcome::Extracted);
    EXPECT_EQ(ReadFileBytes(archivePath_), before);
}

// The output path is as long as the system allows, not the format's 255-byte buffer.
TEST_F(Extraction, LongNamesBelowALongFolder) {
    const std::string name(254, 'n');
    Make({Entry(name, {'l'})});
    const std::string deepTarget = dir_ / (std::string(200, 'd') + "/" + std::string(200, 'e'));
    ExtractSummary s;
    ASSERT_EQ(ExtractEntries(archive_, deepTarget, {}, s), KEST_OK);
    EXPECT_EQ(ReadFileBytes(deepTarget + "/" + name), std::vector<std::uint8_t>{'l'});
}

TEST(DeviceNames, WindowsOpensADeviceForThesePartsWhateverFollows) {
    struct Name {
        const char* part;
        bool device;
    };
    const Name names[] = {
        {"CON", true},         {"nul.txt", true},  {"aux ", true},      {"Com1", true},
        {"lpt9.log", true},    {"conin$", true},   {"CONOUT$.x", true}, {"COM\xB9", true},
        {"com\xB2.txt", true}, {"LPT\xB3", true},  {"lpt\xB9 .", true}, {"COM0", false},
        {"COM10", false},      {"COM\xB4", false}, {"console", false},  {"nul_", false},
        {"LPT", false},        {"", false},        {"a.con", false},
    };
    for (const Name& n : names) {
        EXPECT_EQ(IsWindowsDeviceName(n.part), n.device) << platform::PrintableText(n.part);
    }
}

#if defined(KEST_TEST_SEAMS) && !defined(_WIN32)
// The race, made deterministic: between two steps of the walk a folder on the way is
// exchanged for a link to a folder outside. Before the folder is opened, the link is
// met and refused; after it was opened, the write goes on in the folder that was opened
// (now under the other name), never through the link.
TEST_F(Extraction, AFolderSwappedForALinkBetweenStepsNeverLeadsOutside) {
    Make({Entry("sub\\f1.txt", {'1'}), Entry("sub\\f2.txt", {'2'})});
    const std::string outside = dir_ / "outside";
    struct Swap {
        platform::SafeTreeStep when;
        std::string folder; // swapped when this folder's step comes
        std::string sub;
        std::string link;
        bool done = false;
    };
    // The second entry of the same folder goes where the first went: into the folder
    // held open, or refused at the link.
    struct Case {
        const char* name;
        platform::SafeTreeStep when;
        ExtractOutcome outcome;
    };
    const Case cases[] = {
        {"before the folder is opened", platform::SafeTreeStep::OpenFolder,
         ExtractOutcome::Refused},
        {"before the file is created", platform::SafeTreeStep::CreateFile,
         ExtractOutcome::Extracted},
        {"before the file is renamed into place", platform::SafeTreeStep::PublishFile,
         ExtractOutcome::Extracted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(target_);
        std::filesystem::remove_all(outside);
        std::filesystem::create_directories(Out("sub"));
        std::filesystem::create_directories(outside);
        std::filesystem::create_directory_symlink(outside, Out("lnk"));
        Swap swap{c.when, Out("sub"), Out("sub"), Out("lnk")};
        platform::SetSafeTreeHook(
            [](platform::SafeTreeStep step, const std::string& path, void* context) {
                auto& w = *static_cast<Swap*>(context);
                if (!w.done && step == w.when && path == w.folder) {
                    w.done = true;
                    ASSERT_EQ(::renameat2(AT_FDCWD, w.sub.c_str(), AT_FDCWD, w.link.c_str(),
                                          RENAME_EXCHANGE),
                              0);
                }
            },
            &swap);
        ExtractSummary s;
        (void)Extract({}, s);
        platform::SetSafeTreeHook(nullptr, nullptr);
        EXPECT_TRUE(swap.done);
        ASSERT_EQ(s.entries.size(), 2u);
        EXPECT_EQ(s.entries[0].outcome, c.outcome) << DescribeExtractProblem(s.entries[0]);
        EXPECT_EQ(s.entries[1].outcome, c.outcome) << DescribeExtractProblem(s.entries[1]);
        // Whatever happened, nothing is outside.
        EXPECT_TRUE(Tree(outside).empty());
        if (c.outcome == ExtractOutcome::Extracted) {
            // The folder that was opened is now named lnk; the files are in it.
            EXPECT_EQ(ReadFileBytes(Out("lnk/f1.txt")), std::vector<std::uint8_t>{'1'});
            EXPECT_EQ(ReadFileBytes(Out("lnk/f2.txt")), std::vector<std::uint8_t>{'2'});
        } else {
            EXPECT_NE(DescribeExtractProblem(s.entries[0]).find(Out("sub") + " is a symbolic link"),
                      std::string::npos);
        }
    }
}
#endif

#if defined(KEST_TEST_SEAMS) && !defined(_WIN32)
// What a killed extraction really left (a complete read-only private file that was not
// renamed yet, and the record naming it) goes with the next extraction there; a user's
// own files that only look private stay, and a hard link to the leftover from outside
// keeps its file, its bytes and its mode.
TEST_F(Extraction, TheNextRunRemovesWhatAKilledRunLeftAndNothingElse) {
    Make({Entry("SUB\\ro.dat", test::TableLikeBytes(5000, 1), 0x21), Entry("after.txt", {'a'})});
    std::filesystem::create_directories(Out("SUB"));
    const std::vector<std::uint8_t> mine = {'m', 'i', 'n', 'e'};
    ASSERT_TRUE(test::WriteFileBytes(Out(".kest-part-notes"), mine));
    ASSERT_TRUE(test::WriteFileBytes(Out("SUB/.kest-part-2024-plan"), mine));

    // The run dies where its first file would be renamed into place.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::SetSafeTreeHook(
            [](platform::SafeTreeStep step, const std::string&, void*) {
                if (step == platform::SafeTreeStep::PublishFile) {
                    ::_exit(0);
                }
            },
            nullptr);
        CKestArchive own; // the parent's archive shares its file offset with this process
        ExtractSummary s;
        (void)(own.OpenArchiveFile(archivePath_.c_str(), 1) == KEST_OK &&
               ExtractEntries(own, target_, {}, s) == KEST_OK);
        ::_exit(1);
    }
    int waited = 0;
    ASSERT_EQ(::waitpid(child, &waited, 0), child);
    ASSERT_TRUE(WIFEXITED(waited) && WEXITSTATUS(waited) == 0) << "the run died where meant to";
    std::string leftover;
    for (const auto& e : std::filesystem::directory_iterator(Out("SUB"))) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".kest-part-") && name != ".kest-part-2024-plan") {
            leftover = e.path().string();
        }
    }
    ASSERT_FALSE(leftover.empty()) << "the killed run left its private file";
    const std::string linked = dir_ / "linked";
    ASSERT_EQ(::link(leftover.c_str(), linked.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::lstat(linked.c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 0222, 0u) << "read-only before the rename";

    ExtractSummary s;
    ASSERT_EQ(Extract({}, s), KEST_OK);
    EXPECT_EQ(Tree(target_),
              (std::vector<std::string>{".kest-part-notes", "SUB", "SUB/.kest-part-2024-plan",
                                        "SUB/ro.dat", "after.txt"}));
    EXPECT_EQ(ReadFileBytes(Out(".kest-part-notes")), mine);
    EXPECT_EQ(ReadFileBytes(Out("SUB/.kest-part-2024-plan")), mine);
    struct stat after {};
    ASSERT_EQ(::lstat(linked.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << "no mode changed through the hard link";
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(ReadFileBytes(linked), entries_[0].contents);
}
#endif

} // namespace
} // namespace kest
