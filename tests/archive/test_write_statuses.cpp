// Adding a file reports every failed write of the archive, the last ones (the close's
// rewrite of the record and the store of the data size) included, and leaves no entry
// that claims to hold the file: each archive write of one transfer is made to fail in
// turn through the platform layer's fault seam.
#include "archive/ArchiveVerify.h"
#include "packager/CFilePackager.h"
#include "packager/Fixture.h"
#include "platform/FaultInjection.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace kest::test {
namespace {

struct DisarmAtExit {
    ~DisarmAtExit() { platform::DisarmFaults(); }
};

// Adds `local` as "a.dat" to a fresh archive at `path` with the `nth` archive write of
// the transfer failing (0: none); returns the transfer's status.
int AddWithFault(const std::string& path, const std::string& local, std::uint64_t nth, bool& fired,
                 std::uint64_t& writes) {
    CKestArchive archive;
    ARCHIVE_HEADER header{};
    EXPECT_EQ(archive.CreateArchive(path.c_str(), &header), KEST_OK);
    CFilePackager packager(&archive);
    platform::ArmFault(platform::FaultOp::Write, nth);
    const int status = packager.WriteFileToArchive(local.c_str(), "a.dat");
    fired = platform::FaultFired();
    writes = platform::FaultCallCount(platform::FaultOp::Write);
    platform::DisarmFaults();
    EXPECT_EQ(archive.Close(), KEST_OK);
    return status;
}

TEST(WriteFileToArchive, EveryFailedArchiveWriteIsReported) {
    DisarmAtExit disarm;
    ScratchDir dir;
    const std::string local = dir / "a.dat";
    const std::vector<std::uint8_t> contents = TableLikeBytes(40000, 11); // three blocks
    ASSERT_TRUE(WriteFileBytes(local, contents));

    bool fired = false;
    std::uint64_t writes = 0;
    ASSERT_EQ(AddWithFault(dir / "clean.bin", local, 0, fired, writes), KEST_OK);
    if (writes == 0) {
        GTEST_SKIP() << "the file services of this platform do not count writes";
    }
    // Allocation, record, the record with the file's information, three blocks of two
    // writes each, and the close's two.
    ASSERT_GE(writes, 10u);

    for (std::uint64_t nth = 1; nth <= writes; ++nth) {
        SCOPED_TRACE("write " + std::to_string(nth) + " of " + std::to_string(writes));
        const std::string path = dir / ("fault" + std::to_string(nth) + ".bin");
        std::uint64_t seen = 0;
        const int status = AddWithFault(path, local, nth, fired, seen);
        ASSERT_TRUE(fired);
        EXPECT_NE(status, KEST_OK);
        if (nth >= writes - 1) {
            EXPECT_EQ(status, KEST_NOT_REWRITTEN) << "the close's own writes";
        }

        // No entry claims the file: none is found under its name or is left complete,
        // and what is left is no damage the verification would report.
        CKestArchive archive;
        ASSERT_EQ(archive.OpenArchiveFile(path.c_str(), 1), KEST_OK);
        ArchiveVerifyReport report;
        EXPECT_EQ(VerifyArchive(&archive, report), KEST_OK);
        EXPECT_EQ(report.entriesChecked, 0u);
        CFilePackager reader(&archive);
        ScratchDir out;
        EXPECT_NE(reader.ExtractFileFromArchive("a.dat", out.path().c_str()), KEST_OK);
    }

    // And with no fault the entry is whole.
    CKestArchive archive;
    ASSERT_EQ(archive.OpenArchiveFile((dir / "clean.bin").c_str(), 1), KEST_OK);
    CFilePackager reader(&archive);
    ScratchDir out;
    ASSERT_EQ(reader.ExtractFileFromArchive("a.dat", out.path().c_str()), KEST_OK);
    EXPECT_EQ(ReadFileBytes(out / "a.dat"), contents);
}

} // namespace
} // namespace kest::test
