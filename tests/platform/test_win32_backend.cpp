// The Win32 backend of the platform layer, on Windows or under Wine.
//
// Wine keeps less than a Windows machine: it reports the last-write time as
// the creation time, adds the archive bit to every file and drops the bits it
// cannot store. Those checks run only where the values are kept.
#if defined(_WIN32)

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/Console.h"
#include "platform/CrtFile.h"
#include "platform/FileSystem.h"
#include "platform/Resources.h"
#include "platform/Startup.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <thread>
#include <vector>

namespace kest::platform {
namespace {

// Runs the platform wrappers for files, paths, CRT descriptors, text, locks and resources against
// the real system and compares what they return with exact sizes, positions, bytes and Win32 or
// errno codes. Tests that write to disk build their paths with WinPath inside a ScratchDir of
// their own, and most set files up with MakeFile and read them back with ReadAll. Error numbers
// are read directly after the failing call, because a later system call may replace them. The code
// page tests compare fixed byte strings, so they first ask for the active ANSI code page and skip
// what depends on another one.
bool UnderWine() {
    HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    // Wine's ntdll exports this function and the one in Windows does not. GetModuleHandleA adds no
    // reference to the module, so there is nothing to release.
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Wine sets the archive bit on every file it reports.
std::uint32_t Comparable(std::uint32_t attrs) {
    if (!UnderWine()) {
        return attrs;
    }
    attrs &= ~kAttrArchive;
    // Taking the archive bit away can leave 0, which is not how a plain file is reported, so it
    // becomes kAttrNormal. Both sides of a comparison go through here: an expected kAttrArchive
    // and a reported one both end as kAttrNormal.
    return attrs == 0 ? kAttrNormal : attrs;
}

// Joins with one backslash and checks nothing, so callers can pass wildcards, nested names or
// double-byte names exactly as the test needs them.
std::string WinPath(const kest::test::ScratchDir& dir, const std::string& name) {
    return dir.path() + "\\" + name;
}

// A short write counts as a failure even when the call itself succeeds. The length is cut to 32
// bits, so the view must stay below 4 GiB.
bool WriteAll(File& f, std::string_view bytes) {
    std::uint32_t done = 0;
    return f.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), done) &&
           done == bytes.size();
}

// Reads from the current position to the end, not from the start, and leaves the position at the
// end. A failed read ends the loop just as the end of the file does, so an error shows up as a
// string that is too short.
std::string ReadAll(File& f) {
    std::string out;
    std::array<char, 7> buf{}; // a small buffer makes several reads
    for (;;) {
        std::uint32_t done = 0;
        // Success with 0 bytes is the end of the file. A text of 16 bytes arrives as 7, 7 and 2,
        // and the fourth read returns 0.
        if (!f.Read(buf.data(), static_cast<std::uint32_t>(buf.size()), done) || done == 0) {
            return out;
        }
        out.append(buf.data(), done);
    }
}

// The file is opened without sharing, so callers that open the path next depend on the local File
// giving up its handle on return.
bool MakeFile(const std::string& path, std::string_view contents) {
    File f;
    return f.Open(path, Access::Write, Share::None, Disposition::CreateAlways) &&
           WriteAll(f, contents);
}

TEST(Win32File, WriteSeekReadTruncate) {
    kest::test::ScratchDir dir;
    const std::string path = WinPath(dir, "data.bin");
    File f;
    ASSERT_TRUE(f.Open(path, Access::ReadWrite, Share::Read, Disposition::CreateAlways));
    ASSERT_TRUE(WriteAll(f, "hello, world\r\n"));
    std::uint64_t size = 0;
    ASSERT_TRUE(f.Size(size));
    // 12 characters and the CR LF pair make 14. A text-mode write would have turned LF into CR LF
    // and given 15.
    EXPECT_EQ(size, 14u);

    std::int64_t pos = -1;
    ASSERT_TRUE(f.Seek(-7, SeekOrigin::End, &pos));
    // 14 - 7 = 7, the offset of the "w" after "hello, ".
    EXPECT_EQ(pos, 7);
    EXPECT_EQ(ReadAll(f), "world\r\n");
    // ReadAll left the position at the end, and SetEndOfFile cuts at the current position, so the
    // seek to 5 has to come first.
    ASSERT_TRUE(f.Seek(5, SeekOrigin::Begin, &pos));
    ASSERT_TRUE(f.SetEndOfFile());
    ASSERT_TRUE(f.Size(size));
    EXPECT_EQ(size, 5u);
    // A position before the start fails and leaves the position alone.
    EXPECT_FALSE(f.Seek(-6, SeekOrigin::Current, &pos));
    // The position is 5, so a move by -6 would end at -1.
    EXPECT_EQ(f.LastError(), ERROR_NEGATIVE_SEEK);
    // A move by 0 from the current position changes nothing and reports where the file stands,
    // which shows that the refused seek did not move it.
    ASSERT_TRUE(f.Seek(0, SeekOrigin::Current, &pos));
    EXPECT_EQ(pos, 5);
    ASSERT_TRUE(f.Seek(0, SeekOrigin::Begin));
    EXPECT_EQ(ReadAll(f), "hello");
    EXPECT_TRUE(f.Flush());

    // A moved-from file is closed; the new owner keeps the handle.
    File g(std::move(f));
    EXPECT_FALSE(f.IsOpen());
    EXPECT_TRUE(g.IsOpen());
    g.Close();
    std::uint32_t done = 0;
    char c = 0;
    // A closed File must fail in a defined way: the read returns false and LastError gives the
    // invalid-handle code.
    EXPECT_FALSE(g.Read(&c, 1, done));
    EXPECT_EQ(g.LastError(), ERROR_INVALID_HANDLE);
}

// Gathered writes land in order; reads by offset see them from several threads at once and stop
// short at the end of the file.
TEST(Win32File, GatheredWritesAndReadsByOffset) {
    kest::test::ScratchDir dir;
    const std::string path = WinPath(dir, "parts.bin");
    File f;
    ASSERT_TRUE(f.Open(path, Access::ReadWrite, Share::Read, Disposition::CreateAlways));
    std::vector<char> bytes(64 * 1024);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // 31 is odd, so the pattern repeats only after 256 bytes. Data that lands at a wrong
        // offset is noticed unless it is off by a multiple of 256.
        bytes[i] = static_cast<char>(i * 31 + 7);
    }
    // The empty part in the middle must neither end the write nor shift what follows: 100 + 0 +
    // 65436 = 65536 bytes.
    const WritePart parts[] = {
        {bytes.data(), 100},
        {bytes.data() + 100, 0},
        {bytes.data() + 100, static_cast<std::uint32_t>(bytes.size() - 100)}};
    std::uint64_t done = 0;
    ASSERT_TRUE(f.WriteParts(parts, done));
    EXPECT_EQ(done, bytes.size());
    std::vector<std::thread> readers;
    // Each thread writes only its own element. The elements of an array of bool are separate
    // objects, unlike the packed bits of vector<bool>, so no lock is needed.
    std::array<bool, 4> same{};
    for (std::size_t t = 0; t < same.size(); ++t) {
        // The index is captured by value because the loop changes it while the threads run.
        // Everything else is captured by reference and has to outlive the joins below.
        readers.emplace_back([&, t] {
            same[t] = true;
            // Reads of 5000 bytes every 4096 overlap by 904, and the threads start 1000 bytes
            // apart, so the same ranges are read by several threads at different offsets.
            for (std::uint64_t at = t * 1000; at < bytes.size(); at += 4096) {
                char back[5000];
                std::uint32_t got = 0;
                // The last read is the short one. For the first thread it starts at 61440, where
                // 65536 - 61440 = 4096 bytes are left.
                const auto want =
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(5000, bytes.size() - at));
                same[t] = same[t] && f.ReadAt(back, 5000, at, got) && got == want &&
                          std::equal(back, back + got, bytes.data() + at);
            }
        });
    }
    // The results may be read only after the joins, and the file and the buffer must live until
    // then.
    for (std::thread& r : readers) {
        r.join();
    }
    for (bool ok : same) {
        EXPECT_TRUE(ok);
    }
}

