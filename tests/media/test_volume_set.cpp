// Volume sets: file layout, naming, reopening, limits and the media prompts.
#include "media/CVolumeSet.h"

#include "platform/Bytes.h"
#include "platform/FaultInjection.h"
#include "platform/FileSystem.h"
#include "platform/Sync.h"
#include "support/TestSupport.h"
#include "test_media_prompts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace kest {
namespace {

using test::PromptEvent;
using test::ScratchDir;
using test::ScriptedPrompts;

std::vector<char> Pattern(std::size_t n, std::uint32_t seed) {
    const std::vector<std::uint8_t> bytes = test::RandomBytes(n, seed);
    return std::vector<char>(bytes.begin(), bytes.end());
}

// The 12 bytes at the front of a volume file, little-endian: marker at 0, set identifier at 2,
// index at 6, volume size at 8. The fields are decoded one by one because this struct has padding
// and cannot be laid over the bytes.
struct ParsedHeader {
    std::uint16_t marker;
    std::uint32_t setId;
    std::uint16_t index;
    std::uint32_t size;
};

ParsedHeader HeaderOf(const std::string& path) {
    const std::vector<std::uint8_t> bytes = test::ReadFileBytes(path);
    EXPECT_GE(bytes.size(), 12u) << path;
    // EXPECT_GE does not leave the function, so a short file needs this return; the caller then
    // gets an all-zero header.
    if (bytes.size() < 12) {
        return {};
    }
    return {LoadLE16(&bytes[0]), LoadLE32(&bytes[2]), LoadLE16(&bytes[6]), LoadLE32(&bytes[8])};
}

void PutHeader(std::vector<std::uint8_t>& bytes, std::uint16_t marker, std::uint32_t setId,
               std::uint16_t index, std::uint32_t size) {
    // Grows a short buffer to the header length but never cuts a longer one, so what lies behind
    // the header is kept.
    bytes.resize(std::max<std::size_t>(bytes.size(), 12));
    StoreLE16(&bytes[0], marker);
    StoreLE32(&bytes[2], setId);
    StoreLE16(&bytes[6], index);
    StoreLE32(&bytes[8], size);
}

TEST(VolumeNames, SplitAndDerive) {
    struct Case {
        const char* base;
        std::uint32_t index;
        const char* expected;
    };
    // Index 0 is the base name untouched, whatever its extension. Later volumes swap the last
    // extension for the index: a.b.c becomes a.b.65535, while the dot in dir.x belongs to the
    // directory and is left alone. The directory part already ends in a separator and joining adds
    // another, hence the doubled one.
    const Case cases[] = {
        {"/jobs/a.bin", 0, "/jobs/a.bin"},
        {"/jobs/a.bin", 1, "/jobs//a.1"},
        {"/jobs/a.bin", 2, "/jobs//a.2"},
        {"a.0", 1, "a.1"},
        {"a.0", 2, "a.2"},
        {"a", 12, "a.12"},
        {"dir.x/a", 3, "dir.x//a.3"},
        {"/j/a.b.c", 65535, "/j//a.b.65535"},
        {"rel/sub/vol.dat", 7, "rel/sub//vol.7"},
    };
    for (const Case& c : cases) {
        // The second separator of "//" is the native one.
        std::string expected = c.expected;
        if (const auto at = expected.find("//"); at != std::string::npos) {
            expected[at + 1] = platform::kPathSeparator;
        }
        EXPECT_EQ(VolumeFileName(c.base, c.index), expected) << c.base << " #" << c.index;
    }

    // Both separators split; the native one joins.
    const SplitPathParts parts = SplitPath("x\\jobs\\a.bin");
    // The directory keeps its trailing separator and the extension its dot, so the three parts put
    // end to end give the input again.
    EXPECT_EQ(parts.directory, "x\\jobs\\");
    EXPECT_EQ(parts.base, "a");
    EXPECT_EQ(parts.extension, ".bin");
    const SplitPathParts none = SplitPath("noext");
    EXPECT_EQ(none.directory, "");
    EXPECT_EQ(none.base, "noext");
    EXPECT_EQ(none.extension, "");
}

TEST(VolumeNames, FindMediaTextIsExact) {
    // The prompt tests below build their expected text with FindMediaText itself, so the wording,
    // including the "\n\r" order, is pinned here.
    EXPECT_EQ(FindMediaText("C:\\jobs\\\\a.1"),
              std::string("The file C:\\jobs\\\\a.1 couldn't be found and is required.\n\r"
                          "Would you like to browse for the file?"));
}

// Writing from position 0 in one request, then reading it all back from a
// fresh object that is told nothing about the volume size.
TEST(VolumeSet, LayoutOfWrittenSets) {
    struct Case {
        std::uint32_t volumeSize;
        std::size_t bytes;
        std::vector<std::uint64_t> fileSizes;
    };
    // 2500 bytes at size 1000 split into 1000, 1000 and 500, and each file adds its 12-byte
    // header. Size 0 means one volume without a limit. A set created without data still has volume
    // 0 with its header.
    const Case cases[] = {
        {1000, 2500, {1012, 1012, 512}},
        {1000, 1000, {1012, 12}}, // a full last volume is followed by a header-only one
        {1000, 999, {1011}},
        {1000, 2000, {1012, 1012, 12}},
        {0, 2500, {2512}},
        {1000, 0, {12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.volumeSize << ", " << c.bytes << " bytes");
        ScratchDir dir;
        const std::string base = dir / "set.bin";
        const std::vector<char> data = Pattern(c.bytes, 7);

        const std::uint32_t before = platform::TickCount();
        {
            CVolumeSet set;
            ASSERT_EQ(set.SetFileName(base, c.volumeSize), 1);
            // The first argument is 1 to create and 0 to open an existing set; the second is 1 for
            // read-only. SetFileName comes first because it supplies the name and the volume size.
            ASSERT_EQ(set.Open(1, 0), 1);
            ASSERT_EQ(set.Write(data.data(), static_cast<std::uint32_t>(data.size())), 1);
            EXPECT_EQ(set.GetVolumeCount(), c.fileSizes.size());
            EXPECT_EQ(set.Close(), 1);
            EXPECT_EQ(set.Close(), 0);
        }
        const std::uint32_t after = platform::TickCount();

        const std::uint32_t setId = HeaderOf(base).setId;
        // The set identifier comes from the tick count at creation, so it must lie between the
        // readings taken before and after.
        EXPECT_GE(setId, before);
        EXPECT_LE(setId, after);
        for (std::size_t i = 0; i < c.fileSizes.size(); ++i) {
            const std::string name = VolumeFileName(base, static_cast<std::uint32_t>(i));
            EXPECT_EQ(test::FileSizeOf(name), c.fileSizes[i]) << name;
            const ParsedHeader h = HeaderOf(name);
            EXPECT_EQ(h.marker, VOLUME_MARKER);
            EXPECT_EQ(h.setId, setId);
            EXPECT_EQ(h.index, i);
            // The header stores the configured volume size, not the amount of data in the file. A
            // short last volume therefore shows 1000 too, and a reader can learn the size from
            // volume 0.
            EXPECT_EQ(h.size, c.volumeSize);
        }
        EXPECT_FALSE(std::filesystem::exists(
            VolumeFileName(base, static_cast<std::uint32_t>(c.fileSizes.size()))));

        ScriptedPrompts prompts; // nothing may be asked
        CVolumeSet reader;
        ASSERT_EQ(reader.SetFileName(base, 0), 1);
        ASSERT_EQ(reader.Open(0, 1), 1);
        EXPECT_EQ(reader.GetVolumeSize(), c.volumeSize);
        EXPECT_EQ(reader.GetSetIdentifier(), setId);
        std::vector<char> back(c.bytes);
        ASSERT_EQ(reader.Read(back.data(), static_cast<std::uint32_t>(back.size())), 1);
        EXPECT_EQ(back, data);
        // Past the end of the data is a failed read, never a short success.
        char extra = 0;
        // With 1000 bytes at size 1000, position 1000 falls in volume 1, whose header-only file is
        // there to be opened. The read fails for want of data, without a question about a missing
        // volume.
        EXPECT_EQ(reader.Read(&extra, 1), 0);
        EXPECT_TRUE(prompts.events.empty());
    }
}

TEST(VolumeSet, SeekingBackWhileCreatingKeepsLaterVolumes) {
    ScratchDir dir;
    const std::string base = dir / "set.bin";
    std::vector<char> data = Pattern(2500, 3);
    CVolumeSet set;
    ASSERT_EQ(set.SetFileName(base, 1000), 1);
    ASSERT_EQ(set.Open(1, 0), 1);
    ASSERT_EQ(set.Write(data.data(), 2500), 1);
    // Back into volume 0, then across into volume 1 again.
    const std::vector<char> patch = Pattern(300, 4);
    ASSERT_EQ(set.Seek(900), 1);
    // 100 bytes finish volume 0 and 200 go to the start of volume 1. Volume 1 has to be reopened
    // with its contents kept: creating it afresh would lose the 800 bytes behind the patch.
    ASSERT_EQ(set.Write(patch.data(), 300), 1);
    EXPECT_EQ(set.GetPosition(), 1200u);
    ASSERT_EQ(set.Close(), 1);
    std::copy(patch.begin(), patch.end(), data.begin() + 900);

    EXPECT_EQ(test::FileSizeOf(base), 1012u);
    EXPECT_EQ(test::FileSizeOf(VolumeFileName(base, 1)), 1012u);
    EXPECT_EQ(test::FileSizeOf(VolumeFileName(base, 2)), 512u);

    CVolumeSet reader;
    ASSERT_EQ(reader.SetFileName(base, 0), 1);
    ASSERT_EQ(reader.Open(0, 1), 1);
    std::vector<char> back(2500);
    ASSERT_EQ(reader.Read(back.data(), 2500), 1);
    EXPECT_EQ(back, data);
}

TEST(VolumeSet, ReadWriteOpenKeepsIdentifierAndAppends) {
    ScratchDir dir;
    const std::string base = dir / "set.bin";
    const std::vector<char> data = Pattern(1500, 5);
    std::uint32_t setId = 0;
    {
        CVolumeSet set;
        ASSERT_EQ(set.SetFileName(base, 1000), 1);
        ASSERT_EQ(set.Open(1, 0), 1);
        ASSERT_EQ(set.Write(data.data(), 1500), 1);
        setId = set.GetSetIdentifier();
    }
    CVolumeSet set;
    ASSERT_EQ(set.SetFileName(base, 0), 1);
    ASSERT_EQ(set.Open(0, 0), 1);
    EXPECT_EQ(set.GetVolumeSize(), 1000u);
    ASSERT_EQ(set.Seek(2400), 1); // volume 2 does not exist yet: made with the set's identifier
    ASSERT_EQ(set.Write(data.data(), 100), 1);
    ASSERT_EQ(set.Close(), 1);
    // Moving on to volume 2 does not fill up volume 1, which keeps its 500 bytes. Position 2400 is
    // offset 400 in volume 2, and the 100 bytes written there bring it to 500.
    EXPECT_EQ(test::FileSizeOf(VolumeFileName(base, 1)), 512u);
    EXPECT_EQ(test::FileSizeOf(VolumeFileName(base, 2)), 12u + 500u);
    EXPECT_EQ(HeaderOf(VolumeFileName(base, 2)).setId, setId);
    EXPECT_EQ(HeaderOf(VolumeFileName(base, 2)).index, 2);
}

TEST(VolumeSet, WrongMarkerOnReadWriteOpenFailsWithoutAsking) {
    ScratchDir dir;
    const std::string base = dir / "bad.bin";
    std::vector<std::uint8_t> bytes(40, 0x55);
    // Index 0 and size 0 fit an unlimited volume 0, so the marker is what gets this file refused.
    PutHeader(bytes, 0x00F2, 1, 0, 0);
    ASSERT_TRUE(test::WriteFileBytes(base, bytes));
    ScriptedPrompts prompts;
    CVolumeSet set;
    ASSERT_EQ(set.SetFileName(base, 0), 1);
    // A read-write open shows the message and gives up. On a read-only open the same message is
    // followed by the Find Media question, as the next test shows.
    EXPECT_EQ(set.Open(0, 0), 0);
    EXPECT_EQ(set.IsOpen(), 0);
    const std::vector<PromptEvent> expected = {
        {PromptEvent::Message, "Incorrect Media",
         "That is not the correct media, please try again."}};
    EXPECT_EQ(prompts.events, expected);
    EXPECT_EQ(test::ReadFileBytes(base), bytes); // nothing written
}

TEST(VolumeSet, ShortFileIsTheWrongMedia) {
    ScratchDir dir;
    const std::string base = dir / "short.bin";
    // Five bytes cannot hold the 12-byte header. That counts as wrong media rather than as a
    // missing file, so the message comes before the question.
    ASSERT_TRUE(test::WriteFileBytes(base, {0xF1, 0x00, 1, 2, 3}));
    ScriptedPrompts prompts;
    prompts.AnswerNo();
    CVolumeSet set;
    ASSERT_EQ(set.SetFileName(base, 0), 1);
    EXPECT_EQ(set.Open(0, 1), 0);
    ASSERT_EQ(prompts.events.size(), 2u);
    EXPECT_EQ(prompts.events[0].text, "That is not the correct media, please try again.");
    EXPECT_EQ(prompts.events[1].text, FindMediaText(base));
}

TEST(VolumeSet, StateRules) {
    ScratchDir dir;
    const std::string base = dir / "s.bin";
    CVolumeSet set;
    char byte = 1;
    // Before Open these calls report failure, and the set identifier reads as all ones.
    EXPECT_EQ(set.Seek(0), 0);
    EXPECT_EQ(set.Read(&byte, 1), 0);
    EXPECT_EQ(set.Write(&byte, 1), 0);
    EXPECT_EQ(set.GetSetIdentifier(), 0xFFFFFFFFu);
    ASSERT_EQ(set.SetFileName(base, 0), 1);
    ASSERT_EQ(set.Open(1, 0), 1);
    EXPECT_EQ(set.Open(1, 0), 0);
    // An open set refuses a new name and keeps the old one; after Close the name can be changed
    // again. Writing zero bytes to an open set counts as success.
    EXPECT_EQ(set.SetFileName(dir / "other.bin", 0), 0);
    EXPECT_EQ(set.GetFileName(), base);
    EXPECT_EQ(set.Write(&byte, 0), 1);
    ASSERT_EQ(set.Close(), 1);
    // A create into a directory that does not exist fails without asking.
    ScriptedPrompts prompts;
    ASSERT_EQ(set.SetFileName(dir / "missing/s.bin", 0), 1);
    EXPECT_EQ(set.Open(1, 0), 0);
    EXPECT_TRUE(prompts.events.empty());
}

// Volume indexes are 16 bits: a position past volume 65535 must not wrap onto
// volume 0 and overwrite its header.
TEST(VolumeSet, RefusesIndexesPast65535) {
    ScratchDir dir;
    const std::string base = dir / "tiny.bin";
    CVolumeSet set;
    // One data byte per volume makes position and volume index the same number, so Seek(n)
    // addresses volume n and the 16-bit limit is within easy reach.
    ASSERT_EQ(set.SetFileName(base, 1), 1);
    ASSERT_EQ(set.Open(1, 0), 1);
    const char byte = 'x';
    ASSERT_EQ(set.Write(&byte, 1), 1); // volume 0 full, volume 1 made
    const std::vector<std::uint8_t> volume0 = test::ReadFileBytes(base);
    EXPECT_EQ(set.Seek(65536), 0);
    EXPECT_EQ(set.Seek(65536u * 3u), 0);
    EXPECT_EQ(test::ReadFileBytes(base), volume0);
    // The last addressable volume still works; filling it needs volume 65536.
    ASSERT_EQ(set.Seek(65535), 1);
    // A full volume makes its successor at once, and index 65536 is not allowed, so the call
    // reports failure. Volume 65535 itself exists by then, with a proper header.
    EXPECT_EQ(set.Write(&byte, 1), 0);
    EXPECT_EQ(HeaderOf(VolumeFileName(base, 65535)).index, 65535);
    EXPECT_EQ(test::ReadFileBytes(base), volume0);
}

// Positions inside one volume file are 64-bit: the whole 32-bit range of a
// single-volume set works, and nothing wraps at 2^32.
TEST(VolumeSet, FullThirtyTwoBitRangeInOneFile) {
    ScratchDir dir;
    const std::string base = dir / "big.bin";
    CVolumeSet set;
    ASSERT_EQ(set.SetFileName(base, 0), 1);
    ASSERT_EQ(set.Open(1, 0), 1);
    const std::vector<char> head = Pattern(16, 1);
    const std::vector<char> tail = Pattern(16, 2);
    ASSERT_EQ(set.Write(head.data(), 16), 1);
    // From here on the position no longer fits a signed 32-bit offset.
    ASSERT_EQ(set.Seek(0x80000000u), 1);
    ASSERT_EQ(set.Write(tail.data(), 16), 1);
    ASSERT_EQ(set.Seek(0xFFFFFFF0u), 1);
    ASSERT_EQ(set.Write(tail.data(), 16), 1); // ends exactly at 2^32
    EXPECT_EQ(set.Write(head.data(), 1), 0);  // would pass 2^32
    // One byte is left before 2^32, so a two-byte write has to be refused.
    ASSERT_EQ(set.Seek(0xFFFFFFFFu), 1);
    EXPECT_EQ(set.Write(head.data(), 2), 0);
    ASSERT_EQ(set.Close(), 1);
    // With its header the file is 12 bytes longer than 2^32, so offsets in the file can need more
    // than 32 bits where the set position does not.
    EXPECT_EQ(test::FileSizeOf(base), 12u + (std::uint64_t{1} << 32));

    CVolumeSet reader;
    ASSERT_EQ(reader.SetFileName(base, 0), 1);
    ASSERT_EQ(reader.Open(0, 1), 1);
    std::vector<char> back(16);
    ASSERT_EQ(reader.Read(back.data(), 16), 1);
    // Had a write near the top wrapped around, it would have landed on these first bytes.
    EXPECT_EQ(back, head);
    ASSERT_EQ(reader.Seek(0x80000000u), 1);
    ASSERT_EQ(reader.Read(back.data(), 16), 1);
    EXPECT_EQ(back, tail);
    ASSERT_EQ(reader.Seek(0xFFFFFFF0u), 1);
    ASSERT_EQ(reader.Read(back.data(), 16), 1);
    EXPECT_EQ(back, tail);
}

// A three-volume set whose volume 1 went missing, with two decoys: a copy of
// volume 2 (wrong index) and volume 1 of another set.
class VolumePrompts : public testing::Test {
protected:
    void SetUp() override {
        base = dir / "job.bin";
        data = Pattern(2500, 11);
        CVolumeSet set;
        ASSERT_EQ(set.SetFileName(base, 1000), 1);
        ASSERT_EQ(set.Open(1, 0), 1);
        ASSERT_EQ(set.Write(data.data(), 2500), 1);
        ASSERT_EQ(set.Close(), 1);
        volume1 = VolumeFileName(base, 1);
        moved = dir / "elsewhere.vol";
        // Renamed rather than deleted, so that the right file can be offered later under another
        // name.
        std::filesystem::rename(volume1, moved);

        wrongIndex = dir / "wrong-index.vol";
        std::filesystem::copy_file(VolumeFileName(base, 2), wrongIndex);
        otherSet = dir / "other-set.vol";
        std::vector<std::uint8_t> other = test::ReadFileBytes(moved);
        // Raises only the set identifier by one. Marker and index 1 still fit, so a refusal must
        // come from the identifier.
        StoreLE32(&other[2], LoadLE32(&other[2]) + 1);
        ASSERT_TRUE(test::WriteFileBytes(otherSet, other));
    }

    static PromptEvent Find(const std::string& name) {
        return {PromptEvent::YesNo, "Find Media", FindMediaText(name)};
    }
    static PromptEvent Dialog() { return {PromptEvent::ChooseFile, "", "All Files (*.*)|*.*||"}; }

    ScratchDir dir;
    std::string base, volume1, moved, wrongIndex, otherSet;
    std::vector<char> data;
};

TEST_F(VolumePrompts, WrongIndexThenOtherSetThenRightOneAndRemembered) {
    ScriptedPrompts prompts;
    prompts.AnswerYesAndChoose(wrongIndex);
    prompts.AnswerYesAndChoose(otherSet);
    prompts.AnswerYesAndChoose(moved);

    CVolumeSet set;
    ASSERT_EQ(set.SetFileName(base, 0), 1);
    // Opening needs volume 0 alone, so the three rounds of questions start inside Read, when it
    // crosses position 1000.
    ASSERT_EQ(set.Open(0, 1), 1);
    std::vector<char> back(2500);
    ASSERT_EQ(set.Read(back.data(), 2500), 1);
    EXPECT_EQ(back, data);

    // Each new question names the path tried last, not the original volume name. The copy of
    // volume 2 gets the general message and the volume of the other set its own; the right file
    // ends the search without a message.
    const std::vector<PromptEvent> expected = {
        Find(volume1),
        Dialog(),
        {PromptEvent::Message, "Incorrect Media",
         "That is not the correct media, please try again."},
        Find(wrongIndex),
        Dialog(),
        {PromptEvent::Message, "Incorrect Media", "This media belongs to a different set!"},
        Find(otherSet),
        Dialog(),
    };
    EXPECT_EQ(prompts.events, expected);
    EXPECT_EQ(prompts.lastDialog.defaultExtension, "");
    EXPECT_EQ(prompts.lastDialog.initialName, "");
    EXPECT_EQ(prompts.lastDialog.flags, 6u);

    // Back to volume 0 and into volume 1 again: the choice is reused, also
    // across Close and Open of the same object.
    prompts.events.clear();
    // The queued answers are used up by now, so another question would be answered No and fail the
    // Seek as well as being recorded.
    ASSERT_EQ(set.Seek(10), 1);
    ASSERT_EQ(set.Seek(1500), 1);
    ASSERT_EQ(set.Read(back.data(), 10), 1);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 10, data.begin() + 1500));
    ASSERT_EQ(set.Close(), 1);
    ASSERT_EQ(set.SetFileName(base, 0), 1);
    ASSERT_EQ(set.Open(0, 1), 1);
    ASSERT_EQ(set.Seek(1200), 1);
    ASSERT_EQ(set.Read(back.data(), 10), 1);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 10, data.begin() + 1200));
    EXPECT_TRUE(prompts.events.empty());
}

