// kest create in every form it writes, read back by the test-support reader
// (which does not use the file packager), and its refusals.
#include "KestTest.h"

#include "platform/FileSystem.h"
#include "sfx/CVersionResource.h"
#include "support/HostFileSystem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#if !defined(_WIN32)
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using kest::test::Kest;
using kest::test::ScratchDir;

// Drives kest create as a child process and checks both what it writes and what it refuses.
// MakeFiles lays down inputs with known contents, times and attributes; ReadJobArchive reads the
// result without the code under test, and EntryNames reduces that to the stored names. Tests of
// refusals take a Snapshot of the folder before the run and compare it afterwards, so any file
// made, changed or removed is noticed. Most tests are tables of cases run in a loop, and since
// create refuses an existing archive, each case has to use a new folder or remove its output
// first.
struct LocalFile {
    std::string path; // relative to the base directory, with '/'
    std::string entry;
    std::vector<std::uint8_t> contents;
    std::uint32_t attributes;
    kest::platform::FileTimes times;
};

std::vector<LocalFile> MakeFiles(const std::string& base) {
    // The three cover different paths: compressible data in the base folder, random data in a
    // subfolder whose '/' becomes '\' in the entry name, and a file without contents. The times
    // end in odd digits, so rounding anywhere on the way shows. The creation time 0 of the last
    // file marks it as not to be compared.
    std::vector<LocalFile> files = {
        {"~task.dat",
         "~task.dat",
         kest::test::TableLikeBytes(70000, 1),
         0x20,
         {132000000000000001ULL, 132000000100000003ULL, 132000000200000007ULL}},
        {"SUB/raw.bin",
         "SUB\\raw.bin",
         kest::test::RandomBytes(45000, 2),
         0x21,
         {131000000000000011ULL, 131000000100000013ULL, 131000000200000017ULL}},
        {"empty.dat", "empty.dat", {}, 0x22, {0, 125000000000000000ULL, 125000000000000001ULL}},
    };
    // Makes the base folder and SUB in one call; the files below could not be opened without them.
    std::filesystem::create_directories(base + "/SUB");
    for (const auto& f : files) {
        const std::string local = base + "/" + f.path;
        EXPECT_TRUE(kest::test::WriteFileBytes(local, f.contents));
        kest::platform::File h;
        EXPECT_TRUE(h.Open(local, kest::platform::Access::ReadWrite, kest::platform::Share::None,
                           kest::platform::Disposition::OpenExisting));
        // Times are set after the contents, since a later write would move the last-write time on
        // again. The attributes come last, once the exclusive handle is closed.
        EXPECT_TRUE(h.SetTimes(f.times));
        h.Close();
        EXPECT_TRUE(kest::platform::SetAttributes(local, f.attributes));
    }
    return files;
}

// One form of archive: the options that ask for it and what must then be seen. The last two fields
// say when a case is left out for want of a stub and when more than one volume is required.
struct FormCase {
    const char* name;
    std::vector<std::string> options;
    const char* form; // what kest info reports
    bool needsStub;
    bool severalVolumes;
};

// The same three files go through every form and must come back the same, so the container may
// differ between cases but not the entries.
TEST(KestCreate, EveryFormReadsBackWithNamesContentsTimesAndAttributes) {
    const std::string stub = KEST_TEST_STUB_PATH;
    // Both self-extracting cases report the form "sfx", so the form alone does not show whether a
    // set was split; severalVolumes adds the check on the number of volumes.
    const std::vector<FormCase> cases = {
        {"plain", {}, "plain", false, false},
        {"volumes", {"--volume-size", "30000"}, "volumes", false, true},
        {"sfx", {"--sfx", "--stub", stub}, "sfx", true, false},
        {"sfx-volumes", {"--sfx", "--stub", stub, "--volume-size", "30000"}, "sfx", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsStub && stub.empty()) {
            continue; // no mingw-w64: no stub to build with
        }
        // A new folder for each case, as out.bin and its volumes would otherwise still be there
        // and the next create would be refused.
        ScratchDir dir;
        const auto files = MakeFiles(dir / "src");
        const std::string archive = dir / "out.bin";
        std::vector<std::string> args = {"create", archive, "-C", dir / "src"};
        for (const auto& f : files) {
            args.push_back(f.path);
        }
        // The options come after the paths here, so this also shows that create takes them in that
        // position.
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = Kest(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, ""); // no progress line: standard error is no terminal here

        const auto read = kest::test::ReadJobArchive(archive);
        ASSERT_EQ(read.status, 0);
        // Stops on a mismatch, because the loop indexes both lists together. Entries are expected
        // in the order of the arguments.
        ASSERT_EQ(read.entries.size(), files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto& want = files[i];
            const auto& got = read.entries[i];
            SCOPED_TRACE(want.entry);
            EXPECT_EQ(got.name, want.entry);
            EXPECT_EQ(got.contents, want.contents);
            EXPECT_EQ(got.attributes, want.attributes);
            EXPECT_EQ(got.lastWrite, want.times.lastWrite);
            EXPECT_EQ(got.lastAccess, want.times.lastAccess);
            // Skipped for the file whose creation time is 0, and where the test support reports
            // that creation times are not kept.
            if (want.times.creation != 0 && kest::test::KeepsCreationTimes()) {
                EXPECT_EQ(got.creation, want.times.creation);
            }
        }

        const auto info = kest::test::ParseJson(Kest({"info", "--json", archive}).out);
        ASSERT_TRUE(info.is_object());
        EXPECT_EQ(info["form"], c.form);
        std::size_t volumes = 0;
        for (const auto& v : info["volume_files"]) {
            // Only rows with the role "volume" count; other files listed for the archive do not.
            volumes += v["role"] == "volume" ? 1 : 0;
        }
        if (c.severalVolumes) {
            // The 45000 random bytes do not compress, so they alone are more than one volume of
            // 30000 bytes can hold.
            EXPECT_GT(volumes, 1u);
            EXPECT_TRUE(info["volume_set_id"].is_number());
        }
    }
}

