// Paths taken apart and put together.
#include "platform/FileSystem.h"
#include "platform/PathParts.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kest::platform;

// The path with '/' written as the native separator.
std::string Native(std::string p) {
    for (char& c : p) {
        if (c == '/') {
            c = kPathSeparator;
        }
    }
    return p;
}

TEST(PathParts, FolderNameAndLastSeparator) {
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
        std::size_t last;
    };
    const Case cases[] = {
        {"/jobs/a.bin", "/jobs", "a.bin", 5},
        {"a.bin", "", "a.bin", std::string::npos},
        {"/a.bin", "/", "a.bin", 0},
        {"//a.bin", "//", "a.bin", 1},
        {"jobs//a.bin", "jobs", "a.bin", 5},
        {"x/jobs/", "x/jobs", "", 6},
        {"/", "/", "", 0},
        {"", "", "", std::string::npos},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string path = Native(c.path);
        EXPECT_EQ(FolderPart(path), Native(c.folder));
        EXPECT_EQ(NamePart(path), c.name);
        EXPECT_EQ(LastSeparator(path), c.last);
    }
}

TEST(PathParts, SystemSeparators) {
#if defined(_WIN32)
    // Both separators, and a drive's root keeps its separator.
    EXPECT_EQ(FolderPart("C:/jobs\\a.bin"), "C:/jobs");
    EXPECT_EQ(FolderPart("C:\\a.bin"), "C:\\");
    EXPECT_EQ(NamePart("jobs/x\\a.bin"), "a.bin");
#else
    // A backslash is an ordinary byte of a POSIX name.
    EXPECT_EQ(FolderPart("/jobs/a\\b.bin"), "/jobs");
    EXPECT_EQ(NamePart("/jobs/a\\b.bin"), "a\\b.bin");
    EXPECT_EQ(LastSeparator("a\\b"), std::string::npos);
#endif
}

TEST(PathParts, SplitKeepsEmptyPartsAndTakesBothSeparators) {
    struct Case {
        const char* path;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"a\\b/c", {"a", "b", "c"}}, {"a\\\\b", {"a", "", "b"}},
        {"\\a\\", {"", "a", ""}},    {"", {""}},
        {"name", {"name"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(SplitPathParts(c.path), c.parts);
    }
}

TEST(PathParts, JoinNeverDoublesASeparator) {
    struct Case {
        const char* folder;
        const char* part;
        const char* joined;
    };
    const Case cases[] = {
        {"out", "a.txt", "out/a.txt"},
        {"out/", "a.txt", "out/a.txt"},
        {"", "a.txt", "a.txt"},
        {"out", "", "out"},
        {"/", "a", "/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " + " + c.part);
        EXPECT_EQ(JoinPath(Native(c.folder), c.part), Native(c.joined));
    }
    EXPECT_EQ(WithoutTrailingSeparators(Native("/tmp/x///")), Native("/tmp/x"));
    EXPECT_EQ(WithoutTrailingSeparators(Native("/")), "");
}

TEST(PathParts, CollapseSeparatorsMakesEachRunOne) {
    struct Case {
        const char* path;
        const char* collapsed;
    };
    const Case cases[] = {
        {"dir//job.3", "dir/job.3"},
        {"a///b//c/", "a/b/c/"},
        {"plain", "plain"},
        {"", ""},
#if defined(_WIN32)
        {"//server/share//job.3", "//server/share/job.3"}, // a network path keeps its pair
        {"C:\\\\jobs/\\job.3", "C:\\jobs/job.3"},
#else
        {"//jobs//job.3", "/jobs/job.3"},
        {"a\\\\b", "a\\\\b"}, // backslashes are bytes of the name
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(CollapseSeparators(Native(c.path)), Native(c.collapsed));
    }
}

// In a double-byte code page a trail byte 0x5C belongs to its character: it neither
// splits nor ends a folder. Only where the code page in force has such characters.
TEST(PathParts, TrailByteThatEqualsBackslashIsNoSeparator) {
    const std::string kanji = "\x95\x5c"; // a Shift-JIS character whose trail byte is '\'
    if (CharLength(kanji) != 2) {
        GTEST_SKIP() << "the code page in force has no double-byte characters";
    }
    const std::string path = "jobs\\" + kanji + ".bin";
    EXPECT_EQ(LastSeparator(path), 4u);
    EXPECT_EQ(NamePart(path), kanji + ".bin");
    EXPECT_EQ(FolderPart(path), "jobs");
    EXPECT_EQ(SplitPathParts(path), (std::vector<std::string>{"jobs", kanji + ".bin"}));
    EXPECT_EQ(JoinPath("dir\\" + kanji, "a"), "dir\\" + kanji + "\\a");
    EXPECT_EQ(CollapseSeparators(kanji + "\\\\a"), kanji + "\\a");
}

} // namespace