TEST_F(VolumePrompts, DeclineOrCancelFailsTheRead) {
    {
        ScriptedPrompts prompts;
        prompts.AnswerNo();
        CVolumeSet set;
        ASSERT_EQ(set.SetFileName(base, 0), 1);
        ASSERT_EQ(set.Open(0, 1), 1);
        std::vector<char> back(2500);
        EXPECT_EQ(set.Read(back.data(), 2500), 0);
        EXPECT_EQ(prompts.events, std::vector<PromptEvent>{Find(volume1)});
        // The set stays open; another volume can still be reached.
        ASSERT_EQ(set.Seek(2100), 1);
        ASSERT_EQ(set.Read(back.data(), 400), 1);
        EXPECT_TRUE(std::equal(back.begin(), back.begin() + 400, data.begin() + 2100));
    }
    {
        ScriptedPrompts prompts;
        prompts.AnswerYesAndChoose(std::nullopt);
        CVolumeSet set;
        ASSERT_EQ(set.SetFileName(base, 0), 1);
        ASSERT_EQ(set.Open(0, 1), 1);
        // Seek alone already needs volume 1 and asks for it. Cancelling the dialog ends the
        // search, with no message and no second question.
        EXPECT_EQ(set.Seek(1000), 0);
        EXPECT_EQ(prompts.events, (std::vector<PromptEvent>{Find(volume1), Dialog()}));
    }
}

