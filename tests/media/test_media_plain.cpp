// The media object in its plain form: creation layout, the checks at open,
// raw transfers, the end position and the 32-bit address limit.
#include "media/CArchiveMedia.h"

#include "platform/Bytes.h"
#include "platform/Status.h"
#include "support/TestSupport.h"
#include "test_media_prompts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace kest {
namespace {

using test::PromptEvent;
using test::ScratchDir;
using test::ScriptedPrompts;

// The bytes are cleared as a whole, padding included, because one test compares two headers with
// memcmp.
ARCHIVE_HEADER BlankHeader() {
    ARCHIVE_HEADER header;
    std::memset(&header, 0, sizeof header);
    return header;
}

// A plain archive file made byte by byte: volume header, archive header, sub-header.
std::vector<std::uint8_t> PlainFile(std::uint32_t magic, std::uint32_t version,
                                    std::uint32_t revision, std::size_t archiveBytes = 2620) {
    std::vector<std::uint8_t> bytes(12 + archiveBytes, 0);
    StoreLE16(&bytes[0], 0x00F1);
    StoreLE32(&bytes[2], 1234);
    // The three fields end at byte 20 of the archive part, so a shorter file has no room for them
    // and stays zero there instead of being written past its end.
    if (archiveBytes >= 20) {
        StoreLE32(&bytes[12 + 0], magic);
        StoreLE32(&bytes[12 + 12], version);
        StoreLE32(&bytes[12 + 16], revision);
    }
    return bytes;
}

TEST(MediaPlain, FreshArchiveLayout) {
    ScratchDir dir;
    const std::string path = dir / "a.bin";
    CArchiveMedia media;
    // An object that has not opened anything yet reports itself as read-only.
    EXPECT_EQ(media.IsReadOnly(), 1);
    EXPECT_EQ(media.IsOpen(), 0);

    ARCHIVE_HEADER header = BlankHeader();
    header.flags = 0x40; // other bits are kept as given
    // The 11 bytes are the ten letters and the terminator. The old name must not survive:
    // CreateBasic replaces it with the file's name without extension, "a" for a.bin.
    std::memcpy(header.volume_name, "stale-name", 11);
    ASSERT_EQ(media.CreateBasic(path.c_str(), &header), KEST_OK);
    EXPECT_EQ(media.IsOpen(), 1);
    EXPECT_EQ(media.IsReadOnly(), 0);
    // 2080 bytes of header and 540 of sub-header; the 12-byte volume header is not part of archive
    // positions.
    EXPECT_EQ(media.GetEndPosition(), 2620);
    // CreateBasic fills in the caller's own structure too, so magic, version and name can be
    // checked here without reading the file.
    EXPECT_EQ(header.magic, ARCHIVE_MAGIC);
    EXPECT_EQ(header.version, 1u);
    EXPECT_EQ(header.revision, 0u);
    EXPECT_STREQ(header.volume_name, "a");
    ASSERT_EQ(media.Close(), KEST_OK);
    EXPECT_EQ(media.Close(), KEST_NOT_OPEN);

    const std::vector<std::uint8_t> bytes = test::ReadFileBytes(path);
    ASSERT_EQ(bytes.size(), 12u + 2620u);
    EXPECT_EQ(LoadLE16(&bytes[0]), 0x00F1);
    EXPECT_EQ(LoadLE16(&bytes[6]), 0);  // volume index
    EXPECT_EQ(LoadLE32(&bytes[8]), 0u); // volume size
    EXPECT_EQ(LoadLE32(&bytes[12]), 0x1A2B3C4Du);
    EXPECT_EQ(LoadLE32(&bytes[12 + 4]), 0x40u);
    EXPECT_EQ(LoadLE32(&bytes[12 + 12]), 1u);
    // Two bytes are compared so that the terminator is included, which rules out a leftover of the
    // longer old name right behind the "a".
    EXPECT_EQ(std::memcmp(&bytes[12 + 800], "a\0", 2), 0);
    for (std::size_t i = 12 + 2080; i < bytes.size(); ++i) {
        ASSERT_EQ(bytes[i], 0) << "sub-header byte " << i - 12 - 2080;
    }
    EXPECT_EQ(media.GetEndPosition(), 2620); // closing keeps it
}

// Each file is wrong in a way that tells which check ran first: the read of the complete header,
// then the magic, then version and revision.
TEST(MediaPlain, OpenChecksInOrder) {
    struct Case {
        const char* what;
        // A function instead of the bytes themselves, called once to write the file and again to
        // compare it after the open.
        std::function<std::vector<std::uint8_t>()> file;
        int readOnly;
        int status;
    };
    // 2079 is one byte less than the header needs. In the 100-byte file the magic is wrong as
    // well, and the status still has to be the failed read.
    const Case cases[] = {
        {"valid", [] { return PlainFile(ARCHIVE_MAGIC, 1, 0); }, 1, KEST_OK},
        {"valid, read-write", [] { return PlainFile(ARCHIVE_MAGIC, 1, 0); }, 0, KEST_OK},
        {"header cut short", [] { return PlainFile(ARCHIVE_MAGIC, 1, 0, 2079); }, 1,
         KEST_READ_FAILED},
        {"short and wrong magic: the read fails first", [] { return PlainFile(7, 1, 0, 100); }, 1,
         KEST_READ_FAILED},
        {"wrong magic", [] { return PlainFile(0x1A2B3C4E, 1, 0); }, 1, KEST_NOT_ARCHIVE},
        {"wrong magic and version: magic first", [] { return PlainFile(1, 2, 0); }, 0,
         KEST_NOT_ARCHIVE},
        {"version 2", [] { return PlainFile(ARCHIVE_MAGIC, 2, 0); }, 1, KEST_BAD_VERSION},
        {"revision 1", [] { return PlainFile(ARCHIVE_MAGIC, 1, 1); }, 0, KEST_BAD_VERSION},
        {"no volume header, read-write", [] { return std::vector<std::uint8_t>(3000, 0x41); }, 0,
         KEST_NOT_ARCHIVE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string path = dir / "x.bin";
        ASSERT_TRUE(test::WriteFileBytes(path, c.file()));
        ScriptedPrompts prompts;
        CArchiveMedia media;
        EXPECT_EQ(media.OpenArchiveFile(path.c_str(), c.readOnly), c.status);
        EXPECT_EQ(media.IsOpen(), c.status == KEST_OK ? 1 : 0);
        // The object keeps the mode that was asked for, even when the open failed.
        EXPECT_EQ(media.IsReadOnly(), c.readOnly);
        EXPECT_EQ(test::ReadFileBytes(path), c.file()); // opening never writes
        if (c.status == KEST_OK) {
            // A second open on an object in use is refused, and the header read that follows shows
            // that the first one still works.
            EXPECT_EQ(media.OpenArchiveFile(path.c_str(), c.readOnly), KEST_ALREADY_OPEN);
            ARCHIVE_HEADER header = BlankHeader();
            ASSERT_EQ(media.ReadArchiveHeader(&header), KEST_OK);
            EXPECT_EQ(header.magic, ARCHIVE_MAGIC);
            EXPECT_EQ(media.GetEndPosition(), 0); // reads never raise it
        }
    }
}

TEST(MediaPlain, MissingFile) {
    ScratchDir dir;
    const std::string path = dir / "missing.bin";
    {
        // Read-only: the volume set asks for the file; declining gives 8.
        ScriptedPrompts prompts;
        prompts.AnswerNo();
        CArchiveMedia media;
        EXPECT_EQ(media.OpenArchiveFile(path.c_str(), 1), KEST_NOT_ARCHIVE);
        // Asserted, because the next lines index the first event and would read out of bounds if
        // no prompt had come.
        ASSERT_EQ(prompts.events.size(), 1u);
        EXPECT_EQ(prompts.events[0].caption, "Find Media");
        EXPECT_EQ(prompts.events[0].text, FindMediaText(path));
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    {
        // Read-write: the file is made with its volume header only, then the
        // header read fails.
        ScriptedPrompts prompts;
        CArchiveMedia media;
        EXPECT_EQ(media.OpenArchiveFile(path.c_str(), 0), KEST_READ_FAILED);
        EXPECT_EQ(media.IsOpen(), 0);
        // Those 12 bytes are the volume header that opening for writing put there; the archive
        // header behind it is what could not be read.
        EXPECT_EQ(test::FileSizeOf(path), 12u);
        EXPECT_TRUE(prompts.events.empty());
    }
}

TEST(MediaPlain, ClosedAndReadOnlyRefusals) {
    ScratchDir dir;
    const std::string path = dir / "r.bin";
    char buffer[16] = {};
    ARCHIVE_HEADER header = BlankHeader();

    CArchiveMedia closed;
    EXPECT_EQ(closed.RawRead(0, buffer, 16), KEST_NOT_OPEN);
    EXPECT_EQ(closed.RawWrite(0, buffer, 16), KEST_NOT_OPEN);
    EXPECT_EQ(closed.ReadArchiveHeader(&header), KEST_NOT_OPEN);
    // The null pointer is passed on purpose: with nothing open, the state is checked before the
    // argument, while the open object further down answers the same call with KEST_NULL_ARGUMENT.
    EXPECT_EQ(closed.WriteArchiveHeader(nullptr), KEST_NOT_OPEN);
    EXPECT_EQ(closed.Close(), KEST_NOT_OPEN);
    EXPECT_EQ(closed.SetExeVersionInformation(nullptr), KEST_OK);
    // Creating and opening cannot complain about a closed object, so there the missing argument
    // itself is reported.
    EXPECT_EQ(closed.CreateBasic(path.c_str(), nullptr), KEST_NULL_ARGUMENT);
    EXPECT_EQ(closed.OpenArchiveFile(nullptr, 1), KEST_NULL_ARGUMENT);

    {
        CArchiveMedia media;
        ASSERT_EQ(media.CreateBasic(path.c_str(), &header), KEST_OK);
        // The object is busy with its first archive, so creating again is refused, even for the
        // same path.
        EXPECT_EQ(media.CreateBasic(path.c_str(), &header), KEST_ALREADY_OPEN);
        EXPECT_EQ(media.ReadArchiveHeader(nullptr), KEST_NULL_ARGUMENT);
        EXPECT_EQ(media.WriteArchiveHeader(nullptr), KEST_NULL_ARGUMENT);
        EXPECT_EQ(media.RawRead(0, nullptr, 1), KEST_NULL_ARGUMENT);
        EXPECT_EQ(media.RawWrite(0, nullptr, 1), KEST_NULL_ARGUMENT);
    } // the destructor closes

    const std::vector<std::uint8_t> before = test::ReadFileBytes(path);
    CArchiveMedia media;
    ASSERT_EQ(media.OpenArchiveFile(path.c_str(), 1), KEST_OK);
    EXPECT_EQ(media.IsReadOnly(), 1);
    EXPECT_EQ(media.RawWrite(0, buffer, 16), KEST_READ_ONLY);
    // On a writable archive a negative offset gives KEST_WRITE_FAILED, so the status here proves
    // that the mode is looked at before the offset or the count.
    EXPECT_EQ(media.RawWrite(-5, buffer, 0), KEST_READ_ONLY); // refused before any check
    // The header is read first so that a valid one is handed back, which leaves the read-only mode
    // as the reason for the refusal.
    ASSERT_EQ(media.ReadArchiveHeader(&header), KEST_OK);
    EXPECT_EQ(media.WriteArchiveHeader(&header), KEST_READ_ONLY);
    EXPECT_EQ(media.GetEndPosition(), 0);
    ASSERT_EQ(media.Close(), KEST_OK);
    EXPECT_EQ(test::ReadFileBytes(path), before);
}

TEST(MediaPlain, TransfersAndEndPosition) {
    ScratchDir dir;
    const std::string path = dir / "t.bin";
    CArchiveMedia media;
    ARCHIVE_HEADER header = BlankHeader();
    ASSERT_EQ(media.CreateBasic(path.c_str(), &header), KEST_OK);

    const std::vector<std::uint8_t> payload = test::RandomBytes(5000, 9);
    // The write starts well behind the end of the fresh archive at 2620, so it also covers writing
    // across a gap. It ends at 6765 + 5000 = 11765.
    ASSERT_EQ(media.RawWrite(6765, reinterpret_cast<const char*>(payload.data()), 5000), KEST_OK);
    EXPECT_EQ(media.GetEndPosition(), 6765 + 5000);
    // Writing lower down never lowers it.
    ASSERT_EQ(media.RawWrite(2620, reinterpret_cast<const char*>(payload.data()), 10), KEST_OK);
    EXPECT_EQ(media.GetEndPosition(), 6765 + 5000);
    // A zero-byte write changes no file but raises the end position.
    ASSERT_EQ(media.RawWrite(20000, reinterpret_cast<const char*>(payload.data()), 0), KEST_OK);
    EXPECT_EQ(media.GetEndPosition(), 20000);
    // The file ends where data was last written, 12 + 11765 = 11777 bytes, although the end
    // position already says 20000. The two are separate and must not be derived from one another.
    EXPECT_EQ(test::FileSizeOf(path), 12u + 6765u + 5000u);

    std::vector<char> back(5000);
    ASSERT_EQ(media.RawRead(6765, back.data(), 5000), KEST_OK);
    // The cast keeps the comparison right where char is signed: a byte such as 0xF0 would
    // otherwise be negative on one side and 240 on the other.
    EXPECT_TRUE(std::equal(back.begin(), back.end(), payload.begin(), [](char a, std::uint8_t b) {
        return static_cast<std::uint8_t>(a) == b;
    }));
    // Reading past the end of the data fails.
    EXPECT_EQ(media.RawRead(6765 + 4990, back.data(), 11), KEST_READ_FAILED);
    // Ten bytes from 11755 end exactly at 11765 and succeed; the eleventh in the read above has no
    // data behind it.
    EXPECT_EQ(media.RawRead(6765 + 4990, back.data(), 10), KEST_OK);

    // Header round trip.
    header.flags = 0x1234'0000;
    ASSERT_EQ(media.WriteArchiveHeader(&header), KEST_OK);
    ARCHIVE_HEADER again = BlankHeader();
    ASSERT_EQ(media.ReadArchiveHeader(&again), KEST_OK);
    // Compares the full 2080 bytes, so a field changed on the way in either direction would show
    // up, not just the flags.
    EXPECT_EQ(std::memcmp(&again, &header, sizeof header), 0);
    ASSERT_EQ(media.Close(), KEST_OK);

    // The end position survives Close and grows on reuse.
    ASSERT_EQ(media.OpenArchiveFile(path.c_str(), 0), KEST_OK);
    // An object that has written nothing reports 0 after opening, so the 20000 comes from the
    // earlier session of this same object, not from the file.
    EXPECT_EQ(media.GetEndPosition(), 20000);
    ASSERT_EQ(media.RawWrite(30000, reinterpret_cast<const char*>(payload.data()), 4), KEST_OK);
    EXPECT_EQ(media.GetEndPosition(), 30004);
    ASSERT_EQ(media.Close(), KEST_OK);
    ASSERT_EQ(media.CreateBasic((dir / "u.bin").c_str(), &header), KEST_OK);
    // The new archive ends at 2620, below the value already held, so the result stays at 30004.
    // The end position belongs to the object and is its highest so far.
    EXPECT_EQ(media.GetEndPosition(), 30004);
}

// Offsets at or above 2^32 (and below 0) are refused, never positioned by their
// low 32 bits onto the header.
TEST(MediaPlain, OffsetsOutsideTheThirtyTwoBitSpaceAreRefused) {
    ScratchDir dir;
    const std::string path = dir / "wrap.bin";
    CArchiveMedia media;
    ARCHIVE_HEADER header = BlankHeader();
    ASSERT_EQ(media.CreateBasic(path.c_str(), &header), KEST_OK);
    const std::vector<std::uint8_t> before = test::ReadFileBytes(path);

    const char junk[8] = {'J', 'U', 'N', 'K', 'J', 'U', 'N', 'K'};
    char buffer[8] = {};
    // 2^32 is the first offset that no longer fits in 32 bits; its low half is 0, the position of
    // the archive header.
    const std::int64_t four = std::int64_t{1} << 32;
    const struct {
        std::int64_t offset;
        std::uint32_t count;
    } refused[] = {{four, 8},
                   {four, 0},
                   {four + 12, 8},
                   {four - 4, 8},
                   {-1, 8},
                   {std::int64_t{1} << 40, 1},
                   {std::numeric_limits<std::int64_t>::min(), 0}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.offset);
        EXPECT_EQ(media.RawWrite(r.offset, junk, r.count), KEST_WRITE_FAILED);
        EXPECT_EQ(media.RawRead(r.offset, buffer, r.count), KEST_READ_FAILED);
    }
    // Refused writes must not raise the end position, so it is still that of the fresh archive.
    EXPECT_EQ(media.GetEndPosition(), 2620);
    ASSERT_EQ(media.Close(), KEST_OK);
    EXPECT_EQ(test::ReadFileBytes(path), before);
}

TEST(MediaPlain, TopOfTheThirtyTwoBitSpaceWorks) {
    ScratchDir dir;
    const std::string path = dir / "top.bin";
    CArchiveMedia media;
    ARCHIVE_HEADER header = BlankHeader();
    ASSERT_EQ(media.CreateBasic(path.c_str(), &header), KEST_OK);
    const char mark[8] = {'T', 'O', 'P', '-', 'E', 'N', 'D', '!'};
    // The last start at which 8 bytes still fit: the write ends at exactly 2^32, which is allowed
    // as an end though not as a start.
    const std::int64_t last = (std::int64_t{1} << 32) - 8;
    ASSERT_EQ(media.RawWrite(last, mark, 8), KEST_OK);
    EXPECT_EQ(media.GetEndPosition(), std::int64_t{1} << 32);
    // 2^31 is where a signed 32-bit offset would turn negative. A plain archive accepts it, while
    // one held in a container stops there.
    ASSERT_EQ(media.RawWrite(0x80000000, mark, 8), KEST_OK);
    ASSERT_EQ(media.Close(), KEST_OK);
    // The file is 4 GiB long with just a few bytes of it written, so the space it really takes
    // depends on whether the file system supports sparse files.
    EXPECT_EQ(test::FileSizeOf(path), 12u + (std::uint64_t{1} << 32));

    ASSERT_EQ(media.OpenArchiveFile(path.c_str(), 1), KEST_OK);
    char back[8] = {};
    ASSERT_EQ(media.RawRead(last, back, 8), KEST_OK);
    EXPECT_EQ(std::memcmp(back, mark, 8), 0);
    ASSERT_EQ(media.RawRead(0x80000000, back, 8), KEST_OK);
    EXPECT_EQ(std::memcmp(back, mark, 8), 0);
    // Reading the header last shows that neither high write wrapped around onto the start of the
    // archive.
    ARCHIVE_HEADER read = BlankHeader();
    ASSERT_EQ(media.ReadArchiveHeader(&read), KEST_OK);
    EXPECT_EQ(read.magic, ARCHIVE_MAGIC);
}

// A spanned plain archive lives in the numbered volumes of its own set: it is
// created with the header's volume size and opens again as it is.
TEST(MediaPlain, SpannedPlainArchiveRoundTrip) {
    ScratchDir dir;
    const std::string path = dir / "span.bin";
    const std::vector<std::uint8_t> payload = test::RandomBytes(9000, 21);
    {
        CArchiveMedia media;
        ARCHIVE_HEADER header = BlankHeader();
        header.flags = FLAG_SPANNED;
        // The size counts archive bytes in one volume without the 12-byte volume header, as the
        // file sizes checked below confirm.
        header.volume_size = 4096;
        ASSERT_EQ(media.CreateBasic(path.c_str(), &header), KEST_OK);
        EXPECT_EQ(header.flags, FLAG_SPANNED);
        EXPECT_STREQ(header.volume_name, "span");
        // The data runs from 2620 to 11620 and so crosses the volume borders at 4096 and 8192 in a
        // single call.
        ASSERT_EQ(media.RawWrite(2620, reinterpret_cast<const char*>(payload.data()), 9000),
                  KEST_OK);
    }
    EXPECT_EQ(test::FileSizeOf(path), 12u + 4096u);
    EXPECT_EQ(test::FileSizeOf(VolumeFileName(path, 1)), 12u + 4096u);
    // The last volume holds what is left over: 11620 - 8192 = 3428 bytes behind its header.
    EXPECT_EQ(test::FileSizeOf(VolumeFileName(path, 2)), 12u + (2620u + 9000u - 8192u));

    ScriptedPrompts prompts;
    CArchiveMedia media;
    // The first volume's path is enough. The numbered ones are found next to it, so the scripted
    // prompts must stay unused.
    ASSERT_EQ(media.OpenArchiveFile(path.c_str(), 1), KEST_OK);
    std::vector<char> back(9000);
    ASSERT_EQ(media.RawRead(2620, back.data(), 9000), KEST_OK);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), payload.begin(), [](char a, std::uint8_t b) {
        return static_cast<std::uint8_t>(a) == b;
    }));
    EXPECT_TRUE(prompts.events.empty());
}

TEST(MediaPlain, CreateFailures) {
    ScratchDir dir;
    ARCHIVE_HEADER header = BlankHeader();
    CArchiveMedia media;
    // A path that cannot be created (the parent is a file).
    ASSERT_TRUE(test::WriteFileBytes(dir / "file", {1}));
    // Using an ordinary file as the parent directory makes creation fail without depending on
    // access rights, which a privileged user would not be bound by.
    EXPECT_EQ(media.CreateBasic((dir / "file/a.bin").c_str(), &header), KEST_CREATE_FAILED);
    EXPECT_EQ(media.IsOpen(), 0);
    // The end position has not moved to 2620, so it is set only once an archive has really been
    // created.
    EXPECT_EQ(media.GetEndPosition(), 0);
    // The object is usable again after the failure.
    ASSERT_EQ(media.CreateBasic((dir / "ok.bin").c_str(), &header), KEST_OK);
}

} // namespace
} // namespace kest
