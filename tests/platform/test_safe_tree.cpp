// The one way of writing into a folder: private files and private folders, their
// records, and the one rule that takes away what a run that died left (and nothing else).
#include "platform/FileSystem.h"
#include "platform/SafeTree.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#if !defined(_WIN32)
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace platform = kest::platform;
using kest::test::ReadFileBytes;
using kest::test::ScratchDir;
using kest::test::WriteFileBytes;

// The names directly in `dir`, sorted.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool StartsWith(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

platform::SafeFolder Open(const std::string& dir) {
    platform::SafeFolder folder;
    EXPECT_TRUE(platform::SafeFolder::OpenRoot(dir, false, folder).Ok()) << dir;
    return folder;
}

// Writes `files` (name, bytes) into a new private folder of `dir` by path, the way an
// archive writer does.
void Fill(const platform::PrivateFolder& folder,
          const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& files) {
    for (const auto& [name, bytes] : files) {
        ASSERT_TRUE(WriteFileBytes(folder.PathOf(name), bytes)) << folder.PathOf(name);
    }
}

TEST(PrivateFolder, PublishMovesEveryFileOutAndLeavesNothingElse) {
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "keep.txt", {'k'}));
    platform::SafeFolder root = Open(dir.path());
    platform::PrivateFolder staging;
    ASSERT_TRUE(root.CreatePrivateFolder(".kest-salvage-", staging).Ok());
    EXPECT_TRUE(StartsWith(staging.Name(), ".kest-salvage-"));
    EXPECT_EQ(staging.Path(), root.PathOf(staging.Name()));
    Fill(staging, {{"job.bin", {1, 2}}, {"job.1", {3}}});
    const std::vector<std::string> names{"job.bin", "job.1"};
    ASSERT_TRUE(staging.Flush(names).Ok());
    ASSERT_TRUE(staging.Publish(names, false).Ok());
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"job.1", "job.bin", "keep.txt"}));
    EXPECT_EQ(ReadFileBytes(dir / "job.bin"), (std::vector<std::uint8_t>{1, 2}));
}

// Without replacing, a name that is taken fails the whole set: the files already moved
// go back, what was there is as it was, and discarding leaves the folder as before.
TEST(PrivateFolder, ATakenNameFailsTheSetAndMovesNothing) {
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "job.1", {'u', 's', 'e', 'r'}));
    platform::SafeFolder root = Open(dir.path());
    {
        platform::PrivateFolder staging;
        ASSERT_TRUE(root.CreatePrivateFolder(".kest-salvage-", staging).Ok());
        Fill(staging, {{"job.bin", {1}}, {"job.1", {2}}});
        const std::vector<std::string> names{"job.bin", "job.1"};
        const platform::Result r = staging.Publish(names, false);
        EXPECT_EQ(r.status, kest::KEST_OUTPUT_NOT_CREATED);
        EXPECT_EQ(r.path, root.PathOf("job.1"));
        EXPECT_NE(r.systemError, 0);
        EXPECT_FALSE(platform::PathExists(dir / "job.bin"));
        EXPECT_EQ(ReadFileBytes(dir / "job.1"), (std::vector<std::uint8_t>{'u', 's', 'e', 'r'}));
    }
    root.Close();
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"job.1"}));
}

TEST(PrivateFolder, ReplacingPutsTheNewFileOverTheOld) {
    ScratchDir dir;
    ASSERT_TRUE(WriteFileBytes(dir / "out.bin", {'o', 'l', 'd'}));
    platform::SafeFolder root = Open(dir.path());
    platform::PrivateFolder staging;
    ASSERT_TRUE(root.CreatePrivateFolder(".kest-salvage-", staging).Ok());
    Fill(staging, {{"out.bin", {'n'}}});
    const std::vector<std::string> names{"out.bin"};
    ASSERT_TRUE(staging.Publish(names, true).Ok());
    EXPECT_EQ(ReadFileBytes(dir / "out.bin"), std::vector<std::uint8_t>{'n'});
    root.Close();
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"out.bin"}));
}