TEST(Win32File, PositionsAndSizesBeyond4GiB) {
    kest::test::ScratchDir dir;
    File f;
    ASSERT_TRUE(
        f.Open(WinPath(dir, "big.bin"), Access::ReadWrite, Share::None, Disposition::CreateAlways));
    // One bit more than 32 is needed. An offset cut to 32 bits would come back as 16.
    const std::int64_t beyond = (std::int64_t{1} << 32) + 16;
    std::int64_t pos = 0;
    ASSERT_TRUE(f.Seek(beyond, SeekOrigin::Begin, &pos));
    EXPECT_EQ(pos, beyond);
    // Seeking past the end does not change the size; this call extends the file to the position.
    ASSERT_TRUE(f.SetEndOfFile());
    std::uint64_t size = 0;
    ASSERT_TRUE(f.Size(size));
    EXPECT_EQ(size, static_cast<std::uint64_t>(beyond));
    ASSERT_TRUE(f.Seek(-16, SeekOrigin::End, &pos));
    // Exactly 2^32, whose low 32 bits are all 0, so a lost high half would give 0.
    EXPECT_EQ(pos, beyond - 16);
    ASSERT_TRUE(f.Seek(0, SeekOrigin::Begin));
    ASSERT_TRUE(f.SetEndOfFile()); // leave no 4 GiB file behind
}

