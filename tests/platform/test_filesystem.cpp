// File services: Win32 meanings of times, attributes, dispositions and the
// temporary directory on the host platform.
// (The POSIX backend; the Win32 backend has test_win32_backend.cpp.)
#if !defined(_WIN32)
#include "platform/FaultInjection.h"
#include "platform/FileSystem.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kest::platform {
namespace {

using kest::test::ScratchDir;

File CreateFile(const std::string& path) {
    File f;
    EXPECT_TRUE(f.Open(path, Access::ReadWrite, Share::Read, Disposition::CreateAlways));
    return f;
}

// FILETIME values from 1601 to 30828, including ones the file system cannot
// hold by itself, survive a set / get round trip exactly.
TEST(FileTimes, RoundTripExactAcrossTheWholeRange) {
    ScratchDir dir;
    const std::uint64_t cases[] = {
        1,                     // 1601-01-01 00:00:00.0000001
        116444736000000000ULL, // 1970-01-01 exactly
        116444736000000001ULL, // one tick after 1970
        116444735999999999ULL, // one tick before 1970
        132000000001234567ULL, // 2019, odd ticks
        94354848000000000ULL,  // 1900: before what ext4 holds
        189000000000000000ULL, // 2199
        400000000000000000ULL, // 2868: after what ext4 holds
        0x7FFFFFFFFFFFFFFFULL, // the last valid FILETIME (30828)
    };
    for (std::uint64_t t : cases) {
        SCOPED_TRACE(t);
        const std::string path = dir / "t.bin";
        File f = CreateFile(path);
        // Three different values, all non-zero and inside the valid range.
        FileTimes set{t, t > 8 ? t - 7 : t + 7, t > 8 ? t - 3 : t + 3};
        ASSERT_TRUE(f.SetTimes(set));
        FileTimes got;
        ASSERT_TRUE(f.GetTimes(got));
        EXPECT_EQ(got.creation, set.creation);
        EXPECT_EQ(got.lastAccess, set.lastAccess);
        EXPECT_EQ(got.lastWrite, set.lastWrite);
        f.Close();
        // Reopened by path and by handle, the values are the same.
        FileTimes byPath;
        ASSERT_TRUE(GetPathTimes(path, byPath));
        EXPECT_EQ(byPath.lastWrite, set.lastWrite);
        File r;
        ASSERT_TRUE(r.Open(path, Access::Read, Share::Read, Disposition::OpenExisting));
        ASSERT_TRUE(r.GetTimes(got));
        EXPECT_EQ(got.creation, set.creation);
        EXPECT_EQ(got.lastAccess, set.lastAccess);
        EXPECT_EQ(got.lastWrite, set.lastWrite);
        r.Close();
        ASSERT_TRUE(RemoveFile(path));
    }
}

TEST(FileTimes, ZeroLeavesATimeAsItIs) {
    ScratchDir dir;
    File f = CreateFile(dir / "z.bin");
    const FileTimes first{130000000000000000ULL, 130000000000000001ULL, 130000000000000002ULL};
    ASSERT_TRUE(f.SetTimes(first));
    ASSERT_TRUE(f.SetTimes(FileTimes{0, 131000000000000000ULL, 0}));
    FileTimes got;
    ASSERT_TRUE(f.GetTimes(got));
    EXPECT_EQ(got.creation, first.creation);
    EXPECT_EQ(got.lastAccess, 131000000000000000ULL);
    EXPECT_EQ(got.lastWrite, first.lastWrite);
}

TEST(FileTimes, AWriteAfterTheSetReplacesTheStoredWriteTime) {
    ScratchDir dir;
    File f = CreateFile(dir / "w.bin");
    ASSERT_TRUE(f.SetTimes(FileTimes{0, 0, 94354848000000000ULL})); // 1900
    std::uint32_t done = 0;
    ASSERT_TRUE(f.Write("x", 1, done));
    FileTimes got;
    ASSERT_TRUE(f.GetTimes(got));
    // The file was modified now; the old exact value no longer describes it.
    EXPECT_GT(got.lastWrite, 130000000000000000ULL);
}

TEST(Attributes, RoundTripAndWindowsNormalisation) {
    struct Case {
        std::uint32_t set;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {kAttrNormal, kAttrNormal},
        {0, kAttrNormal},
        {kAttrReadOnly, kAttrReadOnly},
        {kAttrHidden | kAttrArchive, kAttrHidden | kAttrArchive},
        {kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive,
         kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive},
        {kAttrNormal | kAttrArchive, kAttrArchive}, // NORMAL only counts alone
        {kAttrTemporary | kAttrOffline | kAttrNotContentIndexed,
         kAttrTemporary | kAttrOffline | kAttrNotContentIndexed},
        {kAttrDirectory | kAttrArchive, kAttrArchive}, // not settable: dropped
        {0x40 | 0x200 | 0x400 | 0x800, kAttrNormal},   // device, sparse, reparse, compressed
        {0xFFFFFFFFu & ~kAttrDirectory, kSettableAttributes & ~kAttrNormal},
    };
    ScratchDir dir;
    const std::string path = dir / "a.bin";
    CreateFile(path).Close();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        ASSERT_TRUE(SetAttributes(path, c.set));
        EXPECT_EQ(GetAttributes(path), c.expected);
        ASSERT_TRUE(SetAttributes(path, kAttrNormal));
        EXPECT_EQ(GetAttributes(path), kAttrNormal);
    }
}

