// Progress notification, the current-file status as a receiver of the notifications
// sees it, and aborts requested while a transfer runs.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixture.h"
#include "packager/CFilePackager.h"
#include "packager/NotifyHook.h"
#include "platform/FileSystem.h"
#include "platform/Sync.h"

// The receivers below are the POSIX stand-ins of a window and an event.
#if !defined(_WIN32)

namespace kest::test {
namespace {

namespace fs = std::filesystem;
using platform::Event;
using platform::MessageWindow;

constexpr std::uint32_t kProgressMessage = 0x8001;

// Messages waiting in the window; checks each is ours with both parameters 0.
int Drain(MessageWindow& window) {
    int n = 0;
    while (auto m = window.Peek()) {
        EXPECT_EQ(m->message, kProgressMessage);
        EXPECT_EQ(m->wParam, 0u);
        EXPECT_EQ(m->lParam, 0);
        ++n;
    }
    return n;
}

class ProgressTest : public ArchiveTest {
protected:
    std::string MakeFile(const std::string& name, std::size_t size) {
        const std::string path = dir / name;
        EXPECT_TRUE(WriteFileBytes(path, RandomBytes(size, static_cast<std::uint32_t>(size))));
        return path;
    }
};

// A start notification is always delivered and counts towards the next block
// notification; a block notification is delivered on every interval-th call.
TEST_F(ProgressTest, IntervalThinsOutBlockNotifications) {
    const std::string src = MakeFile("three.dat", 40000); // blocks of 16384, 16384, 7232
    struct Case {
        int interval;
        int delivered;
    };
    const Case cases[] = {{0, 4}, {1, 4}, {-1, 4}, {2, 3}, {3, 2}, {4, 2}, {5, 1}, {1000, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        MessageWindow window;
        CFilePackager p(&archive);
        ASSERT_EQ(p.SetAsyncNotify(&window, kProgressMessage, c.interval), KEST_OK);
        ASSERT_EQ(p.WriteFileToArchive(src.c_str(), "three.dat"), KEST_OK);
        EXPECT_EQ(Drain(window), c.delivered);
        // Setting the target again restarts the count; extraction sees the same blocks.
        ASSERT_EQ(p.SetAsyncNotify(&window, kProgressMessage, c.interval), KEST_OK);
        ASSERT_EQ(p.ExtractFileFromArchive("three.dat", (dir / "out").c_str()), KEST_OK);
        EXPECT_EQ(Drain(window), c.delivered);
        ASSERT_EQ(p.DeleteFileA("three.dat"), KEST_OK);
    }
}

// The counter runs on across files: with interval 3 the first file of three blocks gets
// its start and its second block, the next its start and its first block.
TEST_F(ProgressTest, CounterRunsOnAcrossFiles) {
    const std::string three = MakeFile("three.dat", 40000);
    const std::string one = MakeFile("one.dat", 100);
    MessageWindow window;
    CFilePackager p(&archive);
    ASSERT_EQ(p.SetAsyncNotify(&window, kProgressMessage, 3), KEST_OK);
    ASSERT_EQ(p.AddFile(three.c_str(), dir.path().c_str()), KEST_OK); // counter ends at 1
    EXPECT_EQ(Drain(window), 2);
    // A one-block file: start (counter 2) and its block (counter 3) are both delivered
    // only because the count carried over.
    ASSERT_EQ(p.AddFile(one.c_str(), dir.path().c_str()), KEST_OK);
    EXPECT_EQ(Drain(window), 2);
    ASSERT_EQ(p.AddFile(three.c_str(), dir.path().c_str()), KEST_OK);
    EXPECT_EQ(Drain(window), 2);
}

TEST_F(ProgressTest, StopAndReplaceTheTarget) {
    const std::string src = MakeFile("three.dat", 40000);
    MessageWindow window;
    Event event;
    CFilePackager p(&archive);
    // No target: nothing is delivered anywhere.
    ASSERT_EQ(p.AddFile(src.c_str(), dir.path().c_str()), KEST_OK);

    ASSERT_EQ(p.SetAsyncNotify(&window, kProgressMessage, 3), KEST_OK);
    ASSERT_EQ(p.AddFile(src.c_str(), dir.path().c_str()), KEST_OK);
    EXPECT_EQ(Drain(window), 2);
    ASSERT_EQ(p.StopNotification(), KEST_OK);
    ASSERT_EQ(p.AddFile(src.c_str(), dir.path().c_str()), KEST_OK);
    EXPECT_EQ(Drain(window), 0);

    // The event replaces the window, and the count starts from 0 again.
    ASSERT_EQ(p.SetAsyncNotify(&window, kProgressMessage, 3), KEST_OK);
    ASSERT_EQ(p.SetAsyncNotify(&event, 3), KEST_OK);
    ASSERT_EQ(p.AddFile(src.c_str(), dir.path().c_str()), KEST_OK);
    EXPECT_EQ(Drain(window), 0);
    EXPECT_EQ(event.SetCount(), 2u);
    ASSERT_EQ(p.SetAsyncNotify(&event, 0), KEST_OK);
    ASSERT_EQ(p.AddFile(src.c_str(), dir.path().c_str()), KEST_OK);
    EXPECT_EQ(event.SetCount(), 2u + 4);
    ASSERT_EQ(p.StopNotification(), KEST_OK);
    ASSERT_EQ(p.AddFile(src.c_str(), dir.path().c_str()), KEST_OK);
    EXPECT_EQ(event.SetCount(), 2u + 4);
}

TEST_F(ProgressTest, StatusBeforeAndAfterTransfers) {
    CFilePackager p(&archive);
    std::uint32_t total = 7, remaining = 7;
    char name[256];
    std::fill(std::begin(name), std::end(name), 'x');
    ASSERT_EQ(p.GetCurrentFileStatus(total, remaining, name), KEST_OK);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(remaining, 0u);
    EXPECT_STREQ(name, "");

    const std::string src = MakeFile("s.dat", 40000);
    ASSERT_EQ(p.AddFile(src.c_str(), dir.path().c_str()), KEST_OK);
    ASSERT_EQ(p.GetCurrentFileStatus(total, remaining, nullptr), KEST_OK);
    EXPECT_EQ(total, 40000u);
    EXPECT_EQ(remaining, 0u);
    ASSERT_EQ(p.GetCurrentFileStatus(total, remaining, name), KEST_OK);
    EXPECT_EQ(std::string(name), src);
}

// Large enough that the transfer runs through many blocks.
constexpr std::size_t kLargeSize = 16u << 20;

// What a receiver of the notifications sees of the file named `path`.
struct Observed {
    const std::string* path = nullptr;
    std::function<void(CFilePackager&)> onProgress;
    std::vector<std::uint32_t> seen; // each new remaining count
    bool progressed = false;
};

// The notification hook: reads the current-file status after every block, as a receiver
// would, and calls `onProgress` once the first block is through.
void Observe(CFilePackager& p, int progress, void* context) {
    if (progress == 0) {
        return; // a file starts: the status lock is held here
    }
    auto& o = *static_cast<Observed*>(context);
    std::uint32_t total = 0, remaining = 0;
    char name[256] = {};
    if (p.GetCurrentFileStatus(total, remaining, name) != KEST_OK || *o.path != name ||
        total != kLargeSize) {
        return;
    }
    if (o.seen.empty() || o.seen.back() != remaining) {
        o.seen.push_back(remaining);
    }
    if (!o.progressed && remaining < total) {
        o.progressed = true;
        o.onProgress(p);
    }
}

// Runs `transfer` with a notification after every block, each observed through the
// per-block test hook on the transferring thread: the same blocks are seen on every run,
// whatever the scheduler does. Returns the transfer's status and the counts seen.
template <class Transfer, class OnProgress>
std::pair<int, std::vector<std::uint32_t>> RunObserved(CKestArchive& archive,
                                                       const std::string& path, Transfer transfer,
                                                       OnProgress onProgress) {
    CFilePackager p(&archive);
    Observed observed;
    observed.path = &path;
    observed.onProgress = onProgress;
    EXPECT_EQ(p.SetAsyncNotify(platform::EventHandle{}, 1), KEST_OK); // only the hook
    SetNotifyHook(Observe, &observed);
    const int status = transfer(p);
    SetNotifyHook(nullptr, nullptr);
    EXPECT_EQ(p.StopNotification(), KEST_OK);
    return {status, observed.seen};
}

TEST_F(ProgressTest, RemainingCountFallsAsAReceiverSeesIt) {
    ASSERT_TRUE(WriteFileBytes(dir / "large.dat", TableLikeBytes(kLargeSize, 21)));
    {
        CFilePackager p(&archive);
        ASSERT_EQ(p.AddFile((dir / "large.dat").c_str(), dir.path().c_str()), KEST_OK);
    }
    const std::string out = dir / "out";
    const std::string written = out + "/large.dat";
    auto [status, seen] = RunObserved(
        archive, written,
        [&](CFilePackager& p) { return p.ExtractFileFromArchive("large.dat", out.c_str()); },
        [](CFilePackager&) {});
    ASSERT_EQ(status, KEST_OK);
    ASSERT_EQ(seen.size(), kLargeSize / 16384) << "the count after each block";
    EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend())) << "the count only falls";
    EXPECT_LE(seen.front(), kLargeSize);
    EXPECT_EQ(seen.back(), 0u);
    for (std::uint32_t r : seen) {
        // The count moves in whole blocks of 16384 bytes (the last may be shorter).
        EXPECT_TRUE(r == 0 || (kLargeSize - r) % 16384 == 0) << r;
    }
}

TEST_F(ProgressTest, AbortDuringTransfers) {
    const std::string src = dir / "large.dat";
    ASSERT_TRUE(WriteFileBytes(src, TableLikeBytes(kLargeSize, 22)));
    auto abort = [](CFilePackager& p) { p.AbortOperation(); };

    // Adding: the new entry is marked deleted.
    auto [addStatus, addSeen] = RunObserved(
        archive, src, [&](CFilePackager& p) { return p.AddFile(src.c_str(), dir.path().c_str()); },
        abort);
    ASSERT_EQ(addStatus, KEST_ABORTED);
    ASSERT_FALSE(addSeen.empty());
    EXPECT_GT(addSeen.back(), 0u) << "stopped before the end";
    {
        CKestFindFile finder(&archive);
        EXPECT_EQ(finder.FindFirstFileA("large.dat"), KEST_NO_MORE_ENTRIES);
    }

    CFilePackager adder(&archive);
    ASSERT_EQ(adder.AddFile(src.c_str(), dir.path().c_str()), KEST_OK);

    // Extracting: no output file is left, and the request is cleared.
    const std::string out = dir / "out";
    const std::string written = out + "/large.dat";
    auto [status, seen] = RunObserved(
        archive, written,
        [&](CFilePackager& p) {
            const int s = p.ExtractFileFromArchive("large.dat", out.c_str());
            if (s == KEST_ABORTED) {
                // Cleared: the same packager transfers again at once.
                EXPECT_EQ(p.ExtractFileFromArchive("large.dat", (dir / "again").c_str()), KEST_OK);
            }
            return s;
        },
        abort);
    ASSERT_EQ(status, KEST_ABORTED);
    EXPECT_FALSE(fs::exists(written)) << "the partial output file is removed";
    EXPECT_EQ(FileSizeOf(dir / "again/large.dat"), kLargeSize);
    EXPECT_FALSE(seen.empty());
}

} // namespace
} // namespace kest::test

#endif