TEST(Win32File, Dispositions) {
    kest::test::ScratchDir dir;
    const std::string existing = WinPath(dir, "existing.txt");
    ASSERT_TRUE(MakeFile(existing, "old contents"));
    const std::string missing = WinPath(dir, "missing.txt");

    struct Case {
        const char* name;
        const std::string* path;
        Disposition disposition;
        bool opens;
        DWORD error;
        std::uint64_t sizeAfter;
    };
    // The cases share one file and run in order. Its 12 bytes must survive the first four, so the
    // truncating case comes last. For cases that fail to open, sizeAfter is not compared.
    const Case cases[] = {
        {"CreateNew over a file", &existing, Disposition::CreateNew, false, ERROR_FILE_EXISTS, 12},
        {"OpenExisting, missing", &missing, Disposition::OpenExisting, false, ERROR_FILE_NOT_FOUND,
         0},
        {"OpenAlways keeps", &existing, Disposition::OpenAlways, true, 0, 12},
        {"OpenExisting keeps", &existing, Disposition::OpenExisting, true, 0, 12},
        {"CreateAlways truncates", &existing, Disposition::CreateAlways, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that each handle is gone before the next open, which asks
        // for no sharing.
        File f;
        EXPECT_EQ(f.Open(*c.path, Access::ReadWrite, Share::None, c.disposition), c.opens);
        if (!c.opens) {
            EXPECT_EQ(f.LastError(), static_cast<int>(c.error));
            // The object and the platform-wide error number must agree after a failed open.
            EXPECT_EQ(LastErrorNumber(), static_cast<int>(c.error));
            continue;
        }
        // 99 is none of the expected sizes, so a call that reports success without storing a size
        // is noticed.
        std::uint64_t size = 99;
        ASSERT_TRUE(f.Size(size));
        EXPECT_EQ(size, c.sizeAfter);
    }
    File f;
    EXPECT_TRUE(f.Open(missing, Access::Write, Share::None, Disposition::OpenAlways));
    f.Close();
    EXPECT_TRUE(PathExists(missing));
    // A directory is no file.
    EXPECT_FALSE(f.Open(dir.path(), Access::Read, Share::Read, Disposition::OpenExisting));
}

TEST(Win32File, TimesExactTo100ns) {
    kest::test::ScratchDir dir;
    const std::string path = WinPath(dir, "times.txt");
    File f;
    ASSERT_TRUE(f.Open(path, Access::ReadWrite, Share::None, Disposition::CreateAlways));
    ASSERT_TRUE(WriteAll(f, "x"));
    // 100 ns ticks that are not whole seconds or microseconds, in 1999, 2024
    // and 2100.
    FileTimes set;
    // A tick is 100 ns. The last seven digits, 1'234'567, are 0.1234567 s, so rounding to
    // microseconds would lose the final 7. The write time below is a single tick past a whole
    // second.
    set.creation = 125'911'584'001'234'567ULL;
    set.lastAccess = 133'500'000'009'876'543ULL;
    set.lastWrite = 157'766'400'000'000'001ULL;
    ASSERT_TRUE(f.SetTimes(set));
    FileTimes got;
    ASSERT_TRUE(f.GetTimes(got));
    EXPECT_EQ(got.lastAccess, set.lastAccess);
    EXPECT_EQ(got.lastWrite, set.lastWrite);
    if (!UnderWine()) {
        EXPECT_EQ(got.creation, set.creation);
    }

    // 0 leaves a time as it is.
    FileTimes onlyWrite;
    onlyWrite.lastWrite = set.lastWrite + 12345;
    ASSERT_TRUE(f.SetTimes(onlyWrite));
    f.Close();
    FileTimes path_times;
    // Read through the path once the handle is closed, which shows that the times were stored with
    // the file.
    ASSERT_TRUE(GetPathTimes(path, path_times));
    EXPECT_EQ(path_times.lastWrite, set.lastWrite + 12345);
    EXPECT_EQ(path_times.lastAccess, set.lastAccess);
    if (!UnderWine()) {
        EXPECT_EQ(path_times.creation, set.creation);
    }

    // Times of a directory can be read too.
    FileTimes dirTimes;
    EXPECT_TRUE(GetPathTimes(dir.path(), dirTimes));
    EXPECT_NE(dirTimes.lastWrite, 0u);
    EXPECT_FALSE(GetPathTimes(WinPath(dir, "missing"), dirTimes));
}

TEST(Win32File, ReadingKeepsTheLastAccessTime) {
    kest::test::ScratchDir dir;
    const std::string path = WinPath(dir, "atime.txt");
    ASSERT_TRUE(MakeFile(path, "contents to read"));
    FileTimes set;
    // Creation and write time stay at their default, so only the access time is changed.
    set.lastAccess = 126'000'000'000'000'000ULL; // older than the write: a read would refresh it
    File f;
    ASSERT_TRUE(f.Open(path, Access::ReadWrite, Share::None, Disposition::OpenExisting));
    ASSERT_TRUE(f.SetTimes(set));
    f.Close();
    // The times had to be set through a handle with write access. The read under test goes through
    // a fresh one opened for reading.
    ASSERT_TRUE(f.Open(path, Access::Read, Share::Read, Disposition::OpenExisting));
    EXPECT_EQ(ReadAll(f), "contents to read");
    f.Close();
    FileTimes got;
    ASSERT_TRUE(GetPathTimes(path, got));
    // Only Wine may skip here. On Windows a changed access time falls through to the check and
    // fails.
    if (UnderWine() && got.lastAccess != set.lastAccess) {
        GTEST_SKIP() << "this Wine updates the access time on read whatever the handle asks";
    }
    EXPECT_EQ(got.lastAccess, set.lastAccess);
}

TEST(Win32Attributes, RoundTripAndNormalisation) {
    kest::test::ScratchDir dir;
    const std::string path = WinPath(dir, "attrs.txt");
    ASSERT_TRUE(MakeFile(path, "a"));
    struct Case {
        std::uint32_t set;
        std::uint32_t expect;
    };
    const Case cases[] = {
        {kAttrReadOnly, kAttrReadOnly},
        {kAttrHidden, kAttrHidden},
        {kAttrSystem, kAttrSystem},
        {kAttrArchive, kAttrArchive},
        {kAttrReadOnly | kAttrHidden | kAttrArchive, kAttrReadOnly | kAttrHidden | kAttrArchive},
        {kAttrNormal, kAttrNormal},
        {0, kAttrNormal},
        // Bits a program cannot set are dropped; NORMAL with others means the others.
        {kAttrDirectory | kAttrHidden, kAttrHidden},
        {kAttrNormal | kAttrSystem, kAttrSystem},
        {0x00400000u | kAttrReadOnly, kAttrReadOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "set 0x" << std::hex << c.set);
        ASSERT_TRUE(SetAttributes(path, c.set));
        // Both sides are normalised, so a bit that Wine adds to the reported value does not count
        // as a difference.
        EXPECT_EQ(Comparable(GetAttributes(path)), Comparable(c.expect));
    }
    // The last case leaves the file read-only, and such a file refuses removal until the bit is
    // cleared.
    ASSERT_TRUE(SetAttributes(path, kAttrNormal));
    // Masked, because a directory may carry other attributes as well.
    EXPECT_EQ(GetAttributes(dir.path()) & kAttrDirectory, kAttrDirectory);
    EXPECT_EQ(GetAttributes(WinPath(dir, "missing")), kInvalidAttributes);
    EXPECT_EQ(LastErrorNumber(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(SetAttributes(WinPath(dir, "missing"), kAttrHidden));
}

TEST(Win32Attributes, ReadOnlyAndHiddenFilesRefuseWhatWindowsRefuses) {
    kest::test::ScratchDir dir;
    const std::string path = WinPath(dir, "guarded.txt");
    ASSERT_TRUE(MakeFile(path, "keep me"));

    ASSERT_TRUE(SetAttributes(path, kAttrReadOnly));
    File f;
    for (Access access : {Access::Write, Access::ReadWrite}) {
        EXPECT_FALSE(f.Open(path, access, Share::None, Disposition::OpenExisting));
        EXPECT_EQ(f.LastError(), ERROR_ACCESS_DENIED);
    }
    // Replacing a read-only file is refused just like opening it for writing, so the contents read
    // back below are still the first ones.
    EXPECT_FALSE(f.Open(path, Access::Write, Share::None, Disposition::CreateAlways));
    EXPECT_FALSE(RemoveFile(path));
    EXPECT_TRUE(f.Open(path, Access::Read, Share::Read, Disposition::OpenExisting));
    EXPECT_EQ(ReadAll(f), "keep me");
    f.Close();

    // Hidden: writing in place is fine, replacing it with CREATE_ALWAYS is not.
    ASSERT_TRUE(SetAttributes(path, kAttrHidden));
    // CREATE_ALWAYS on Windows is denied when the existing file is hidden and the request does not
    // name that attribute.
    EXPECT_FALSE(f.Open(path, Access::Write, Share::None, Disposition::CreateAlways));
    EXPECT_EQ(f.LastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(f.Open(path, Access::Write, Share::None, Disposition::OpenExisting));
    f.Close();

    ASSERT_TRUE(SetAttributes(path, kAttrNormal));
    EXPECT_TRUE(RemoveFile(path));
    EXPECT_FALSE(PathExists(path));
}

TEST(Win32Paths, ExistenceDirectoriesAndRemoval) {
    kest::test::ScratchDir dir;
    const std::string file = WinPath(dir, "file.txt");
    const std::string sub = WinPath(dir, "sub");
    ASSERT_TRUE(MakeFile(file, "x"));
    ASSERT_TRUE(MakeDirectory(sub));
    EXPECT_FALSE(MakeDirectory(sub));
    EXPECT_EQ(LastErrorNumber(), ERROR_ALREADY_EXISTS);

    struct Case {
        std::string path;
        bool exists;
        bool directory;
    };
    char windowsDir[MAX_PATH] = {};
    ASSERT_NE(::GetWindowsDirectoryA(windowsDir, MAX_PATH), 0u);
    // The first two characters are the drive and its colon. The root is taken from the running
    // system because Windows need not be on C:.
    const std::string root = std::string(windowsDir, 2) + "\\"; // "C:\"
    const Case cases[] = {
        {file, true, false},
        {sub, true, true},
        {sub + "\\", true, true},
        {dir.path() + "/sub", true, true},
        {root, true, true},
        {WinPath(dir, "missing.txt"), false, false},
        {WinPath(dir, "missing\\file.txt"), false, false},
        // Patterns name nothing, even where they would match a file.
        {WinPath(dir, "*.txt"), false, false},
        {WinPath(dir, "fil?.txt"), false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(PathExists(c.path), c.exists);
        EXPECT_EQ(IsDirectory(c.path), c.directory);
    }

    EXPECT_FALSE(RemoveFile(sub)); // never a directory
    EXPECT_TRUE(RemoveFile(file));
    EXPECT_FALSE(RemoveFile(file));
    EXPECT_EQ(LastErrorNumber(), ERROR_FILE_NOT_FOUND);
    // Copying permissions from a directory onto itself must succeed, so the call has to accept
    // directories and not just files.
    EXPECT_TRUE(CopyPermissions(sub, sub));
}

TEST(Win32Paths, MoveFileReplacing) {
    kest::test::ScratchDir dir;
    const std::string from = WinPath(dir, "new.tmp");
    const std::string to = WinPath(dir, "dest.bin");
    ASSERT_TRUE(MakeFile(from, "new contents"));
    ASSERT_TRUE(MakeFile(to, "old"));
    ASSERT_TRUE(MoveFileReplacing(from, to));
    EXPECT_FALSE(PathExists(from));
    File f;
    ASSERT_TRUE(f.Open(to, Access::Read, Share::Read, Disposition::OpenExisting));
    EXPECT_EQ(ReadAll(f), "new contents");
    // An open handle that does not share deletion would block the rename that follows.
    f.Close();
    // Onto a name that does not exist yet, and from a name that does not.
    ASSERT_TRUE(MoveFileReplacing(to, from));
    EXPECT_TRUE(PathExists(from));
    // Neither name exists at this point, since the move before took the file away from the target
    // name.
    EXPECT_FALSE(MoveFileReplacing(WinPath(dir, "missing"), to));
    EXPECT_EQ(LastErrorNumber(), ERROR_FILE_NOT_FOUND);
}

TEST(Win32Paths, TemporaryDirectory) {
    const TempDirectory temp = GetTempDirectory();
    ASSERT_TRUE(temp.error.empty()) << temp.error;
    ASSERT_FALSE(temp.path.empty());
    EXPECT_FALSE(IsPathSeparator(temp.path.back())) << temp.path;
    EXPECT_TRUE(IsDirectory(temp.path)) << temp.path;
    char raw[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathA(MAX_PATH + 1, raw);
    ASSERT_GT(n, 0u);
    // The system's path ends in a backslash and ours does not, so this tests for a prefix and not
    // for equality.
    EXPECT_EQ(std::string(raw, n).rfind(temp.path, 0), 0u)
        << "not the system's temporary directory";
}

TEST(Win32Crt, BinaryLowLevelFiles) {
    kest::test::ScratchDir dir;
    const std::string path = WinPath(dir, "crt.bin");
    // Without kCrtBinary as well: the container files are always binary.
    int fd = CrtOpen(path, kCrtReadWrite | kCrtCreate | kCrtTruncate);
    ASSERT_GE(fd, 0) << CrtErrno();
    // Seven bytes that text mode would alter: each LF would gain a CR, making 9, and 0x1A would
    // end the reading. The literal is split because "\x1ac" would be read as one escape.
    EXPECT_EQ(CrtWrite(fd,
                       "a\nb\r\n\x1a"
                       "c",
                       7),
              7);
    EXPECT_EQ(CrtFileLength(fd), 7);
    EXPECT_EQ(CrtSeek(fd, 1, kCrtSeekSet), 1);
    char buf[16] = {};
    // Asks for 16 bytes but only 6 remain after offset 1, and the short count is returned without
    // an error.
    EXPECT_EQ(CrtRead(fd, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), std::string("\nb\r\n\x1a"
                                               "c"));
    EXPECT_EQ(CrtSeek(fd, 0, kCrtSeekEnd), 7);
    EXPECT_EQ(CrtSeek(fd, -2, kCrtSeekCur), 5);
    // The position is 5 and now lies beyond the new end. The later reads therefore seek first.
    EXPECT_EQ(CrtChangeSize(fd, 3), 0);
    EXPECT_EQ(CrtFileLength(fd), 3);
    EXPECT_EQ(CrtChangeSize(fd, 100), 0); // extends with zeros
    EXPECT_EQ(CrtFileLength(fd), 100);
    EXPECT_EQ(CrtSeek(fd, 2, kCrtSeekSet), 2);
    ASSERT_EQ(CrtRead(fd, buf, sizeof buf), static_cast<int>(sizeof buf));
    // Offset 2 holds the "b", the last byte kept by the cut to 3, and zeros follow. The length is
    // given because the text contains null bytes.
    EXPECT_EQ(std::string(buf, 3), std::string("b\0\0", 3));
    // Positions are 64-bit and may lie past the end.
    EXPECT_EQ(CrtSeek(fd, (std::int64_t{1} << 32) + 5, kCrtSeekSet), (std::int64_t{1} << 32) + 5);
    EXPECT_NE(CrtChangeSize(fd, -1), 0);
    EXPECT_EQ(CrtClose(fd), 0);

    EXPECT_EQ(CrtOpen(path, kCrtReadOnly | kCrtCreate | kCrtExclusive), -1);
    EXPECT_EQ(CrtErrno(), EEXIST);
    EXPECT_EQ(CrtOpen(WinPath(dir, "missing"), kCrtReadOnly), -1);
    EXPECT_EQ(CrtErrno(), ENOENT);
    // The failed opens in between took no descriptor, so this number still names a closed file and
    // must be refused.
    EXPECT_EQ(CrtClose(fd), -1);
    EXPECT_EQ(CrtErrno(), EBADF);
    EXPECT_EQ(CrtSeek(fd, 0, kCrtSeekSet), -1);
}

TEST(Win32Console, StartupMakesTheStandardStreamsBinary) {
    ASSERT_TRUE(InitializeApplication());
    // _setmode returns the previous mode.
    EXPECT_EQ(::_setmode(::_fileno(stdout), _O_BINARY), _O_BINARY);
    EXPECT_EQ(::_setmode(::_fileno(stderr), _O_BINARY), _O_BINARY);
    EXPECT_TRUE(WriteStdout(""));
    EXPECT_TRUE(WriteStderr(""));
}

TEST(Win32Text, SingleByteCodePage) {
    EXPECT_EQ(CharLength(""), 0u);
    // The result is the length of the first character in bytes, not that of the text.
    EXPECT_EQ(CharLength("ab"), 1u);
    EXPECT_EQ(FindFirstOfChars("C:\\jobs\\a*.bin", "?*"), 9u);
    EXPECT_EQ(FindFirstOfChars("C:\\jobs\\plain.bin", "?*"), std::string_view::npos);
    // The view has an explicit length of 4, so the search must run past the null byte to the "?"
    // at 3.
    EXPECT_EQ(FindFirstOfChars(std::string_view("a\0b?", 4), "?*"), 3u);
    EXPECT_EQ(FindFirstOfChars("", "?*"), std::string_view::npos);
    EXPECT_EQ(MultiByteToUtf16("Job 1.bin"), std::optional<std::u16string>(u"Job 1.bin"));
    // Empty input is a success with an empty string, which differs from the nullopt given for
    // bytes that cannot be converted.
    EXPECT_EQ(MultiByteToUtf16(""), std::optional<std::u16string>(u""));
    if (::GetACP() == 1252) {
        EXPECT_EQ(MultiByteToUtf16("caf\xe9 \x80"),
                  std::optional<std::u16string>(u"caf\u00e9 \u20ac"));
    }
}

// ShownText reads the ANSI code page: what it defines becomes UTF-8 (0x9B is U+203A in
// code page 1252, no control), what it does not shows as an escape.
TEST(Win32Text, ShownTextReadsTheAnsiCodePage) {
    // The control byte becomes the four characters \x1b, while a backslash already in the text is
    // not doubled.
    EXPECT_EQ(ShownText("a\\b\x1b"), "a\\b\\x1b");
    if (::GetACP() == 1252) {
        EXPECT_EQ(ShownText("caf\xe9 \x80"), "caf\xc3\xa9 \xe2\x82\xac");
        EXPECT_EQ(ShownText("\x9b"), "\xe2\x80\xba");
    }
    if (::GetACP() == 932) {
        // The two bytes are one character, so the second is not shown as a backslash. It becomes
        // the three UTF-8 bytes of U+8868.
        EXPECT_EQ(ShownText("\x95\x5C.bin"), "\xe8\xa1\xa8.bin");
        EXPECT_EQ(ShownText("\x95\x5C\x1b"), "\xe8\xa1\xa8\\x1b");
        EXPECT_EQ(ShownText("a\x81"), "a\\x81"); // a lead byte without its second byte
    }
}

bool DoubleByteCodePage() {
    CPINFO info{};
    // A failed query counts as not double-byte.
    return ::GetCPInfo(CP_ACP, &info) != 0 && info.MaxCharSize == 2;
}

// "表" in code page 932 is 0x95 0x5C: its second byte is a backslash.
TEST(Win32TextDoubleByte, SecondBytesAreNotCharacters) {
    if (::GetACP() != 932) {
        GTEST_SKIP() << "needs code page 932 (run with LC_ALL=ja_JP.UTF-8 under Wine)";
    }
    ASSERT_TRUE(DoubleByteCodePage());
    EXPECT_EQ(CharLength("\x95\x5C"), 2u);
    EXPECT_EQ(CharLength("\x95"), 1u); // a lead byte at the end stands alone
    EXPECT_EQ(CharLength("a\x95"), 1u);
    // The bytes are 95 5C 5C 78. The first 5C belongs to the lead byte, so the real backslash is
    // at 2.
    EXPECT_EQ(FindFirstOfChars("\x95\x5C\\x", "\\"), 2u);
    EXPECT_EQ(FindFirstOfChars("\x95\x5C", "\\"), std::string_view::npos);
    EXPECT_EQ(FindFirstOfChars("\x95\x5C*", "?*"), 2u);
    // A lead byte takes the next byte with it, whatever that byte is (as
    // CharNextA does).
    EXPECT_EQ(FindFirstOfChars("\x83\x5C\x83?", "?*"), std::string_view::npos);
    // Here the lead byte comes after the "?", which therefore stands alone and is found at 2.
    EXPECT_EQ(FindFirstOfChars("\x83\x5C?\x83", "?*"), 2u);
    EXPECT_EQ(MultiByteToUtf16("\x95\x5C.bin"), std::optional<std::u16string>(u"\u8868.bin"));
    EXPECT_EQ(MultiByteToUtf16("\x81"), std::nullopt); // a lead byte without its second byte
}

TEST(Win32TextDoubleByte, TemporaryDirectoryAndNames) {
    if (::GetACP() != 932) {
        GTEST_SKIP() << "needs code page 932 (run with LC_ALL=ja_JP.UTF-8 under Wine)";
    }
    kest::test::ScratchDir dir;
    // A directory whose name ends in a character with a backslash second byte.
    const std::string sub = WinPath(dir, "\x95\x5C");
    ASSERT_TRUE(MakeDirectory(sub));
    EXPECT_TRUE(PathExists(sub));
    EXPECT_TRUE(IsDirectory(sub + "\\"));
    const std::string file = sub + "\\\x95\x5C.txt";
    ASSERT_TRUE(MakeFile(file, "x"));
    EXPECT_TRUE(PathExists(file));
    EXPECT_FALSE(PathExists(sub + "\\*"));

    // GetTempDirectory strips the trailing separator, never the second byte.
    char saved[32768] = {};
    // Returns 0 when the variable is not set, and a value at or above the buffer size when it does
    // not fit. The restore below puts the text back only between those two.
    const DWORD had = ::GetEnvironmentVariableA("TMP", saved, sizeof saved);
    // This changes the environment of the whole process. TMP is the first variable the system
    // looks at for its temporary directory.
    ASSERT_NE(::SetEnvironmentVariableA("TMP", (sub + "\\").c_str()), 0);
    // TMP is put back straight after this call and before the checks, so a failed check cannot
    // leave it changed for later tests.
    const TempDirectory temp = GetTempDirectory();
    ::SetEnvironmentVariableA("TMP", had > 0 && had < sizeof saved ? saved : nullptr);
    EXPECT_TRUE(temp.error.empty()) << temp.error;
    // The path went in as 95 5C 5C. Removing one separator gives 95 5C; a byte-wise second step
    // would leave a lone lead byte.
    EXPECT_EQ(temp.path, sub);
}

TEST(Win32Sync, MutexSerialisesThreads) {
    Mutex mutex;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                MutexLock lock(mutex);
                // The read and the write are separate steps, so two threads without the lock could
                // both store the same v + 1.
                const long v = counter;
                // True for i = 0, 1024 and so on up to 19456, which makes 20 yields per thread
                // while the lock is held.
                if ((i & 1023) == 0) {
                    ::SwitchToThread(); // make a lost update likely without the lock
                }
                counter = v + 1;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 80000);
}

TEST(Win32Sync, EventsAndWindowMessages) {
    // Manual reset and not signalled at first: a successful wait does not clear it, and the
    // zero-time waits below just read its state.
    HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(::WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(SignalEvent(event));
    EXPECT_EQ(::WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    ::CloseHandle(event);
    EXPECT_FALSE(SignalEvent(nullptr));

    // A message-only window is not shown but has a queue. It belongs to this thread, so the posted
    // message can be fetched here.
    HWND window = ::CreateWindowExA(0, "STATIC", "progress", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(PostWindowMessage(window, WM_APP + 7, 0x12345678u, -5));
    MSG msg{};
    ASSERT_NE(::PeekMessageA(&msg, window, WM_APP, WM_APP + 100, PM_REMOVE), 0);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_APP + 7));
    EXPECT_EQ(msg.wParam, 0x12345678u);
    // The negative value must keep its sign across the post.
    EXPECT_EQ(msg.lParam, -5);
    ::DestroyWindow(window);
    // A null window would be the thread's own queue: refused.
    EXPECT_FALSE(PostWindowMessage(nullptr, WM_APP, 0, 0));
    // Asks for messages of the whole thread, to show that the refused post left nothing in its
    // queue.
    EXPECT_EQ(::PeekMessageA(&msg, nullptr, WM_APP, WM_APP + 100, PM_REMOVE), 0);
}

TEST(Win32Resources, RegisteredResourcesComeFirst) {
    // Static because the table keeps the address and not a copy, as the pointer check below shows.
    static const std::uint8_t blob[] = {1, 2, 3, 4};
    EXPECT_TRUE(FindAppResource(kResourceTypeRcData, 3999).empty());
    RegisterAppResource(kResourceTypeRcData, 3999, blob);
    auto found = FindAppResource(kResourceTypeRcData, 3999);
    ASSERT_EQ(found.size(), sizeof blob);
    EXPECT_EQ(found.data(), blob);
    // Registering an empty span takes the resource away again, so later tests do not find it.
    RegisterAppResource(kResourceTypeRcData, 3999, {});
    EXPECT_TRUE(FindAppResource(kResourceTypeRcData, 3999).empty());
    // Ids and types beyond 16 bits name nothing (and never a string name).
    EXPECT_TRUE(FindAppResource(0x10000u | kResourceTypeRcData, 1).empty());
    EXPECT_TRUE(FindAppResource(kResourceTypeRcData, 0x10000u).empty());
}

} // namespace
} // namespace kest::platform

#endif // _WIN32