TEST(Attributes, ReadOnlyFollowsTheWritePermissionBits) {
    ScratchDir dir;
    const std::string path = dir / "ro.bin";
    CreateFile(path).Close();
    ASSERT_TRUE(SetAttributes(path, kAttrReadOnly | kAttrArchive));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    ASSERT_TRUE(SetAttributes(path, kAttrArchive));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    // Taking the write bit away outside this layer reads as read-only.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    EXPECT_EQ(GetAttributes(path), kAttrReadOnly | kAttrArchive);
}

TEST(Attributes, ReadOnlyFilesRefuseWritesAndDeletionEvenForRoot) {
    ScratchDir dir;
    const std::string path = dir / "ro.bin";
    CreateFile(path).Close();
    ASSERT_TRUE(SetAttributes(path, kAttrReadOnly));
    File f;
    EXPECT_FALSE(f.Open(path, Access::Write, Share::Read, Disposition::CreateAlways));
    EXPECT_FALSE(f.Open(path, Access::ReadWrite, Share::Read, Disposition::OpenExisting));
    EXPECT_TRUE(f.Open(path, Access::Read, Share::Read, Disposition::OpenExisting));
    f.Close();
    EXPECT_FALSE(RemoveFile(path));
    EXPECT_TRUE(PathExists(path));
    ASSERT_TRUE(SetAttributes(path, kAttrNormal));
    EXPECT_TRUE(RemoveFile(path));
    EXPECT_FALSE(PathExists(path));
}

TEST(Attributes, DirectoriesAndMissingPaths) {
    ScratchDir dir;
    EXPECT_EQ(GetAttributes(dir / "missing"), kInvalidAttributes);
    EXPECT_FALSE(SetAttributes(dir / "missing", kAttrNormal));
    ASSERT_TRUE(MakeDirectory(dir / "sub"));
    EXPECT_EQ(GetAttributes(dir / "sub"), kAttrDirectory);
    ASSERT_TRUE(SetAttributes(dir / "sub", kAttrHidden));
    EXPECT_EQ(GetAttributes(dir / "sub"), kAttrDirectory | kAttrHidden);
    EXPECT_FALSE(RemoveFile(dir / "sub")); // DeleteFile never removes a directory
    EXPECT_FALSE(MakeDirectory(dir / "sub"));
    EXPECT_FALSE(MakeDirectory(dir / "no/such/parent"));
}

