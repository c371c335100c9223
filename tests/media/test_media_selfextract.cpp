// The media object creating self-extracting archives: stub, stamped version
// strings, container behind the stub, and the external volume set.
#include "media/CArchiveMedia.h"

#include "platform/Bytes.h"
#include "platform/Resources.h"
#include "platform/Status.h"
#include "sfx/CVersionResource.h"
#include "support/TestSupport.h"
#include "test_media_prompts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace kest {
namespace {

using test::ScratchDir;
using test::ScriptedPrompts;

// Zeroing everything first leaves fields not set here at 0. The copy stops one byte short of the
// array, so a long name is cut and still terminated.
ARCHIVE_HEADER HeaderWith(std::uint32_t flags, std::uint32_t volumeSize, const char* name) {
    ARCHIVE_HEADER header;
    std::memset(&header, 0, sizeof header);
    header.flags = flags;
    header.volume_size = volumeSize;
    std::strncpy(header.volume_name, name, sizeof header.volume_name - 1);
    return header;
}

// Leaves info.count to the caller. The strings end properly only if info was zeroed beforehand,
// because the copies never touch the last byte of either array.
void SetEntry(EXE_VERSION_INFO& info, std::uint32_t i, const char* key, const char* value) {
    std::strncpy(info.entries[i].key, key, sizeof info.entries[i].key - 1);
    std::strncpy(info.entries[i].value, value, sizeof info.entries[i].value - 1);
}

// The container position recorded in the stub, and the container header there.
std::size_t ContainerOffset(const std::vector<std::uint8_t>& file) {
    EXPECT_GE(file.size(), 20u);
    EXPECT_EQ(file[0], 'M');
    EXPECT_EQ(file[1], 'Z');
    // Bytes 18 and 19 hold the position little-endian in units of 1024 bytes, so a stored 40 means
    // offset 40960.
    const std::size_t offset = std::size_t{LoadLE16(&file[18])} * 1024;
    EXPECT_GT(offset, 0u);
    EXPECT_LE(offset + 20, file.size());
    // The EXPECT_LE above records a failure but carries on; this guard is what keeps memcmp inside
    // the file.
    if (offset + 20 <= file.size()) {
        EXPECT_EQ(std::memcmp(&file[offset], "ZNAF", 4), 0);
    }
    return offset;
}

// Gives each test a scratch directory of its own and skips the test when resource 3000 is empty,
// since there is then no real stub to stamp and append to.
class SelfExtracting : public testing::Test {
protected:
    void SetUp() override {
        if (platform::FindAppResource(platform::kResourceTypeRcData, 3000).empty()) {
            GTEST_SKIP() << "no test stub (mingw-w64 missing)";
        }
    }
    ScratchDir dir;
};

TEST_F(SelfExtracting, CreatesStubAndContainerAndReopens) {
    const std::string path = dir / "job.exe";
    ASSERT_TRUE(test::WriteFileBytes(path, std::vector<std::uint8_t>(100000, 0xEE))); // replaced
    const std::vector<std::uint8_t> payload = test::RandomBytes(6000, 3);

    EXE_VERSION_INFO info{};
    // The entry with the empty key still counts towards info.count, so the count is 3 although two
    // strings are expected. Stopping at the gap would lose CompanyName.
    SetEntry(info, 0, "FileVersion", "2.5.0.17");
    SetEntry(info, 1, "", "skipped: no key");
    SetEntry(info, 2, "CompanyName", "Travik test");
    info.count = 3;
    {
        CArchiveMedia media;
        EXE_VERSION_INFO junk{};
        SetEntry(junk, 0, "Comments", "set before, replaced");
        junk.count = 1;
        // A second call replaces the whole earlier set, so "Comments" must not turn up in the
        // strings read back below. The null call reports KEST_OK and leaves the second set in
        // force.
        ASSERT_EQ(media.SetExeVersionInformation(&junk), KEST_OK);
        ASSERT_EQ(media.SetExeVersionInformation(&info), KEST_OK);
        ASSERT_EQ(media.SetExeVersionInformation(nullptr), KEST_OK); // ignored

        ARCHIVE_HEADER header = HeaderWith(FLAG_SELF_EXTRACTING, 0, "caller's");
        ASSERT_EQ(media.CreateBasic(path.c_str(), &header), KEST_OK);
        EXPECT_STREQ(header.volume_name, "caller's"); // kept without FLAG_SPANNED
        EXPECT_EQ(header.magic, ARCHIVE_MAGIC);
        EXPECT_EQ(media.IsReadOnly(), 0);
        // 2620 is the 2080-byte archive header plus the 540 bytes behind it. The write at 6765
        // then leaves a gap of 4145 bytes, and the archive ends at 12765.
        EXPECT_EQ(media.GetEndPosition(), 2620);
        ASSERT_EQ(media.RawWrite(6765, reinterpret_cast<const char*>(payload.data()), 6000),
                  KEST_OK);
        ASSERT_EQ(media.Close(), KEST_OK);
    }

    const std::vector<std::uint8_t> file = test::ReadFileBytes(path);
    const std::size_t container = ContainerOffset(file);
    EXPECT_EQ(container % 1024, 0u);

    CVersionResource version;
    ASSERT_EQ(version.LoadFromFile(path.c_str(), 1), 1);
    EXPECT_EQ(version.FileVersion(), (CVersionResource::Version{2, 5, 0, 17}));
    const CVersionResource::StringList expected = {{u"FileVersion", u"2.5.0.17"},
                                                   {u"CompanyName", u"Travik test"}};
    EXPECT_EQ(version.Strings(), expected);

    // Declared before media so that the handler outlives the object that may call it. No answer is
    // queued, so a question would be recorded and fail the last check.
    ScriptedPrompts prompts;
    CArchiveMedia media;
    ASSERT_EQ(media.OpenArchiveFile(path.c_str(), 1), KEST_OK);
    ARCHIVE_HEADER header;
    ASSERT_EQ(media.ReadArchiveHeader(&header), KEST_OK);
    EXPECT_EQ(header.flags, FLAG_SELF_EXTRACTING);
    std::vector<char> back(6000);
    ASSERT_EQ(media.RawRead(6765, back.data(), 6000), KEST_OK);
    EXPECT_EQ(std::memcmp(back.data(), payload.data(), 6000), 0);
    // Past the end of "KEDATA" is a failed read, not invented bytes.
    char byte = 0;
    EXPECT_EQ(media.RawRead(6765 + 6000, &byte, 1), KEST_READ_FAILED);
    EXPECT_TRUE(prompts.events.empty());
}

TEST_F(SelfExtracting, SpannedKeepsOnlyTheHeaderInTheContainer) {
    const std::string path = dir / "span.exe";
    const std::vector<std::uint8_t> payload = test::RandomBytes(2500, 8);
    {
        CArchiveMedia media;
        ARCHIVE_HEADER header = HeaderWith(FLAG_SELF_EXTRACTING | FLAG_SPANNED, 1000, "x");
        ASSERT_EQ(media.CreateBasic(path.c_str(), &header), KEST_OK);
        // With FLAG_SPANNED the caller's "x" is overwritten by the name of the first external
        // volume, the target name with .0 as its extension.
        EXPECT_STREQ(header.volume_name, "span.0");
        ASSERT_EQ(media.RawWrite(2620, reinterpret_cast<const char*>(payload.data()), 2500),
                  KEST_OK);
        EXPECT_EQ(media.GetEndPosition(), 2620 + 2500);
        ASSERT_EQ(media.Close(), KEST_OK);
    }
    // 540 + 2500 bytes from archive offset 2080 on: volumes 0..3 of 1000.
    EXPECT_EQ(test::FileSizeOf(dir / "span.0"), 1012u);
    EXPECT_EQ(test::FileSizeOf(dir / "span.1"), 1012u);
    EXPECT_EQ(test::FileSizeOf(dir / "span.2"), 1012u);
    // 3040 bytes fill three volumes of 1000 and leave 40. Each file adds a 12-byte volume header,
    // hence 1012 three times and then 52.
    EXPECT_EQ(test::FileSizeOf(dir / "span.3"), 12u + 40u);
    const std::vector<std::uint8_t> volume0 = test::ReadFileBytes(dir / "span.0");
    // Nothing was written to archive offsets 2080 to 2619. They are the first 540 data bytes of
    // volume 0, behind its header, and must be zeros.
    for (std::size_t i = 12; i < 12 + 540; ++i) {
        ASSERT_EQ(volume0[i], 0) << "sub-header byte " << i - 12;
    }
    // The container's "KEDATA" holds just the header.
    const std::vector<std::uint8_t> file = test::ReadFileBytes(path);
    const std::size_t container = ContainerOffset(file);
    // The 2500 payload bytes do not show in this sum: the container ends with the 2080-byte
    // archive header, and the rest went to the volumes.
    EXPECT_EQ(file.size(), container + 20 + 1548 + 2080);

    ScriptedPrompts prompts;
    CArchiveMedia media;
    ASSERT_EQ(media.OpenArchiveFile(path.c_str(), 1), KEST_OK);
    std::vector<char> back(2500);
    ASSERT_EQ(media.RawRead(2620, back.data(), 2500), KEST_OK);
    EXPECT_EQ(std::memcmp(back.data(), payload.data(), 2500), 0);
    EXPECT_TRUE(prompts.events.empty());
}

TEST_F(SelfExtracting, Failures) {
    // No resource of that id: 1, and the old target is gone.
    {
        const std::string path = dir / "none.exe";
        ASSERT_TRUE(test::WriteFileBytes(path, {1, 2, 3}));
        CArchiveMedia media;
        ARCHIVE_HEADER header = HeaderWith(FLAG_SELF_EXTRACTING, 0, "");
        EXPECT_EQ(media.CreateBasic(path.c_str(), &header, 4242), KEST_STUB_MISSING);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(media.IsOpen(), 0);
    }
    // A stub without a version resource: no container header is appended, and
    // the attach fails with 3; the bare stub stays.
    {
        // 40000 bytes, 64 past a multiple of 1024, so even padding to the next boundary would show
        // in the byte comparison below. There is no PE image behind the MZ mark to hold a version
        // resource.
        std::vector<std::uint8_t> notPe(39 * 1024 + 64, 0);
        notPe[0] = 'M';
        notPe[1] = 'Z';
        platform::RegisterAppResource(platform::kResourceTypeRcData, 4243, notPe);
        const std::string path = dir / "plain-stub.exe";
        CArchiveMedia media;
        ARCHIVE_HEADER header = HeaderWith(FLAG_SELF_EXTRACTING, 0, "");
        EXPECT_EQ(media.CreateBasic(path.c_str(), &header, 4243), KEST_CREATE_FAILED);
        EXPECT_EQ(test::ReadFileBytes(path), notPe);
        EXPECT_EQ(media.IsOpen(), 0);
        // Empties the id again so that the fake stub is not left for later tests; SetUp likewise
        // takes an empty resource as missing.
        platform::RegisterAppResource(platform::kResourceTypeRcData, 4243, {});
    }
    // The external volume set cannot be created (a directory has its name):
    // 3, and the container is released so the object can create again.
    {
        const std::string path = dir / "blocked.exe";
        std::filesystem::create_directory(dir / "blocked.0");
        CArchiveMedia media;
        ARCHIVE_HEADER header = HeaderWith(FLAG_SELF_EXTRACTING | FLAG_SPANNED, 0, "");
        EXPECT_EQ(media.CreateBasic(path.c_str(), &header), KEST_CREATE_FAILED);
        EXPECT_EQ(media.IsOpen(), 0);
        EXPECT_EQ(media.Close(), KEST_NOT_OPEN);
        ARCHIVE_HEADER again = HeaderWith(FLAG_SELF_EXTRACTING, 0, "");
        // Same object and same path, but without FLAG_SPANNED no external volume is needed, so the
        // directory named blocked.0 is no longer in the way.
        EXPECT_EQ(media.CreateBasic(path.c_str(), &again), KEST_OK);
    }
}

} // namespace
} // namespace kest
