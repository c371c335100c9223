// Run locks, run directories, the removal of abandoned run directories, path
// kinds and link chains, and the fault seam's counting.
#include "platform/FaultInjection.h"
#include "platform/FileSystem.h"
#include "platform/RunLock.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

using kest::platform::RunLock;
using kest::test::ScratchDir;

TEST(RunLock, SecondHolderIsBusyThenWaitsOnceAndGetsIt) {
    ScratchDir dir;
    RunLock first;
    ASSERT_EQ(first.TryAcquire(dir.path()), RunLock::Result::Acquired);
    EXPECT_TRUE(first.Held());
    RunLock second;
    EXPECT_EQ(second.TryAcquire(dir.path()), RunLock::Result::Busy);

    std::atomic<int> waits{0};
    std::atomic<bool> got{false};
    // Acquire blocks while the lock is held, so it runs on its own thread. The flag and the
    // counter are atomic because this thread reads got while the waiter may be writing it.
    std::thread waiter([&] { got = second.Acquire(dir.path(), [&] { ++waits; }); });
    // The waiter has to find the lock held within this pause; otherwise there would be no wait to
    // announce and the count below would be 0 instead of 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(got.load()) << "the lock was taken while held";
    // Must come before join(), which would otherwise wait forever for a thread that is itself
    // waiting for this lock.
    first.Release();
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(waits.load(), 1) << "the wait is announced exactly once";
    EXPECT_TRUE(second.Held());
    // The lock file stays for the next run.
    EXPECT_TRUE(kest::platform::PathExists(dir / kest::platform::kRunLockFileName));
}

TEST(RunLock, MissingDirectoryFails) {
    ScratchDir dir;
    RunLock lock;
    // A directory that isn't there is Failed, not Busy, so Acquire below gives up and returns
    // false instead of waiting for a holder.
    EXPECT_EQ(lock.TryAcquire(dir / "missing"), RunLock::Result::Failed);
    EXPECT_NE(lock.LastError(), 0);
    EXPECT_FALSE(lock.Acquire(dir / "missing", {}));
}

TEST(RunDirectory, StaleOnesAreRemovedOnlyWhenTheyAreOursAndUnlocked) {
    ScratchDir parent;
    // Makes a directory holding the named files and returns its path. The checks are EXPECT
    // because ASSERT returns without a value and cannot be used in a lambda that returns a string.
    const auto make = [&](const std::string& name, std::vector<std::string> files) {
        const std::string d = parent / name;
        EXPECT_TRUE(kest::platform::MakeDirectory(d));
        for (const auto& f : files) {
            EXPECT_TRUE(kest::test::WriteFileBytes(d + "/" + f, {1, 2, 3}));
        }
        return d;
    };
    const std::string abandoned =
        make(".travik-aaaaaa", {kest::platform::kRunLockFileName, "job.bin"});
    const std::string lockOnly = make(".travik-bbbbbb", {kest::platform::kRunLockFileName});
    // The prefix alone proves nothing: without a lock file the directory is taken for somebody
    // else's.
    const std::string usersOwn = make(".travik-mine", {"notes.txt"});
    // One file beyond the lock and job.bin is enough to keep the whole directory, including the
    // files that were recognised.
    const std::string tooMuch =
        make(".travik-cccccc", {kest::platform::kRunLockFileName, "job.bin", "other.txt"});
    // Made without a lock file because TryAcquire below creates it. After that it holds the same
    // names as the abandoned directory and differs only in being locked, so the lock must be taken
    // before the removal runs.
    const std::string live = make(".travik-dddddd", {"job.bin"});
    // Has a lock file but not the prefix, so it is passed over.
    const std::string other = make("unrelated", {kest::platform::kRunLockFileName});
    RunLock held;
    ASSERT_EQ(held.TryAcquire(live), RunLock::Result::Acquired);

    // The 2 are abandoned and lockOnly; the other four directories each break one condition.
    EXPECT_EQ(kest::platform::RemoveStaleRunDirectories(parent.path(), ".travik-"), 2);
    EXPECT_FALSE(kest::platform::PathExists(abandoned));
    EXPECT_FALSE(kest::platform::PathExists(lockOnly));
    EXPECT_TRUE(kest::platform::PathExists(usersOwn + "/notes.txt"));
    EXPECT_TRUE(kest::platform::PathExists(tooMuch + "/other.txt"));
    EXPECT_TRUE(kest::platform::PathExists(live + "/job.bin"));
    EXPECT_TRUE(kest::platform::PathExists(other));
}

TEST(RunDirectory, MadePrivateAndRemovedWithItsFiles) {
    ScratchDir parent;
    const std::string d = kest::platform::MakeRunDirectory(parent.path(), "run-");
    ASSERT_FALSE(d.empty());
    EXPECT_TRUE(kest::platform::IsDirectory(d));
    // The same parent and prefix must give a new directory on each call, so two runs cannot share
    // one.
    EXPECT_NE(d, kest::platform::MakeRunDirectory(parent.path(), "run-"));
#if !defined(_WIN32)
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type; 0700 leaves access to the owner
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
    ASSERT_TRUE(kest::test::WriteFileBytes(d + "/~task.dat", {1}));
    // A read-only file must not stop the removal of the directory around it.
    ASSERT_TRUE(kest::platform::SetAttributes(d + "/~task.dat", kest::platform::kAttrReadOnly));
    EXPECT_TRUE(kest::platform::RemoveRunDirectory(d));
    EXPECT_FALSE(kest::platform::PathExists(d));
}

