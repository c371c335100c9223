// The travik command line: usage, start-up failure, the temporary directory,
// the cleanup of temporary copies and locating the source, through the real
// binary where the process matters.
#include "app/EntryList.h"
#include "app/Travik.h"
#include "platform/FileSystem.h"
#include "support/Process.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using kest::test::RunProcess;
using kest::test::ScratchDir;

const std::string kUsage =
    "Updates an exported Norvane Job .bin file to 6.9 SP3 compatibility.\r\n\r\n"
    "Travik.exe source destination\r\n\r\n"
    "If the destination file already exists, it will be overwritten.\r\n\r\n"
    "The destination file name may be the same as the source,\r\n"
    "in this case an in-place conversion will be performed.\r\n";

#if defined(_WIN32)
// Windows: the temporary directory is GetTempPathA's, from TMP (or TEMP).
std::string PrivateDir(const ScratchDir& tmp) {
    return tmp.path();
}
std::vector<std::string> TempEnvironment(const ScratchDir& tmp) {
    return {"TMP=" + tmp.path(), "TEMP=" + tmp.path()};
}
#else
std::string PrivateDir(const ScratchDir& tmp) {
    return tmp.path() + "/travik-" + std::to_string(::geteuid());
}
std::vector<std::string> TempEnvironment(const ScratchDir& tmp) {
    return {"TMPDIR=" + tmp.path()};
}
#endif

kest::test::ProcessResult Travik(const ScratchDir& tmp, std::vector<std::string> args) {
    args.insert(args.begin(), KEST_TRAVIK_PATH);
    return RunProcess(args, TempEnvironment(tmp));
}

TEST(CommandLine, UsageWithFewerThanTwoArgumentsTouchesNothing) {
    const std::vector<std::vector<std::string>> cases = {{}, {"only-source.bin"}};
    for (const auto& args : cases) {
        ScratchDir tmp;
        auto r = Travik(tmp, args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "");
        // Not even the private temporary directory was made.
        EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    }
}

TEST(CommandLine, SourceThatCannotBeLocated) {
    ScratchDir tmp;
    ScratchDir work;
    ASSERT_TRUE(kest::test::WriteFileBytes(work / "real.bin", {1}));
    const std::vector<std::string> sources = {
        work / "*.bin",       // wildcard, even though a file matches
        work / "real.bi?",    // wildcard
        work / "missing.bin", // nothing there
    };
    for (const auto& src : sources) {
        SCOPED_TRACE(src);
        auto r = Travik(tmp, {src, work / "out.bin", "extra", "ignored"});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "Error locating file: " + src + "\n\a");
        EXPECT_FALSE(kest::platform::PathExists(work / "out.bin"));
    }
}

// Files in the temporary directory itself named like the copies are not the run's (its copies
// live in a folder of its own): they stay as they are, read-only ones and their modes included.
TEST(CommandLine, FilesNamedLikeTheCopiesInTheTemporaryDirectoryStay) {
    ScratchDir tmp;
    ScratchDir work;
    const std::string priv = PrivateDir(tmp);
#if !defined(_WIN32)
    ASSERT_EQ(::mkdir(priv.c_str(), 0700), 0);
#endif
    for (std::string_view name : travik::kEntryNames) {
        ASSERT_TRUE(kest::test::WriteFileBytes(priv + "/" + std::string(name), {'x'}));
    }
    const std::string task = priv + "/~task.dat";
    ASSERT_TRUE(kest::platform::SetAttributes(task, kest::platform::kAttrReadOnly));
    auto r = Travik(tmp, {work / "missing.bin", work / "out.bin"});
    EXPECT_EQ(r.exitCode, 2);
    for (std::string_view name : travik::kEntryNames) {
        EXPECT_EQ(kest::test::ReadFileBytes(priv + "/" + std::string(name)),
                  std::vector<std::uint8_t>{'x'})
            << name;
    }
    EXPECT_NE(kest::platform::GetAttributes(task) & kest::platform::kAttrReadOnly, 0u);
    EXPECT_FALSE(kest::platform::PathExists(kest::JobTableCopyFolder(priv)));
}

#if !defined(_WIN32) // no private directory on Windows
TEST(CommandLine, ALinkInPlaceOfThePrivateTemporaryDirectoryIsRefused) {
    ScratchDir tmp;
    ScratchDir victim;
    ScratchDir work;
    ASSERT_TRUE(kest::test::WriteFileBytes(victim / "~task.dat", {'v'}));
    ASSERT_EQ(::symlink(victim.path().c_str(), PrivateDir(tmp).c_str()), 0);
    auto r = Travik(tmp, {work / "missing.bin", work / "out.bin"});
    EXPECT_EQ(r.exitCode, travik::kExitNoTempDirectory);
    EXPECT_NE(r.out.find("temporary directory"), std::string::npos) << r.out;
    // The planted link led nowhere: the file behind it is untouched.
    EXPECT_EQ(kest::test::ReadFileBytes(victim / "~task.dat"), std::vector<std::uint8_t>{'v'});
}

#endif

bool FailingStartup() {
    return false;
}

TEST(CommandLine, StartupFailureGivesTheFatalMessageAndExit8) {
    ScratchDir work;
    std::string a0 = "travik", a1 = work / "in.bin", a2 = work / "out.bin";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int rc = travik::RunTravik(3, argv, travik::StartupHooks{&FailingStartup});
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 8);
    EXPECT_EQ(err, "Fatal Error: MFC initialization failed\n");
    EXPECT_EQ(out, "");
}

TEST(EntryList, TempCopyPathUsesOneSeparator) {
    EXPECT_EQ(travik::TempCopyPath("/tmp/x", "~task.dat"),
              std::string("/tmp/x") + kest::platform::kPathSeparator + "~task.dat");
    EXPECT_EQ(travik::kEntryNames.front(), "~bootoptions.dat");
    EXPECT_EQ(travik::kEntryNames[30], "~task.dat");
    EXPECT_EQ(travik::kEntryNames.back(), "~waittsk.dat");
}

} // namespace
