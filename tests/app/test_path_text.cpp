// Splitting the paths the tool is given.
#include "app/PathText.h"
#include "platform/FileSystem.h"

#include <gtest/gtest.h>

namespace {

// Lets one table of '/' paths serve each platform: '/' becomes the platform's separator, and where
// that is already '/' the text comes back unchanged.
std::string Native(std::string p) {
    for (char& c : p) {
        if (c == '/') {
            c = kest::platform::kPathSeparator;
        }
    }
    return p;
}

TEST(PathText, DirectoryBaseNameAndTrailingSeparators) {
    struct Case {
        const char* path;
        const char* directory;
        const char* base;
        const char* stripped;
    };
    // A run of separators counts as one split point, so "jobs//a.bin" gives "jobs", yet stripping
    // leaves that inner pair alone. A trailing separator means an empty base name, with "/tmp/x/"
    // giving "/tmp/x" rather than "/tmp".
    const Case cases[] = {
        {"/jobs/a.bin", "/jobs", "a.bin", "/jobs/a.bin"},
        {"a.bin", ".", "a.bin", "a.bin"},
        {"/a.bin", "/", "a.bin", "/a.bin"},
        {"jobs//a.bin", "jobs", "a.bin", "jobs//a.bin"},
        {"/tmp/x/", "/tmp/x", "", "/tmp/x"},
        {"/tmp/x///", "/tmp/x", "", "/tmp/x"},
        {"", ".", "", ""},
    };
    for (const Case& c : cases) {
        // EXPECT failures don't end the loop, so the trace tells which row failed.
        SCOPED_TRACE(c.path);
        const std::string p = Native(c.path);
        EXPECT_EQ(travik::DirectoryOf(p), Native(c.directory));
        EXPECT_EQ(travik::BaseNameOf(p), Native(c.base));
        EXPECT_EQ(travik::StripTrailingSeparators(p), Native(c.stripped));
    }
#if defined(_WIN32)
    // A drive's root is "C:\", never "C:" (the drive's current folder).
    EXPECT_EQ(travik::DirectoryOf("C:\\a.bin"), "C:\\");
    // Skips Native to keep the separators mixed: the split falls at the backslash and the earlier
    // '/' stays as written.
    EXPECT_EQ(travik::DirectoryOf("C:/jobs\\a.bin"), "C:/jobs");
#endif
}

} // namespace
