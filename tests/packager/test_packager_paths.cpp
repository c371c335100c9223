// Entry names from local paths, and the directory walk of an output path.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "packager/PackagerPaths.h"
#include "support/TestSupport.h"

#if !defined(_WIN32)

namespace kest::test {
namespace {

namespace fs = std::filesystem;
using namespace kest::packager_paths;

TEST(PackagerPaths, EntryNameFromPathAndBase) {
    struct Case {
        const char* path;
        const char* base;
        const char* name;
    };
    const Case cases[] = {
        {"/t/SUB/a.txt", "/t", "SUB\\a.txt"},
        {"/t/SUB/a.txt", "/t/", "SUB\\a.txt"},
        {"/T/sub/a.txt", "/t", "sub\\a.txt"},
        {"/t/SUB/a.txt", "/other", "a.txt"},
        {"/t/SUB/a.txt", "/t/SUB/a.txt/more", "a.txt"}, // base longer than the path
        {"/tx/a.txt", "/t", "a.txt"},                   // a prefix, but not a directory
        {"/dir/x.dat", "", "dir\\x.dat"},               // empty base: the root
        {"x.dat", "", "x.dat"},
        {"x.dat", "/t", "x.dat"},
        {"rel/x.dat", "rel", "x.dat"},
        {"/t/", "/t", ""},
        {"/t/a\\b.txt", "/t", "a\\b.txt"}, // a backslash in a POSIX name stays as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " | " + c.base);
        EXPECT_EQ(EntryNameFromPath(c.path, c.base), c.name);
    }
}

TEST(PackagerPaths, EntryNameToLocalUsesTheNativeSeparator) {
    EXPECT_EQ(EntryNameToLocal("SUB\\deeper\\a.txt"), "SUB/deeper/a.txt");
    EXPECT_EQ(EntryNameToLocal("SUB/a.txt"), "SUB/a.txt");
    EXPECT_EQ(EntryNameToLocal("a.txt"), "a.txt");
}

TEST(PackagerPaths, DirectoryWalkCreatesEveryParentButNotTheFileName) {
    ScratchDir dir;
    CreateDirectoriesOf(dir / "a/b/c/file.txt");
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    EXPECT_FALSE(fs::exists(dir / "a/b/c/file.txt"));

    // Quoted: the text between the quotes; without the closing quote nothing at all.
    CreateDirectoriesOf("\"" + (dir / "q/r/file.txt") + "\"");
    EXPECT_TRUE(fs::is_directory(dir / "q/r"));
    CreateDirectoriesOf("\"" + (dir / "open/s/file.txt"));
    EXPECT_FALSE(fs::exists(dir / "open"));

    // A file in the way ends the walk.
    ASSERT_TRUE(WriteFileBytes(dir / "f", {1}));
    CreateDirectoriesOf(dir / "f/g/file.txt");
    EXPECT_FALSE(fs::exists(dir / "f/g"));

    // Nothing is made of a component that ends in a colon (a drive root elsewhere).
    CreateDirectoriesOf(dir / "x:/y/file.txt");
    EXPECT_FALSE(fs::exists(dir / "x:"));
}

} // namespace
} // namespace kest::test

#endif
