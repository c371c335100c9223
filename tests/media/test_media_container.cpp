// The media object opening archives held in a container: bare, behind an "MZ"
// stub, and with the data in external volumes beside the container.
#include "media/CArchiveMedia.h"

#include "platform/Bytes.h"
#include "platform/Status.h"
#include "support/Container.h"
#include "support/TestSupport.h"
#include "test_media_prompts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace kest {
namespace {

using test::ContainerEntry;
using test::PromptEvent;
using test::ScratchDir;
using test::ScriptedPrompts;

// Archive bytes: a valid header (with the given flags and volume fields), a
// zero sub-header and `tail` bytes of pattern after it.
std::vector<std::uint8_t> ArchiveBytes(std::uint32_t flags, const std::string& volumeName,
                                       std::uint32_t volumeSize, std::size_t tail) {
    // Clearing the whole structure first gives the fields not set below a fixed value and puts a
    // terminator behind any volume name shorter than the field.
    ARCHIVE_HEADER header;
    std::memset(&header, 0, sizeof header);
    header.magic = ARCHIVE_MAGIC;
    header.version = ARCHIVE_VERSION;
    header.flags = flags;
    header.volume_size = volumeSize;
    // The copy is capped at the field size. A name that fills the field therefore ends up without
    // a terminator, which the bare-name test makes use of.
    std::memcpy(header.volume_name, volumeName.data(),
                std::min(volumeName.size(), sizeof header.volume_name));
    // The header takes 2080 bytes and the sub-header 540, so the pattern starts at 2620, the
    // position the tests read and write from.
    std::vector<std::uint8_t> bytes(sizeof header + sizeof(ARCHIVE_SUB_HEADER), 0);
    StoreRecord(bytes.data(), header);
    const std::vector<std::uint8_t> pattern = test::RandomBytes(tail, 99);
    bytes.insert(bytes.end(), pattern.begin(), pattern.end());
    return bytes;
}

// "KEDATA" comes last so that it can grow when written to, and the small entry ahead of it keeps
// archive offset 0 from being the container's first data.
std::vector<std::uint8_t> ContainerWith(std::vector<std::uint8_t> kedata) {
    return test::BuildContainer(
        {{"readme.txt", {'h', 'i'}, 0, 1}, {"KEDATA", std::move(kedata), 0, 1}});
}

// The media object works on char buffers while the test data is unsigned, hence the conversion.
// The range must lie inside v, as nothing here checks it.
std::vector<char> AsChars(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t n) {
    return std::vector<char>(v.begin() + static_cast<std::ptrdiff_t>(from),
                             v.begin() + static_cast<std::ptrdiff_t>(from + n));
}

TEST(MediaContainer, OpensBareAndBehindAStub) {
    const std::vector<std::uint8_t> archive = ArchiveBytes(0, "keep", 0, 3000);
    const std::vector<std::uint8_t> container = ContainerWith(archive);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> file;
    };
    const Case cases[] = {
        {"bare", container},
        {"behind a 2 KiB stub", test::WrapInStub(container, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both modes get a fresh directory and file, so the read-write round cannot profit from or
        // suffer by the read-only one.
        for (int readOnly : {1, 0}) {
            ScratchDir dir;
            const std::string path = dir / "job.exe";
            ASSERT_TRUE(test::WriteFileBytes(path, c.file));
            ScriptedPrompts prompts;
            CArchiveMedia media;
            ASSERT_EQ(media.OpenArchiveFile(path.c_str(), readOnly), KEST_OK);
            EXPECT_EQ(media.IsReadOnly(), readOnly);
            ARCHIVE_HEADER header;
            ASSERT_EQ(media.ReadArchiveHeader(&header), KEST_OK);
            EXPECT_STREQ(header.volume_name, "keep");
            std::vector<char> back(3000);
            // 2620 is the first byte of the pattern, so this reads exactly the 3000 tail bytes,
            // through to the end of the entry at 5620.
            ASSERT_EQ(media.RawRead(2620, back.data(), 3000), KEST_OK);
            EXPECT_EQ(back, AsChars(archive, 2620, 3000));
            // Past the end of "KEDATA" is a failed read, never stale bytes.
            EXPECT_EQ(media.RawRead(2620 + 2990, back.data(), 11), KEST_READ_FAILED);
            // The same start with one byte less ends exactly at 5620 and succeeds; the 11-byte
            // read above would have ended at 5621.
            EXPECT_EQ(media.RawRead(2620 + 2990, back.data(), 10), KEST_OK);
            ASSERT_EQ(media.Close(), KEST_OK);
            // Compared after Close, since that is where a changed entry length goes into the
            // directory. Opening for writing without writing must leave the container byte for
            // byte as it was.
            EXPECT_EQ(test::ReadFileBytes(path), c.file);
            EXPECT_TRUE(prompts.events.empty());
        }
    }
}

TEST(MediaContainer, ContainerWithoutArchiveEntry) {
    ScratchDir dir;
    const std::string path = dir / "other.exe";
    // The entry holds a valid archive under a name that merely begins with "KEDATA", so the lookup
    // has to match the whole name.
    const std::vector<std::uint8_t> file =
        test::BuildContainer({{"KEDATA2", ArchiveBytes(0, "", 0, 10), 0, 1}});
    ASSERT_TRUE(test::WriteFileBytes(path, file));
    CArchiveMedia media;
    EXPECT_EQ(media.OpenArchiveFile(path.c_str(), 1), KEST_NOT_ARCHIVE);
    EXPECT_EQ(media.IsOpen(), 0);
    // A failed open leaves the object closed, and closing it again is answered with an error
    // instead of being accepted.
    EXPECT_EQ(media.Close(), KEST_NOT_OPEN);
    // The container was released: the same object opens another archive.
    const std::string good = dir / "good.exe";
    ASSERT_TRUE(test::WriteFileBytes(good, ContainerWith(ArchiveBytes(0, "", 0, 10))));
    EXPECT_EQ(media.OpenArchiveFile(good.c_str(), 1), KEST_OK);
}

TEST(MediaContainer, HeaderChecksApplyToTheEntry) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> kedata;
        int status;
    };
    std::vector<std::uint8_t> badMagic = ArchiveBytes(0, "", 0, 0);
    // Flipping a single bit of the first byte is enough to break the magic; the rest of the header
    // stays valid.
    badMagic[0] ^= 1;
    std::vector<std::uint8_t> badVersion = ArchiveBytes(0, "", 0, 0);
    // The version sits at offset 12 with its low byte first, so this turns version 1 into 2 and
    // leaves the magic right, which makes the version check the one that answers.
    badVersion[12] = 2;
    std::vector<std::uint8_t> cut = ArchiveBytes(0, "", 0, 0);
    // 2000 bytes are 80 short of the header. Magic and version are still intact in them, so the
    // status can come from the incomplete read alone.
    cut.resize(2000);
    const Case cases[] = {
        {"header cut short", cut, KEST_READ_FAILED},
        {"wrong magic", badMagic, KEST_NOT_ARCHIVE},
        {"version 2", badVersion, KEST_BAD_VERSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string path = dir / "c.exe";
        ASSERT_TRUE(test::WriteFileBytes(path, ContainerWith(c.kedata)));
        CArchiveMedia media;
        EXPECT_EQ(media.OpenArchiveFile(path.c_str(), 0), c.status);
        EXPECT_EQ(media.IsOpen(), 0);
    }
}

TEST(MediaContainer, WritesGoToTheEntryAndCloseRecordsItsLength) {
    ScratchDir dir;
    const std::string path = dir / "w.exe";
    ASSERT_TRUE(test::WriteFileBytes(path, ContainerWith(ArchiveBytes(0, "", 0, 100))));
    const char data[6] = {'N', 'E', 'W', 'D', 'A', 'T'};
    {
        CArchiveMedia media;
        ASSERT_EQ(media.OpenArchiveFile(path.c_str(), 0), KEST_OK);
        ASSERT_EQ(media.RawWrite(2700, data, 6), KEST_OK); // "KEDATA" ends the file: it grows
        // The end position is where the furthest write ended, 2700 + 6, and not the length of the
        // entry, which already holds 2620 + 100 = 2720 bytes.
        EXPECT_EQ(media.GetEndPosition(), 2706);
        ASSERT_EQ(media.RawWrite(5000, data, 0), KEST_OK); // zero bytes: length becomes 5000
        EXPECT_EQ(media.GetEndPosition(), 5000);
        // Entry positions are signed 32-bit.
        EXPECT_EQ(media.RawWrite(0x7FFFFFFF, data, 1), KEST_WRITE_FAILED);
        char byte = 0;
        EXPECT_EQ(media.RawRead(0x80000000, &byte, 1), KEST_READ_FAILED);
        // The length is recorded on closing, and the checks below open the same file again, so
        // this has to come first.
        ASSERT_EQ(media.Close(), KEST_OK);
    }
    CArchiveMedia media;
    ASSERT_EQ(media.OpenArchiveFile(path.c_str(), 1), KEST_OK);
    char back[6] = {};
    ASSERT_EQ(media.RawRead(2700, back, 6), KEST_OK);
    EXPECT_EQ(std::memcmp(back, data, 6), 0);
    EXPECT_EQ(media.RawWrite(0, back, 1), KEST_READ_ONLY);
    ASSERT_EQ(media.Close(), KEST_OK);

    // Closing wrote the entry's final length into the directory.
    CZNAFileSystem container;
    // The container is read directly here, without the media object, so the length seen is the one
    // stored in the directory. This class reports success as 0, whereas the volume set in the
    // fixture below returns 1.
    ASSERT_EQ(container.ZNAopenFile(path.c_str(), 1), 0);
    ZNA_FIND_DATA find{};
    ASSERT_EQ(container.ZNAfindfirst("KEDATA", &find, 0), 0);
    // The zero-byte write at 5000 counts: the recorded length is 5000, although no data was
    // written beyond 2706.
    EXPECT_EQ(find.length, 5000u);
}

TEST(MediaContainer, EntryFollowedByAnotherCannotGrow) {
    ScratchDir dir;
    const std::string path = dir / "mid.exe";
    // The entry is 2620 + 10 = 2630 bytes long, and with "after" stored behind it there is no room
    // to extend it.
    const std::vector<std::uint8_t> archive = ArchiveBytes(0, "", 0, 10);
    ASSERT_TRUE(test::WriteFileBytes(
        path, test::BuildContainer({{"KEDATA", archive, 0, 1}, {"after", {1, 2, 3}, 0, 1}})));
    CArchiveMedia media;
    ASSERT_EQ(media.OpenArchiveFile(path.c_str(), 0), KEST_OK);
    const char data[4] = {'a', 'b', 'c', 'd'};
    ASSERT_EQ(media.RawWrite(2620, data, 4), KEST_OK); // inside the entry
    // 2628 + 4 would end at 2632, two bytes past the entry. The whole write is refused, and the
    // end position stays at 2624 from the write before.
    EXPECT_EQ(media.RawWrite(2628, data, 4), KEST_WRITE_FAILED);
    EXPECT_EQ(media.GetEndPosition(), 2624);
}

// "KEDATA" holds the header; everything from 2080 on lives in a volume set
// beside the container, named by the header.
class SpannedContainer : public testing::Test {
protected:
    // Lays out 2500 bytes in volumes of 1000, so job.0 and job.1 are full and job.2 holds 500. If
    // an assertion fails here, GoogleTest does not run the test body.
    void SetUp() override {
        path = dir / "job.exe";
        volumeData = test::RandomBytes(2500, 5);
        CVolumeSet set;
        ASSERT_EQ(set.SetFileName(dir / "job.0", 1000), 1);
        ASSERT_EQ(set.Open(1, 0), 1);
        ASSERT_EQ(set.Write(reinterpret_cast<const char*>(volumeData.data()), 2500), 1);
    }
    // The header's volume size of 1000 has to agree with the set made in SetUp. A failed assertion
    // leaves just this helper, not the calling test.
    void WriteContainer(const std::string& volumeName) {
        ASSERT_TRUE(test::WriteFileBytes(
            path, ContainerWith(ArchiveBytes(FLAG_SPANNED, volumeName, 1000, 0))));
    }