TEST(Files, DispositionsAndPositions) {
    ScratchDir dir;
    const std::string path = dir / "d.bin";
    File f;
    EXPECT_FALSE(f.Open(path, Access::Read, Share::Read, Disposition::OpenExisting));
    ASSERT_TRUE(f.Open(path, Access::ReadWrite, Share::Read, Disposition::OpenAlways));
    std::uint32_t done = 0;
    ASSERT_TRUE(f.Write("hello", 5, done));
    EXPECT_EQ(done, 5u);
    f.Close();
    // OPEN_ALWAYS keeps the contents; CREATE_ALWAYS truncates.
    ASSERT_TRUE(f.Open(path, Access::ReadWrite, Share::Read, Disposition::OpenAlways));
    std::uint64_t size = 0;
    ASSERT_TRUE(f.Size(size));
    EXPECT_EQ(size, 5u);
    // 64-bit positions: a write beyond 4 GiB lands there.
    std::int64_t pos = 0;
    ASSERT_TRUE(f.Seek(0x100000010LL, SeekOrigin::Begin, &pos));
    EXPECT_EQ(pos, 0x100000010LL);
    ASSERT_TRUE(f.Write("z", 1, done));
    ASSERT_TRUE(f.Size(size));
    EXPECT_EQ(size, 0x100000011ULL);
    EXPECT_FALSE(f.Seek(-1, SeekOrigin::Begin));
    f.Close();
    ASSERT_TRUE(f.Open(path, Access::ReadWrite, Share::Read, Disposition::CreateAlways));
    ASSERT_TRUE(f.Size(size));
    EXPECT_EQ(size, 0u);
    f.Close();
    EXPECT_FALSE(f.Open(path, Access::Write, Share::Read, Disposition::CreateNew));
}

// A gathered write moves the buffers in turn as one sequential write, empty buffers and more
// buffers than one system call takes included; reads by offset see what it wrote, stop short
// at the end of the file and leave the position alone.
TEST(Files, GatheredWritesAndReadsByOffset) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> sizes;
    };
    std::vector<std::uint32_t> many(2500, 3);
    many[7] = 0;
    const Case cases[] = {
        {"one buffer", {10}},
        {"empty buffers among others", {0, 5, 0, 0, 7, 0}},
        {"nothing at all", {}},
        {"more buffers than one call takes", many},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint64_t total = 0;
        for (std::uint32_t n : c.sizes) {
            total += n;
        }
        std::vector<std::uint8_t> bytes(total + 1); // one byte was there before
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
        }
        File f = CreateFile(dir / "parts.bin");
        std::uint32_t one = 0;
        ASSERT_TRUE(f.Write(bytes.data(), 1, one));
        std::vector<WritePart> parts;
        std::uint64_t at = 1;
        for (std::uint32_t n : c.sizes) {
            parts.push_back({bytes.data() + at, n});
            at += n;
        }
        std::uint64_t done = 0;
        ASSERT_TRUE(f.WriteParts(parts, done));
        EXPECT_EQ(done, total);
        std::int64_t pos = 0;
        ASSERT_TRUE(f.Seek(0, SeekOrigin::Current, &pos));
        EXPECT_EQ(static_cast<std::uint64_t>(pos), total + 1);

        // Every read by offset, from a few places, up to and past the end.
        for (const std::uint64_t from : {std::uint64_t{0}, std::uint64_t{1}, total / 2, total}) {
            std::vector<std::uint8_t> back(total + 8, 0xEE);
            std::uint32_t got = 0;
            ASSERT_TRUE(f.ReadAt(back.data(), static_cast<std::uint32_t>(back.size()), from, got));
            ASSERT_EQ(got, total + 1 - from);
            EXPECT_TRUE(std::equal(back.begin(), back.begin() + got,
                                   bytes.begin() + static_cast<std::ptrdiff_t>(from)));
        }
        ASSERT_TRUE(f.Seek(0, SeekOrigin::Current, &pos));
        EXPECT_EQ(static_cast<std::uint64_t>(pos), total + 1);
    }
    // A gathered write is one write for the fault seam, and a failed one says so.
    File f = CreateFile(dir / "fault.bin");
    const char text[] = "abcdef";
    const WritePart parts[] = {{text, 3}, {text + 3, 3}};
    ArmFault(FaultOp::Write, 1);
    std::uint64_t done = 0;
    EXPECT_FALSE(f.WriteParts(parts, done));
    EXPECT_TRUE(FaultFired());
    DisarmFaults();
    EXPECT_TRUE(f.WriteParts(parts, done));
    EXPECT_EQ(done, 6u);
    File closed;
    EXPECT_FALSE(closed.WriteParts(parts, done));
    char c = 0;
    std::uint32_t got = 0;
    int error = 0;
    EXPECT_FALSE(closed.ReadAt(&c, 1, 0, got, &error));
    EXPECT_NE(error, 0);
}

