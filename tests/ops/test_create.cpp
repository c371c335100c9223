// The create workflow where only a test reaches: a write that fails at any point, an
// interruption in the middle of the run, and a file that takes the archive's name while
// it is written. Each time exactly what the run made is removed and nothing else.
#include "ops/Create.h"

#include "platform/FaultInjection.h"
#include "platform/FileSystem.h"
#include "platform/Interrupt.h"
#include "platform/PathParts.h"
#include "platform/Status.h"
#include "support/JobArchive.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#if !defined(_WIN32)
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kest {
namespace {

using test::ScratchDir;

// The system's error numbers for a name that is taken (a rename that may not replace) and
// for the write that the fault seam fails.
#if defined(_WIN32)
constexpr int kNameTaken = 183; // ERROR_ALREADY_EXISTS
constexpr int kWriteFault = 29; // ERROR_WRITE_FAULT
#else
constexpr int kNameTaken = EEXIST;
constexpr int kWriteFault = EIO;
#endif

// Every file below `dir` (relative path -> bytes).
std::map<std::string, std::vector<std::uint8_t>> Snapshot(const std::string& dir) {
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const auto rel = std::filesystem::relative(e.path(), dir).generic_string();
        files[rel] = e.is_regular_file() ? test::ReadFileBytes(e.path().string())
                                         : std::vector<std::uint8_t>{};
    }
    return files;
}

ops::CreateRequest Request(const std::string& archive, const std::string& base,
                           std::vector<std::string> files) {
    ops::CreateRequest r;
    r.archive = archive;
    r.baseDirectory = base;
    r.files = std::move(files);
    return r;
}

bool HasStub() {
#if defined(KEST_HAVE_TEST_STUB)
    return true;
#else
    return false;
#endif
}

// A create that fails at its Nth write, for every N the run has, removes exactly what
// it made: files of an older set beyond the new one's reach, and everything else in the
// folder, stay as they were; the failure names the system's reason.
TEST(Create, AFailureAtAnyWriteRemovesExactlyWhatTheRunMade) {
    ScratchDir src;
    // Incompressible: the set fills the volumes it was checked for, up to job.5.
    test::WriteFileBytes(src / "a.dat", test::RandomBytes(60'000, 1));
    test::WriteFileBytes(src / "b.dat", test::RandomBytes(40'000, 2));
    struct Case {
        const char* what;
        std::uint32_t volumeSize;
        bool sfx;
    };
    const Case cases[] = {
        {"plain", 0, false}, {"volumes", 20 * 1024, false}, {"sfx with volumes", 20 * 1024, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.sfx && !HasStub()) {
            continue;
        }
        ScratchDir dir;
        for (const char* old : {"job.6", "job.7", "job.8", "other.txt"}) {
            test::WriteFileBytes(dir / old, {'o', 'l', 'd'});
        }
        const auto before = Snapshot(dir.path());
        ops::CreateRequest request = Request(dir / "job.bin", src.path(), {"a.dat", "b.dat"});
        request.volumeSize = c.volumeSize;
        request.sfx = c.sfx;
        int n = 1;
        for (; n < 500; ++n) {
            SCOPED_TRACE(testing::Message() << "write " << n);
            platform::ArmFault(platform::FaultOp::Write, static_cast<std::uint64_t>(n));
            const ops::CreateReport report = ops::Create(request, {});
            platform::DisarmFaults();
            if (report.created) {
                // The run has fewer writes than n, or the one that failed was the closing
                // rewrite of a descriptor head already on disk.
                break;
            }
            ASSERT_FALSE(report.created);
            const ops::CreateNotice& f = report.failure;
            EXPECT_TRUE(f.issue == ops::CreateIssue::WriteFailed ||
                        f.issue == ops::CreateIssue::VolumeFailed)
                << static_cast<int>(f.issue);
            EXPECT_EQ(f.result.systemError, kWriteFault);
            EXPECT_EQ(f.path.find("kest-new"), std::string::npos) << f.path; // the private name
            EXPECT_TRUE(report.left.empty());
            ASSERT_EQ(Snapshot(dir.path()), before);
        }
        EXPECT_GT(n, 4);
        EXPECT_EQ(test::ReadJobArchive(dir / "job.bin").entries.size(), 2u);
    }
}

// A file that takes the archive's name, or a volume's, while the run is writing is never
// replaced: the run fails, names the file, and removes only its own files.
TEST(Create, ANameTakenDuringTheRunIsNotReplaced) {
    ScratchDir src;
    test::WriteFileBytes(src / "a.dat", test::RandomBytes(3000, 1));
    test::WriteFileBytes(src / "b.dat", test::RandomBytes(3000, 2));
    struct Case {
        std::uint32_t volumeSize;
        const char* taken;
        ops::CreateIssue issue;
        int systemError;
    };
    const Case cases[] = {
        {0, "job.bin", ops::CreateIssue::WriteFailed, kNameTaken},
        {4096, "job.bin", ops::CreateIssue::WriteFailed, kNameTaken},
        {4096, "job.1", ops::CreateIssue::VolumeTaken, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.volumeSize << " " << c.taken);
        ScratchDir dir;
        ops::CreateRequest request = Request(dir / "job.bin", src.path(), {"a.dat", "b.dat"});
        request.volumeSize = c.volumeSize;
        ops::CreateObserver observer;
        observer.onStored = [&](const ops::CreatedEntry&, std::size_t count) {
            if (count == 1) {
                test::WriteFileBytes(dir / c.taken, {'m', 'i', 'n', 'e'});
            }
        };
        const ops::CreateReport report = ops::Create(request, observer);
        EXPECT_FALSE(report.created);
        EXPECT_EQ(report.failure.issue, c.issue);
        EXPECT_EQ(report.failure.result.action, "rename");
        EXPECT_EQ(report.failure.result.systemError, c.systemError);
        EXPECT_EQ(platform::NamePart(report.failure.path), c.taken);
        EXPECT_TRUE(report.left.empty());
        EXPECT_EQ(Snapshot(dir.path()), (std::map<std::string, std::vector<std::uint8_t>>{
                                            {c.taken, {'m', 'i', 'n', 'e'}}}));
    }
}

#if !defined(_WIN32)
// A create killed outright leaves its private folder and its record; the next run that
// writes there removes exactly those (the record proves them), and a user's own folder of
// a private-looking name stays.
TEST(Create, AKilledRunsLeftoversGoWithTheNextRunAndNothingElse) {
    ScratchDir src;
    for (int i = 0; i < 3; ++i) {
        test::WriteFileBytes(src / ("f" + std::to_string(i)),
                             test::RandomBytes(30'000, static_cast<std::uint32_t>(i)));
    }
    ScratchDir dir;
    ScratchDir signals;
    std::filesystem::create_directories(dir / ".kest-create-notes");
    test::WriteFileBytes(dir / ".kest-create-notes/plan.txt", {'m', 'i', 'n', 'e'});
    test::WriteFileBytes(dir / ".kest-record-mine", {'m', 'i', 'n', 'e'});
    const auto before = Snapshot(dir.path());
    const std::string paused = signals / "paused";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ops::CreateRequest request = Request(dir / "job.bin", src.path(), {"f0", "f1", "f2"});
        request.volumeSize = 20 * 1024;
        ops::CreateObserver observer;
        observer.onStored = [&](const ops::CreatedEntry&, std::size_t count) {
            if (count == 2) {
                test::WriteFileBytes(paused, {});
                ::pause(); // until killed
            }
        };
        (void)ops::Create(request, observer);
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 3000 && !platform::PathExists(paused); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(platform::PathExists(paused));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    const auto killed = Snapshot(dir.path());
    EXPECT_GT(killed.size(), before.size()); // its private folder and record are left

    const ops::CreateReport next = ops::Create(Request(dir / "other.bin", src.path(), {"f0"}), {});
    ASSERT_TRUE(next.created);
    auto after = Snapshot(dir.path());
    ASSERT_EQ(after.count("other.bin"), 1u);
    after.erase("other.bin");
    EXPECT_EQ(after, before);
}

// The final folder swapped for a link while the run writes: nothing is written where the
// link leads; the run's files end in the folder it opened, or nowhere.
TEST(Create, AFolderSwappedForALinkSendsNothingOutside) {
    ScratchDir src;
    for (int i = 0; i < 3; ++i) {
        test::WriteFileBytes(src / ("f" + std::to_string(i)),
                             test::RandomBytes(30'000, static_cast<std::uint32_t>(i)));
    }
    for (const std::uint32_t volumeSize : {0u, 20u * 1024}) {
        SCOPED_TRACE(volumeSize);
        ScratchDir pub;
        ScratchDir elsewhere;
        std::filesystem::create_directories(pub / "sub");
        ops::CreateRequest request = Request(pub / "sub/job.bin", src.path(), {"f0", "f1", "f2"});
        request.volumeSize = volumeSize;
        ops::CreateObserver observer;
        observer.onStored = [&](const ops::CreatedEntry&, std::size_t count) {
            if (count == 1) {
                std::filesystem::rename(pub / "sub", pub / "sub.real");
                std::filesystem::create_directory_symlink(elsewhere.path(), pub / "sub");
            }
        };
        const ops::CreateReport report = ops::Create(request, observer);
        EXPECT_TRUE(Snapshot(elsewhere.path()).empty());
        const auto real = Snapshot(pub / "sub.real");
        if (report.created) {
            EXPECT_EQ(test::ReadJobArchive(pub / "sub.real/job.bin").entries.size(), 3u);
        } else {
            EXPECT_TRUE(real.empty()) << real.size();
        }
        for (const auto& [name, bytes] : real) {
            EXPECT_EQ(name.find(".kest-"), std::string::npos) << name;
        }
    }
}
#endif

#if !defined(_WIN32)
// SIGINT, SIGTERM and SIGHUP in the middle of a create: what the run made is removed,
// everything that was there stays, the observer sees the interrupted report, and the
// process ends by the signal.
TEST(Create, SignalsRemoveWhatTheRunMadeAndEndTheProcess) {
    ScratchDir src;
    for (int i = 0; i < 4; ++i) {
        test::WriteFileBytes(src / ("f" + std::to_string(i)),
                             test::TableLikeBytes(40'000, static_cast<std::uint32_t>(i)));
    }
    struct Case {
        int signal;
        std::uint32_t volumeSize;
    };
    const Case cases[] = {{SIGINT, 10 * 1024}, {SIGTERM, 0}, {SIGHUP, 10 * 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        ScratchDir dir;
        ScratchDir signals; // the child's markers, outside the folder compared
        for (const char* old : {"job.20", "keep.txt"}) {
            test::WriteFileBytes(dir / old, {'o', 'l', 'd'});
        }
        const auto before = Snapshot(dir.path());
        const std::string paused = signals / "paused";
        const std::string seen = signals / "interrupted";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ops::CreateRequest request =
                Request(dir / "job.bin", src.path(), {"f0", "f1", "f2", "f3"});
            request.volumeSize = c.volumeSize;
            ops::CreateObserver observer;
            observer.onStored = [&](const ops::CreatedEntry&, std::size_t count) {
                if (count != 2) {
                    return;
                }
                test::WriteFileBytes(paused, {});
                for (int i = 0; i < 3000 && !platform::InterruptPending(); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            };
            observer.onInterrupted = [&](const ops::CreateReport& report) {
                if (report.interrupted && report.failure.result.status == KEST_ABORTED &&
                    report.left.empty()) {
                    test::WriteFileBytes(seen, {});
                }
            };
            (void)ops::Create(request, observer);
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        for (int i = 0; i < 3000 && !platform::PathExists(paused); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(platform::PathExists(paused));
        EXPECT_GT(Snapshot(dir.path()).size(), before.size()); // the run's files are there
        ASSERT_EQ(::kill(pid, c.signal), 0);
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(st)) << "exit " << WEXITSTATUS(st);
        EXPECT_EQ(WTERMSIG(st), c.signal);
        EXPECT_TRUE(platform::PathExists(seen));
        EXPECT_EQ(Snapshot(dir.path()), before);
    }
}
#endif

} // namespace
} // namespace kest
