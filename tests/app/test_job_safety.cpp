// Through the real travik binary: runs at once, what the destination and the
// source are, interruptions, file-size limits, ownership, misleading messages
// and damaged sources. Every test works inside its own scratch directories.
#include "app/EntryList.h"
#include "platform/FileSystem.h"
#include "platform/RunLock.h"
#include "support/ArchiveBuilder.h"
#include "support/JobArchive.h"
#include "support/Process.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#if !defined(_WIN32)
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace {

using kest::test::JobEntry;
using kest::test::ReadJobArchive;
using kest::test::ScratchDir;
using kest::test::WriteJobArchive;

// Form and attributes keep the defaults of JobEntry. The three times differ only in their last
// digits, which is enough to tell them apart.
JobEntry Table(const std::string& name, std::size_t size, std::uint32_t seed) {
    JobEntry e;
    e.name = name;
    e.contents = kest::test::TableLikeBytes(size, seed);
    e.creation = 132000000000000000ULL + seed;
    e.lastAccess = e.creation + 7;
    e.lastWrite = e.creation + 3;
    return e;
}

// A job file whose contents depend on `seed`.
std::vector<JobEntry> Job(std::uint32_t seed, std::size_t scale) {
    // Uses the seeds from `seed` to `seed + 3`, so jobs must be at least 4 apart to share no table
    // contents. At scale 1 a job holds 63100 bytes of tables; ~waittsk.dat stays at 100 bytes
    // whatever the scale.
    return {Table("~task.dat", 40000 * scale, seed), Table("~evt.dat", 3000 * scale, seed + 1),
            Table("~imgtask.dat", 20000 * scale, seed + 2), Table("~waittsk.dat", 100, seed + 3)};
}

// Names and contents of the destination, in storage order.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> Tables(const std::string& path) {
    // An unreadable archive is reported with its path, but the function still returns what was
    // read, so the comparison in the caller fails as well.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
    const auto a = ReadJobArchive(path);
    EXPECT_EQ(a.status, 0) << path;
    for (const auto& e : a.entries) {
        out.emplace_back(e.name, e.contents);
    }
    return out;
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>>
Expected(const std::vector<JobEntry>& job) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
    // Walks the list of names on the outside and the job on the inside, so the result has the
    // order in which travik writes, whatever the order in `job`. Tables missing from the job are
    // skipped.
    for (auto name : travik::kEntryNames) {
        for (const auto& e : job) {
            if (e.name == name) {
                out.emplace_back(e.name, e.contents);
            }
        }
    }
    return out;
}

// Everything in a directory but the names given.
std::vector<std::string> Leftovers(const std::string& dir, std::vector<std::string> keep) {
    // Names in `keep` need not exist, so a caller may list files that only some cases create. The
    // result follows the directory's own order, which is unspecified; a caller expecting several
    // names must sort it.
    std::vector<std::string> out;
    for (const auto& p : std::filesystem::directory_iterator(dir)) {
        const std::string name = p.path().filename().string();
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) {
            out.push_back(name);
        }
    }
    return out;
}

// Points the run at the test's own temporary directory, so that its lock and copies cannot meet
// those of another test or of the user.
std::vector<std::string> TempEnvironment(const ScratchDir& tmp) {
#if defined(_WIN32)
    return {"TMP=" + tmp.path(), "TEMP=" + tmp.path()};
#else
    return {"TMPDIR=" + tmp.path()};
#endif
}

TEST(DamagedSource, InsertedAndZeroedBytesStopTheRunBeforeAnythingIsWritten) {
    const char* root = std::getenv("KEST_SOURCE_DIR");
    ASSERT_NE(root, nullptr);
    const auto sample = kest::test::ReadFileBytes(std::string(root) + "/examples/sample-job.bin");
    ASSERT_GT(sample.size(), 300000u);
    ScratchDir fixture;
    ASSERT_EQ(WriteJobArchive(fixture / "small.bin", Job(21, 1)), 0);
    const auto small = kest::test::ReadFileBytes(fixture / "small.bin");
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases;
    // An inserted byte moves everything behind it by one, so recorded offsets no longer meet their
    // records. The positions are spread over the file, the last one lying close to its start.
    for (std::size_t at : {209487u, 100000u, 400000u, 12u + 2620u + 48u}) {
        auto b = sample;
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), 0);
        cases.push_back({"one zero byte inserted into the sample job file", b});
    }
    // Zeroed 4096-byte sectors over the first records of a small job file.
    for (std::size_t sector : {1u, 2u}) {
        auto b = small;
        // Sector 1 covers the bytes 4096 to 8191 and sector 2 those from 8192 to 12287. The end is
        // limited to the file's size, and the length of the file does not change.
        std::fill(b.begin() + static_cast<std::ptrdiff_t>(sector * 4096),
                  b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), (sector + 1) * 4096)),
                  0);
        cases.push_back({"a zeroed sector", b});
    }
    for (const auto& c : cases) {
        // Each damaged file is converted onto itself as well as to a new file. In place an early
        // write would destroy the only copy, so the source is compared in both cases.
        for (const bool inPlace : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (inPlace ? ", in place" : ", out of place"));
            ScratchDir tmp;
            ScratchDir work;
            const std::string src = work / "job.bin";
            ASSERT_TRUE(kest::test::WriteFileBytes(src, c.bytes));
            const std::string dst = inPlace ? src : work / "out.bin";
            auto r = kest::test::RunProcess({KEST_TRAVIK_PATH, src, dst}, TempEnvironment(tmp));
            EXPECT_EQ(r.exitCode, 5) << r.out;
            const std::string head = "\nError 7 in archive '" + src + "': damaged descriptor";
            // Only the start and the end of the message are fixed; the descriptor named between
            // them depends on where the damage lies. Taking a prefix works on shorter output too
            // and then simply compares unequal.
            EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
            const std::string tail = "; nothing was written\a\n";
            // Keeps the subtraction below from wrapping around when the output is very short.
            ASSERT_GE(r.out.size(), tail.size());
            EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
            EXPECT_EQ(kest::test::ReadFileBytes(src), c.bytes);
            // Out of place, out.bin would be listed here if it had been created; in place, a
            // leftover staging folder would.
            EXPECT_EQ(Leftovers(work.path(), {"job.bin"}), std::vector<std::string>{});
        }
    }
}

