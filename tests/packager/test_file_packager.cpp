// Whole-file transfers: binding, entry names from paths, blocks, extraction with
// directories, times and attributes, refusals of names that leave the target, aborts,
// and the entries that failed transfers leave behind.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixture.h"
#include "packager/CFilePackager.h"
#include "packager/NotifyHook.h"
#include "platform/FileSystem.h"
#include "support/HostFileSystem.h"

namespace kest::test {
namespace {

namespace fs = std::filesystem;
using platform::FileTimes;

// Gives every test a fresh scratch directory and open archive, taken from ArchiveTest, with
// helpers for both sides of a transfer. MakeFile prepares local input, EntryNames shows what the
// archive holds, and Tree shows what reached the disk, so a test can prove that a refused call
// left neither an entry nor a file.
class FilePackagerTest : public ArchiveTest {
protected:
    // A local file with the given bytes, times and attributes.
    std::string MakeFile(const std::string& relative, const std::vector<std::uint8_t>& bytes,
                         const FileTimes& times = {}, std::uint32_t attributes = 0) {
        // The order of the steps matters. Bytes go first because writing them moves the last write
        // time, and attributes go last because a read-only file could no longer be opened for
        // ReadWrite to set its times.
        const std::string path = dir / relative;
        fs::create_directories(fs::path(path).parent_path());
        EXPECT_TRUE(WriteFileBytes(path, bytes));
        // All three times at zero, the default, leave the file with the times the system gave it.
        // One nonzero value is enough for all three to be passed on.
        if (times.creation != 0 || times.lastAccess != 0 || times.lastWrite != 0) {
            platform::File f;
            EXPECT_TRUE(f.Open(path, platform::Access::ReadWrite, platform::Share::Read,
                               platform::Disposition::OpenExisting));
            EXPECT_TRUE(f.SetTimes(times));
        }
        if (attributes != 0) {
            EXPECT_TRUE(platform::SetAttributes(path, attributes));
        }
        return path;
    }

    // Names of all file entries in storage order.
    std::vector<std::string> EntryNames() {
        std::vector<std::string> names;
        CKestFindFile finder(&archive);
        // A null pattern selects every entry. Any status other than KEST_OK ends the loop, so a
        // finder that fails part way gives a shorter list, not an error.
        for (int s = finder.FindFirstFileA(nullptr); s == KEST_OK; s = finder.FindNextFileA()) {
            names.emplace_back(finder.GetFoundName());
        }
        return names;
    }