    // Declared first, so that the directory exists before SetUp uses it and goes away after the
    // other members.
    ScratchDir dir;
    std::string path;
    std::vector<std::uint8_t> volumeData;
};

TEST_F(SpannedContainer, OffsetsFrom2080GoToTheVolumesBesideTheArchive) {
    WriteContainer("job.0");
    ScriptedPrompts prompts; // the current directory is elsewhere: nothing may be asked
    {
        CArchiveMedia media;
        ASSERT_EQ(media.OpenArchiveFile(path.c_str(), 0), KEST_OK);
        std::vector<char> back(2500);
        // Archive offset 2080 is byte 0 of the volume data. The entry also has 540 zero bytes from
        // there on, so matching random data shows that the volumes answered.
        ASSERT_EQ(media.RawRead(2080, back.data(), 2500), KEST_OK);
        EXPECT_EQ(back, AsChars(volumeData, 0, 2500));
        // Below 2080 the entry answers, and a transfer is not split at 2080.
        ARCHIVE_HEADER header;
        ASSERT_EQ(media.ReadArchiveHeader(&header), KEST_OK);
        EXPECT_EQ(header.flags, FLAG_SPANNED);
        // Where a transfer starts decides who serves it. These 20 bytes reach 10 past 2080 and
        // still come out as the entry's zeros; the volumes would have given random data for the
        // second half.
        ASSERT_EQ(media.RawRead(2070, back.data(), 20), KEST_OK);
        EXPECT_EQ(std::vector<char>(back.begin(), back.begin() + 20), std::vector<char>(20, 0));

        const char mark[4] = {'M', 'A', 'R', 'K'};
        // Position 1998 of the volume data is byte 998 of volume 1, so "MA" fills the last two
        // bytes there and "RK" starts volume 2.
        ASSERT_EQ(media.RawWrite(2080 + 1998, mark, 4), KEST_OK); // crosses volumes 1 -> 2
        EXPECT_EQ(media.GetEndPosition(), 2080 + 2002);
        ASSERT_EQ(media.Close(), KEST_OK);
    }
    const std::vector<std::uint8_t> volume1 = test::ReadFileBytes(dir / "job.1");
    const std::vector<std::uint8_t> volume2 = test::ReadFileBytes(dir / "job.2");
    // A full volume file is its 12-byte header plus 1000 bytes of data, which is why the offsets
    // below add 12.
    ASSERT_EQ(volume1.size(), 1012u);
    EXPECT_EQ(volume1[12 + 998], 'M');
    EXPECT_EQ(volume1[12 + 999], 'A');
    EXPECT_EQ(volume2[12 + 0], 'R');
    EXPECT_EQ(volume2[12 + 1], 'K');
    EXPECT_TRUE(prompts.events.empty());
}

// The name comes from inside the archive, so separators of either kind, drive prefixes, dot names,
// an empty name and an unterminated one are refused instead of being joined to the archive's
// directory.
TEST_F(SpannedContainer, VolumeNameMustBeABareFileName) {
    const std::string noTerminator(VOLUME_NAME_CAPACITY, 'j');
    for (const std::string& name :
         {std::string("../job.0"), std::string("sub/job.0"), std::string("sub\\job.0"),
          std::string("C:job.0"), std::string(".."), std::string("."), std::string(""),
          noTerminator}) {
        SCOPED_TRACE(name.substr(0, 20));
        WriteContainer(name);
        ScriptedPrompts prompts;
        CArchiveMedia media;
        EXPECT_EQ(media.OpenArchiveFile(path.c_str(), 1), KEST_READ_FAILED);
        EXPECT_EQ(media.IsOpen(), 0);
        // Refusal happens before any volume is looked for, so no prompt appears. A well-formed
        // name whose file is missing does lead to one, as the next test shows.
        EXPECT_TRUE(prompts.events.empty());
    }
}

TEST_F(SpannedContainer, MissingExternalVolumeIsAskedFor) {
    WriteContainer("gone.0");
    ScriptedPrompts prompts;
    // Answers are queued before the call that needs them, because the prompt comes up inside
    // OpenArchiveFile.
    prompts.AnswerNo();
    CArchiveMedia media;
    EXPECT_EQ(media.OpenArchiveFile(path.c_str(), 1), KEST_READ_FAILED);
    // The path asked for is the header's volume name joined to the container's own directory,
    // independent of the current directory.
    EXPECT_EQ(prompts.events, (std::vector<PromptEvent>{{PromptEvent::YesNo, "Find Media",
                                                         FindMediaText(dir.path() + "/gone.0")}}));
    EXPECT_EQ(media.IsOpen(), 0);

    // Choosing the real volume 0 instead opens the archive.
    prompts.events.clear();
    prompts.AnswerYesAndChoose(dir / "job.0");
    // The object that has just failed is used again on purpose. The header still says "gone.0",
    // and the chosen job.0 takes its place.
    ASSERT_EQ(media.OpenArchiveFile(path.c_str(), 1), KEST_OK);
    char byte = 0;
    ASSERT_EQ(media.RawRead(2080, &byte, 1), KEST_OK);
    EXPECT_EQ(static_cast<std::uint8_t>(byte), volumeData[0]);
}

} // namespace
} // namespace kest