TEST_F(VolumePrompts, ChosenPathThatCannotBeOpenedAsksAgain) {
    ScriptedPrompts prompts;
    const std::string nowhere = dir / "no-such-file";
    prompts.AnswerYesAndChoose(nowhere);
    prompts.AnswerYesAndChoose(moved);
    CVolumeSet set;
    ASSERT_EQ(set.SetFileName(base, 0), 1);
    ASSERT_EQ(set.Open(0, 1), 1);
    // A path that cannot be opened is not treated as wrong media: no message appears, and the next
    // question names that path.
    ASSERT_EQ(set.Seek(1000), 1);
    EXPECT_EQ(prompts.events,
              (std::vector<PromptEvent>{Find(volume1), Dialog(), Find(nowhere), Dialog()}));
}

TEST_F(VolumePrompts, MissingVolumeZeroIsAskedForOnReadOnlyOpen) {
    const std::string gone = dir / "gone.bin";
    ScriptedPrompts prompts;
    prompts.AnswerYesAndChoose(base);
    CVolumeSet set;
    ASSERT_EQ(set.SetFileName(gone, 0), 1);
    ASSERT_EQ(set.Open(0, 1), 1);
    // The volume size comes from the header of the chosen file, and nothing is created under the
    // name that was asked for.
    EXPECT_EQ(set.GetVolumeSize(), 1000u);
    EXPECT_EQ(prompts.events, (std::vector<PromptEvent>{Find(gone), Dialog()}));
    EXPECT_FALSE(std::filesystem::exists(gone));
}