    // Every path below the scratch directory, relative to it.
    std::vector<std::string> Tree() {
        std::vector<std::string> paths;
        // The iterator visits directories as well as files, in an unspecified order, so the list
        // is sorted before it is compared. generic_string gives forward slashes on each platform,
        // which lets the expected lists be written once.
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            paths.push_back(fs::relative(e.path(), dir.path()).generic_string());
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }
};

TEST_F(FilePackagerTest, BindsOnlyAnOpenArchiveAndKeepsItsBinding) {
    const std::string src = MakeFile("a.txt", {1, 2, 3});
    const std::string out = dir / "out";
    CKestArchive closed;

    CFilePackager unbound;
    CFilePackager boundToClosed(&closed);
    CFilePackager boundToNull(nullptr);
    // A constructor cannot return a status, so a closed or null archive leaves the packager
    // unbound. That is why even boundToClosed answers KEST_NOT_ARCHIVE here and not KEST_NOT_OPEN.
    for (CFilePackager* p : {&unbound, &boundToClosed, &boundToNull}) {
        // The value -1 can't be a real size. Finding it again after the call shows that a refused
        // call leaves the output argument untouched.
        std::int64_t total = -1;
        EXPECT_EQ(p->AddFile(src.c_str(), dir.path().c_str()), KEST_NOT_ARCHIVE);
        EXPECT_EQ(p->WriteFileToArchive(src.c_str(), "a.txt"), KEST_NOT_ARCHIVE);
        EXPECT_EQ(p->ExtractFileFromArchive("a.txt", out.c_str()), KEST_NOT_ARCHIVE);
        EXPECT_EQ(p->ExtractFileFromArchive(0, 0, out.c_str()), KEST_NOT_ARCHIVE);
        EXPECT_EQ(p->DeleteFileA("a.txt"), KEST_NOT_ARCHIVE);
        EXPECT_EQ(p->GetTotalFileDataSize(total), KEST_NOT_ARCHIVE);
        EXPECT_EQ(total, -1);
    }

    CFilePackager p;
    EXPECT_EQ(p.SetArchive(nullptr), KEST_NOT_ARCHIVE);
    EXPECT_EQ(p.SetArchive(&closed), KEST_NOT_OPEN);
    EXPECT_EQ(p.AddFile(src.c_str(), dir.path().c_str()), KEST_NOT_ARCHIVE);
    ASSERT_EQ(p.SetArchive(&archive), KEST_OK);
    // Both refused calls come after a good binding. The AddFile that follows succeeds only if they
    // did not clear or replace it.
    EXPECT_EQ(p.SetArchive(nullptr), KEST_NOT_ARCHIVE);
    EXPECT_EQ(p.SetArchive(&closed), KEST_NOT_OPEN);
    EXPECT_EQ(p.AddFile(src.c_str(), dir.path().c_str()), KEST_OK) << "the binding is kept";
    EXPECT_EQ(EntryNames(), std::vector<std::string>{"a.txt"});

    // Closing the archive does not undo the binding, so the status changes from KEST_NOT_ARCHIVE
    // to KEST_NOT_OPEN. The open state is therefore checked at each call and not just when
    // binding.
    ASSERT_EQ(archive.Close(), KEST_OK);
    std::int64_t total = -1;
    EXPECT_EQ(p.AddFile(src.c_str(), dir.path().c_str()), KEST_NOT_OPEN);
    EXPECT_EQ(p.ExtractFileFromArchive("a.txt", out.c_str()), KEST_NOT_OPEN);
    EXPECT_EQ(p.GetTotalFileDataSize(total), KEST_NOT_OPEN);
    EXPECT_EQ(total, -1);
}

TEST_F(FilePackagerTest, EntryNameIsThePathRelativeToTheBaseDirectory) {
    const std::string root = dir.path();
    struct Case {
        std::string path;
        const char* base; // null: no base directory
        std::string expected;
    };
#if defined(_WIN32)
    // A drive path never begins with the root "\": the file name alone.
    const std::string absolute = "a.txt";
#else
    // Without a base the name is the whole path less its leading slash, with backslashes as
    // separators. With a root of /tmp/x the expected name is tmp\x\T\SUB\a.txt.
    std::string absolute = root.substr(1) + "/T/SUB/a.txt";
    std::replace(absolute.begin(), absolute.end(), '/', '\\');
#endif
    MakeFile("T/SUB/a.txt", {1});
    const std::string t = root + "/T";
    const std::string tSlash = t + "/";
    const std::string tLower = root + "/t";
    const std::string other = root + "/OTHER";
    const std::string tPrefix = root + "/T/SU";
    // The base is compared as text without regard to case, so /t matches /T even where no such
    // directory exists. It must also end at a separator: /T/SU begins the path but stops inside
    // SUB, so only the file name is left. The table holds bare pointers into the strings above,
    // which must outlive it.
    const Case cases[] = {
        {root + "/T/SUB/a.txt", t.c_str(), "SUB\\a.txt"},
        {root + "/T/SUB/a.txt", tSlash.c_str(), "SUB\\a.txt"},
        {root + "/T/SUB/a.txt", tLower.c_str(), "SUB\\a.txt"},
        {root + "/T/SUB/a.txt", other.c_str(), "a.txt"},
        {root + "/T/SUB/a.txt", tPrefix.c_str(), "a.txt"},
        {root + "/T/SUB/a.txt", nullptr, absolute},
        {root + "/T/SUB/a.txt", "", absolute},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " base " + (c.base != nullptr ? c.base : "(null)"));
        CFilePackager p(&archive);
        ASSERT_EQ(p.AddFile(c.path.c_str(), c.base), KEST_OK);
        CKestFindFile finder(&archive);
        // The search ignores case, so finding the entry doesn't prove its spelling. The comparison
        // with GetFoundName does.
        ASSERT_EQ(finder.FindFirstFileA(c.expected.c_str()), KEST_OK);
        EXPECT_EQ(std::string(finder.GetFoundName()), c.expected)
            << "the name is stored as derived";
        // Several cases derive the same name. Without this deletion a later case could find the
        // entry of an earlier one and pass wrongly.
        ASSERT_EQ(p.DeleteFileA(c.expected.c_str()), KEST_OK);
    }
    CFilePackager p(&archive);
    EXPECT_EQ(p.AddFile(nullptr, t.c_str()), KEST_NULL_ARGUMENT);
    EXPECT_TRUE(EntryNames().empty());
}

TEST_F(FilePackagerTest, RoundTripRecreatesDirectoriesTimesAndAttributes) {
    // The first two values end in 1 and 1234567, so storing them in coarser steps would lose
    // digits and fail the comparison. The third is older than both and is compared only where the
    // host keeps such times.
    const FileTimes times{116444736000000001ULL, 132000000001234567ULL, 94354848000000000ULL};
    const std::uint32_t attributes =
        platform::kAttrReadOnly | platform::kAttrHidden | platform::kAttrArchive;
    const auto content = TableLikeBytes(70000, 11);
    const std::string src = MakeFile("t/SUB/a.txt", content, times, attributes);
    // The expected attributes are read back from the source file, not taken from the requested
    // bits, because a host may not keep all of those. The record and the extracted file are both
    // held to this value.
    const std::uint32_t stored = platform::GetAttributes(src);

    CFilePackager p(&archive);
    ASSERT_EQ(p.AddFile(src.c_str(), (dir / "t").c_str()), KEST_OK);
    ASSERT_EQ(EntryNames(), std::vector<std::string>{"SUB\\a.txt"});
    const LONG_FILE_DATA rec = RecordOf(DataArea(0, 0));
    EXPECT_EQ(rec.file_size, 70000u);
    EXPECT_EQ(rec.attributes, stored);
    if (KeepsCreationTimes()) {
        EXPECT_EQ(rec.creation_time, times.creation);
    }
    EXPECT_EQ(rec.last_access_time, times.lastAccess);
    if (KeepsTimesBeyondUnixRange()) {
        EXPECT_EQ(rec.last_write_time, times.lastWrite); // 1900
    }
    EXPECT_EQ(rec.reserved, 0u);

    // The target directory does not exist yet either; the name is matched in any case.
    const std::string out = dir / "deep/out";
    ASSERT_EQ(p.ExtractFileFromArchive("sub\\A.TXT", out.c_str()), KEST_OK);
    const std::string written = out + "/SUB/a.txt";
    // Times first: reading the file may move its access time.
    FileTimes got;
    ASSERT_TRUE(platform::GetPathTimes(written, got));
    if (KeepsCreationTimes()) {
        EXPECT_EQ(got.creation, times.creation);
    }
    EXPECT_EQ(got.lastAccess, times.lastAccess);
    if (KeepsTimesBeyondUnixRange()) {
        EXPECT_EQ(got.lastWrite, times.lastWrite);
    }
    EXPECT_EQ(platform::GetAttributes(written), stored);
    EXPECT_EQ(ReadFileBytes(written), content);

    // By place, into a directory given with its trailing separator.
    const std::string out2 = dir / "out2/";
    ASSERT_EQ(p.ExtractFileFromArchive(0, 0, out2.c_str()), KEST_OK);
    // The starting values are the opposite of the expected ones, 0 against 70000 and 1 against 0,
    // so a call that wrote nothing would be noticed.
    std::uint32_t total = 0, remaining = 1;
    // Paths are limited to 255 bytes, so 256 leaves room for the longest one and its terminator.
    char name[256] = {};
    ASSERT_EQ(p.GetCurrentFileStatus(total, remaining, name), KEST_OK);
    // The reported name is the full output path, with the stored backslash turned into the
    // separator of the platform.
    EXPECT_EQ(std::string(name), out2 + "SUB" + platform::kPathSeparator + "a.txt")
        << "no second separator";
    EXPECT_EQ(total, 70000u);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(ReadFileBytes(out2 + "SUB/a.txt"), content);
}

TEST_F(FilePackagerTest, FileIsCutIntoBlocksOf16384Bytes) {
    const auto content = RandomBytes(40000, 3);
    const std::string src = MakeFile("b.dat", content);
    CFilePackager p(&archive);
    ASSERT_EQ(p.AddFile(src.c_str(), dir.path().c_str()), KEST_OK);
    const auto area = DataArea(0, 0);
    // The area is one 292-byte record, a 16-byte header for each block and the data: 292 + 48 +
    // 40000 = 40340 bytes. Flag 0 with unchanged payloads, checked below, shows that these random
    // bytes are stored as they are.
    EXPECT_EQ(area.size(), 292u + 3 * 16 + 40000);
    EXPECT_EQ(RecordOf(area).file_size, 40000u);
    const auto blocks = SplitBlocks(area);
    ASSERT_EQ(blocks.size(), 3u);
    const std::uint32_t sizes[] = {16384, 16384, 7232};
    // The offset is the position in the source where the current block must begin: 0, 16384, then
    // 32768. The last block takes the remaining 7232 bytes.
    std::size_t offset = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(blocks[i].flag, 0u);
        EXPECT_EQ(blocks[i].length, sizes[i]);
        EXPECT_TRUE(std::equal(blocks[i].payload.begin(), blocks[i].payload.end(),
                               content.begin() + static_cast<std::ptrdiff_t>(offset)));
        offset += sizes[i];
    }

