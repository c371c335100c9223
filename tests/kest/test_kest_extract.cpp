// kest extract: every entry byte for byte with its times and attributes, patterns,
// existing files, standard output, and names or links that would leave the folder.
#include "KestTest.h"

#include "platform/FileSystem.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Existing files without a terminal: kept and named (the exit code says that not all
// was written) unless -y replaces them or -k keeps them without a word.
TEST(KestExtract, ExistingFilesAreKeptAndNamedUnlessOverwrite) {
    ScratchDir dir;
    ScratchDir temp;
    const auto entries = Entries();
    const FormFiles f = WriteEveryForm(dir.path(), entries, 30000);
    const std::string out = dir / "out";
    const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
    struct Case {
        std::vector<std::string> flags;
        int exitCode;
        bool replaced;
        bool named;
    };
    const Case cases[] = {
        {{}, 4, false, true},      {{"--keep"}, 0, false, false},
        {{"-k"}, 0, false, false}, {{"--overwrite"}, 0, true, false},
        {{"-y"}, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags.empty() ? "no flag" : c.flags[0]);
        MakeWritable(dir.path());
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        ASSERT_TRUE(WriteFileBytes(out + "/~task.dat", old));
        std::vector<std::string> args = {"extract", f.plain, "-o", out};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const auto r = Kest(args, {}, KestEnvironment(temp.path()));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(ReadFileBytes(out + "/~task.dat"), c.replaced ? entries[0].contents : old);
        EXPECT_EQ(r.err.find("kept existing file " + out + "/~task.dat") != std::string::npos,
                  c.named)
            << r.err;
        EXPECT_EQ(ReadFileBytes(out + "/~imgtask.dat"), entries[1].contents);
    }
    const auto both =
        Kest({"extract", f.plain, "-o", out, "-y", "-k"}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(both.exitCode, 1) << both.err;
    MakeWritable(dir.path());
}

// -v names each file written; a pattern may separate its parts with '/'.
TEST(KestExtract, VerboseNamesEachFileAndPatternsTakeEitherSeparator) {
    ScratchDir dir;
    ScratchDir temp;
    const FormFiles f = WriteEveryForm(dir.path(), Entries(), 30000);
    const std::string out = dir / "out";
    const auto r =
        Kest({"extract", f.plain, "SUB/*", "-v", "-o", out}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, Local(out, "SUB\\deep\\notes.txt") + "\n");
    EXPECT_FALSE(kest::platform::PathExists(out + "/~task.dat"));
    MakeWritable(dir.path());
}

// Replacing never destroys: an entry whose second block is damaged leaves the user's
// file as it was, and the message names the entry, the block and the reason; an entry
// named like the archive itself is refused in the archive's own folder.
TEST(KestExtract, DamagedAndSelfNamedEntriesNeverDestroyWhatIsThere) {
    ScratchDir dir;
    ScratchDir temp;
    JobEntry big = TestEntry("big.dat", 80000, 7, BlockForm::Current);
    ASSERT_EQ(WriteJobArchive(dir / "x.bin", {big, TestEntry("x.bin", 10, 8)}), 0);
    {
        const ReadArchive read = ReadJobArchive(dir / "x.bin");
        ASSERT_EQ(read.status, 0);
        ASSERT_GE(read.entries[0].payloads.size(), 2u);
        ASSERT_EQ(read.entries[0].blockFlags[1], 1u);
        auto bytes = ReadFileBytes(dir / "x.bin");
        const auto& payload = read.entries[0].payloads[1];
        auto at = std::search(bytes.begin(), bytes.end(), payload.begin(), payload.end());
        ASSERT_NE(at, bytes.end());
        std::fill(at + 4, at + static_cast<std::ptrdiff_t>(payload.size()), std::uint8_t{0xFF});
        ASSERT_TRUE(WriteFileBytes(dir / "x.bin", bytes));
    }
    const std::vector<std::uint8_t> mine = TableLikeBytes(80000, 99);
    ASSERT_TRUE(WriteFileBytes(dir / "big.dat", mine));
    const auto archiveBefore = ReadFileBytes(dir / "x.bin");
    const auto r =
        Kest({"extract", "x.bin", "--overwrite"}, dir.path(), KestEnvironment(temp.path()));
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(ReadFileBytes(dir / "big.dat"), mine);
    EXPECT_EQ(ReadFileBytes(dir / "x.bin"), archiveBefore);
    EXPECT_NE(r.err.find("kest: cannot extract big.dat: block 2: KEST_DECOMPRESS_FAILED (19)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the existing file was left as it was"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("refused x.bin: ./x.bin is the archive being read"), std::string::npos)
        << r.err;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"big.dat", "x.bin"}));
}

// A name with control bytes is shown with escapes, so it cannot move the cursor or
// clear the screen.
TEST(KestExtract, ControlBytesOfANameAreShownAsEscapes) {
    ScratchDir dir;
    ScratchDir temp;
    ASSERT_EQ(WriteJobArchive(dir / "a.bin", {TestEntry("..\\\x1b[2Jok\rdone", 10, 1)}), 0);
    const auto r =
        Kest({"extract", dir / "a.bin", "-o", dir / "out"}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_NE(r.err.find("refused ..\\\\x1b[2Jok\\x0ddone"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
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
