// The objects with the format's int interfaces keep them and say, through LastResult(),
// where the failure happened: the volume file that could not be had (not the set's
// name), the container file, the system's reason, and the action.
#include "archive/CDescriptorBlock.h"
#include "archive/CKestArchive.h"
#include "media/CArchiveMedia.h"
#include "media/CVolumeSet.h"
#include "media/CZNAFileSystem.h"
#include "platform/Bytes.h"
#include "platform/Prompt.h"
#include "platform/Status.h"
#include "support/JobArchive.h"
#include "support/TestSupport.h"
#include "support/VolumeSplit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kest {
namespace {

// Each test gets a fresh scratch directory holding one archive both as a single file and as a set,
// so deleting a volume cannot disturb another test.
class LastResult : public ::testing::Test {
protected:
    void SetUp() override {
        plain_ = dir_ / "plain.bin";
        std::vector<test::JobEntry> entries;
        for (std::uint32_t i = 0; i < 6; ++i) {
            test::JobEntry e;
            e.name = "~t" + std::to_string(i) + ".dat";
            e.contents = test::TableLikeBytes(9000, i);
            entries.push_back(std::move(e));
        }
        ASSERT_EQ(test::WriteJobArchive(plain_, entries), KEST_OK);
        set_ = dir_ / "set.bin";
        // Volumes count from 0 and hold 1000 data bytes each, so archive position p lies in volume
        // p / 1000; the tests choose their missing volume by this.
        ASSERT_TRUE(test::SplitIntoVolumes(plain_, set_, 1000));
    }

