// The kest program's command line: help, version, usage errors, and the library
// calls it reports through (LibraryVersion, StatusText).
#include "KestTest.h"

#include "platform/LibraryInfo.h"
#include "platform/Status.h"
#include "platform/Terminal.h"

#include <gtest/gtest.h>

namespace {

using kest::test::Kest;

TEST(KestCommandLine, HelpOfEveryCommandGoesToStdoutWithExitZero) {
    for (const std::string cmd :
         {"list", "info", "test", "extract", "create", "compare", "convert", "version"}) {
        SCOPED_TRACE(cmd);
        const auto r = Kest({cmd, "--help"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.out.find("Usage: kest " + cmd), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    const auto top = Kest({"--help"});
    EXPECT_EQ(top.exitCode, 0);
    for (const char* cmd : {"list", "info", "test", "extract", "create", "compare", "convert"}) {
        EXPECT_NE(top.out.find(cmd), std::string::npos) << cmd;
    }
    // The exit-code table is part of the top-level help.
    EXPECT_NE(top.out.find("5  convert: at least one file was not converted"), std::string::npos);
}

TEST(KestCommandLine, VersionComesFromTheLibrary) {
    const std::string expected = std::string("kest ") + kest::LibraryVersion() + "\n";
    EXPECT_EQ(std::string(kest::LibraryVersion()), KEST_PROJECT_VERSION);
    for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"version"}}) {
        const auto r = Kest(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, expected);
    }
}

TEST(KestCommandLine, UsageErrorsExitOneWithAMessageOnStderr) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"list"},
        {"list", "a.bin", "--bogus"},
        {"create", "a.bin"},
        {"convert", "a.bin"},                          // neither -o nor --in-place
        {"convert", "a.bin", "-o", "x", "--in-place"}, // both
        {"convert", "a.bin", "-o", "x", "-j", "0"},
        {"create", "a.bin", "f", "--volume-size", "0"},
        {"create", "a.bin", "f", "--version-string", "A=B"}, // without --sfx
        {"extract", "a.bin", "--stdout", "-o", "x"},
        {"compare", "only-one.bin"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        const auto r = Kest(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
    }
}

TEST(KestCommandLine, MissingArchiveIsExitThreeWithTheStatusNameAndNumber) {
    kest::test::ScratchDir dir;
    kest::test::WriteFileBytes(dir / "not-an-archive.bin", std::vector<std::uint8_t>(5000, 'x'));
    for (const std::string cmd : {"list", "info", "test"}) {
        SCOPED_TRACE(cmd);
        const auto r = Kest({cmd, dir / "not-an-archive.bin"});
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_NE(r.err.find("KEST_"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("("), std::string::npos) << r.err;
        // Nothing at the path: said so, and no "Find Media" question for it.
        const auto missing = Kest({cmd, dir / "missing.bin"});
        EXPECT_EQ(missing.exitCode, 3);
        EXPECT_NE(missing.err.find("no such file"), std::string::npos) << missing.err;
    }
}

TEST(LibraryInfo, StatusTextNamesEveryStatusAndAcceptsUnknownNumbers) {
    EXPECT_EQ(kest::StatusText(kest::KEST_READ_FAILED).rfind("KEST_READ_FAILED (7): ", 0), 0u);
    EXPECT_STREQ(kest::StatusName(kest::KEST_NOT_ARCHIVE), "KEST_NOT_ARCHIVE");
    EXPECT_STREQ(kest::StatusName(kest::KEST_DESCRIPTOR_OPEN), "KEST_DESCRIPTOR_OPEN");
    for (int s : {2, 26, 99, -1}) {
        EXPECT_STREQ(kest::StatusName(s), "KEST_UNKNOWN_STATUS");
        EXPECT_NE(kest::StatusText(s).find("(" + std::to_string(s) + ")"), std::string::npos);
    }
    // Every defined status has its own name.
    for (int s = 0; s <= 27; ++s) {
        if (s != 2 && s != 26) {
            EXPECT_STRNE(kest::StatusName(s), "KEST_UNKNOWN_STATUS") << s;
        }
    }
}

TEST(SystemTextToUtf8, AsciiStaysAndUnconvertibleBytesBecomeReplacementCharacters) {
    EXPECT_EQ(kest::platform::SystemTextToUtf8("~task.dat"), "~task.dat");
#if !defined(_WIN32) // in Windows' single-byte code pages 0xFF is a letter
    // A lone 0xFF is no character in UTF-8 nor in the C locale.
    const std::string out = kest::platform::SystemTextToUtf8(std::string("a\xff"
                                                                         "b",
                                                                         3));
    EXPECT_EQ(out, "a\xEF\xBF\xBD"
                   "b");
#endif
}

} // namespace