    const std::string empty = MakeFile("empty.dat", {});
    ASSERT_EQ(p.AddFile(empty.c_str(), dir.path().c_str()), KEST_OK);
    EXPECT_EQ(DataArea(0, 1).size(), 292u) << "an empty file is the record alone";
    const std::string out = dir / "out";
    ASSERT_EQ(p.ExtractFileFromArchive("empty.dat", out.c_str()), KEST_OK);
    EXPECT_EQ(FileSizeOf(out + "/empty.dat"), 0u);
}

TEST_F(FilePackagerTest, MissingEntryGives21AndCreatesNothing) {
    WriteEntry("~task.dat", 3, {{1, 2, 3}});
    CFilePackager p(&archive);
    const std::string out = dir / "out";
    // The directory is made beforehand so that is_empty can show that neither failed lookup left a
    // file in it.
    ASSERT_TRUE(fs::create_directory(out));
    EXPECT_EQ(p.ExtractFileFromArchive("~imgtask.dat", out.c_str()), KEST_NO_MORE_ENTRIES);
    // The two forms fail differently: a name search runs out of entries, while a place that holds
    // no entry is reported as a missing descriptor.
    EXPECT_EQ(p.ExtractFileFromArchive(0, 1, out.c_str()), KEST_NO_SUCH_DESCRIPTOR);
    EXPECT_TRUE(fs::is_empty(out));
    EXPECT_EQ(p.ExtractFileFromArchive("~task.dat", nullptr), KEST_NULL_ARGUMENT);
    // A bare nullptr would fit both the name overload and the descriptor overload and would not
    // compile. The cast picks the one under test.
    EXPECT_EQ(p.ExtractFileFromArchive(static_cast<const char*>(nullptr), out.c_str()),
              KEST_NULL_ARGUMENT);
    EXPECT_EQ(p.DeleteFileA(nullptr), KEST_NULL_ARGUMENT);
    EXPECT_EQ(p.DeleteFileA("nope"), KEST_NO_MORE_ENTRIES);
    EXPECT_EQ(EntryNames(), std::vector<std::string>{"~task.dat"});
}

