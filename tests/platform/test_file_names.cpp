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

// The bytes of the text without its terminating zero, so they compare equal to file contents.
std::vector<std::uint8_t> Bytes(const char* text) {
    return std::vector<std::uint8_t>(text, text + std::char_traits<char>::length(text));
}

// A rename that finds its target taken changes neither file; one that finds it free
// moves the file, identity and all.
TEST(RenameNoReplace, MovesOnlyOntoAFreeName) {
    enum class Target { Free, File, DanglingLink, Directory };
    struct Case {
        // One row per state of the target name; `moves` is the result expected from the rename and
        // also picks which checks follow it.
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
        // A fresh directory for each case, so that a target left by one row cannot make the name
        // taken in the next.
        ScratchDir dir;
        const std::string from = dir / "new";
        const std::string to = dir / "final";
        ASSERT_TRUE(kest::test::WriteFileBytes(from, Bytes("new")));
        // Taken before the rename and compared after it, which tells a real move from a copy
        // followed by a delete: a copy would have another identity.
        const ObjectIdentity before = IdentityOfPath(from, LinkRule::NoFollow);
        ASSERT_TRUE(before.valid);
        switch (c.target) {
        case Target::Free:
            break;
        case Target::File:
            ASSERT_TRUE(kest::test::WriteFileBytes(to, Bytes("old")));
            break;
        case Target::DanglingLink:
            // The link points to a name that does not exist. An existence check that follows links
            // would call this target free, though the name is taken.
            std::filesystem::create_symlink("nowhere", to);
            break;
        case Target::Directory:
            ASSERT_TRUE(MakeDirectory(to));
            break;
        }
        EXPECT_EQ(RenameNoReplace(from, to), c.moves);
        if (c.moves) {
            EXPECT_FALSE(PathExists(from));
            EXPECT_EQ(IdentityOfPath(to, LinkRule::NoFollow), before);
            continue;
        }
        // A refusal must leave an error number for the caller to report. The source is then
        // checked to be intact, and an existing target file to keep its old contents.
        EXPECT_NE(LastErrorNumber(), 0);
        EXPECT_EQ(kest::test::ReadFileBytes(from), Bytes("new"));
        if (c.target == Target::File) {
            EXPECT_EQ(kest::test::ReadFileBytes(to), Bytes("old"));
        }
        // Nothing may have been created through the dangling link either.
        EXPECT_FALSE(PathExists(dir / "nowhere"));
    }
}

// The source exists and the target is free, so only the armed fault can make this rename fail. The
// check on it is an EXPECT, which lets the test reach DisarmFaults even when it does not hold;
// otherwise the fault could stay armed for later tests.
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
// has another; a link is itself unless it is followed; what cannot be told equals nothing.
TEST(ObjectIdentity, NamesOfOneFileShareItOthersDoNot) {
    ScratchDir dir;
    ASSERT_TRUE(kest::test::WriteFileBytes(dir / "a", Bytes("same")));
    // The copy has the same contents as the first file, so an identity derived from contents would
    // fail the inequality below.
    ASSERT_TRUE(kest::test::WriteFileBytes(dir / "copy", Bytes("same")));
    std::filesystem::create_hard_link(dir / "a", dir / "hard");
    const ObjectIdentity a = IdentityOfPath(dir / "a");
    ASSERT_TRUE(a.valid);
    EXPECT_EQ(a, IdentityOfPath(dir / "hard", LinkRule::NoFollow));
    EXPECT_NE(a, IdentityOfPath(dir / "copy"));
    File f;
    ASSERT_TRUE(f.Open(dir / "a", Access::Read, Share::Read, Disposition::OpenExisting));
    // The path and the open handle must give equal identities, so that a caller can check that a
    // name still refers to the file it has open.
    EXPECT_EQ(a, IdentityOfFile(f));
#if !defined(_WIN32)
    std::filesystem::create_symlink("a", dir / "link");
    const ObjectIdentity link = IdentityOfPath(dir / "link", LinkRule::NoFollow);
    ASSERT_TRUE(link.valid);
    EXPECT_NE(link, a);
    EXPECT_EQ(IdentityOfPath(dir / "link", LinkRule::Follow), a);
#endif
    const ObjectIdentity missing = IdentityOfPath(dir / "missing");
    EXPECT_FALSE(missing.valid);
    EXPECT_NE(LastErrorNumber(), 0);
    // An invalid identity is unequal even to itself. Two failed lookups can therefore never pass
    // for the same file.
    EXPECT_NE(missing, missing);
    File closed;
    EXPECT_FALSE(IdentityOfFile(closed).valid);
}

TEST(ListDirectory, NamesEveryEntryButDotAndDotDot) {
    ScratchDir dir;
    ASSERT_TRUE(kest::test::WriteFileBytes(dir / "b.txt", {}));
    ASSERT_TRUE(kest::test::WriteFileBytes(dir / ".hidden", {}));
    ASSERT_TRUE(MakeDirectory(dir / "sub"));
    ASSERT_TRUE(kest::test::WriteFileBytes(dir / "sub/inner", {}));
    std::vector<std::string> names;
    ASSERT_TRUE(ListDirectory(dir.path(), names));
    // Sorted because the listing order is not part of what is tested. The file inside "sub" must
    // not appear, as the listing does not descend.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "b.txt", "sub"}));
    // The vector still holds three names here, so the single name expected shows that a listing
    // replaces the old contents. The empty directory below checks the same when there is nothing
    // to add.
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