// Exclusive creation: what a set may meet at its volume names, and what a failure
// leaves. Files that were there before are never written, followed or removed;
// RemoveCreated takes away exactly the files the set made.
TEST(ExclusiveVolumeCreation, NeverWritesOverWhatIsThereAndRemovesOnlyWhatItMade) {
    enum class Planted { Nothing, File, Link };
    struct Case {
        const char* what;
        std::uint32_t plantedAt; // volume index whose name is taken before the run
        Planted planted;
        std::uint32_t failWrite; // 0: no fault; else the Nth file write fails
        bool succeeds;
        std::uint32_t failedVolume; // the volume named as failed
    };
    // The set writes a header and then data for each volume. Writes 1 and 2 therefore belong to
    // volume 0, write 3 is the header of volume 1, and write 8 is the data of volume 3. With a
    // planted name the failing volume is simply the planted one.
    const Case cases[] = {
        {"free names", 0, Planted::Nothing, 0, true, 0},
        {"volume 0 taken", 0, Planted::File, 0, false, 0},
        {"volume 2 taken", 2, Planted::File, 0, false, 2},
        {"a later volume taken by a link", 3, Planted::Link, 0, false, 3},
        {"volume header write fails", 0, Planted::Nothing, 3, false,
         1}, // writes: header, data, ...
        {"data write fails in volume 3", 0, Planted::Nothing, 8, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const std::string base = dir / "set.bin";
        const std::string outside = dir / "outside";
        // The planted link points here, so a write that followed it would change these three
        // bytes.
        ASSERT_TRUE(test::WriteFileBytes(outside, {'o', 'u', 't'}));
        // A file of the old set beyond what the new one reaches stays as it is.
        const std::string later = VolumeFileName(base, 9);
        ASSERT_TRUE(test::WriteFileBytes(later, {'o', 'l', 'd'}));
        const std::string planted = VolumeFileName(base, c.plantedAt);
        if (c.planted == Planted::File) {
            ASSERT_TRUE(test::WriteFileBytes(planted, {'m', 'i', 'n', 'e'}));
        }
#if !defined(_WIN32)
        if (c.planted == Planted::Link) {
            std::filesystem::create_symlink(outside, planted);
        }
#else
        if (c.planted == Planted::Link) {
            continue; // links need privileges on Windows
        }
#endif
        const std::vector<char> data = Pattern(4500, 11); // volumes 0 to 4 of 1000 bytes
        // The scope has to begin before the set creates its first file. It also outlives the set,
        // so the result can be read and the files removed once the set is closed.
        CExclusiveVolumeCreation exclusive;
        int ok = 0;
        {
            CVolumeSet set;
            ASSERT_EQ(set.SetFileName(base, 1000), 1);
            // Armed before Open, so that the header of volume 0 is write number 1.
            platform::ArmFault(platform::FaultOp::Write, c.failWrite);
            ok = set.Open(1, 0);
            if (ok != 0) {
                ok = set.Write(data.data(), static_cast<std::uint32_t>(data.size()));
            }
            // Disarmed before Close and the checks below, so that the fault cannot hit anything
            // but the calls under test or carry over into the next case.
            platform::DisarmFaults();
            (void)set.Close();
        }
        EXPECT_EQ(ok != 0, c.succeeds);
        if (c.succeeds) {
            EXPECT_EQ(exclusive.Created().size(), 5u);
            EXPECT_EQ(exclusive.FailedPath(), "");
        } else {
            EXPECT_EQ(exclusive.FailedPath(), VolumeFileName(base, c.failedVolume));
            if (c.planted != Planted::Nothing) {
                EXPECT_NE(exclusive.FailedError(), 0); // the system's "file exists"
            }
        }
        // A planted file does not turn this into a failure: the set never made it, so leaving it
        // in place is the correct outcome.
        EXPECT_TRUE(exclusive.RemoveCreated());
        for (std::uint32_t i = 0; i < 5; ++i) {
            const std::string name = VolumeFileName(base, i);
            // Names the run never reached must be absent too, and so must a volume whose header
            // write failed after its file was made. Only a planted name is still taken.
            const bool ours = !(c.planted != Planted::Nothing && i == c.plantedAt);
            EXPECT_EQ(platform::PathExists(name), !ours) << name;
        }
        if (c.planted == Planted::File) {
            EXPECT_EQ(test::ReadFileBytes(planted),
                      (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));
        }
        EXPECT_EQ(test::ReadFileBytes(outside), (std::vector<std::uint8_t>{'o', 'u', 't'}));
        EXPECT_EQ(test::ReadFileBytes(later), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    }
}

// A volume made in this run is reopened (seeking back) only while its name still holds
// that file; a file put in its place meanwhile is neither written nor removed.
TEST(ExclusiveVolumeCreation, AVolumeReplacedDuringTheRunIsNotReopenedNorRemoved) {
    ScratchDir dir;
    const std::string base = dir / "set.bin";
    const std::string other = dir / "other";
    CExclusiveVolumeCreation exclusive;
    CVolumeSet set;
    ASSERT_EQ(set.SetFileName(base, 1000), 1);
    ASSERT_EQ(set.Open(1, 0), 1);
    const std::vector<char> data = Pattern(2500, 5);
    // Volumes 0 to 2 now exist and the position is in volume 2, so the Seek to 10 further down has
    // to reopen volume 0 by name.
    ASSERT_EQ(set.Write(data.data(), 2500), 1);
    ASSERT_TRUE(test::WriteFileBytes(other, {'x'}));
    ASSERT_TRUE(platform::MoveFileReplacing(other, base)); // volume 0 is another file now
    EXPECT_EQ(set.Seek(10), 0);
    EXPECT_EQ(exclusive.FailedPath(), base);
    // The name exists but holds a different file. The refusal comes from that difference and not
    // from a failed system call, hence no error code.
    EXPECT_EQ(exclusive.FailedError(), 0);
    ASSERT_EQ(set.Close(), 1);
    // The false result does not stop the cleanup: volumes 1 and 2 are still removed, as checked
    // below.
    EXPECT_FALSE(exclusive.RemoveCreated()); // volume 0's name holds a file it did not make
    EXPECT_EQ(test::ReadFileBytes(base), (std::vector<std::uint8_t>{'x'}));
    EXPECT_FALSE(platform::PathExists(VolumeFileName(base, 1)));
    EXPECT_FALSE(platform::PathExists(VolumeFileName(base, 2)));
}

// Without a scope, creation replaces as it always did; scopes nest and end.
TEST(ExclusiveVolumeCreation, OnlyInsideTheScope) {
    ScratchDir dir;
    const std::string base = dir / "set.bin";
    // Creates a header-only set at base and hands back the result of Open, so that the caller
    // decides whether a refusal is expected.
    auto create = [&] {
        CVolumeSet set;
        EXPECT_EQ(set.SetFileName(base, 0), 1);
        const int ok = set.Open(1, 0);
        (void)set.Close();
        return ok;
    };
    ASSERT_TRUE(test::WriteFileBytes(base, {1, 2, 3}));
    EXPECT_EQ(create(), 1); // replaced
    EXPECT_EQ(test::FileSizeOf(base), 12u);
    {
        CExclusiveVolumeCreation outer;
        {
            CExclusiveVolumeCreation inner;
            // The innermost scope is the current one and alone records the failure. When it ends,
            // the outer scope becomes current again and still has no failed path. The set created
            // above already holds the name, so create has to fail here.
            EXPECT_EQ(CExclusiveVolumeCreation::Current(), &inner);
            EXPECT_EQ(create(), 0);
            EXPECT_EQ(inner.FailedPath(), base);
        }
        EXPECT_EQ(CExclusiveVolumeCreation::Current(), &outer);
        EXPECT_EQ(outer.FailedPath(), "");
    }
    EXPECT_EQ(CExclusiveVolumeCreation::Current(), nullptr);
}

} // namespace
} // namespace kest