// Lookup ignores the case of A-Z; extraction into a directory writes the stored name, and
// the form that takes an output path writes exactly that path.
TEST_F(FilePackagerTest, CaseOfNames) {
    WriteEntry("~task.dat", 3, {{1, 2, 3}});
    CFilePackager p(&archive);
    const std::string out = dir / "out";
    ASSERT_EQ(p.ExtractFileFromArchive("~TASK.DAT", out.c_str()), KEST_OK);
    EXPECT_EQ(Tree(), (std::vector<std::string>{"job.bin", "out", "out/~task.dat"}));

    CLongFileDescriptor e(&archive);
    ASSERT_EQ(e.Open("~TaSk.DaT"), KEST_OK);
    // This path differs from the stored name only in case, so the directory listing tells whether
    // the path or the stored name decided the spelling of the file.
    const std::string exact = dir / "out/~TASK.DAT";
    ASSERT_EQ(p.ExtractFileFromArchive(&e, exact.c_str()), KEST_OK);
    EXPECT_EQ(e.IsOpen(), 1) << "the caller's entry stays open";
    EXPECT_EQ(ReadFileBytes(exact), (std::vector<std::uint8_t>{1, 2, 3}));
#if defined(_WIN32)
    // Names differing in case are one file on Windows.
    EXPECT_EQ(Tree(), (std::vector<std::string>{"job.bin", "out", "out/~task.dat"}));
#else
    EXPECT_EQ(Tree(),
              (std::vector<std::string>{"job.bin", "out", "out/~TASK.DAT", "out/~task.dat"}));
#endif
    ASSERT_EQ(e.Close(), KEST_OK);
    // A closed descriptor and a null one are told apart by status. The closed object still exists,
    // so it can be asked whether it is open.
    EXPECT_EQ(p.ExtractFileFromArchive(&e, exact.c_str()), KEST_HANDLE_NOT_OPEN);
    EXPECT_EQ(p.ExtractFileFromArchive(static_cast<CLongFileDescriptor*>(nullptr), exact.c_str()),
              KEST_NULL_ARGUMENT);
}

// Stored names come from the archive and must not lead out of the target directory.
TEST_F(FilePackagerTest, ExtractionStaysInsideTheTargetDirectory) {
    // The names cover climbing with "..", rooted and share paths, drive letters with and without a
    // separator, and parts made only of dots and spaces, which Windows trims when it resolves a
    // path. Both kinds of slash count on every platform. The name a\.. would lead back to the
    // target itself and is refused too.
    const char* refused[] = {
        "..\\evil.txt",
        "a\\..\\..\\evil.txt",
        "a\\b\\..\\..\\..\\evil.txt",
        "\\evil.txt",
        "/evil.txt",
        "\\\\server\\share\\evil.txt",
        "C:\\evil.txt",
        "c:evil.txt",
        "a/../../evil.txt",
        "..",
        ".. \\evil.txt",
        "...\\evil.txt",
        "a\\. .\\evil.txt",
        "a\\..",
    };
    // Dots are harmless as part of a longer name, so these must still work. A single "." as a path
    // part is accepted and drops out: a\.\x.txt lands in a/x.txt.
    const char* allowed[] = {"..a\\x.txt", ".hidden", "a.b..c", "a\\.\\x.txt", "x..\\y.txt"};
    for (const char* name : refused) {
        WriteEntry(name, 4, {{'e', 'v', 'i', 'l'}});
    }
    for (const char* name : allowed) {
        WriteEntry(name, 2, {{'o', 'k'}});
    }
    // The target lies two levels down, so a name that climbed one level, such as ..\evil.txt,
    // would leave its file in "in", where Tree would show it.
    const std::string out = dir / "in/out";
    ASSERT_TRUE(fs::create_directories(out));
    CFilePackager p(&archive);
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(p.ExtractFileFromArchive(name, out.c_str()), KEST_OUTPUT_NOT_CREATED);
    }
    // Place 0, 0 holds the first refused name, which shows that extraction by place applies the
    // same check as extraction by name.
    EXPECT_EQ(p.ExtractFileFromArchive(0, 0, out.c_str()), KEST_OUTPUT_NOT_CREATED);
    EXPECT_EQ(Tree(), (std::vector<std::string>{"in", "in/out", "job.bin"}));
    // The root lies outside the scratch directory, where Tree can't see, so the rooted names need
    // a check of their own.
    EXPECT_FALSE(fs::exists("/evil.txt"));
    for (const char* name : allowed) {
        SCOPED_TRACE(name);
        EXPECT_EQ(p.ExtractFileFromArchive(name, out.c_str()), KEST_OK);
    }
    for (const char* path : {"..a/x.txt", ".hidden", "a.b..c", "a/x.txt", "x../y.txt"}) {
        EXPECT_EQ(ReadFileBytes(out + "/" + path), (std::vector<std::uint8_t>{'o', 'k'})) << path;
    }
}