// A run that ends without publishing takes its own private things away: a private folder
// discarded (or destroyed), a private file neither published nor removed when its folder
// closes.
TEST(PrivateFolder, WhatARunDidNotPublishGoesWithIt) {
    ScratchDir dir;
    {
        platform::SafeFolder root = Open(dir.path());
        platform::PrivateFolder staging;
        ASSERT_TRUE(root.CreatePrivateFolder(".travik-", staging).Ok());
        Fill(staging, {{"job.bin", {1}}});
        std::filesystem::create_directories(staging.PathOf("sub/deeper"));
        ASSERT_TRUE(WriteFileBytes(staging.PathOf("sub/deeper/f"), {2}));
        platform::File file;
        std::string privateName;
        ASSERT_TRUE(root.CreatePrivateFile(file, privateName).Ok());
        EXPECT_TRUE(StartsWith(privateName, platform::kPrivateFilePrefix));
        EXPECT_NE(Names(dir.path()).size(), 0u);
    }
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});
}

TEST(PrivateFolder, APrefixThatIsNotOnePlainNameIsRefused) {
    ScratchDir dir;
    platform::SafeFolder root = Open(dir.path());
    for (const std::string prefix : {"", "a/b", "..", "a b", "x\n"}) {
        platform::PrivateFolder staging;
        EXPECT_EQ(root.CreatePrivateFolder(prefix, staging).status, kest::KEST_OUTPUT_NOT_CREATED)
            << prefix;
    }
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});
}

#if !defined(_WIN32)

// The end of a run killed where it stands: no cleanup of its own runs.
[[noreturn]] void Die() {
    ::kill(::getpid(), SIGKILL);
    ::_exit(0);
}

// Runs `run` in a child process, which calls Die() while what it made is still open.
void RunAndKill(const std::function<void()>& run) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        run();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
}

// A killed run's private folder (with a file, a subfolder, a link out and a hard link to a
// read-only file outside) and private file; beside them a user's own things that merely
// have such names.
struct KilledRun {
    ScratchDir dir;
    ScratchDir outside;
    std::string folderName;

    void Make() {
        std::filesystem::create_directories(dir / "sub");
        ASSERT_TRUE(WriteFileBytes(outside / "kept.txt", {'k'}));
        ASSERT_EQ(::chmod((outside / "kept.txt").c_str(), 0444), 0);
        const std::string names = dir / "names";
        RunAndKill([&] {
            platform::SafeFolder root;
            if (!platform::SafeFolder::OpenRoot(dir.path(), false, root).Ok()) {
                return;
            }
            platform::PrivateFolder staging;
            if (!root.CreatePrivateFolder(".kest-salvage-", staging).Ok()) {
                return;
            }
            (void)WriteFileBytes(staging.PathOf("out.bin"), std::vector<std::uint8_t>(4096, 7));
            std::filesystem::create_directories(staging.PathOf("inner"));
            std::filesystem::create_symlink(outside.path(), staging.PathOf("inner/link"));
            std::filesystem::create_hard_link(outside / "kept.txt", staging.PathOf("hard"));
            platform::SafeFolder sub;
            platform::File file;
            std::string privateName;
            if (root.OpenChild("sub", false, sub).Ok() &&
                sub.CreatePrivateFile(file, privateName).Ok()) {
                (void)WriteFileBytes(
                    names, std::vector<std::uint8_t>(staging.Name().begin(), staging.Name().end()));
            }
            Die();
        });
        const std::vector<std::uint8_t> name = ReadFileBytes(names);
        folderName.assign(name.begin(), name.end());
        ASSERT_FALSE(folderName.empty());
        std::filesystem::remove(names);
        // The user's own.
        std::filesystem::create_directories(dir / ".kest-salvage-notes");
        ASSERT_TRUE(WriteFileBytes(dir / ".kest-salvage-notes/plan.txt", {'p'}));
        ASSERT_TRUE(WriteFileBytes(dir / "sub/.kest-part-notes", {'n'}));
        ASSERT_TRUE(WriteFileBytes(dir / ".kest-record-mine", {'r'}));
    }
};

std::size_t CountStartingWith(const std::string& dir, std::string_view prefix) {
    const std::vector<std::string> names = Names(dir);
    return static_cast<std::size_t>(std::count_if(
        names.begin(), names.end(), [&](const std::string& n) { return StartsWith(n, prefix); }));
}