TEST(DamagedSource, DescriptorsThatShareOneRecordAreRefused) {
    // Many descriptors, all pointing at the first entry's record: the look-up
    // of each table must not walk them again and again; the overlap refuses it.
    kest::test::ArchiveBuilder b;
    const auto content = kest::test::TableLikeBytes(100, 3);
    b.AddFile("~task.dat", content);
    // Together with the entry above this makes 384 descriptors with one name. Each is added with a
    // record of its own and then pointed at the record of entry 0.
    for (int i = 1; i < 3 * 128; ++i) {
        b.AddFile("~task.dat", content);
        b.SetDataOffset(static_cast<std::size_t>(i), b.DataOffset(0));
    }
    ScratchDir tmp;
    ScratchDir work;
    const std::string src = work / "hostile.bin";
    ASSERT_TRUE(b.WritePlainFile(src));
    auto r =
        kest::test::RunProcess({KEST_TRAVIK_PATH, src, work / "out.bin"}, TempEnvironment(tmp));
    EXPECT_EQ(r.exitCode, 5) << r.out;
    // Slot 0 owns the record rightly, so slot 1 is the first to overlap and the one to be named.
    // The check ends there and does not go through the rest.
    const std::string head =
        "\nError 7 in archive '" + src + "': damaged descriptor (block 0, slot 1)";
    EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
    EXPECT_FALSE(kest::platform::PathExists(work / "out.bin"));
}

// Where a run keeps its lock and copies: the temporary directory itself on Windows, elsewhere a
// subfolder with the effective user id in its name. It matches only runs made as the test's own
// user.
std::string PrivateDir(const ScratchDir& tmp) {
#if defined(_WIN32)
    return tmp.path();
#else
    return tmp.path() + "/travik-" + std::to_string(::geteuid());
#endif
}

TEST(RunsAtOnce, ARunLeavesOnlyTheUnlockedLockFileBehind) {
    ScratchDir tmp;
    ScratchDir work;
    const auto job = Job(31, 1);
    ASSERT_EQ(WriteJobArchive(work / "job.bin", job), 0);
    // The second pass finds the lock file and the destination of the first. Neither may stop it or
    // make it report waiting, so the error output must stay empty again.
    for (int i = 0; i < 2; ++i) {
        auto r = kest::test::RunProcess({KEST_TRAVIK_PATH, work / "job.bin", work / "out.bin"},
                                        TempEnvironment(tmp));
        ASSERT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Tables(work / "out.bin"), Expected(job));
        EXPECT_EQ(Leftovers(PrivateDir(tmp), {}),
                  std::vector<std::string>{kest::platform::kRunLockFileName});
        // The file staying behind says nothing about the lock, so the test takes the lock itself
        // to show that it is free. The object lives for one pass only, so that it does not stand
        // in the way of the next run.
        kest::platform::RunLock lock;
        EXPECT_EQ(lock.TryAcquire(PrivateDir(tmp)), kest::platform::RunLock::Result::Acquired);
    }
}

#if defined(_WIN32)
TEST(Destination, DeviceNamesAndPipesAreRefused) {
    ScratchDir tmp;
    ScratchDir work;
    ASSERT_EQ(WriteJobArchive(work / "job.bin", Job(33, 1)), 0);
    // Covers a bare device name, one with an extension inside a normal directory, one in lower
    // case, and a pipe path. None may be taken for an ordinary file name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"NUL", "a device"}, {work.path() + "\\nul.bin", "a device"},       {"COM1", "a device"},
        {"con", "a device"}, {"\\\\.\\pipe\\travik-test", "a pipe (FIFO)"},
    };
    for (const auto& [dst, what] : cases) {
        SCOPED_TRACE(dst);
        auto r =
            kest::test::RunProcess({KEST_TRAVIK_PATH, work / "job.bin", dst}, TempEnvironment(tmp));
        EXPECT_EQ(r.exitCode, 9);
        // The whole output is compared, so the refusal has to come before any progress line is
        // printed.
        EXPECT_EQ(r.out, "Error: destination '" + dst + "' is " + what +
                             ", not a regular file; nothing was changed\n\a");
    }
    EXPECT_EQ(Leftovers(work.path(), {"job.bin"}), std::vector<std::string>{});
}
#endif

#if !defined(_WIN32)