#if !defined(_WIN32) // creating symbolic links needs a privilege on Windows
// An output path that is a symbolic link is not followed.
TEST_F(FilePackagerTest, ExtractionDoesNotWriteThroughASymbolicLink) {
    WriteEntry("link.txt", 2, {{'n', 'o'}});
    const std::string victim = MakeFile("victim.txt", {'k', 'e', 'e', 'p'});
    const std::string out = dir / "out";
    ASSERT_TRUE(fs::create_directory(out));
    // The link has the name of the entry, so the output path points at the victim file. Its
    // unchanged bytes show that it was neither written nor truncated.
    fs::create_symlink(victim, out + "/link.txt");
    CFilePackager p(&archive);
    EXPECT_EQ(p.ExtractFileFromArchive("link.txt", out.c_str()), KEST_OUTPUT_NOT_CREATED);
    EXPECT_EQ(ReadFileBytes(victim), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
}
#endif

TEST_F(FilePackagerTest, PathsAndNamesOver255BytesAreRefused) {
    // Nested directories bring a path to exactly 255 and 256 bytes.
    std::string base = dir.path();
    // Each step adds 11 bytes, so a shorter root ends at 200 to 210. With a base of 205 bytes the
    // file names below have 49 and 50 characters, well within what file systems usually allow for
    // one name, so it is the length of the whole path that is tested.
    while (base.size() < 200) {
        base += "/dddddddddd";
    }
    ASSERT_TRUE(fs::create_directories(base));
    const std::string fit = base + "/" + std::string(255 - base.size() - 1, 'f');
    const std::string over = base + "/" + std::string(256 - base.size() - 1, 'f');
    ASSERT_EQ(fit.size(), 255u);
    ASSERT_EQ(over.size(), 256u);
    ASSERT_TRUE(WriteFileBytes(fit, {1}));
    ASSERT_TRUE(WriteFileBytes(over, {2}));

    CFilePackager p(&archive);
    EXPECT_EQ(p.AddFile(over.c_str(), dir.path().c_str()), KEST_INPUT_NOT_OPENED);
    EXPECT_TRUE(EntryNames().empty()) << "nothing allocated for a refused path";
    ASSERT_EQ(p.AddFile(fit.c_str(), base.c_str()), KEST_OK);
    const std::string name = fit.substr(base.size() + 1);
    EXPECT_EQ(EntryNames(), std::vector<std::string>{name});
    // An entry name that is too long gets the same status as a null one, and no entry is made for
    // it.
    EXPECT_EQ(p.WriteFileToArchive(fit.c_str(), std::string(256, 'n').c_str()), KEST_NULL_ARGUMENT);
    EXPECT_EQ(EntryNames().size(), 1u);

    // The output path of the extraction: the directory, a separator and the name.
    const std::string outFit = base.substr(0, 255 - 1 - name.size());
    ASSERT_EQ(p.ExtractFileFromArchive(name.c_str(), outFit.c_str()), KEST_OK);
    EXPECT_EQ(FileSizeOf(outFit + "/" + name), 1u);
    const std::string outOver = outFit + "x";
    EXPECT_EQ(p.ExtractFileFromArchive(name.c_str(), outOver.c_str()), KEST_OUTPUT_NOT_CREATED);
    EXPECT_FALSE(fs::exists(outOver));
    CLongFileDescriptor e(&archive);
    ASSERT_EQ(e.Open(name.c_str()), KEST_OK);
    EXPECT_EQ(p.ExtractFileFromArchive(&e, over.c_str()), KEST_OUTPUT_NOT_CREATED);
    EXPECT_EQ(ReadFileBytes(over), std::vector<std::uint8_t>{2}) << "left alone";
}

TEST_F(FilePackagerTest, BlocksHoldingMoreThanTheRecordedSizeGive23) {
    const auto content = RandomBytes(200, 9);
    // The record claims 100 bytes while the single block holds 200. The block is written whole
    // before the excess is reported, so the output is longer than the record says.
    WriteEntry("big.dat", 100, {content});
    CFilePackager p(&archive);
    const std::string out = dir / "out";
    EXPECT_EQ(p.ExtractFileFromArchive("big.dat", out.c_str()), KEST_TOO_MUCH_DATA);
    EXPECT_EQ(ReadFileBytes(out + "/big.dat"), content) << "all bytes of the last block";
    std::uint32_t total = 0, remaining = 1;
    ASSERT_EQ(p.GetCurrentFileStatus(total, remaining, nullptr), KEST_OK);
    EXPECT_EQ(total, 100u);
    // The remaining count stops at zero. A plain unsigned 100 - 200 would wrap to 4294967196.
    EXPECT_EQ(remaining, 0u);
}

// A block that yields no bytes while bytes remain is damage, not a reason to go on
// reading headers.
TEST_F(FilePackagerTest, EmptyBlockBeforeTheEndIsDamage) {
    // The blocks yield 3 + 0 + 7 bytes, exactly the recorded 10, so the empty block in the middle
    // is the only thing wrong with the entry.
    WriteEntry("hole.dat", 10, {{1, 2, 3}, {}, {4, 5, 6, 7, 8, 9, 10}});
    WriteEntry("next.dat", 3, {{1, 2, 3}});
    CFilePackager p(&archive);
    const std::string out = dir / "out";
    EXPECT_EQ(p.ExtractFileFromArchive("hole.dat", out.c_str()), KEST_DECOMPRESS_FAILED);
    // Unlike an abort, damage leaves the bytes written so far on disk. The next extraction shows
    // that the packager is still usable afterwards.
    EXPECT_EQ(ReadFileBytes(out + "/hole.dat"), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(p.ExtractFileFromArchive("next.dat", out.c_str()), KEST_OK);
}

TEST_F(FilePackagerTest, AbortBeforeATransferEndsItAtTheFirstCheck) {
    const auto content = RandomBytes(40000, 4);
    const std::string src = MakeFile("a.dat", content);
    CFilePackager p(&archive);

    // A request made while nothing is running is kept and ends the next operation, which also
    // clears it. Each abort therefore costs exactly one call, and the same call succeeds when
    // repeated.
    p.AbortOperation();
    EXPECT_EQ(p.AddFile(src.c_str(), dir.path().c_str()), KEST_ABORTED);
    EXPECT_EQ(TypeOf(0, 0), 0u) << "the new entry is marked deleted";
    EXPECT_TRUE(EntryNames().empty());
    ASSERT_EQ(p.AddFile(src.c_str(), dir.path().c_str()), KEST_OK) << "the request was cleared";
    EXPECT_EQ(EntryNames(), std::vector<std::string>{"a.dat"});

    const std::string out = dir / "out";
    p.AbortOperation();
    EXPECT_EQ(p.ExtractFileFromArchive("a.dat", out.c_str()), KEST_ABORTED);
    EXPECT_FALSE(fs::exists(out + "/a.dat")) << "no output file is left";
    ASSERT_EQ(p.ExtractFileFromArchive("a.dat", out.c_str()), KEST_OK);
    EXPECT_EQ(ReadFileBytes(out + "/a.dat"), content);

    // An empty file has no block: the request is honoured at the end check.
    const std::string empty = MakeFile("e.dat", {});
    p.AbortOperation();
    EXPECT_EQ(p.AddFile(empty.c_str(), dir.path().c_str()), KEST_ABORTED);
    EXPECT_EQ(EntryNames(), std::vector<std::string>{"a.dat"});
}

// A local file that reads short (its size says more than it yields: here it is cut after
// the first block was written) must not leave an entry whose record claims the full size.
TEST_F(FilePackagerTest, ShortReadGives7AndWithdrawsTheEntry) {
#if defined(_WIN32)
    GTEST_SKIP() << "the packager shares its open files for reading only: nobody can cut them";
#endif
    const std::string shortFile = MakeFile("short.dat", std::vector<std::uint8_t>(3 * 16384, 9));
    struct Cut {
        std::string path;
        bool done = false;
    } cut{shortFile};
    // The hook is a plain function pointer, so the lambda captures nothing and reaches its state
    // through the context pointer.
    SetNotifyHook(
        [](CFilePackager&, int progress, void* context) {
            auto& c = *static_cast<Cut*>(context);
            // The flag limits the cut to the first report of progress 1. The new length of 16394
            // leaves 10 bytes after the first block, so the next read comes back short and not
            // empty.
            if (progress == 1 && !c.done) {
                c.done = true;
                fs::resize_file(c.path, 16384 + 10);
            }
        },
        &cut);
    // This entry takes place 0, so the failed one is looked for at place 1. It must also survive
    // the withdrawal of its neighbour.
    WriteEntry("before.dat", 1, {{1}});
    CFilePackager p(&archive);
    ASSERT_EQ(p.SetAsyncNotify(platform::EventHandle{}, 1), KEST_OK);
    EXPECT_EQ(p.WriteFileToArchive(shortFile.c_str(), "short.dat"), KEST_READ_FAILED);
    // The context points to a local variable, so the hook is removed as soon as the transfer is
    // over. Otherwise a later notification would use a dead object.
    SetNotifyHook(nullptr, nullptr);
    EXPECT_TRUE(cut.done);
    EXPECT_EQ(TypeOf(0, 1), 0u);
    EXPECT_EQ(EntryNames(), std::vector<std::string>{"before.dat"});
    const std::string src = MakeFile("after.dat", {5, 6});
    ASSERT_EQ(p.AddFile(src.c_str(), dir.path().c_str()), KEST_OK);
    EXPECT_EQ(EntryNames(), (std::vector<std::string>{"before.dat", "after.dat"}));
}

TEST_F(FilePackagerTest, LocalFilesThatCannotBeOpenedOrCreated) {
    CFilePackager p(&archive);
    const std::string missing = dir / "missing.dat";
    EXPECT_EQ(p.AddFile(missing.c_str(), dir.path().c_str()), KEST_INPUT_NOT_OPENED);
    EXPECT_EQ(p.AddFile(dir.path().c_str(), "/"), KEST_INPUT_NOT_OPENED) << "a directory";
    // The file is missing as well, yet the null name decides the status, so arguments are checked
    // before the file is opened.
    EXPECT_EQ(p.WriteFileToArchive(missing.c_str(), nullptr), KEST_NULL_ARGUMENT);
    // Sizes are 32-bit: a file of 4 GiB (sparse here) is refused, not cut short.
    const std::string huge = dir / "huge.dat";
    {
        platform::File f;
        ASSERT_TRUE(f.Open(huge, platform::Access::Write, platform::Share::Read,
                           platform::Disposition::CreateAlways));
        // The size becomes 4294967296, one more than 32 bits can hold. Cut to 32 bits it would be
        // 0, and the entry would pass for an empty file.
        ASSERT_TRUE(f.Seek(std::int64_t{1} << 32, platform::SeekOrigin::Begin));
        ASSERT_TRUE(f.SetEndOfFile());
    }
    EXPECT_EQ(p.AddFile(huge.c_str(), dir.path().c_str()), KEST_INPUT_NOT_OPENED);
    EXPECT_TRUE(EntryNames().empty());

    // A file where the target directory should be: the output cannot be created.
    WriteEntry("SUB\\x.dat", 1, {{1}});
    MakeFile("out/SUB", {9});
    EXPECT_EQ(p.ExtractFileFromArchive("SUB\\x.dat", (dir / "out").c_str()),
              KEST_OUTPUT_NOT_CREATED);
}

TEST_F(FilePackagerTest, DeleteMarksTheEntryDeletedAndKeepsItsSpace) {
    WriteEntry("a.dat", 1, {{1}});
    WriteEntry("b.dat", 1, {{2}});
    // Comparing the end position before and after shows that deletion only changes the type of the
    // entry and does not shrink the archive.
    const std::int64_t end = archive.GetEndPosition();
    CFilePackager p(&archive);
    ASSERT_EQ(p.DeleteFileA("A.DAT"), KEST_OK);
    EXPECT_EQ(TypeOf(0, 0), 0u);
    EXPECT_EQ(EntryNames(), std::vector<std::string>{"b.dat"});
    EXPECT_EQ(archive.GetEndPosition(), end);
    // Lookup passes over deleted entries, so deleting a second time ends like a search for an
    // unknown name.
    EXPECT_EQ(p.DeleteFileA("a.dat"), KEST_NO_MORE_ENTRIES);
}

TEST_F(FilePackagerTest, TotalFileDataSizeCountsLiveEntries) {
    CFilePackager p(&archive);
    std::int64_t total = -1;
    ASSERT_EQ(p.GetTotalFileDataSize(total), KEST_OK);
    EXPECT_EQ(total, 0);

    WriteEntry("a.dat", 100, {RandomBytes(100, 1)});
    WriteEntry("b.dat", 0, {});
    WriteEntry("gone.dat", 7000, {RandomBytes(7000, 2)});
    WriteEntry("c.dat", 500, {RandomBytes(500, 3)});
    ASSERT_EQ(p.DeleteFileA("gone.dat"), KEST_OK);
    ASSERT_EQ(p.GetTotalFileDataSize(total), KEST_OK);
    // The sum is 100 + 0 + 500. The 7000 bytes of the deleted entry don't count, although they
    // still take up space in the archive.
    EXPECT_EQ(total, 600);

    p.AbortOperation();
    total = -1;
    EXPECT_EQ(p.GetTotalFileDataSize(total), KEST_ABORTED);
    // An aborted count sets the total to 0, whereas a call refused for want of an open archive
    // leaves it as it was.
    EXPECT_EQ(total, 0);
    ASSERT_EQ(p.GetTotalFileDataSize(total), KEST_OK) << "the request was cleared";
    EXPECT_EQ(total, 600);
}

} // namespace
} // namespace kest::test