// Reads the strings back from the finished archive, not from the stub, so it covers the whole way
// from the option to the file.
TEST(KestCreate, StampsVersionStringsIntoTheStub) {
    const std::string stub = KEST_TEST_STUB_PATH;
    if (stub.empty()) {
        GTEST_SKIP() << "no test stub (mingw-w64 missing)";
    }
    ScratchDir dir;
    MakeFiles(dir / "src");
    const std::string archive = dir / "s.bin";
    const auto r = Kest({"create", archive, "-C", dir / "src", "~task.dat", "--sfx", "--stub", stub,
                         "--version-string", "CompanyName=Example Works", "--version-string",
                         "FileDescription=Job export"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    kest::CVersionResource res;
    ASSERT_EQ(res.LoadFromFile(archive.c_str(), 1), 1);
    // Copied into a map to look strings up by key; a key that was not stamped gives an empty
    // string and fails the comparison.
    std::map<std::u16string, std::u16string> strings(res.Strings().begin(), res.Strings().end());
    EXPECT_EQ(strings[u"CompanyName"], u"Example Works");
    EXPECT_EQ(strings[u"FileDescription"], u"Job export");
    // Stamping rewrites the stub in front of the container, so the entries must still be found
    // behind it.
    EXPECT_EQ(kest::test::ReadJobArchive(archive).entries.size(), 1u);
}

// Each refusal has to come before the archive exists. Wrong arguments give exit 1; files that
// cannot be read, a bad stub and existing outputs give exit 4.
TEST(KestCreate, RefusesBadInputsBeforeWritingAnything) {
    ScratchDir dir;
    MakeFiles(dir / "src");
    kest::test::WriteFileBytes(dir / "exists.bin", {1, 2, 3});
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    };
    // "./empty.dat" shows that paths are brought into one form before they are compared. The bad
    // stub is the empty file from MakeFiles: it is readable but has no program in it.
    const std::vector<Case> cases = {
        {"parent", {"../x"}, 1, "no absolute path"},
        {"absolute", {dir / "src/empty.dat"}, 1, "no absolute path"},
        {"twice", {"empty.dat", "./empty.dat"}, 1, "given twice"},
        {"missing", {"nope.dat"}, 4, "cannot read"},
        {"sfx bad stub", {"empty.dat", "--sfx", "--stub", dir / "src/empty.dat"}, 4, "stub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share the name new.bin, which works because none of them may create it.
        std::vector<std::string> args = {"create", dir / "new.bin", "-C", dir / "src"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = Kest(args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(kest::platform::PathExists(dir / "new.bin"));
    }
    // An existing archive is never replaced, nor a volume file of the new set.
    const auto r = Kest({"create", dir / "exists.bin", "-C", dir / "src", "empty.dat"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(kest::test::ReadFileBytes(dir / "exists.bin"), (std::vector<std::uint8_t>{1, 2, 3}));
    // set.bin is free but set.1, a name the new set would need, is taken. The run must notice that
    // before it writes set.bin.
    kest::test::WriteFileBytes(dir / "set.1", {4, 5});
    const auto v =
        Kest({"create", dir / "set.bin", "-C", dir / "src", "~task.dat", "--volume-size", "20000"});
    EXPECT_EQ(v.exitCode, 4);
    EXPECT_NE(v.err.find("exists"), std::string::npos) << v.err;
    EXPECT_FALSE(kest::platform::PathExists(dir / "set.bin"));
    // The old two bytes must still be there, so the file was neither replaced nor cleaned away
    // after the refusal.
    EXPECT_EQ(kest::test::ReadFileBytes(dir / "set.1"), (std::vector<std::uint8_t>{4, 5}));
}

// Runs only in builds with a built-in stub; the next test covers the other builds, so one of the
// two is skipped in any build.
TEST(KestCreate, SelfExtractingWithoutStubOptionUsesTheBuiltInStub) {
#if !defined(KEST_CLI_HAS_DEFAULT_STUB)
    GTEST_SKIP() << "this kest has no built-in stub";
#else
    ScratchDir dir;
    MakeFiles(dir / "src");
    const std::string archive = dir / "s.bin";
    const auto r = Kest({"create", archive, "-C", dir / "src", "~task.dat", "--sfx"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The container sits behind the real stub (hundreds of KiB), not the small test stub.
    const auto bytes = kest::test::ReadFileBytes(archive);
    // Bytes 18 and 19 are read below, so a shorter file has to stop the test here.
    ASSERT_GT(bytes.size(), 20u);
    EXPECT_EQ(bytes[0], 'M');
    // A 16-bit little-endian count of KiB. The bytes 2C 01 give 300, so the container would start
    // at 307200.
    const std::size_t containerAt = (bytes[18] | (bytes[19] << 8)) * std::size_t{1024};
    // (Stamping the version strings may change the stub's size a little.)
    EXPECT_GT(containerAt, kest::test::FileSizeOf(KEST_SFX_STUB_PATH) / 2);
    // Makes the check above mean something: the container lies beyond half the real stub, and that
    // half is already larger than the whole test stub, so the test stub cannot be the one in use.
    EXPECT_GT(kest::test::FileSizeOf(KEST_SFX_STUB_PATH) / 2,
              kest::test::FileSizeOf(KEST_TEST_STUB_PATH));
    const auto read = kest::test::ReadJobArchive(archive);
    ASSERT_EQ(read.status, 0);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].name, "~task.dat");
#endif
}

// Without a stub there is nothing to put in front of the container. This is an error in the
// arguments, exit 1, and the message must name the option that helps.
TEST(KestCreate, SelfExtractingWithoutAnyStubIsAClearError) {
#if defined(KEST_CLI_HAS_DEFAULT_STUB)
    GTEST_SKIP() << "this kest has a built-in stub";
#else
    ScratchDir dir;
    MakeFiles(dir / "src");
    const auto r = Kest({"create", dir / "s.bin", "-C", dir / "src", "empty.dat", "--sfx"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("--stub"), std::string::npos) << r.err;
    EXPECT_FALSE(kest::platform::PathExists(dir / "s.bin"));
#endif
}

// Names in messages are shown one way: control bytes (C0, DEL, C1) and bytes that are
// no valid text as \xHH escapes, so a name can neither drive the terminal nor print
// like another.
TEST(KestCreate, NamesInMessagesShowControlAndInvalidBytesAsEscapes) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows refuses such names itself, before kest reads them";
#endif
    ScratchDir dir;
    std::filesystem::create_directories(dir / "src");
    // The raw bytes given as argument, and the text expected in the message.
    struct Case {
        std::string name;
        std::string shown;
    };
    // Only the offending bytes change: after ESC the printable "[2J" stays as it is. C2 9B is
    // valid UTF-8, yet both of its bytes are escaped because the character is a control.
    const std::vector<Case> cases = {
        {"a\x1b[2Jb", "a\\x1b[2Jb"},    // ESC
        {"del\x7f", "del\\x7f"},        // DEL
        {"c1\xc2\x9b", "c1\\xc2\\x9b"}, // U+009B, the C1 form of ESC [
        {"bad\xff", "bad\\xff"},        // no valid text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        // None of these files exists, so the "cannot read" message brings the name out without the
        // test having to create it.
        const auto r = Kest({"create", dir / "new.bin", "-C", dir / "src", c.name});
        EXPECT_EQ(r.exitCode, 4);
        // Standard error is compared as a whole, so a raw control byte anywhere in it would fail
        // the test.
        EXPECT_EQ(r.err, "kest: create: cannot read " + dir.path() + "/src/" + c.shown +
                             ": No such file or directory\nkest: create: nothing was written\n");
    }
}

// Every file below `dir` (relative path -> bytes; links as "-> target"): what a run
// that must change nothing is compared against.
std::map<std::string, std::vector<std::uint8_t>> Snapshot(const std::string& dir) {
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (auto it = std::filesystem::recursive_directory_iterator(dir);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        // Relative paths with '/' make the keys the same on every platform and independent of
        // where the scratch folder lies.
        const auto rel = std::filesystem::relative(it->path(), dir).generic_string();
        // Tested first, because is_regular_file follows links and would record a link as the file
        // it points to. The value holds the bytes of the target path.
        if (it->is_symlink()) {
            const std::string target = std::filesystem::read_symlink(it->path()).string();
            files[rel] = std::vector<std::uint8_t>(target.begin(), target.end());
            // Keeps the walk from going through a link to a folder, whose contents are not part of
            // this tree.
            it.disable_recursion_pending();
        } else if (it->is_regular_file()) {
            files[rel] = kest::test::ReadFileBytes(it->path().string());
        } else {
            // Folders, pipes, sockets and devices are recorded by name with an empty value and are
            // not opened; reading a pipe with no writer would block.
            files[rel] = {};
        }
    }
    return files;
}

// Keeps the order of the archive and any duplicates, so comparing with a list checks the order as
// well as the names.
std::vector<std::string> EntryNames(const std::string& archive) {
    std::vector<std::string> names;
    for (const auto& e : kest::test::ReadJobArchive(archive).entries) {
        names.push_back(e.name);
    }
    return names;
}

// Folders are stored recursively under their relative paths; links to files are stored
// as the file, links to folders are named once and not followed; the archive being
// written is never one of its own inputs.
TEST(KestCreate, FoldersAreStoredRecursivelyUnderTheirRelativePaths) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "docs/a/b");
    std::filesystem::create_directories(dir / "docs/empty");
    kest::test::WriteFileBytes(dir / "docs/one.txt", {'1'});
    kest::test::WriteFileBytes(dir / "docs/a/b/two.txt", {'2', '2'});
    kest::test::WriteFileBytes(dir / "docs/a/three.txt", {'3', '3', '3'});
    bool links = true;
#if !defined(_WIN32)
    // A relative target is resolved from the link's own folder, so this points to
    // docs/a/b/two.txt.
    std::filesystem::create_symlink("a/b/two.txt", dir / "docs/to-two.txt");
    std::filesystem::create_directory_symlink("a", dir / "docs/to-a");
#else
    links = false; // links need privileges on Windows
#endif
    struct Case {
        const char* what;
        std::vector<std::string> args; // after "create ARCHIVE"
        std::vector<std::string> entries;
        std::string linkSeen; // the folder link named on standard error, if met
    };
    // The order is part of the expectation: names sort within each folder, so a\b\two.txt stands
    // before a\three.txt. The empty folder leaves no entry.
    std::vector<std::string> inDocs = {"a\\b\\two.txt", "a\\three.txt", "one.txt"};
    std::vector<std::string> withDocs = {"docs\\a\\b\\two.txt", "docs\\a\\three.txt",
                                         "docs\\one.txt"};
    if (links) {
        inDocs.push_back("to-two.txt");
        withDocs.push_back("docs\\to-two.txt");
    }
    // "." with -C stores names without the folder, while naming "docs" keeps it as a prefix. The
    // two cases that never meet docs/to-a expect no note about it. Given paths keep their order on
    // the command line.
    const std::vector<Case> cases = {
        {"-C DIR .", {"-C", dir / "docs", "."}, inDocs, links ? dir / "docs/to-a" : ""},
        {"a folder", {"docs"}, withDocs, links ? "docs/to-a" : ""},
        {"a folder inside -C", {"-C", dir / "docs", "a"}, {"a\\b\\two.txt", "a\\three.txt"}, ""},
        {"files and folders",
         {"docs/a/b", "docs/one.txt"},
         {"docs\\a\\b\\two.txt", "docs\\one.txt"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written inside the tree it reads: neither it nor its private name is stored.
        const std::string archive = dir / "docs/out.bin";
        std::vector<std::string> args = {"create", archive};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Run with the scratch folder as working directory, which is what the relative "docs"
        // paths of the cases refer to.
        const auto r = Kest(args, dir.path());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(EntryNames(archive), c.entries);
        EXPECT_EQ(r.err, c.linkSeen.empty()
                             ? ""
                             : "kest: create: '" + c.linkSeen +
                                   "' is a link to a folder; links to folders are not followed\n");
        // to-two.txt must hold the two bytes of the file it points to, not the text of the link.
        for (const auto& e : kest::test::ReadJobArchive(archive).entries) {
            if (e.name.find("to-two.txt") != std::string::npos) {
                EXPECT_EQ(e.contents, (std::vector<std::uint8_t>{'2', '2'}));
            }
        }
        // Without this the next case would be refused, as it writes to the same name.
        std::filesystem::remove(archive);
    }
}

// Entry names meet without regard to A-Z case: every clash of the run is named in one
// message, and nothing is written.
TEST(KestCreate, NameClashesAreAllNamedAndNothingIsWritten) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "src/Sub");
    std::filesystem::create_directories(dir / "src/sub");
    for (const char* f : {"src/a.txt", "src/A.TXT", "src/Sub/x", "src/sub/X", "src/b.txt"}) {
        kest::test::WriteFileBytes(dir / f, {'x'});
    }
    // The folder should list a.txt, A.TXT, Sub, sub and b.txt. Where case is ignored the pairs
    // fall together and only three are left, so there would be no clash to test.
    const auto names = std::distance(std::filesystem::directory_iterator(dir / "src"),
                                     std::filesystem::directory_iterator());
    if (names != 5) {
        GTEST_SKIP() << "this file system does not keep names that differ only in case";
    }
    const std::string sep(1, kest::platform::kPathSeparator); // joins -C DIR and a path
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> lines; // after the first line of the message
    };
    // Sub\x and sub\X clash only as whole paths, which shows that folder names are folded too. The
    // second case names one file by two spellings, so its message shows both paths as they were
    // joined.
    const std::vector<Case> cases = {
        {"files and folders",
         {"."},
         {"  'A.TXT' and 'a.txt' differ only in case",
          "  'Sub\\x' and 'sub\\X' differ only in case"}},
        {"one file twice",
         {"b.txt", "./b.txt"},
         {"  'b.txt' is given twice ('" + dir / "src" + sep + "b.txt' and '" + dir / "src" + sep +
          "./b.txt')"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, right before the run, so it also shows that no partial archive
        // stays.
        const auto before = Snapshot(dir.path());
        std::vector<std::string> args = {"create", dir / "out.bin", "-C", dir / "src"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = Kest(args);
        EXPECT_EQ(r.exitCode, 1);
        // The whole message is built and compared, so a clash that is missing or reported twice
        // fails.
        std::string want = "kest: create: entry names are compared without regard to A-Z case, "
                           "so these cannot all be stored; nothing was written:";
        for (const auto& l : c.lines) {
            want += "\n" + l;
        }
        EXPECT_EQ(r.err, want + "\n");
        EXPECT_EQ(Snapshot(dir.path()), before);
    }
}

#if !defined(_WIN32)
// Inputs that are neither files nor folders once links are followed are refused, each
// named, with the system's reason where it gave one; nothing is written.
TEST(KestCreate, InputsThatAreNotFilesOrFoldersAreRefused) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "src");
    kest::test::WriteFileBytes(dir / "src/ok.txt", {'o', 'k'});
    // Opening a pipe for reading would wait for a writer, so create has to find out what the file
    // is before opening it; otherwise the test would hang.
    ASSERT_EQ(::mkfifo((dir / "src/fifo").c_str(), 0600), 0);
    // The link itself is fine and is followed: what it leads to decides, and the message names the
    // link.
    std::filesystem::create_symlink("fifo", dir / "src/to-fifo");
    std::filesystem::create_symlink("nothing", dir / "src/dangling");
    // Making a device node needs privileges, so that case runs only as root.
    const bool root = ::geteuid() == 0;
    if (root) {
        // A private node for /dev/null's device, in the test's own folder.
        ASSERT_EQ(::mknod((dir / "src/null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
    }
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = dir / "src/sock";
    // A socket address has room for a short path only. The length is checked first, so strcpy runs
    // only when the path and its end mark fit, and bind then creates the socket file. If either
    // step fails, the socket case is left out.
    const bool haveSocket = sockPath.size() < sizeof addr.sun_path &&
                            (std::strcpy(addr.sun_path, sockPath.c_str()),
                             ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    struct Case {
        const char* input;
        std::string message;
        bool needsRoot = false;
        bool needsSocket = false;
    };
    const std::string s = dir / "src/";
    // The order matters: the combined run further down expects the messages in this order. The
    // last two get the system's reason, because there is nothing at the end of the path to name a
    // kind for.
    const std::vector<Case> cases = {
        {"fifo",
         "'" + s + "fifo' is a pipe (FIFO), not a regular file or folder; it cannot be stored"},
        {"to-fifo",
         "'" + s + "to-fifo' is a pipe (FIFO), not a regular file or folder; it cannot be stored"},
        {"null", "'" + s + "null' is a device, not a regular file or folder; it cannot be stored",
         true},
        {"sock", "'" + s + "sock' is a socket, not a regular file or folder; it cannot be stored",
         false, true},
        {"dangling", "cannot read " + s + "dangling: No such file or directory"},
        {"nope.txt", "cannot read " + s + "nope.txt: No such file or directory"},
    };
    std::vector<std::string> all = {"ok.txt"};
    std::string allMessages;
    for (const auto& c : cases) {
        if ((c.needsRoot && !root) || (c.needsSocket && !haveSocket)) {
            continue;
        }
        SCOPED_TRACE(c.input);
        const auto before = Snapshot(dir.path());
        // Alone, and (below) all of them in one run: each is named, nothing blocks.
        const auto r = Kest({"create", dir / "out.bin", "-C", dir / "src", "ok.txt", c.input});
        EXPECT_EQ(r.exitCode, 4);
        EXPECT_EQ(r.err, "kest: create: " + c.message + "\nkest: create: nothing was written\n");
        EXPECT_EQ(Snapshot(dir.path()), before);
        // Only cases that really ran are added, so the combined run expects exactly the messages
        // that this system can produce.
        all.push_back(c.input);
        allMessages += "kest: create: " + c.message + "\n";
    }
    if (!root) {
        std::cout << "[ note ] device node case skipped: mknod needs privileges\n";
    }
    // One run with every bad input at once: create must go on after the first refusal and name
    // each, and the good ok.txt must not lead to an archive.
    std::vector<std::string> args = {"create", dir / "out.bin", "-C", dir / "src"};
    args.insert(args.end(), all.begin(), all.end());
    const auto r = Kest(args);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, allMessages + "kest: create: nothing was written\n");
    EXPECT_FALSE(kest::platform::PathExists(dir / "out.bin"));
    ::close(sock);
}

// A write that fails for a system reason says so with the file's name, and leaves
// nothing behind (a file-size limit stands in for a full disk).
TEST(KestCreate, AFailedWriteGivesTheSystemsReasonAndKeepsNothing) {
    ScratchDir dir;
    // Random bytes do not shrink, so the archive is sure to pass the limit set below.
    kest::test::WriteFileBytes(dir / "big.dat", kest::test::RandomBytes(3'000'000, 9));
    const auto before = Snapshot(dir.path());
    // ulimit counts blocks of 512 or 1024 bytes depending on the shell, so the limit is about 0.5
    // or 1 MB, both well under 3 MB. exec puts kest in the shell's place, so the limit and the
    // exit code are its own.
    const std::string script =
        "ulimit -f 1000 && exec '" + std::string(KEST_CLI_PATH) + "' create out.bin big.dat";
    const auto r = kest::test::RunProcess({"/bin/sh", "-c", script}, {}, dir.path());
    // Passing the limit raises SIGXFSZ, which ends a process by default. Exit 4 therefore also
    // shows that kest got the error back from the write and could clean up.
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "kest: create: cannot write out.bin: File too large; nothing was kept\n");
    EXPECT_EQ(Snapshot(dir.path()), before);
}
#endif

// --volume-size takes powers of 1024; plain sets carry their volume size in the header
// with FLAG_SPANNED clear, and sets made with the flag before are still read.
TEST(KestCreate, VolumeSizesTakeSuffixesAndPlainSetsAreNotFlaggedSpanned) {
    ScratchDir dir;
    kest::test::WriteFileBytes(dir / "t.dat", kest::test::RandomBytes(70'000, 4));
    struct Case {
        const char* size;
        // The size in bytes that both headers must carry; 0 marks a text that has to be refused.
        std::uint32_t bytes; // 0: refused
    };
    // 20k is 20 * 1024 = 20480 in either case of the letter, and a bare number counts bytes. 4G is
    // 4294967296, one more than 32 bits can hold, so it is refused, while 1g still fits. The long
    // number does not even fit in 64 bits.
    const Case cases[] = {
        {"20k", 20480},   {"20K", 20480}, {"1M", 1048576}, {"1g", 1073741824},
        {"30000", 30000}, {"4G", 0},      {"0", 0},        {"12x", 0},
        {"k", 0},         {"-5", 0},      {"1.5M", 0},     {"99999999999999999999", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string archive = dir / "v.bin";
        const auto r =
            Kest({"create", archive, "-C", dir.path(), "t.dat", "--volume-size", c.size});
        if (c.bytes == 0) {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(r.err.find("--volume-size"), std::string::npos) << r.err;
            EXPECT_FALSE(kest::platform::PathExists(archive));
            continue;
        }
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto v0 = kest::test::ReadFileBytes(archive);
        // The last field read below ends at byte 12 + 788 + 4 = 804, so this keeps all reads
        // inside the buffer.
        ASSERT_GT(v0.size(), 12u + 800u);
        // The first volume starts with a 12-byte volume header and the archive header follows,
        // hence the 12 in the offsets below. The size must stand in both.
        EXPECT_EQ(kest::LoadLE32(&v0[8]), c.bytes);                      // the volume header
        EXPECT_EQ(kest::LoadLE32(&v0[12 + 4]) & kest::FLAG_SPANNED, 0u); // header flags
        EXPECT_EQ(kest::LoadLE32(&v0[12 + 788]), c.bytes);               // header volume_size
        EXPECT_EQ(kest::test::ReadJobArchive(archive).entries.size(), 1u);
        // The same set as made before, with FLAG_SPANNED set: still read and sound.
        auto flagged = v0;
        // Overwrites the whole flags field, so FLAG_SPANNED is then the only flag set. Only the
        // first volume's file is changed.
        kest::StoreLE32(&flagged[12 + 4], kest::FLAG_SPANNED);
        kest::test::WriteFileBytes(archive, flagged);
        const auto t = Kest({"test", archive});
        EXPECT_EQ(t.exitCode, 0) << t.out << t.err;
        const auto read = kest::test::ReadJobArchive(archive);
        ASSERT_EQ(read.entries.size(), 1u);
        // The random data is made again from the same size and seed, so no copy has to be kept.
        EXPECT_EQ(read.entries[0].contents, kest::test::RandomBytes(70'000, 4));
        // The smallest size, 20480, needs four volumes for 70000 random bytes, so eight names are
        // enough for any case. Removing a name that does not exist is no error here. The next case
        // needs v.bin and its parts gone.
        for (std::uint32_t i = 0; i < 8; ++i) {
            std::filesystem::remove(kest::VolumeFileName(archive, i));
        }
    }
}

// A volume size so small that the set would need more volumes than the format can
// number is refused before anything is written, with the smallest size that works.
TEST(KestCreate, VolumeCountBeyondTheFormatIsRefusedBeforeWriting) {
    ScratchDir dir;
    kest::test::WriteFileBytes(dir / "t.dat", kest::test::RandomBytes(700'000, 4));
    // At most 2620 + 4145 + 292 + 43 * 16 + 700000 = 707745 logical bytes: 10-byte volumes
    // would need 70775 files, 11-byte ones 64341 (not made here: tens of thousands of files).
    struct Case {
        const char* size;
        int exitCode;
    };
    // The message gives 11 bytes because 707745 / 65536 is about 10.8, rounded up. 64k is the case
    // that passes, and it shows that the limit does not refuse ordinary sizes.
    const Case cases[] = {{"1", 1}, {"10", 1}, {"64k", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // A separate output folder that starts empty, so an empty snapshot afterwards means that
        // nothing at all was written.
        ScratchDir out;
        const auto r =
            Kest({"create", out / "v.bin", "-C", dir.path(), "t.dat", "--volume-size", c.size});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        if (c.exitCode != 0) {
            // Both refused sizes must give the same advice, since it depends on the amount of data
            // and not on the size that was asked for.
            EXPECT_NE(r.err.find("the format numbers at most 65,536: give at least 11 bytes"),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(Snapshot(out.path()).empty());
        }
    }
}

// Every name the new set will use is checked before the first write; a name beyond
// the set's reach is left alone and never removed.
TEST(KestCreate, ExistingVolumeFilesAreNamedAndNeverReplaced) {
    ScratchDir src;
    // 10k volumes hold 10240 bytes; 57000 / 10240 is about 5.6, so six files: set.bin and set.1 to
    // set.5.
    kest::test::WriteFileBytes(src / "t.dat", kest::test::RandomBytes(50'000, 8));
    // At most 57,000-odd logical bytes: with 10k volumes, set.1 to set.5.
    struct Case {
        const char* what;
        // Names to put in place before the run. A leading '@' asks for a symbolic link of that
        // name instead of a file.
        std::vector<std::string> existing;
        bool refused;
    };
    // The second case has gaps, so the check may not stop at the first name that is taken or free.
    // In the last case the files lie past set.5 and are no obstacle.
    const std::vector<Case> cases = {
        {"volume 2", {"set.2"}, true},
        {"volumes 1, 3 and the last", {"set.1", "set.3", "set.5"}, true},
        {"a link at volume 4", {"@set.4"}, true},
        {"beyond the set", {"set.9", "set.10"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::string named;
        for (const auto& e : c.existing) {
            if (e[0] == '@') {
#if !defined(_WIN32)
                // The link points to nothing, so a check that follows links would call the name
                // free. It is taken all the same, and the refusal is expected.
                std::filesystem::create_symlink("nowhere", dir / e.substr(1));
#endif
                named += " " + dir / e.substr(1);
            } else {
                kest::test::WriteFileBytes(dir / e, {'o', 'l', 'd'});
                named += " " + dir / e; // shown with one separator, not as "dir//set.2"
            }
        }
        // Taken after the old files are in place, so they are part of what must stay unchanged.
        const auto before = Snapshot(dir.path());
        const auto r =
            Kest({"create", dir / "set.bin", "-C", src.path(), "t.dat", "--volume-size", "10k"});
        if (!c.refused) {
            ASSERT_EQ(r.exitCode, 0) << r.err;
            for (const auto& e : c.existing) {
                // A successful run must not tidy up higher volume numbers that it did not write
                // itself.
                EXPECT_EQ(kest::test::ReadFileBytes(dir / e),
                          (std::vector<std::uint8_t>{'o', 'l', 'd'}));
            }
            EXPECT_EQ(kest::test::ReadJobArchive(dir / "set.bin").entries.size(), 1u);
            continue;
        }
#if defined(_WIN32)
        // No link was made on Windows, so create had nothing to refuse there and the checks below
        // do not apply.
        if (c.existing[0][0] == '@') {
            continue;
        }
#endif
        EXPECT_EQ(r.exitCode, 4);
        // named starts with a space before each path. One file gives "PATH exists", where
        // substr(1) drops that space; several files use it after the colon.
        const std::string list = c.existing.size() == 1
                                     ? named.substr(1) + " exists"
                                     : "these files of the new archive exist:" + named;
        EXPECT_EQ(r.err, "kest: create: " + list + "; nothing was replaced (remove " +
                             (c.existing.size() == 1 ? "it" : "them") +
                             " or choose another name)\n");
        EXPECT_EQ(Snapshot(dir.path()), before);
    }
}

// --version-string takes exactly one KEY=VALUE: the paths after it stay paths.
TEST(KestCreate, VersionStringTakesOneValuePerOption) {
    const std::string stub = KEST_TEST_STUB_PATH;
    if (stub.empty()) {
        GTEST_SKIP() << "no test stub (mingw-w64 missing)";
    }
    ScratchDir dir;
    MakeFiles(dir / "src");
    const std::string archive = dir / "s.bin";
    // The two paths stand right after the option's value. If the option took more than one value,
    // they would end up as version strings and not as entries.
    const auto r = Kest({"create", archive, "-C", dir / "src", "--sfx", "--stub", stub,
                         "--version-string", "FileVersion=1.2.3.4", "~task.dat", "empty.dat"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The list is exact: both paths are stored, in the order given.
    EXPECT_EQ(EntryNames(archive), (std::vector<std::string>{"~task.dat", "empty.dat"}));
    kest::CVersionResource res;
    ASSERT_EQ(res.LoadFromFile(archive.c_str(), 1), 1);
    std::map<std::u16string, std::u16string> strings(res.Strings().begin(), res.Strings().end());
    EXPECT_EQ(strings[u"FileVersion"], u"1.2.3.4");
}

// -v names each file as it is stored, control bytes shown as escapes.
TEST(KestCreate, VerboseNamesEachStoredFile) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "src/d");
    kest::test::WriteFileBytes(dir / "src/d/a.txt", {'a'});
#if !defined(_WIN32)
    // The name carries a raw ESC, so a listing that printed names as they are would send a control
    // sequence to the terminal.
    kest::test::WriteFileBytes(dir / "src/d/e\x1b[2Jx.txt", {'e'});
#endif
    kest::test::WriteFileBytes(dir / "src/z.txt", {'z'});
    // One folder and one file: names are listed one by one as stored, not as the arguments were
    // given.
    const auto r = Kest({"create", "-v", dir / "out.bin", "-C", dir / "src", "d", "z.txt"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
#if !defined(_WIN32)
    // The escape is expected as the four characters \x1b. Entry names use '\', so the separator
    // and the escape look alike but only the ESC byte was converted.
    EXPECT_EQ(r.out, "d\\a.txt\nd\\e\\x1b[2Jx.txt\nz.txt\n");
#else
    EXPECT_EQ(r.out, "d\\a.txt\nz.txt\n");
#endif
}

// --json: one document whatever happens, the stored files on success, what was refused
// and the failure otherwise.
TEST(KestCreate, JsonReportsFilesRefusalsClashesAndTheFailure) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "src/d");
    kest::test::WriteFileBytes(dir / "src/d/a.txt", {'a'});
    kest::test::WriteFileBytes(dir / "src/c.txt", {'c', 'c'});
    kest::test::WriteFileBytes(dir / "src/b.txt", {'b', 'b'});
    // Written after b.txt and with one byte instead of two, so where the file system ignores case
    // b.txt now reads back with one byte and the clash check at the end is left out.
    kest::test::WriteFileBytes(dir / "src/B.TXT", {'B'});
    // (A file system that ignores case makes B.TXT the same file as b.txt.)
    const bool caseKept = kest::test::ReadFileBytes(dir / "src/b.txt").size() == 2;
#if !defined(_WIN32)
    ASSERT_EQ(::mkfifo((dir / "src/fifo").c_str(), 0600), 0);
#endif
    struct Case {
        const char* what;
        std::vector<std::string> args; // after "create --json OUT -C src"
        int exitCode;
        // Checks that belong to one case. An ASSERT inside it leaves only this function, and the
        // loop then goes on with the removal of the archive.
        std::function<void(const nlohmann::ordered_json&)> check;
    };
    const std::vector<Case> cases = {
        {"stored",
         {"d", "c.txt"},
         0,
         [](const nlohmann::ordered_json& j) {
             ASSERT_EQ(j["files"].size(), 2u);
             EXPECT_EQ(j["files"][0]["name"], "d\\a.txt");
             // The bytes of the stored name in hex: 64 is 'd', 5c the backslash, 61 'a', 2e the
             // dot and 747874 "txt".
             EXPECT_EQ(j["files"][0]["name_hex"], "645c612e747874");
             EXPECT_EQ(j["files"][1]["size"], 2);
             EXPECT_TRUE(j["error"].is_null());
         }},
#if !defined(_WIN32)
        {"refused",
         {"b.txt", "fifo", "nope"},
         4,
         [](const nlohmann::ordered_json& j) {
             // b.txt is in order and must not be listed, so two of the three inputs remain, in the
             // order given.
             ASSERT_EQ(j["refused"].size(), 2u);
             EXPECT_EQ(j["refused"][0]["reason"], "pipe");
             EXPECT_EQ(j["refused"][1]["reason"], "unreadable");
             EXPECT_TRUE(j["refused"][1]["system_error"].is_number());
             // The good b.txt is not reported as stored either, because nothing was written.
             EXPECT_EQ(j["files"].size(), 0u);
             EXPECT_EQ(j["error"]["exit_code"], 4);
         }},
#endif
        {"bad volume size",
         {"b.txt", "--volume-size", "2q"},
         1,
         [](const nlohmann::ordered_json& j) {
             // The form follows from the option being there, even though its value cannot be read.
             EXPECT_EQ(j["form"], "volumes");
             EXPECT_NE(j["error"]["message"].get<std::string>().find("--volume-size 2q"),
                       std::string::npos);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string archive = dir / "out.bin";
        std::vector<std::string> args = {"create", "--json", archive, "-C", dir / "src"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = Kest(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        // The document must be on standard output also when the run fails, so it is parsed before
        // any case-specific check.
        const auto j = kest::test::ParseJson(r.out);
        ASSERT_TRUE(j.is_object()) << r.out;
        EXPECT_EQ(j["schema"], 1);
        // "created" must agree with the exit code: true with 0 and false with any other.
        EXPECT_EQ(j["created"], c.exitCode == 0);
        c.check(j);
        // The "stored" case leaves an archive that would make the later cases fail for another
        // reason. For refused cases there is nothing to remove, which is no error.
        std::filesystem::remove(archive);
    }
    if (caseKept) {
        const auto r =
            Kest({"create", "--json", dir / "out.bin", "-C", dir / "src", "b.txt", "B.TXT"});
        EXPECT_EQ(r.exitCode, 1);
        const auto j = kest::test::ParseJson(r.out);
        // Both names belong to a single clash, so the list has one element, with its entries in
        // the order of the arguments.
        ASSERT_EQ(j["clashes"].size(), 1u);
        EXPECT_EQ(j["clashes"][0]["entries"][0]["name"], "b.txt");
        EXPECT_EQ(j["clashes"][0]["entries"][1]["name"], "B.TXT");
    }
#if !defined(_WIN32)
    // A write that fails for a system reason (a file-size limit stands in for a full disk).
    kest::test::WriteFileBytes(dir / "src/big.dat", kest::test::RandomBytes(3'000'000, 9));
    // The archive name and the -C folder are relative to the working directory passed to
    // RunProcess below.
    const std::string script = "ulimit -f 1000 && exec '" + std::string(KEST_CLI_PATH) +
                               "' create --json out.bin -C src big.dat";
    const auto r = kest::test::RunProcess({"/bin/sh", "-c", script}, {}, dir.path());
    EXPECT_EQ(r.exitCode, 4);
    const auto j = kest::test::ParseJson(r.out);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["error"]["status"], 6); // a write failed
    // The number goes with the system's text in the message, so a program can tell the cause
    // without parsing words.
    EXPECT_TRUE(j["error"]["system_error"].is_number());
    EXPECT_NE(j["error"]["message"].get<std::string>().find("File too large"), std::string::npos);
#endif
}

} // namespace