// The next run of any writer there takes away what the killed run made, follows no link,
// changes no mode through a hard link, and leaves the user's look-alikes.
TEST(Leftovers, TheNextRunRemovesAKilledRunsThingsAndNothingElse) {
    KilledRun killed;
    killed.Make();
    ASSERT_TRUE(platform::PathExists(killed.dir / killed.folderName));
    EXPECT_EQ(CountStartingWith(killed.dir.path(), platform::kRecordPrefix), 2u);
    ASSERT_EQ(CountStartingWith(killed.dir / "sub", platform::kPrivateFilePrefix), 2u);

    platform::SafeFolder root = Open(killed.dir.path());
    platform::PrivateFolder next;
    ASSERT_TRUE(root.CreatePrivateFolder(".kest-salvage-", next).Ok());
    EXPECT_FALSE(platform::PathExists(killed.dir / killed.folderName));
    // The private file's record is in its own folder: a writer there removes it.
    platform::SafeFolder sub;
    ASSERT_TRUE(root.OpenChild("sub", false, sub).Ok());
    EXPECT_EQ(sub.RemoveLeftovers(), 1);
    EXPECT_EQ(Names(killed.dir / "sub"), (std::vector<std::string>{".kest-part-notes"}));
    next.Discard();
    root.Close();

    EXPECT_EQ(Names(killed.dir.path()),
              (std::vector<std::string>{".kest-record-mine", ".kest-salvage-notes", "sub"}));
    EXPECT_EQ(ReadFileBytes(killed.dir / ".kest-salvage-notes/plan.txt"),
              std::vector<std::uint8_t>{'p'});
    EXPECT_EQ(Names(killed.outside.path()), (std::vector<std::string>{"kept.txt"}));
    struct stat st {};
    ASSERT_EQ(::stat((killed.outside / "kept.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(st.st_nlink, 1u);
}

// A record proves only what still is the thing it made: a folder of the same name made
// afterwards (another identity) stays, and so does the record that could not finish.
TEST(Leftovers, ANameThatNoLongerHoldsWhatTheRunMadeStays) {
    KilledRun killed;
    killed.Make();
    // The user's own folder moved to that name (made while the run's still existed, so it
    // is surely another folder).
    const std::string swapped = killed.dir / killed.folderName;
    std::filesystem::create_directories(killed.dir / "mine");
    ASSERT_TRUE(WriteFileBytes(killed.dir / "mine/mine.txt", {'m'}));
    std::filesystem::remove_all(swapped);
    std::filesystem::rename(killed.dir / "mine", swapped);
    platform::SafeFolder root = Open(killed.dir.path());
    EXPECT_EQ(root.RemoveLeftovers(), 0);
    EXPECT_EQ(ReadFileBytes(swapped + "/mine.txt"), std::vector<std::uint8_t>{'m'});
}

// A run folder in a temporary folder (a prefix without a leading dot) is proven the same
// way: the next run there removes it.
TEST(Leftovers, ARunFolderOfAKilledRunInATemporaryFolderGoes) {
    ScratchDir temp;
    RunAndKill([&] {
        platform::SafeFolder root;
        platform::PrivateFolder run;
        if (platform::SafeFolder::OpenRoot(temp.path(), false, root).Ok() &&
            root.CreatePrivateFolder("kest-run-", run).Ok()) {
            (void)WriteFileBytes(run.PathOf("job.bin"), {1});
            Die();
        }
    });
    ASSERT_EQ(CountStartingWith(temp.path(), "kest-run-"), 1u);
    platform::SafeFolder root = Open(temp.path());
    EXPECT_EQ(root.RemoveLeftovers(), 1);
    root.Close();
    EXPECT_EQ(Names(temp.path()), std::vector<std::string>{});
}

// A live run's record is held: nothing it made is taken while it runs.
TEST(Leftovers, ALiveRunsThingsAreNeverTaken) {
    ScratchDir dir;
    platform::SafeFolder live = Open(dir.path());
    platform::PrivateFolder staging;
    ASSERT_TRUE(live.CreatePrivateFolder(".kest-salvage-", staging).Ok());
    Fill(staging, {{"out.bin", {1}}});
    platform::File file;
    std::string privateName;
    ASSERT_TRUE(live.CreatePrivateFile(file, privateName).Ok());

    platform::SafeFolder other = Open(dir.path());
    EXPECT_EQ(other.RemoveLeftovers(), 0);
    platform::PrivateFolder second;
    ASSERT_TRUE(other.CreatePrivateFolder(".kest-salvage-", second).Ok());
    EXPECT_TRUE(platform::PathExists(staging.PathOf("out.bin")));
    EXPECT_TRUE(platform::PathExists(live.PathOf(privateName)));
}

#endif

} // namespace
