// kest create in every form it writes, read back by the test-support reader
// (which does not use the file packager), and its refusals.
#include "KestTest.h"

#include "platform/FileSystem.h"
#include "sfx/CVersionResource.h"
#include "support/HostFileSystem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

using kest::test::Kest;
using kest::test::ScratchDir;

struct LocalFile {
    std::string path; // relative to the base directory, with '/'
    std::string entry;
    std::vector<std::uint8_t> contents;
    std::uint32_t attributes;
    kest::platform::FileTimes times;
};

std::vector<LocalFile> MakeFiles(const std::string& base) {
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
    std::filesystem::create_directories(base + "/SUB");
    for (const auto& f : files) {
        const std::string local = base + "/" + f.path;
        EXPECT_TRUE(kest::test::WriteFileBytes(local, f.contents));
        kest::platform::File h;
        EXPECT_TRUE(h.Open(local, kest::platform::Access::ReadWrite, kest::platform::Share::None,
                           kest::platform::Disposition::OpenExisting));
        EXPECT_TRUE(h.SetTimes(f.times));
        h.Close();
        EXPECT_TRUE(kest::platform::SetAttributes(local, f.attributes));
    }
    return files;
}

struct FormCase {
    const char* name;
    std::vector<std::string> options;
    const char* form; // what kest info reports
    bool needsStub;
    bool severalVolumes;
};

TEST(KestCreate, EveryFormReadsBackWithNamesContentsTimesAndAttributes) {
    const std::string stub = KEST_TEST_STUB_PATH;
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
        ScratchDir dir;
        const auto files = MakeFiles(dir / "src");
        const std::string archive = dir / "out.bin";
        std::vector<std::string> args = {"create", archive, "-C", dir / "src"};
        for (const auto& f : files) {
            args.push_back(f.path);
        }
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = Kest(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, ""); // no progress line: standard error is no terminal here

        const auto read = kest::test::ReadJobArchive(archive);
        ASSERT_EQ(read.status, 0);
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
            if (want.times.creation != 0 && kest::test::KeepsCreationTimes()) {
                EXPECT_EQ(got.creation, want.times.creation);
            }
        }

        const auto info = kest::test::ParseJson(Kest({"info", "--json", archive}).out);
        ASSERT_TRUE(info.is_object());
        EXPECT_EQ(info["form"], c.form);
        std::size_t volumes = 0;
        for (const auto& v : info["volume_files"]) {
            volumes += v["role"] == "volume" ? 1 : 0;
        }
        if (c.severalVolumes) {
            EXPECT_GT(volumes, 1u);
            EXPECT_TRUE(info["volume_set_id"].is_number());
        }
    }
}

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
    std::map<std::u16string, std::u16string> strings(res.Strings().begin(), res.Strings().end());
    EXPECT_EQ(strings[u"CompanyName"], u"Example Works");
    EXPECT_EQ(strings[u"FileDescription"], u"Job export");
    EXPECT_EQ(kest::test::ReadJobArchive(archive).entries.size(), 1u);
}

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
    const std::vector<Case> cases = {
        {"directory", {"SUB"}, 1, "is a directory"},
        {"parent", {"../x"}, 1, "no absolute path"},
        {"absolute", {dir / "src/empty.dat"}, 1, "no absolute path"},
        {"twice", {"empty.dat", "./empty.dat"}, 1, "given twice"},
        {"missing", {"nope.dat"}, 4, "cannot read"},
        {"sfx bad stub", {"empty.dat", "--sfx", "--stub", dir / "src/empty.dat"}, 4, "stub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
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
    kest::test::WriteFileBytes(dir / "set.1", {4, 5});
    const auto v =
        Kest({"create", dir / "set.bin", "-C", dir / "src", "~task.dat", "--volume-size", "20000"});
    EXPECT_EQ(v.exitCode, 4);
    EXPECT_NE(v.err.find("exists"), std::string::npos) << v.err;
    EXPECT_FALSE(kest::platform::PathExists(dir / "set.bin"));
    EXPECT_EQ(kest::test::ReadFileBytes(dir / "set.1"), (std::vector<std::uint8_t>{4, 5}));
}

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
    ASSERT_GT(bytes.size(), 20u);
    EXPECT_EQ(bytes[0], 'M');
    const std::size_t containerAt = (bytes[18] | (bytes[19] << 8)) * std::size_t{1024};
    // (Stamping the version strings may change the stub's size a little.)
    EXPECT_GT(containerAt, kest::test::FileSizeOf(KEST_SFX_STUB_PATH) / 2);
    EXPECT_GT(kest::test::FileSizeOf(KEST_SFX_STUB_PATH) / 2,
              kest::test::FileSizeOf(KEST_TEST_STUB_PATH));
    const auto read = kest::test::ReadJobArchive(archive);
    ASSERT_EQ(read.status, 0);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].name, "~task.dat");
#endif
}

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

} // namespace