// A travik (or shell) child with its output in files, for tests that run
// several at once or signal one.
class Child {
public:
    // `uid` other than -1: the child runs as that user (and group), for the
    // checks that root's permissions would hide.
    Child(const ScratchDir& tmp, std::vector<std::string> argv, const std::string& outDir,
          const std::string& tag, uid_t uid = static_cast<uid_t>(-1))
        : out_(outDir + "/" + tag + ".out"), err_(outDir + "/" + tag + ".err") {
        // Both processes continue from here: the child redirects its streams and becomes the
        // program, while the parent only keeps the process id. Failures in the child leave through
        // `_exit`, so that the copied test program neither runs its exit handlers nor flushes
        // buffers that belong to the parent.
        pid_ = ::fork();
        if (pid_ == 0) {
            // The output files are opened before the user is changed, so they can be created in
            // directories that the other user may not write to.
            const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Standard input comes from the output file, still empty at this point, so the child
            // has no terminal to ask questions on.
            const int in = ::open(out_.c_str(), O_RDONLY);
            ::dup2(in, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::setsid();
            ::setenv("TMPDIR", tmp.path().c_str(), 1);
            // Groups and group id go first, because after `setuid` the process may no longer
            // change them. If any step fails the child ends with 126 and does not run with root's
            // permissions, which would make the test meaningless.
            if (uid != static_cast<uid_t>(-1) &&
                (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
                ::_exit(126);
            }
            // `execvp` wants an array of pointers that ends in a null pointer. They point into the
            // strings of `argv`, which stay alive until the program is replaced.
            std::vector<char*> args;
            for (auto& a : argv) {
                args.push_back(a.data());
            }
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    // A test that ends early must not leave its child running or unreaped. The check for a
    // positive id matters: after a failed fork `pid_` is -1, and `kill` with -1 would signal every
    // process it may reach.
    ~Child() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            (void)Wait();
        }
    }
    // The wait status, waiting at most 60 s (then the child is killed).
    int Wait() {
        // Polls 6000 times with 10 ms between, which makes the 60 s. Once the status is known the
        // loop is skipped, so calling this again returns the same value.
        for (int i = 0; i < 6000 && status_ < 0; ++i) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = st;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Reached only when time has run out. After SIGKILL the blocking wait ends soon, and its
        // status is stored so that the destructor does not signal the process id again.
        if (status_ < 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            status_ = st;
            ADD_FAILURE() << "child did not end in time";
        }
        return status_;
    }
    // Asking also reaps a child that has ended. The system hands out the status only once, so it
    // is stored here for a later `Wait`.
    bool Running() {
        int st = 0;
        if (status_ < 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = st;
        }
        return status_ < 0;
    }
    // Meant for a child that has not been reaped yet. Once `Wait` or `Running` has collected the
    // status, the system may give the process id to another process.
    void Signal(int sig) const { ::kill(pid_, sig); }
    // Reads the file anew at each call. While the child runs, the text can lack what the child
    // still holds in its own buffer.
    std::string Out() const { return Text(out_); }
    std::string Err() const { return Text(err_); }
    // Waits until `ready` holds while the child runs (at most 30 s).
    template <class F> bool WaitFor(F ready) {
        // Gives up as soon as the child has ended, because the awaited state can then no longer
        // arise. The caller gets false at once and does not sit out the 30 s.
        for (int i = 0; i < 30000; ++i) {
            if (ready()) {
                return true;
            }
            if (!Running()) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    static std::string Text(const std::string& path) {
        const auto b = kest::test::ReadFileBytes(path);
        return std::string(b.begin(), b.end());
    }
    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
    // Wait statuses are not negative, so -1 can stand for "not reaped yet". Every method that
    // waits or signals on its own depends on this.
    int status_ = -1;
};

std::vector<std::string> TravikArgs(const std::string& src, const std::string& dst) {
    return {KEST_TRAVIK_PATH, src, dst};
}

TEST(RunsAtOnce, SecondRunWaitsForTheLockSaysSoOnceThenRuns) {
    ScratchDir tmp;
    ScratchDir work;
    const std::string src = work / "job.bin";
    const auto job = Job(1, 1);
    ASSERT_EQ(WriteJobArchive(src, job), 0);
    // The private directory, then its lock, held by the test.
    ASSERT_EQ(kest::test::RunProcess({KEST_TRAVIK_PATH}, {"TMPDIR=" + tmp.path()}).exitCode, 1);
    // Accepts either outcome: the directory is made now, or it was there already. The lock below
    // needs it to exist.
    ASSERT_TRUE(kest::platform::MakeDirectory(PrivateDir(tmp)) ||
                kest::platform::IsDirectory(PrivateDir(tmp)));
    kest::platform::RunLock held;
    ASSERT_EQ(held.TryAcquire(PrivateDir(tmp)), kest::platform::RunLock::Result::Acquired);
    // A copy left in the temporary directory: the waiting run must not delete
    // it before it has the lock (it belongs to the run that holds it).
    ASSERT_TRUE(kest::test::WriteFileBytes(PrivateDir(tmp) + "/~task.dat", {1, 2, 3}));

    Child c(tmp, TravikArgs(src, work / "out.bin"), work.path(), "waiting");
    // Gives the child time to reach the lock. If it did not wait there, a job this small would
    // have been converted by then and the check for a running child would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(c.Running());
    EXPECT_EQ(c.Out(), "") << "nothing happens before the lock is had";
    EXPECT_EQ(c.Err(), "Waiting for another conversion to finish...\n");
    // Read while the lock is still held by the test: clean-up of old copies belongs after the
    // lock, or a waiting run would delete files that another run is using.
    EXPECT_EQ(kest::test::ReadFileBytes(PrivateDir(tmp) + "/~task.dat"),
              (std::vector<std::uint8_t>{1, 2, 3}));
    // Only now may the child go on. All checks on its waiting state have to stand before this
    // line.
    held.Release();
    const int st = c.Wait();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << c.Out();
    // The text is the same as during the wait, so the message was not repeated while polling or on
    // getting the lock.
    EXPECT_EQ(c.Err(), "Waiting for another conversion to finish...\n") << "said once";
    EXPECT_EQ(Tables(work / "out.bin"), Expected(job));
}

TEST(RunsAtOnce, TwoInPlaceAndFourOutOfPlaceRunsMatchLoneRuns) {
    for (const bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace ? "two in place" : "four out of place");
        const int n = inPlace ? 2 : 4;
        ScratchDir tmp;
        ScratchDir work;
        std::vector<std::vector<JobEntry>> jobs;
        std::vector<std::unique_ptr<Child>> children;
        for (int i = 0; i < n; ++i) {
            // The seeds are 1, 101, 201 and 301, so no two jobs share a table. At scale 12 each
            // holds 756100 bytes, to keep a run going while the others start.
            jobs.push_back(Job(static_cast<std::uint32_t>(100 * i + 1), 12));
            const std::string src = work / ("job" + std::to_string(i) + ".bin");
            ASSERT_EQ(WriteJobArchive(src, jobs.back()), 0);
        }
        // All sources are written before the first child starts; writing them in between would
        // pull the starts apart.
        for (int i = 0; i < n; ++i) {
            const std::string src = work / ("job" + std::to_string(i) + ".bin");
            const std::string dst = inPlace ? src : work / ("out" + std::to_string(i) + ".bin");
            // All children get the same temporary directory and so compete for one lock and one
            // folder of copies. The tag keeps their output files separate.
            children.push_back(std::make_unique<Child>(tmp, TravikArgs(src, dst), work.path(),
                                                       "run" + std::to_string(i)));
            std::this_thread::sleep_for(std::chrono::milliseconds(inPlace ? 100 : 5));
        }
        for (int i = 0; i < n; ++i) {
            const int st = children[static_cast<std::size_t>(i)]->Wait();
            ASSERT_TRUE(WIFEXITED(st));
            EXPECT_EQ(WEXITSTATUS(st), 0) << children[static_cast<std::size_t>(i)]->Out();
            const std::string src = work / ("job" + std::to_string(i) + ".bin");
            const std::string dst = inPlace ? src : work / ("out" + std::to_string(i) + ".bin");
            // As contents differ from job to job, a table taken from another run's copies would
            // show here.
            EXPECT_EQ(Tables(dst), Expected(jobs[static_cast<std::size_t>(i)])) << dst;
            // Each run's console output is a lone run's.
            const std::string err = children[static_cast<std::size_t>(i)]->Err();
            // Whether a run has to wait depends on timing, so both an empty error output and the
            // single message are accepted.
            EXPECT_TRUE(err.empty() || err == "Waiting for another conversion to finish...\n")
                << err;
            // `rfind` with position 0 looks only at the very start, which makes this a test for a
            // prefix. Each run must name its own source first.
            EXPECT_EQ(children[static_cast<std::size_t>(i)]->Out().rfind(
                          "\nExtracting data from file '" + src + "'...", 0),
                      0u);
        }
        // After several runs the shared folder holds just the lock file, so no run left copies for
        // the next.
        EXPECT_EQ(Leftovers(PrivateDir(tmp), {kest::platform::kRunLockFileName}),
                  std::vector<std::string>{});
    }
}

TEST(Destination, LinksAreFollowedAndStayLinks) {
    ScratchDir tmp;
    ScratchDir work;
    const auto job = Job(7, 1);
    const std::string real = work / "real.bin";
    ASSERT_EQ(WriteJobArchive(real, job), 0);
    // One link is relative and the other holds a full path, so following the chain has to resolve
    // a relative target against the directory of its link.
    ASSERT_EQ(::symlink("real.bin", (work / "link1").c_str()), 0);
    ASSERT_EQ(::symlink((work / "link1").c_str(), (work / "link2").c_str()), 0);
    // In place through a chain of two links.
    auto r = kest::test::RunProcess({KEST_TRAVIK_PATH, work / "link2", work / "link2"},
                                    {"TMPDIR=" + tmp.path()});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    struct stat st {};
    // `lstat` looks at the link itself. `stat` would follow it and could not tell a kept link from
    // a regular file put in its place.
    ASSERT_EQ(::lstat((work / "link2").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::lstat((work / "link1").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(Tables(real), Expected(job)) << "the link's target itself was converted";
    // The source began with ~task.dat. ~evt.dat in front shows that the target was really
    // rewritten in the listed order.
    EXPECT_EQ(ReadJobArchive(real).entries.front().name, "~evt.dat");
    EXPECT_EQ(Leftovers(work.path(), {"real.bin", "link1", "link2"}), std::vector<std::string>{});
}

TEST(Destination, WhatIsNotARegularFileIsRefusedAndLeftAlone) {
    ScratchDir tmp;
    ScratchDir work;
    const std::string src = work / "job.bin";
    ASSERT_EQ(WriteJobArchive(src, Job(3, 1)), 0);
    // A regular file that one case uses as if it were a directory, with out.bin below it.
    ASSERT_TRUE(kest::test::WriteFileBytes(work / "plainfile", {1}));
    ASSERT_EQ(::mkfifo((work / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("fifo", (work / "fifolink").c_str()), 0);
    // Device nodes can be made only with root's rights, so without them that case is skipped and
    // the rest still run.
    const bool root = ::geteuid() == 0;
    if (root) {
        // A private null device inside the test's own directory.
        ASSERT_EQ(::mknod((work / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    }
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = work / "sock";
    // A socket path must fit the fixed array in the address, which a long scratch path may exceed.
    // The comma expression puts the copy between the length check and the bind and always counts
    // as true. If any of this fails, only the socket case is dropped.
    const bool haveSocket =
        sockPath.size() < sizeof addr.sun_path &&
        (std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath.c_str()), true) &&
        ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;

    struct Case {
        std::string destination;
        std::string message; // the whole output
        // Both flags default to false, so only the device and the socket case have to mention
        // them.
        bool needsRoot = false;
        bool needsSocket = false;
    };
    const std::string d = work.path();
    const std::vector<Case> cases = {
        {d + "/fifo", "Error: destination '" + d +
                          "/fifo' is a pipe (FIFO), not a regular file; nothing was "
                          "changed\n\a"},
        {d + "/fifolink", "Error: destination '" + d +
                              "/fifolink' is a pipe (FIFO), not a regular file; nothing was "
                              "changed\n\a"},
        {d + "/null",
         "Error: destination '" + d +
             "/null' is a device, not a regular file; nothing was "
             "changed\n\a",
         true},
        {d + "/sock",
         "Error: destination '" + d +
             "/sock' is a socket, not a regular file; nothing was "
             "changed\n\a",
         false, true},
        {d, "Error: destination '" + d +
                "' is a directory, not a regular file; nothing was "
                "changed\n\a"},
        {"", "Error: the destination path is empty\n\a"},
        {d + "/new/", "Error: destination '" + d + "/new/' names a directory, not a file\n\a"},
        {d + "/plainfile/out.bin", "Error: destination '" + d +
                                       "/plainfile/out.bin' cannot be created: '" + d +
                                       "/plainfile' is not a directory\n\a"},
    };
    for (const auto& c : cases) {
        if ((c.needsRoot && !root) || (c.needsSocket && !haveSocket)) {
            continue;
        }
        SCOPED_TRACE(c.destination);
        auto r = kest::test::RunProcess({KEST_TRAVIK_PATH, src, c.destination},
                                        {"TMPDIR=" + tmp.path()});
        EXPECT_EQ(r.exitCode, 9);
        // The complete output is the one message: the destination is checked before anything is
        // read or printed about the source.
        EXPECT_EQ(r.out, c.message);
    }
    ::close(sock);
    struct stat st {};
    // The pipe itself must still be there, neither replaced by a regular file nor removed. `lstat`
    // reports the node without opening it.
    ASSERT_EQ(::lstat((work / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (root) {
        ASSERT_EQ(::lstat((work / "null").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    // The null device and the socket are listed even when they could not be made, since a listed
    // name need not exist.
    EXPECT_EQ(Leftovers(d, {"job.bin", "plainfile", "fifo", "fifolink", "null", "sock"}),
              std::vector<std::string>{});
}

TEST(Source, NotARegularFileNeverBlocksAndEndsWithExit4) {
    ScratchDir tmp;
    ScratchDir work;
    ASSERT_EQ(::mkfifo((work / "fifo.bin").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("fifo.bin", (work / "link.bin").c_str()), 0);
    // The target does not exist, and the message has to say so instead of reporting the link as a
    // missing file.
    ASSERT_EQ(::symlink("nothing.bin", (work / "dangling.bin").c_str()), 0);
    struct Case {
        std::string source;
        std::string what;
    };
    const std::vector<Case> cases = {
        {work / "fifo.bin", "a pipe (FIFO), not a regular file"},
        {work / "link.bin", "a pipe (FIFO), not a regular file"},
        {work.path(), "a directory, not a regular file"},
        {work / "dangling.bin", "a link to nothing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        // Started as a Child for the sake of its time limit: opening a pipe for reading normally
        // blocks until somebody writes, and here nobody does. The output goes to `tmp`, because
        // `work` is itself one of the sources.
        Child child(tmp, TravikArgs(c.source, work / "out.bin"), tmp.path(), "fifo");
        const int st = child.Wait(); // a hang fails here after the time limit
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 4);
        EXPECT_EQ(child.Out(), "\nError 8 opening archive '" + c.source + "': " + c.what + "\a\n");
        EXPECT_FALSE(kest::platform::PathExists(work / "out.bin"));
    }
}

// A job file big enough that a signal arrives while it is being converted.
const std::string& LargeJob(const ScratchDir& dir) {
    // The returned reference is to a static string that the next call overwrites. Callers copy it
    // or use it at once.
    static std::string path;
    path = dir / "large.bin";
    std::vector<JobEntry> job;
    for (std::size_t i = 0; i < 10; ++i) {
        // Ten tables of 3,000,000 bytes, 30 MB together. They take the names with the indexes 0,
        // 3, 6 up to 27, so index 3 is the second table to be extracted; the tests that wait for a
        // copy depend on that.
        job.push_back(Table(std::string(travik::kEntryNames[i * 3]), 3'000'000,
                            static_cast<std::uint32_t>(i + 40)));
    }
    EXPECT_EQ(WriteJobArchive(path, job), 0);
    return path;
}

TEST(Interruption, SignalsStopTheRunCleanUpAndEndTheProcessWithTheSignal) {
    ScratchDir jobDir;
    const std::string large = LargeJob(jobDir);
    const auto original = kest::test::ReadFileBytes(large);
    struct Case {
        int signal;
        const char* phase;
        bool inPlace;
    };
    // Covers both phases and both kinds of destination: in place the source is at stake, out of
    // place an older file.
    const Case cases[] = {
        {SIGINT, "extraction", true},
        {SIGTERM, "packaging", true},
        {SIGHUP, "packaging", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + " during " + c.phase);
        ScratchDir tmp;
        ScratchDir work;
        const std::string src = work / "job.bin";
        ASSERT_TRUE(kest::test::WriteFileBytes(src, original));
        const std::string dst = c.inPlace ? src : work / "out.bin";
        if (!c.inPlace) {
            ASSERT_TRUE(kest::test::WriteFileBytes(dst, {'o', 'l', 'd'}));
        }
        // The output files go to the job's directory, so that `work` holds nothing but what the
        // conversion itself puts there and can be checked for leftovers.
        Child child(tmp, TravikArgs(src, dst), jobDir.path(), "signal");
        // Standard output is buffered in a file: the phase is seen on disk,
        // by the second table's copy or by the staged archive growing.
        const std::string secondCopy =
            travik::TempCopyPath(kest::JobTableCopyFolder(PrivateDir(tmp)), travik::kEntryNames[3]);
        const bool extraction = std::string(c.phase) == "extraction";
        ASSERT_TRUE(child.WaitFor([&] {
            // When the second copy appears the first table is done and eight more are still to
            // come, so the signal arrives in the middle of extraction.
            if (extraction) {
                return kest::platform::PathExists(secondCopy);
            }
            for (const auto& p : std::filesystem::directory_iterator(work.path())) {
                // The new archive grows under the destination's own name inside a folder whose
                // name starts with ".travik-", beside the destination. The path is built for every
                // directory entry and then sorted out by that prefix.
                const std::string staged =
                    p.path().string() + "/" + std::filesystem::path(dst).filename().string();
                // The size is the largest possible number when there is no such file, which would
                // also pass the test for more than 1000000. It therefore has to be ruled out
                // separately.
                if (p.path().filename().string().rfind(".travik-", 0) == 0 &&
                    kest::test::FileSizeOf(staged) != ~0ull &&
                    kest::test::FileSizeOf(staged) > 1000000) {
                    return true;
                }
            }
            return false;
        }));
        child.Signal(c.signal);
        const int st = child.Wait();
        // The process must end by the signal itself, not with an exit code, so that a calling
        // shell can see it was interrupted. The clean-up checked below has to happen before that.
        ASSERT_TRUE(WIFSIGNALED(st)) << "exit " << WEXITSTATUS(st) << ": " << child.Out();
        EXPECT_EQ(WTERMSIG(st), c.signal);
        const std::string tail = "\n\nConversion interrupted; '" + dst + "' was not changed\n";
        const std::string out = child.Out();
        ASSERT_GE(out.size(), tail.size());
        // The message comes last, after whatever progress had been printed. What precedes it
        // depends on the moment of the signal and is not compared.
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
        EXPECT_EQ(kest::test::ReadFileBytes(src), original);
        if (!c.inPlace) {
            EXPECT_EQ(kest::test::ReadFileBytes(dst), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
        }
        EXPECT_EQ(Leftovers(work.path(), {"job.bin", "out.bin"}), std::vector<std::string>{});
        // The folder of copies must be gone as well; the lock file may stay, as after a normal
        // run.
        EXPECT_EQ(Leftovers(PrivateDir(tmp), {kest::platform::kRunLockFileName}),
                  std::vector<std::string>{});
    }
}

// A user's own folder whose name looks like ours, even with a lock file in it, is no run's.
void PlantLookalike(const std::string& folder) {
    // The lock file makes the folder look like a run's own even on a closer look, and the text
    // file stands for the user's data that would be lost with it. A failed ASSERT leaves only this
    // helper.
    ASSERT_TRUE(kest::platform::MakeDirectory(folder));
    ASSERT_TRUE(kest::test::WriteFileBytes(folder + "/.travik.lock", {}));
    ASSERT_TRUE(kest::test::WriteFileBytes(folder + "/thesis.txt", {'t'}));
}

// A run killed while it packages leaves its staging folder beside the destination and its
// folder of copies in the temporary directory; the next run takes both away, and nothing else:
// not a user's folders named like ours, and not the mode of a file that shares a copy's inode.
TEST(Interruption, TheNextRunRemovesAKilledRunsLeftoversAndNothingElse) {
    ScratchDir jobDir;
    ScratchDir tmp;
    ScratchDir work;
    ScratchDir outside;
    const std::string src = work / "job.bin";
    ASSERT_TRUE(kest::test::WriteFileBytes(src, kest::test::ReadFileBytes(LargeJob(jobDir))));
    const std::string dst = work / "out.bin";
    const std::string copies = kest::JobTableCopyFolder(PrivateDir(tmp));
    {
        Child child(tmp, TravikArgs(src, dst), jobDir.path(), "killed");
        // Waits until the staged archive has passed 1000000 bytes. At that point all copies have
        // been extracted and the staging folder exists, so both kinds of leftovers are there when
        // the run is killed.
        ASSERT_TRUE(child.WaitFor([&] {
            for (const auto& p : std::filesystem::directory_iterator(work.path())) {
                const std::string staged = p.path().string() + "/out.bin";
                if (p.path().filename().string().rfind(".travik-", 0) == 0 &&
                    kest::test::FileSizeOf(staged) != ~0ull &&
                    kest::test::FileSizeOf(staged) > 1000000) {
                    return true;
                }
            }
            return false;
        }));
        // SIGKILL cannot be caught, so the run gets no chance to clean up. That is what the rest
        // of the test needs.
        child.Signal(SIGKILL);
        const int st = child.Wait();
        ASSERT_TRUE(WIFSIGNALED(st));
    }
    // Exactly one extra name, or the later checks would start from something other than a killed
    // run's remains.
    ASSERT_EQ(Leftovers(work.path(), {"job.bin"}).size(), 1u); // the staging folder
    const std::string copy = travik::TempCopyPath(copies, travik::kEntryNames[0]);
    ASSERT_TRUE(kest::platform::PathExists(copy));
    // A second name of a copy, outside, made read-only: removing the copy must not touch it.
    const std::string kept = outside / "kept.dat";
    // Both names now lead to one inode, so mode changes through either of them affect both.
    // Clearing the read-only state through the copy's name in order to delete it would change
    // kept.dat too.
    ASSERT_EQ(::link(copy.c_str(), kept.c_str()), 0);
    ASSERT_EQ(::chmod(kept.c_str(), 0444), 0);
    // Planted only after the kill, so that they are there just for the run that cleans up, one in
    // each of the two places it searches.
    PlantLookalike(work / ".travik-notes");
    PlantLookalike(PrivateDir(tmp) + "/.travik-copies-notes");

    auto r = kest::test::RunProcess({KEST_TRAVIK_PATH, src, dst}, {"TMPDIR=" + tmp.path()});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // The killed run's staging folder is gone while the look-alike remains, so a matching name
    // prefix alone is not enough for removal.
    EXPECT_EQ(Leftovers(work.path(), {"job.bin", "out.bin"}),
              std::vector<std::string>{".travik-notes"});
    // Of the killed run's copies only the one with a second name stays (its mode untouched).
    auto left = Leftovers(PrivateDir(tmp), {kest::platform::kRunLockFileName});
    // The directory gives no fixed order, and two names are expected.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".travik-copies", ".travik-copies-notes"}));
    // The folder of copies survives only because this one file is still in it. The other copies,
    // of the killed run as well as of the new one, have been removed.
    EXPECT_EQ(Leftovers(copies, {}), std::vector<std::string>{std::string(travik::kEntryNames[0])});
    EXPECT_TRUE(kest::platform::PathExists(work / ".travik-notes/thesis.txt"));
    EXPECT_TRUE(kest::platform::PathExists(PrivateDir(tmp) + "/.travik-copies-notes/thesis.txt"));
    struct stat st {};
    ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
    // The mask covers all permission bits with the special ones, so the mode must be exactly what
    // was set before the run.
    EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// What a killed run leaves is gone after the next run, whatever the copies' attributes.
TEST(Interruption, AKilledRunsFoldersGoWithTheNextRun) {
    ScratchDir jobDir;
    ScratchDir tmp;
    ScratchDir work;
    const std::string src = work / "job.bin";
    ASSERT_TRUE(kest::test::WriteFileBytes(src, kest::test::ReadFileBytes(LargeJob(jobDir))));
    const std::string dst = work / "out.bin";
    const std::string copies = kest::JobTableCopyFolder(PrivateDir(tmp));
    const std::string copy = travik::TempCopyPath(copies, travik::kEntryNames[3]);
    {
        Child child(tmp, TravikArgs(src, dst), jobDir.path(), "killed");
        // Kills the run during extraction, before packaging starts. The folder of copies is what
        // has to be cleaned up.
        ASSERT_TRUE(child.WaitFor([&] { return kest::platform::PathExists(copy); }));
        child.Signal(SIGKILL);
        ASSERT_TRUE(WIFSIGNALED(child.Wait()));
    }
    // A read-only copy with no second name. In contrast to the linked one in the test above it has
    // to be removed, and the folder with it.
    ASSERT_TRUE(kest::platform::SetAttributes(copy, kest::platform::kAttrReadOnly));
    auto r = kest::test::RunProcess({KEST_TRAVIK_PATH, src, dst}, {"TMPDIR=" + tmp.path()});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(Leftovers(work.path(), {"job.bin", "out.bin"}), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(PrivateDir(tmp), {kest::platform::kRunLockFileName}),
              std::vector<std::string>{});
}

TEST(FileSizeLimit, TheWriteFailsWithItsReasonAndNothingIsLost) {
    ScratchDir jobDir;
    ScratchDir tmp;
    const std::string src = jobDir / "job.bin";
    // ~task.dat alone has 1,600,000 bytes, against a limit of 1000 * 512 = 512,000, so the very
    // first large copy fails.
    ASSERT_EQ(WriteJobArchive(src, Job(9, 40)), 0); // about 2.5 MB of tables
    const auto original = kest::test::ReadFileBytes(src);
    const std::string dst = jobDir / "out.bin";
    ASSERT_TRUE(kest::test::WriteFileBytes(dst, {'o', 'l', 'd'}));
    // 1000 blocks of 512 bytes: the copies of ~task.dat already exceed it.
    const std::string script = "ulimit -f 1000 && exec '" + std::string(KEST_TRAVIK_PATH) + "' '" +
                               src + "' '" + dst + "'";
    Child child(tmp, {"/bin/sh", "-c", script}, tmp.path(), "ulimit");
    const int st = child.Wait();
    // Exceeding the limit raises SIGXFSZ, whose default action ends the process. A normal exit
    // shows that travik met the limit as a failed write, which it could report and clean up after.
    ASSERT_TRUE(WIFEXITED(st)) << "killed by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 5) << child.Out();
    EXPECT_NE(child.Out().find("File too large"), std::string::npos) << child.Out();
    EXPECT_EQ(kest::test::ReadFileBytes(src), original);
    EXPECT_EQ(kest::test::ReadFileBytes(dst), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    // The failure came while copying to the temporary directory, so nothing may have appeared
    // beside the destination.
    EXPECT_EQ(Leftovers(jobDir.path(), {"job.bin", "out.bin"}), std::vector<std::string>{});
}

TEST(Ownership, OwnerGroupModeAndExtendedAttributesSurviveInPlace) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    ScratchDir tmp;
    ScratchDir work;
    const std::string path = work / "job.bin";
    const auto job = Job(11, 1);
    ASSERT_EQ(WriteJobArchive(path, job), 0);
    constexpr uid_t kNobody = 65534;
    // The file now belongs to somebody else than the user who runs travik. A replacement file
    // starts out as root's, so owner and group survive only if they are carried over.
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // Not every file system takes user attributes. If setting one fails here, its check at the end
    // is left out and the rest of the test still counts.
    const bool xattrs = ::setxattr(path.c_str(), "user.origin", "export", 6, 0) == 0;
    auto r = kest::test::RunProcess({KEST_TRAVIK_PATH, path, path}, {"TMPDIR=" + tmp.path()});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (xattrs) {
        char value[16] = {};
        // The attribute was stored as 6 bytes without a terminating zero. The zero-filled array
        // supplies it for the string comparison that follows.
        EXPECT_EQ(::getxattr(path.c_str(), "user.origin", value, sizeof value), 6);
        EXPECT_EQ(std::string(value), "export");
    }
    EXPECT_EQ(Tables(path), Expected(job));
}

// As another user: what permissions hide from root.
TEST(Messages, UnreadableSourceAndReadOnlyDirectoryNameTheRealCause) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run travik as another user";
    }
    constexpr uid_t kNobody = 65534;
    // The other user must reach the program: a build tree below a private directory
    // (a checkout in a mktemp directory, say) is closed to it.
    for (std::string dir = KEST_TRAVIK_PATH; dir.size() > 1;) {
        // Goes up one directory at a time: "/a/b/travik" gives "/a/b", then "/a", then "/". The
        // minimum length of 1 keeps the root from becoming an empty string, and the loop ends
        // there after the root has been checked too.
        dir = dir.substr(0, std::max<std::size_t>(dir.rfind('/'), 1));
        struct stat st {};
        // Passing through a directory needs its execute bit for others. Without it the child could
        // not start the program, and the test would fail for a reason that has nothing to do with
        // messages.
        if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
            GTEST_SKIP() << "other users cannot reach the program below " << dir;
        }
    }
    ScratchDir tmp;
    ScratchDir work;
    ScratchDir outs;
    // The other user needs to write in `tmp` for its private folder and in `outs` for a new
    // destination. In `work` it may read and pass through but not create, which the second case
    // depends on.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(work.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(outs.path().c_str(), 0777), 0);
    const std::string secret = work / "secret.bin";
    ASSERT_EQ(WriteJobArchive(secret, Job(41, 1)), 0);
    // Readable by root alone. The directory stays open to the other user, so opening the file is
    // what fails.
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string readable = work / "job.bin";
    ASSERT_EQ(WriteJobArchive(readable, Job(43, 1)), 0);
    ASSERT_EQ(::chmod(readable.c_str(), 0644), 0);
    // A file the user may write, in a directory (root's, 0755) where it may not
    // create one: no replacement in one step is possible.
    const std::string theirs = work / "theirs.bin";
    ASSERT_TRUE(kest::test::WriteFileBytes(theirs, {'o', 'l', 'd'}));
    // The user owns this file and could overwrite it directly, but that would risk a half-written
    // result. The run has to refuse and name the directory as the cause.
    ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
    struct Case {
        std::string source;
        std::string destination;
        int exitCode;
        std::string output;
    };
    // Asks the C library for the text, so the test does not depend on how the platform words the
    // error.
    const std::string strerrorAccess = std::strerror(EACCES);
    const std::vector<Case> cases = {
        {secret, outs / "out.bin", 4,
         "\nError 7 opening archive '" + secret + "': " + strerrorAccess + "\a\n"},
        {readable, theirs, 9,
         "Error: destination '" + theirs +
             "' cannot be replaced in one step: no new file can be created in its directory '" +
             work.path() + "': " + strerrorAccess + "\n\a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.destination);
        // This run changes to the other user after opening its output files. The output goes to
        // `outs` to keep `work` as it was set up.
        Child child(tmp, TravikArgs(c.source, c.destination), outs.path(), "nobody", kNobody);
        const int st = child.Wait();
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), c.exitCode) << child.Out() << child.Err();
        EXPECT_EQ(child.Out(), c.output);
    }
    // Neither case may have touched a destination: the old file keeps its three bytes, and the
    // unreadable source left no out.bin behind.
    EXPECT_EQ(kest::test::ReadFileBytes(theirs), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    EXPECT_FALSE(kest::platform::PathExists(outs / "out.bin"));
}

#endif // !_WIN32

} // namespace
