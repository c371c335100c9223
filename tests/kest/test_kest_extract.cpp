// kest extract: every entry byte for byte with its times and attributes, patterns,
// existing files, standard output, and names or links that would leave the folder.
#include "KestTest.h"

#include "platform/FileSystem.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace kest::test;

std::vector<JobEntry> Entries() {
    std::vector<JobEntry> e = {TestEntry("~task.dat", 70000, 1, BlockForm::Current),
                               TestEntry("~imgtask.dat", 30000, 2, BlockForm::Legacy),
                               TestEntry("SUB\\deep\\notes.txt", 5000, 3, BlockForm::Mixed),
                               TestEntry("empty.dat", 0, 4, BlockForm::Raw)};
    e[1].attributes = 0x21; // read-only
    e[2].attributes = 0x22; // hidden
    e[3].attributes = 0x24; // system
    return e;
}

std::string Local(const std::string& dir, const std::string& name) {
    std::string p = name;
    for (char& c : p) {
        if (c == '\\') {
            c = kest::platform::kPathSeparator;
        }
    }
    return dir + kest::platform::kPathSeparator + p;
}

// Read-only files must be writable again before a scratch folder can go on Windows.
void MakeWritable(const std::string& dir) {
    std::error_code ec;
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir, ec)) {
        if (f.is_regular_file()) {
            EXPECT_TRUE(kest::platform::SetAttributes(f.path().string(), 0x20));
        }
    }
}

TEST(KestExtract, EveryEntryByteExactWithTimesAndAttributes) {
    ScratchDir dir;
    ScratchDir temp;
    const auto entries = Entries();
    const FormFiles f = WriteEveryForm(dir.path(), entries, 30000);
    for (const std::string& archive : {f.plain, f.sfx, f.volumes}) {
        SCOPED_TRACE(archive);
        const std::string out = dir / "out";
        const auto r = Kest({"extract", archive, "-o", out}, {}, KestEnvironment(temp.path()));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, ""); // no progress line: standard error is no terminal here
        for (const auto& e : entries) {
            SCOPED_TRACE(e.name);
            const std::string path = Local(out, e.name);
            kest::platform::File file;
            ASSERT_TRUE(file.Open(path, kest::platform::Access::Read, kest::platform::Share::Read,
                                  kest::platform::Disposition::OpenExisting));
            kest::platform::FileTimes t;
            ASSERT_TRUE(file.GetTimes(t));
            EXPECT_EQ(t.lastWrite, e.lastWrite);
            EXPECT_EQ(t.lastAccess, e.lastAccess);
            if (KeepsCreationTimes()) {
                EXPECT_EQ(t.creation, e.creation);
            }
            EXPECT_EQ(kest::platform::GetAttributes(path), e.attributes);
            file.Close();
            // Read last: reading moves the file's access time.
            EXPECT_EQ(ReadFileBytes(path), e.contents);
        }
        MakeWritable(out);
        std::filesystem::remove_all(out);
    }
}

TEST(KestExtract, PatternsSelectAndUnmatchedPatternsAreNamed) {
    ScratchDir dir;
    ScratchDir temp;
    const FormFiles f = WriteEveryForm(dir.path(), Entries(), 30000);
    const auto r =
        Kest({"extract", f.plain, "~T*", "-o", dir / "out"}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(kest::platform::PathExists(dir / "out/~task.dat"));
    EXPECT_FALSE(kest::platform::PathExists(dir / "out/~imgtask.dat"));
    const auto none = Kest({"extract", f.plain, "nothing*", "-o", dir / "out2"}, {},
                           KestEnvironment(temp.path()));
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.err.find("no entry matches nothing*"), std::string::npos) << none.err;
    MakeWritable(dir.path());
}

TEST(KestExtract, ExistingFilesAreKeptAndNamedUnlessOverwrite) {
    ScratchDir dir;
    ScratchDir temp;
    const auto entries = Entries();
    const FormFiles f = WriteEveryForm(dir.path(), entries, 30000);
    const std::string out = dir / "out";
    std::filesystem::create_directories(out);
    const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
    ASSERT_TRUE(WriteFileBytes(out + "/~task.dat", old));
    const auto kept = Kest({"extract", f.plain, "-o", out}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(kept.exitCode, 0) << kept.err;
    EXPECT_EQ(ReadFileBytes(out + "/~task.dat"), old);
    EXPECT_NE(kept.err.find("~task.dat"), std::string::npos) << kept.err;
    EXPECT_EQ(ReadFileBytes(out + "/~imgtask.dat"), entries[1].contents);
    MakeWritable(out);
    const auto replaced =
        Kest({"extract", f.plain, "-o", out, "--overwrite"}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
    EXPECT_EQ(ReadFileBytes(out + "/~task.dat"), entries[0].contents);
    MakeWritable(out);
}

TEST(KestExtract, StdoutGivesTheMatchingEntriesInArchiveOrderAndLeavesNoFiles) {
    ScratchDir dir;
    ScratchDir temp;
    const auto entries = Entries();
    const FormFiles f = WriteEveryForm(dir.path(), entries, 30000);
    const auto r = Kest({"extract", f.plain, "--stdout", "SUB*", "~*"}, dir.path(),
                        KestEnvironment(temp.path()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string expected;
    for (int i : {0, 1, 2}) { // archive order, whatever the order of the patterns
        expected.append(entries[static_cast<std::size_t>(i)].contents.begin(),
                        entries[static_cast<std::size_t>(i)].contents.end());
    }
    EXPECT_EQ(r.out.size(), expected.size());
    EXPECT_TRUE(r.out == expected);
    // Nothing stays behind: no extracted copy in the working or temporary folders.
    EXPECT_FALSE(kest::platform::PathExists(dir / "~task.dat"));
    std::size_t left = 0;
    for (const auto& p : std::filesystem::recursive_directory_iterator(temp.path())) {
        left += p.is_regular_file() && p.path().filename() != ".travik.lock" ? 1 : 0;
    }
    EXPECT_EQ(left, 0u);
}

TEST(KestExtract, NamesThatLeaveTheFolderAreRefused) {
    ScratchDir dir;
    ScratchDir temp;
    std::vector<JobEntry> entries = {TestEntry("..\\evil.dat", 100, 1),
                                     TestEntry("good.dat", 100, 2)};
    ASSERT_EQ(WriteJobArchive(dir / "a.bin", entries), 0);
    std::filesystem::create_directories(dir / "out");
    const auto r =
        Kest({"extract", dir / "a.bin", "-o", dir / "out"}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_NE(r.err.find("refused ..\\evil.dat"), std::string::npos) << r.err;
    EXPECT_FALSE(kest::platform::PathExists(dir / "evil.dat"));
    EXPECT_EQ(ReadFileBytes(dir / "out/good.dat"), entries[1].contents);
}

#if !defined(_WIN32)
TEST(KestExtract, LinksInsideTheFolderAreNotFollowed) {
    ScratchDir dir;
    ScratchDir temp;
    ASSERT_EQ(WriteJobArchive(dir / "a.bin", {TestEntry("SUB\\x.dat", 100, 1)}), 0);
    std::filesystem::create_directories(dir / "out");
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "out/SUB");
    const auto r =
        Kest({"extract", dir / "a.bin", "-o", dir / "out"}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_FALSE(kest::platform::PathExists(dir / "elsewhere/x.dat"));
}
#endif

} // namespace