TEST(Files, NoFollowRefusesALinkAndExistenceSeesIt) {
    ScratchDir dir;
    const std::string target = dir / "target";
    const std::string link = dir / "link";
    CreateFile(target).Close();
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    File f;
    EXPECT_FALSE(
        f.Open(link, Access::Write, Share::Read, Disposition::CreateAlways, kOpenNoFollow));
    EXPECT_TRUE(PathExists(link));
    // Attributes of a link are never set through it; deleting removes the link.
    ASSERT_TRUE(SetAttributes(target, kAttrNormal));
    EXPECT_TRUE(SetAttributes(link, kAttrReadOnly));
    EXPECT_EQ(GetAttributes(target), kAttrNormal);
    EXPECT_TRUE(RemoveFile(link));
    EXPECT_TRUE(PathExists(target));
    EXPECT_FALSE(PathExists(link));
}

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        saved_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("TMPDIR", base_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("TMPDIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    kest::test::ScratchDir base_;
    std::optional<std::string> saved_;
};

TEST_F(TempDirTest, PrivateDirectoryIsMadeAndChecked) {
    const TempDirectory t = GetTempDirectory();
    ASSERT_TRUE(t.error.empty()) << t.error;
    EXPECT_EQ(t.path, base_.path() + "/travik-" + std::to_string(::geteuid()));
    struct stat st {};
    ASSERT_EQ(::lstat(t.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Opened up by someone: closed again before use.
    ASSERT_EQ(::chmod(t.path.c_str(), 0777), 0);
    EXPECT_TRUE(GetTempDirectory().error.empty());
    ASSERT_EQ(::lstat(t.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TempDirTest, ALinkOrFileInPlaceOfThePrivateDirectoryIsRefused) {
    const std::string priv = base_.path() + "/travik-" + std::to_string(::geteuid());
    kest::test::ScratchDir elsewhere;
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), priv.c_str()), 0);
    TempDirectory t = GetTempDirectory();
    EXPECT_FALSE(t.error.empty());
    EXPECT_TRUE(t.path.empty());
    ASSERT_EQ(::unlink(priv.c_str()), 0);
    ASSERT_TRUE(kest::test::WriteFileBytes(priv, {1, 2, 3}));
    t = GetTempDirectory();
    EXPECT_FALSE(t.error.empty());
}

TEST_F(TempDirTest, TrailingSeparatorsOfTmpdirAreIgnored) {
    ::setenv("TMPDIR", (base_.path() + "///").c_str(), 1);
    const TempDirectory t = GetTempDirectory();
    ASSERT_TRUE(t.error.empty());
    EXPECT_EQ(t.path, base_.path() + "/travik-" + std::to_string(::geteuid()));
}

// What a path is, and the system's reason kept where it cannot be told (a loop of links,
// a name too long) instead of being taken for a missing file.
TEST(ExaminePath, KindsAndTheReasonWhenTheSystemCannotTell) {
    ScratchDir dir;
    CreateFile(dir / "file").Close();
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("loop-b", (dir / "loop-a").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a", (dir / "loop-b").c_str()), 0);
    struct Case {
        std::string path;
        LinkRule links;
        PathKind kind;
        int systemError; // 0: the kind is told
    };
    const Case cases[] = {
        {dir / "file", LinkRule::Follow, PathKind::Regular, 0},
        {dir.path(), LinkRule::Follow, PathKind::Directory, 0},
        {dir / "fifo", LinkRule::Follow, PathKind::Pipe, 0},
        {dir / "missing", LinkRule::Follow, PathKind::Missing, 0},
        {dir / "file" + "/under", LinkRule::Follow, PathKind::Missing, 0},
        {dir / "loop-a", LinkRule::Follow, PathKind::Error, ELOOP},
        {dir / "loop-a", LinkRule::NoFollow, PathKind::Other, 0},
        {dir / std::string(300, 'n'), LinkRule::Follow, PathKind::Error, ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 80));
        PathKind kind = PathKind::Missing;
        const Result r = ExaminePath(c.path, kind, c.links);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(r.systemError, c.systemError);
        EXPECT_EQ(r.Ok(), c.systemError == 0);
        if (!r.Ok()) {
            EXPECT_EQ(r.path, c.path);
            EXPECT_EQ(Describe(r), "cannot examine " + c.path + ": " + SystemReason(c.systemError));
        }
    }
}

} // namespace
} // namespace kest::platform

#endif // !_WIN32