TEST(FaultSeam, CountsCallsAndFailsExactlyTheArmedOne) {
    ScratchDir dir;
    // Armed before the file is opened, so the counts below cover the open as one Create and the
    // writes from the first one on.
    kest::platform::ArmFault(kest::platform::FaultOp::Write, 3);
    kest::platform::File f;
    ASSERT_TRUE(f.Open(dir / "f", kest::platform::Access::Write, kest::platform::Share::None,
                       kest::platform::Disposition::CreateAlways));
    std::uint32_t done = 0;
    const char data[4] = {'a', 'b', 'c', 'd'};
    EXPECT_TRUE(f.Write(data, 4, done));
    EXPECT_TRUE(f.Write(data, 4, done));
    EXPECT_FALSE(f.Write(data, 4, done));
    EXPECT_TRUE(kest::platform::FaultFired());
    // The fault fires once: the third call fails and the fourth works again. The failed call is
    // counted too, which gives 4 calls but only 3 * 4 = 12 bytes in the file.
    EXPECT_TRUE(f.Write(data, 4, done));
    EXPECT_EQ(kest::platform::FaultCallCount(kest::platform::FaultOp::Write), 4u);
    EXPECT_EQ(kest::platform::FaultCallCount(kest::platform::FaultOp::Create), 1u);
    f.Close();
    EXPECT_EQ(kest::test::FileSizeOf(dir / "f"), 12u) << "the failed write wrote nothing";

    kest::platform::ArmFault(kest::platform::FaultOp::Rename, 1);
    // The injected failure must leave the source under its old name, since the second move below
    // still needs it.
    EXPECT_FALSE(kest::platform::MoveFileReplacing(dir / "f", dir / "g"));
    EXPECT_TRUE(kest::platform::PathExists(dir / "f"));
    kest::platform::DisarmFaults();
    EXPECT_TRUE(kest::platform::MoveFileReplacing(dir / "f", dir / "g"));
    // Disarming also clears the fired flag, which the failed move had set.
    EXPECT_FALSE(kest::platform::FaultFired());
}

#if !defined(_WIN32)
TEST(PathKinds, EveryKindAfterFollowingLinks) {
    ScratchDir dir;
    ASSERT_TRUE(kest::test::WriteFileBytes(dir / "file", {1}));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Link targets are relative to the directory of the link, not to the working directory of the
    // test.
    ASSERT_EQ(::symlink("file", (dir / "link1").c_str()), 0);
    ASSERT_EQ(::symlink("link1", (dir / "link2").c_str()), 0);
    ASSERT_EQ(::symlink("fifo", (dir / "fifolink").c_str()), 0);
    ASSERT_EQ(::symlink("nothing", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = dir / "sock";
    // sun_path has a fixed size and needs room for the ending null, hence the strict comparison. A
    // longer scratch path skips the socket check instead of binding a truncated name.
    bool haveSocket = sock.size() < sizeof addr.sun_path;
    if (haveSocket) {
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
        haveSocket = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    using K = kest::platform::PathKind;
    // Links are followed to the end, so link2 reports the kind of file and a dangling link counts
    // as Missing. So does "file/x", where a regular file stands in the place of a directory.
    struct Case {
        std::string path;
        K kind;
    } cases[] = {
        {dir / "file", K::Regular},    {dir / "link2", K::Regular},  {dir / "fifo", K::Pipe},
        {dir / "fifolink", K::Pipe},   {dir.path(), K::Directory},   {dir / "dangling", K::Missing},
        {dir / "missing", K::Missing}, {dir / "file/x", K::Missing},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kest::platform::GetPathKind(c.path), c.kind) << c.path;
    }
    if (haveSocket) {
        EXPECT_EQ(kest::platform::GetPathKind(sock), K::Socket);
    }
    ::close(s);
    // Making a device node needs privileges, so this kind is checked only when running as root.
    if (::geteuid() == 0) {
        ASSERT_EQ(::mknod((dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        EXPECT_EQ(kest::platform::GetPathKind(dir / "null"), K::Device);
    }

    // Two steps are followed here, link2 to link1 to file, and the relative targets come back
    // joined to the directory. A path that is no link returns unchanged.
    EXPECT_EQ(kest::platform::ResolveLinkChain(dir / "link2"), dir / "file");
    EXPECT_EQ(kest::platform::ResolveLinkChain(dir / "file"), dir / "file");
    // The end of the chain need not exist: the missing target's path is returned. Only a chain
    // without an end, such as loop pointing to itself, gives an empty string.
    EXPECT_EQ(kest::platform::ResolveLinkChain(dir / "dangling"), dir / "nothing");
    EXPECT_EQ(kest::platform::ResolveLinkChain(dir / "loop"), "");
}
#endif

} // namespace