namespace kest::test {
namespace {

// Data areas made of random block headers and payloads (with the odd valid framed block)
// behind a record claiming a random size: the extraction must end with a status and never
// write more than the entry's blocks can yield.
TEST_F(FilePackagerTest, HostileBlockChainsEndWithAStatus) {
    const auto zeros = std::vector<std::uint8_t>(16384, 0);
    std::vector<std::uint8_t> framed;
    {
        // A genuine framed block, taken from an entry written normally.
        WriteEntry("z.dat", 16384, {zeros});
        framed = SplitBlocks(DataArea(0, 0)).at(0).payload;
    }
    // The fixed seed makes a failing round repeatable. Unsigned arithmetic wraps by definition,
    // and the shift drops the low bits, which vary least in this kind of generator, leaving values
    // below 16777216.
    std::uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    const std::string out = dir / "out.bin";
    std::map<int, int> seen;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        // All rounds use the same entry name, so the extraction goes through this descriptor and
        // not through a lookup by name.
        CLongFileDescriptor e(&archive);
        ASSERT_EQ(e.Create("h.dat"), KEST_OK);
        // Every eighth round is an honest entry, so the success path is taken too.
        const bool honest = round % 8 == 0;
        std::uint32_t yields = 0;
        for (std::uint32_t b = next() % 6; b > 0; --b) {
            // Kind 0 is the genuine framed block, kind 1 has a valid magic over random bytes, and
            // kinds 2 and 3 are random bytes under a random flag. Honest rounds draw only 0 or 2,
            // with flag 0 for the latter, so that each block can really be extracted.
            const std::uint32_t kind = honest ? (next() % 2) * 2 : next() % 4;
            std::vector<std::uint8_t> payload =
                kind == 0 ? framed : RandomBytes(1 + next() % 30000, next());
            if (kind == 1 && payload.size() >= 4) {
                StoreLE32(payload.data(), BLOCK_MAGIC); // current format, garbage stream
            }
            const std::uint32_t flag = kind <= 1 ? 1 : (honest ? 0 : next() % 3);
            std::uint32_t length = static_cast<std::uint32_t>(payload.size());
            if (!honest && next() % 4 == 0) {
                length = next(); // a length that does not match what follows
            }
            // A framed block expands to the 16384 zeros it was made from, and a stored block
            // yields its own length. The sum becomes the recorded size in honest rounds only.
            yields += kind == 0 ? 16384 : length;
            std::vector<std::uint8_t> header(16);
            StoreLE32(&header[0], 0xA1B2AAAAu);
            StoreLE32(&header[4], flag);
            StoreLE32(&header[8], length);
            ASSERT_EQ(e.Write(reinterpret_cast<const char*>(header.data()), 16), KEST_OK);
            if (!payload.empty()) {
                ASSERT_EQ(e.Write(reinterpret_cast<const char*>(payload.data()),
                                  static_cast<std::uint32_t>(payload.size())),
                          KEST_OK);
            }
        }
        // The size can be recorded only after the blocks are written. The record is read first so
        // that its other fields are kept, and the pointer goes back to 0 because writing left it
        // behind the last block.
        LONG_FILE_DATA info{};
        ASSERT_EQ(e.GetFileInfo(&info), KEST_OK);
        info.file_size = honest ? yields : next() % 100000;
        ASSERT_EQ(e.SetFileInfo(&info), KEST_OK);
        ASSERT_EQ(e.SetFilePointer(0), KEST_OK);
        CFilePackager p(&archive);
        const int status = p.ExtractFileFromArchive(&e, out.c_str());
        const int expected[] = {KEST_OK, KEST_READ_FAILED, KEST_DECOMPRESS_FAILED,
                                KEST_TOO_MUCH_DATA};
        EXPECT_NE(std::find(std::begin(expected), std::end(expected), status), std::end(expected))
            << status;
        const std::uint64_t written = FileSizeOf(out);
        if (honest) {
            EXPECT_EQ(status, KEST_OK);
        }
        if (status == KEST_OK) {
            // The same output path serves all rounds, so this also shows that a longer file from
            // an earlier round is not left with its old tail.
            EXPECT_EQ(written, info.file_size);
        }
        // Blocks are taken only while bytes remain, and one block yields at most 32768.
        EXPECT_LT(written, std::uint64_t{info.file_size} + 32768);
        ++seen[status];
        ASSERT_EQ(e.Close(), KEST_OK);
    }
    // The rounds reach every way out, success included.
    EXPECT_EQ(seen.size(), 4u);
}

} // namespace
} // namespace kest::test
