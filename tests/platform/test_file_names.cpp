// File identities, renames that never replace, directory listings: what a creation
// that must never destroy a user's file relies on.
#include "platform/FaultInjection.h"
#include "platform/FileSystem.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace kest::platform {
namespace {

using kest::test::ScratchDir;

std::vector<std::uint8_t> Bytes(const char* text) {
    return std::vector<std::uint8_t>(text, text + std::char_traits<char>::length(text));
}

// A rename that finds its target taken changes neither file; one that finds it free
// moves the file, identity and all.
TEST(RenameNoReplace, MovesOnlyOntoAFreeName) {
    enum class Target { Free, File, DanglingLink, Directory };
    struct Case {
        const char* what;
        Target target;
        bool moves;
    };
    const Case cases[] = {
        {"free name", Target::Free, true},
        {"existing file", Target::File, false},
#if !defined(_WIN32)
        {"dangling link", Target::DanglingLink, false},
#endif
        {"directory", Target::Directory, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string from = dir / "new";
        const std::string to = dir / "final";
        ASSERT_TRUE(kest::test::WriteFileBytes(from, Bytes("new")));
        FileIdentity before;
        ASSERT_TRUE(GetPathIdentity(from, before));
        switch (c.target) {
        case Target::Free:
            break;
        case Target::File:
            ASSERT_TRUE(kest::test::WriteFileBytes(to, Bytes("old")));
            break;
        case Target::DanglingLink:
            std::filesystem::create_symlink("nowhere", to);
            break;
        case Target::Directory:
            ASSERT_TRUE(MakeDirectory(to));
            break;
        }
        EXPECT_EQ(RenameNoReplace(from, to), c.moves);
        if (c.moves) {
            EXPECT_FALSE(PathExists(from));
            FileIdentity after;
            ASSERT_TRUE(GetPathIdentity(to, after));
            EXPECT_EQ(after, before);
            continue;
        }
        EXPECT_NE(LastErrorNumber(), 0);
        EXPECT_EQ(kest::test::ReadFileBytes(from), Bytes("new"));
        if (c.target == Target::File) {
            EXPECT_EQ(kest::test::ReadFileBytes(to), Bytes("old"));
        }
        EXPECT_FALSE(PathExists(dir / "nowhere"));
    }
}

TEST(RenameNoReplace, TheFaultSeamFailsItWithoutMoving) {
    ScratchDir dir;
    ASSERT_TRUE(kest::test::WriteFileBytes(dir / "a", Bytes("a")));
    ArmFault(FaultOp::Rename, 1);
    EXPECT_FALSE(RenameNoReplace(dir / "a", dir / "b"));
    DisarmFaults();
    EXPECT_TRUE(PathExists(dir / "a"));
    EXPECT_FALSE(PathExists(dir / "b"));
}

// One file has one identity under all its names and through an open handle; a copy
// has another; a link is itself, not its target.
TEST(FileIdentity, NamesOfOneFileShareItOthersDoNot) {
    ScratchDir dir;
    ASSERT_TRUE(kest::test::WriteFileBytes(dir / "a", Bytes("same")));
    ASSERT_TRUE(kest::test::WriteFileBytes(dir / "copy", Bytes("same")));
    std::filesystem::create_hard_link(dir / "a", dir / "hard");
    FileIdentity a, hard, copy, open;
    ASSERT_TRUE(GetPathIdentity(dir / "a", a));
    ASSERT_TRUE(GetPathIdentity(dir / "hard", hard));
    ASSERT_TRUE(GetPathIdentity(dir / "copy", copy));
    File f;
    ASSERT_TRUE(f.Open(dir / "a", Access::Read, Share::Read, Disposition::OpenExisting));
    ASSERT_TRUE(GetFileIdentity(f, open));
    EXPECT_EQ(a, hard);
    EXPECT_EQ(a, open);
    EXPECT_NE(a, copy);
#if !defined(_WIN32)
    std::filesystem::create_symlink("a", dir / "link");
    FileIdentity link;
    ASSERT_TRUE(GetPathIdentity(dir / "link", link));
    EXPECT_NE(link, a);
#endif
    FileIdentity missing;
    EXPECT_FALSE(GetPathIdentity(dir / "missing", missing));
    EXPECT_NE(LastErrorNumber(), 0);
    File closed;
    EXPECT_FALSE(GetFileIdentity(closed, missing));
}

TEST(ListDirectory, NamesEveryEntryButDotAndDotDot) {
    ScratchDir dir;
    ASSERT_TRUE(kest::test::WriteFileBytes(dir / "b.txt", {}));
    ASSERT_TRUE(kest::test::WriteFileBytes(dir / ".hidden", {}));
    ASSERT_TRUE(MakeDirectory(dir / "sub"));
    ASSERT_TRUE(kest::test::WriteFileBytes(dir / "sub/inner", {}));
    std::vector<std::string> names;
    ASSERT_TRUE(ListDirectory(dir.path(), names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "b.txt", "sub"}));
    ASSERT_TRUE(ListDirectory(dir / "sub", names));
    EXPECT_EQ(names, (std::vector<std::string>{"inner"}));
    ASSERT_TRUE(MakeDirectory(dir / "empty"));
    ASSERT_TRUE(ListDirectory(dir / "empty", names));
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(ListDirectory(dir / "missing", names));
    EXPECT_NE(LastErrorNumber(), 0);
    EXPECT_FALSE(ListDirectory(dir / "b.txt", names)); // a file is no directory
}

} // namespace
} // namespace kest::platform