    test::ScratchDir dir_;
    std::string plain_;
    std::string set_;
    // Lives from before SetUp until the fixture is destroyed, so a missing volume is declined and
    // ends in a status.
    platform::DecliningPromptScope declining_{true, platform::PromptReach::Thread};
};

TEST_F(LastResult, AnArchiveOpenNamesTheFileThatFailedAndWhy) {
    // Volume 2 of 1000 bytes holds the sub-header: the open needs it.
    ASSERT_TRUE(std::filesystem::remove(VolumeFileName(set_, 2)));
    std::vector<std::uint8_t> damaged = test::ReadFileBytes(plain_);
    // The one-file form also starts with a volume header, hence the added size. Six entries fit
    // one block of 128 slots, so a count of 2 disagrees with the chain and the open fails.
    StoreLE32(damaged.data() + VOLUME_HEADER_SIZE + SUB_HEADER_OFFSET + 512, 2); // block count
    ASSERT_TRUE(test::WriteFileBytes(dir_ / "chain.bin", damaged));
    // resultPath is separate because opening a set by its name must report the volume file.
    // systemError tells only zero from nonzero, since its value depends on the system.
    struct Case {
        std::string what;
        std::string path;
        int status;
        std::string resultPath;
        bool systemError;
        std::string action;
    };
    const std::vector<Case> cases = {
        {"missing file", dir_ / "none.bin", KEST_NOT_ARCHIVE, dir_ / "none.bin", true, "open"},
        {"missing volume", set_, KEST_READ_FAILED, VolumeFileName(set_, 2), true, "open"},
        {"damaged chain", dir_ / "chain.bin", KEST_READ_FAILED, dir_ / "chain.bin", false, "read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CKestArchive archive;
        const int s = archive.OpenArchiveFile(c.path.c_str(), 1);
        EXPECT_EQ(s, c.status);
        const platform::Result& r = archive.LastResult();
        EXPECT_EQ(r.status, s);
        EXPECT_EQ(r.path, c.resultPath);
        EXPECT_EQ(r.systemError != 0, c.systemError) << r.systemError;
        EXPECT_EQ(r.action, c.action);
        // A failed open can still leave the archive open, as a damaged chain does, so IsOpen
        // decides and not the status.
        if (archive.IsOpen() != 0) {
            (void)archive.Close();
        }
    }
    // A later success clears it.
    CKestArchive archive;
    // Volume 2 is still gone, so this leaves a failure for the next open to clear.
    ASSERT_NE(archive.OpenArchiveFile(set_.c_str(), 1), KEST_OK);
    ASSERT_EQ(archive.OpenArchiveFile(plain_.c_str(), 1), KEST_OK);
    EXPECT_TRUE(archive.LastResult().Ok());
}

TEST_F(LastResult, AReadThatRunsIntoAMissingVolumeNamesThatVolume) {
    ASSERT_TRUE(std::filesystem::remove(VolumeFileName(set_, 5)));
    CArchiveMedia media;
    ASSERT_EQ(media.OpenArchiveFile(set_.c_str(), 1), KEST_OK);
    std::vector<char> bytes(1000);
    EXPECT_EQ(media.RawRead(3500, bytes.data(), 1000), KEST_OK);
    EXPECT_TRUE(media.LastResult().Ok());
    // Bytes 4500 to 5499 start in volume 4 and run into the missing volume 5; the read before
    // ended at 4499 and did not reach it.
    EXPECT_EQ(media.RawRead(4500, bytes.data(), 1000), KEST_READ_FAILED);
    EXPECT_EQ(media.LastResult().status, KEST_READ_FAILED);
    EXPECT_EQ(media.LastResult().path, VolumeFileName(set_, 5));
    EXPECT_NE(media.LastResult().systemError, 0);
    (void)media.Close();

    // The volume set itself: its int interface says 0, LastResult says where.
    CVolumeSet volumes;
    ASSERT_EQ(volumes.SetFileName(set_, 1000), 1);
    ASSERT_EQ(volumes.Open(0, 1), 1);
    ASSERT_EQ(volumes.Seek(4990), 1);
    // Ten bytes lie in volume 4 and the other 90 in volume 5, so the whole read answers 0.
    EXPECT_EQ(volumes.Read(bytes.data(), 100), 0);
    EXPECT_EQ(volumes.LastResult().path, VolumeFileName(set_, 5));
    EXPECT_EQ(volumes.LastResult().action, "open");
    (void)volumes.Close();
}

TEST_F(LastResult, AContainerThatCannotBeOpenedKeepsItsPathAndReason) {
    CZNAFileSystem zna;
    const std::string missing = dir_ / "none.zna";
    EXPECT_NE(zna.ZNAopenFile(missing.c_str(), 1), 0);
    EXPECT_EQ(zna.LastResult().path, missing);
    EXPECT_EQ(zna.LastResult().action, "open");
    // The record must carry the same system code the object itself reports.
    EXPECT_EQ(zna.LastResult().systemError, zna.ZNAlastError());
    EXPECT_NE(zna.LastResult().systemError, 0);
}

TEST_F(LastResult, ADescriptorBlockThatCannotBeHadSaysSoWithoutThrowing) {
    const CDescriptorBlock none(nullptr, FIRST_BLOCK_OFFSET, 0);
    EXPECT_EQ(none.GetStatus(), KEST_NULL_ARGUMENT);
    CArchiveMedia media;
    ASSERT_EQ(media.OpenArchiveFile(plain_.c_str(), 1), KEST_OK);
    const CDescriptorBlock first(&media, FIRST_BLOCK_OFFSET, 0);
    EXPECT_EQ(first.GetStatus(), KEST_OK);
    EXPECT_GT(first.GetUsedCount(), 0u);
    // 2 GiB is far behind the end of this small archive, so the block cannot be read.
    const CDescriptorBlock beyond(&media, std::int64_t{1} << 31, 0);
    EXPECT_EQ(beyond.GetStatus(), KEST_READ_FAILED);
    // The same offset was just read without trouble, so only the request to write can cause this
    // refusal.
    const CDescriptorBlock written(&media, FIRST_BLOCK_OFFSET, 1); // read-only media
    EXPECT_EQ(written.GetStatus(), KEST_READ_ONLY);
    (void)media.Close();
}

} // namespace
} // namespace kest
