// The conversion moves each table through memory. Held against the copying path (every table
// extracted into a temporary copy by one CFilePackager, then added to a new archive by
// another): the same archive bytes but for the volume set's identifier, the same events in the
// same order, at 1, 2, 3 and 8 processors; a failing add leaves every table's complete copy
// as the copying path leaves them; a damaged block of a later table still wins over a failed
// write; an interruption at any block leaves nothing behind.
#include "archive/CKestArchive.h"
#include "archive/Records.h"
#include "ops/JobConversion.h"
#include "ops/JobTables.h"
#include "packager/CFilePackager.h"
#include "packager/CLongFileDescriptor.h"
#include "packager/ConversionStream.h"
#include "platform/FaultInjection.h"
#include "platform/FileSystem.h"
#include "platform/Interrupt.h"
#include "platform/RunLock.h"
#include "support/JobArchive.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using kest::test::BlockForm;
using kest::test::JobEntry;
using kest::test::ScratchDir;

JobEntry Table(const char* name, std::size_t size, BlockForm form, std::uint32_t blockSize,
               std::uint32_t seed) {
    JobEntry e;
    e.name = name;
    e.contents = kest::test::TableLikeBytes(size, seed);
    e.form = form;
    e.blockSize = blockSize;
    e.attributes = seed % 3 == 0 ? 0x21 : 0x20; // some read-only
    e.creation = 131000000000000000ULL + seed * 7777777ULL;
    e.lastAccess = e.creation + 123456789;
    e.lastWrite = e.creation + 98765;
    return e;
}

// Tables of every size that matters around the new block size, in blocks of `blockSize`.
std::vector<JobEntry> Job(BlockForm form, std::uint32_t blockSize) {
    return {
        Table("~task.dat", 70001, form, blockSize, 1),
        Table("~evt.dat", 0, form, blockSize, 2),
        Table("~dbver.dat", 16384, form, blockSize, 3),
        Table("~copyfile.dat", 1, form, blockSize, 4),
        Table("~imgtask.dat", 16385, form, blockSize, 5),
        Table("~waittsk.dat", 655367, form, blockSize, 6),
        Table("~bootoptions.dat", 32768, form, blockSize, 7),
    };
}

struct Event {
    kest::JobConversionEvent::Kind kind;
    std::string path;
    bool operator==(const Event&) const = default;
};

struct Converted {
    kest::JobConversionResult result;
    std::vector<Event> events;
};

Converted Convert(const std::string& src, const std::string& dst, const std::string& tmp,
                  unsigned processors, bool interrupts = false) {
    kest::JobConversionOptions o;
    o.source = src;
    o.destination = dst;
    o.tempDirectory = tmp;
    o.workerCount = processors;
    o.handleInterrupts = interrupts;
    o.reraiseSignal = false;
    Converted c;
    c.result = kest::RunJobConversion(o, [&](const kest::JobConversionEvent& e) {
        c.events.push_back({e.kind, e.path});
    });
    return c;
}

// The events of a run that reads every table and packages the present ones up to `last`
// (all of them when empty), in the copying path's order.
std::vector<Event> Expected(const std::string& src, const std::string& dst, const std::string& tmp,
                            const std::vector<JobEntry>& job, const std::string& last = {}) {
    using K = kest::JobConversionEvent;
    std::vector<Event> out = {{K::ExtractStart, src}};
    for (auto name : kest::kJobTableNames) {
        out.push_back(
            {K::ExtractEntry, kest::JobTableCopyPath(kest::JobTableCopyFolder(tmp), name)});
    }
    out.push_back({K::PackageStart, dst});
    for (auto name : kest::kJobTableNames) {
        for (const auto& e : job) {
            if (e.name == name) {
                const std::string copy =
                    kest::JobTableCopyPath(kest::JobTableCopyFolder(tmp), name);
                out.push_back({K::PackageEntry, copy});
                if (copy == last) {
                    out.push_back({K::Failure, ""});
                    return out;
                }
            }
        }
    }
    out.push_back({K::CleanupStart, ""});
    return out;
}

// The copying path: temporary copies in `tmp`, added to `<dir>/out.bin` (the destination's
// file name, which the archive's header records).
std::vector<std::uint8_t> CopyingPath(const std::string& src, const ScratchDir& dir,
                                      const std::string& tmp) {
    {
        kest::CKestArchive source;
        EXPECT_EQ(source.OpenArchiveFile(src.c_str(), 1), 0);
        kest::CFilePackager p(&source);
        for (auto name : kest::kJobTableNames) {
            const int s = p.ExtractFileFromArchive(std::string(name).c_str(), tmp.c_str());
            EXPECT_TRUE(s == 0 || s == 21) << name << ": " << s;
        }
        (void)source.Close();
    }
    kest::CKestArchive dest;
    kest::ARCHIVE_HEADER header{};
    EXPECT_EQ(dest.CreateArchive((dir / "out.bin").c_str(), &header), 0);
    {
        kest::CFilePackager p(&dest);
        for (auto name : kest::kJobTableNames) {
            const std::string copy = kest::JobTableCopyPath(tmp, name);
            if (kest::platform::PathExists(copy)) {
                EXPECT_EQ(p.AddFile(copy.c_str(), tmp.c_str()), 0) << name;
            }
        }
    }
    EXPECT_EQ(dest.Close(), 0);
    return kest::test::ReadFileBytes(dir / "out.bin");
}

// The volume header's set identifier (bytes 2 to 5) is a tick count.
std::vector<std::uint8_t> WithoutSetId(std::vector<std::uint8_t> bytes) {
    if (bytes.size() >= 6) {
        std::fill(bytes.begin() + 2, bytes.begin() + 6, 0);
    }
    return bytes;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& p : std::filesystem::directory_iterator(dir)) {
        out.push_back(p.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct CopyState {
    std::vector<std::uint8_t> bytes;
    std::uint32_t attributes = 0;
    kest::platform::FileTimes times;
};

CopyState StateOf(const std::string& path) {
    CopyState s;
    s.bytes = kest::test::ReadFileBytes(path);
    s.attributes = kest::platform::GetAttributes(path);
    kest::platform::File f;
    EXPECT_TRUE(f.Open(path, kest::platform::Access::Read, kest::platform::Share::Read,
                       kest::platform::Disposition::OpenExisting));
    EXPECT_TRUE(f.GetTimes(s.times));
    return s;
}

TEST(ConversionStream, SameArchiveAndEventsAsTheCopyingPath) {
    struct Case {
        const char* what;
        std::vector<JobEntry> job;
    };
    const Case cases[] = {
        {"legacy blocks of 16384", Job(BlockForm::Legacy, 16384)},
        {"current blocks of 16384", Job(BlockForm::Current, 16384)},
        {"raw blocks of 16384", Job(BlockForm::Raw, 16384)},
        {"mixed blocks of 16384", Job(BlockForm::Mixed, 16384)},
        {"legacy blocks of 4096", Job(BlockForm::Legacy, 4096)},
        {"mixed blocks of 10000", Job(BlockForm::Mixed, 10000)},
        {"raw blocks of 32768", Job(BlockForm::Raw, 32768)},
        {"current blocks of 16383", Job(BlockForm::Current, 16383)},
        {"no tables at all", {}},
        {"only empty tables",
         {Table("~task.dat", 0, BlockForm::Legacy, 16384, 8),
          Table("~unatval.dat", 0, BlockForm::Raw, 16384, 9)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir fixture;
        const std::string src = fixture / "job.bin";
        ASSERT_EQ(kest::test::WriteJobArchive(src, c.job), 0);
        ScratchDir refDir;
        ScratchDir refTmp;
        const auto expected = WithoutSetId(CopyingPath(src, refDir, refTmp.path()));
        for (const unsigned processors : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE(std::to_string(processors) + " processors");
            ScratchDir work;
            ScratchDir tmp;
            const std::string dst = work / "out.bin";
            const auto run = Convert(src, dst, tmp.path(), processors);
            ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
            EXPECT_TRUE(WithoutSetId(kest::test::ReadFileBytes(dst)) == expected);
            EXPECT_EQ(run.events, Expected(src, dst, tmp.path(), c.job));
            EXPECT_EQ(Names(work.path()), std::vector<std::string>{"out.bin"});
        }
    }
}

// A write of the new archive fails after block k: exit 7 naming the table being added, and
// the temporary copy of every present table holds what the copying path extracts (bytes,
// attributes, times); the destination is untouched.
TEST(ConversionStream, AFailingAddLeavesEveryCompleteCopy) {
    ScratchDir fixture;
    const std::string src = fixture / "job.bin";
    const auto job = Job(BlockForm::Mixed, 10000);
    ASSERT_EQ(kest::test::WriteJobArchive(src, job), 0);
    ScratchDir refDir;
    ScratchDir refTmp;
    (void)CopyingPath(src, refDir, refTmp.path());

    struct Arm {
        std::uint64_t at;
        std::uint64_t seen = 0;
    };
    for (const std::uint64_t k : {1u, 6u, 9u, 48u}) {
        for (const unsigned processors : {1u, 3u}) {
            SCOPED_TRACE("block " + std::to_string(k) + ", " + std::to_string(processors) +
                         " processors");
            ScratchDir work;
            ScratchDir tmp;
            const std::string dst = work / "out.bin";
            ASSERT_TRUE(kest::test::WriteFileBytes(dst, {'o', 'l', 'd'}));
            Arm arm{k};
            kest::SetStreamBlockHook(
                [](std::uint64_t, void* context) {
                    Arm& a = *static_cast<Arm*>(context);
                    if (++a.seen == a.at) {
                        kest::platform::ArmFault(kest::platform::FaultOp::Write, 1);
                    }
                },
                &arm);
            const auto run = Convert(src, dst, tmp.path(), processors);
            kest::SetStreamBlockHook(nullptr, nullptr);
            kest::platform::DisarmFaults();
            ASSERT_EQ(run.result.exitCode, kest::kJobExitAddFailed) << run.result.message;
            EXPECT_EQ(run.result.status, 6);
            ASSERT_GE(run.events.size(), 2u);
            const std::string failing = run.events[run.events.size() - 2].path;
            EXPECT_EQ(run.events, Expected(src, dst, tmp.path(), job, failing));
            EXPECT_EQ(run.result.message.rfind(
                          "Error 6 adding file '" + failing + "' to archive '" + dst + "': ", 0),
                      0u)
                << run.result.message;
            for (const auto& e : job) {
                const CopyState want = StateOf(kest::JobTableCopyPath(refTmp.path(), e.name));
                const CopyState got =
                    StateOf(kest::JobTableCopyPath(kest::JobTableCopyFolder(tmp.path()), e.name));
                EXPECT_TRUE(got.bytes == want.bytes) << e.name;
                EXPECT_EQ(got.attributes, want.attributes) << e.name;
                EXPECT_EQ(got.times.creation, want.times.creation) << e.name;
                EXPECT_EQ(got.times.lastWrite, want.times.lastWrite) << e.name;
            }
            EXPECT_EQ(kest::test::ReadFileBytes(dst), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
            EXPECT_EQ(Names(work.path()), std::vector<std::string>{"out.bin"});
        }
    }
}

// A table whose block does not decode is exit 5 with the status the copying path's
// extraction gives, even when a write of an earlier table failed first: damage is reported
// before a failed add, as when every table was extracted before anything was added.
TEST(ConversionStream, ADamagedBlockWinsOverAFailedWrite) {
    ScratchDir fixture;
    const std::string src = fixture / "job.bin";
    auto job = Job(BlockForm::Current, 16384);
    ASSERT_EQ(kest::test::WriteJobArchive(src, job), 0);
    // The first block of ~waittsk.dat (a framed block) gets a payload that does not decode.
    const auto read = kest::test::ReadJobArchive(src);
    ASSERT_EQ(read.status, 0);
    auto bytes = kest::test::ReadFileBytes(src);
    std::size_t at = 0;
    for (const auto& e : read.entries) {
        if (e.name == "~waittsk.dat") {
            ASSERT_EQ(e.blockFlags.front(), 1u);
            const auto& payload = e.payloads.front();
            auto it = std::search(bytes.begin(), bytes.end(), payload.begin(), payload.end());
            ASSERT_NE(it, bytes.end());
            at = static_cast<std::size_t>(it - bytes.begin());
            std::fill(it + 4, it + static_cast<std::ptrdiff_t>(payload.size()), 0xFF);
        }
    }
    ASSERT_NE(at, 0u);
    ASSERT_TRUE(kest::test::WriteFileBytes(src, bytes));
    int copyingStatus = 0;
    {
        ScratchDir out;
        kest::CKestArchive a;
        ASSERT_EQ(a.OpenArchiveFile(src.c_str(), 1), 0);
        kest::CFilePackager p(&a);
        copyingStatus = p.ExtractFileFromArchive("~waittsk.dat", out.path().c_str());
    }
    ASSERT_NE(copyingStatus, 0);

    for (const bool writeFails : {false, true}) {
        for (const unsigned processors : {1u, 3u}) {
            SCOPED_TRACE(std::string(writeFails ? "a write fails first, " : "") +
                         std::to_string(processors) + " processors");
            ScratchDir work;
            ScratchDir tmp;
            const std::string dst = work / "out.bin";
            bool armed = false;
            if (writeFails) {
                kest::SetStreamBlockHook(
                    [](std::uint64_t, void* context) {
                        bool& done = *static_cast<bool*>(context);
                        if (!done) {
                            done = true;
                            kest::platform::ArmFault(kest::platform::FaultOp::Write, 1);
                        }
                    },
                    &armed);
            }
            const auto run = Convert(src, dst, tmp.path(), processors);
            kest::SetStreamBlockHook(nullptr, nullptr);
            kest::platform::DisarmFaults();
            EXPECT_EQ(run.result.exitCode, kest::kJobExitExtractFailed);
            EXPECT_EQ(run.result.status, copyingStatus);
            EXPECT_EQ(run.result.message, "Error " + std::to_string(copyingStatus) +
                                              " extracting file '~waittsk.dat' from archive '" +
                                              src + "'");
            EXPECT_EQ(run.events.back().kind, kest::JobConversionEvent::Failure);
            EXPECT_EQ(run.events[run.events.size() - 2].path,
                      kest::JobTableCopyPath(kest::JobTableCopyFolder(tmp.path()), "~waittsk.dat"));
            EXPECT_EQ(Names(work.path()), std::vector<std::string>{});
            EXPECT_EQ(Names(tmp.path()),
                      std::vector<std::string>{kest::platform::kRunLockFileName});
        }
    }
}

// An interruption seen at block k of the new archive: exit 11, the old destination as it was,
// no staging directory and no temporary file left.
TEST(ConversionStream, AnInterruptionAtAnyBlockLeavesNothing) {
    ScratchDir fixture;
    const std::string src = fixture / "job.bin";
    ASSERT_EQ(kest::test::WriteJobArchive(src, Job(BlockForm::Legacy, 4096)), 0);
    struct At {
        std::uint64_t block;
        std::uint64_t seen = 0;
    };
    for (const std::uint64_t k : {1u, 2u, 7u, 50u, 52u}) {
        for (const unsigned processors : {1u, 3u, 8u}) {
            SCOPED_TRACE("block " + std::to_string(k) + ", " + std::to_string(processors) +
                         " processors");
            ScratchDir work;
            ScratchDir tmp;
            const std::string dst = work / "out.bin";
            ASSERT_TRUE(kest::test::WriteFileBytes(dst, {'o', 'l', 'd'}));
            At at{k};
            kest::SetStreamBlockHook(
                [](std::uint64_t, void* context) {
                    At& a = *static_cast<At*>(context);
                    if (++a.seen == a.block) {
                        kest::platform::SimulateInterrupt(SIGINT);
                    }
                },
                &at);
            const auto run = Convert(src, dst, tmp.path(), processors, true);
            kest::SetStreamBlockHook(nullptr, nullptr);
            EXPECT_EQ(run.result.exitCode, kest::kJobExitInterrupted) << run.result.message;
            EXPECT_EQ(kest::test::ReadFileBytes(dst), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
            EXPECT_EQ(Names(work.path()), std::vector<std::string>{"out.bin"});
            EXPECT_EQ(Names(tmp.path()),
                      std::vector<std::string>{kest::platform::kRunLockFileName});
        }
    }
}

// The staged archive is flushed to the disk while it is written; a flush that fails then fails
// the run (the system would not report that lost write-back to the final flush again).
TEST(ConversionStream, AFailedBackgroundFlushKeepsTheOldDestination) {
    ScratchDir fixture;
    const std::string src = fixture / "job.bin";
    // About 20 MB of blocks that are stored raw: several background flushes.
    JobEntry big;
    big.name = "~task.dat";
    big.contents = kest::test::RandomBytes(20u << 20, 7);
    big.form = BlockForm::Raw;
    ASSERT_EQ(kest::test::WriteJobArchive(src, {big}), 0);
    ScratchDir work;
    ScratchDir tmp;
    const std::string dst = work / "out.bin";
    ASSERT_TRUE(kest::test::WriteFileBytes(dst, {'o', 'l', 'd'}));
    kest::platform::ArmFault(kest::platform::FaultOp::Flush, 0);
    ASSERT_EQ(Convert(src, dst, tmp.path(), 3).result.exitCode, 0);
    ASSERT_GE(kest::platform::FaultCallCount(kest::platform::FaultOp::Flush), 2u)
        << "a flush while writing and the final one";
    ASSERT_TRUE(kest::test::WriteFileBytes(dst, {'o', 'l', 'd'}));
    kest::platform::ArmFault(kest::platform::FaultOp::Flush, 1);
    const auto run = Convert(src, dst, tmp.path(), 3);
    const bool fired = kest::platform::FaultFired();
    kest::platform::DisarmFaults();
    EXPECT_TRUE(fired);
    EXPECT_EQ(run.result.exitCode, kest::kJobExitWriteFailed);
    EXPECT_EQ(run.result.message.rfind("Error 6 writing archive '" + dst + "': ", 0), 0u)
        << run.result.message;
    EXPECT_EQ(kest::test::ReadFileBytes(dst), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(Names(work.path()), std::vector<std::string>{"out.bin"});
}

// The largest table the format allows (4 GiB - 1 bytes), of zero bytes so that it fits in a
// few megabytes: its blocks come out exactly as the writer stored them.
TEST(ConversionStream, TheLargestTableTheFormatAllows) {
    ScratchDir fixture;
    ScratchDir work;
    ScratchDir tmp;
    std::uint64_t free = 0;
    // The room check counts the copy and the archive with every block raw.
    if (!kest::platform::FreeSpace(tmp.path(), free) || free < (9ull << 30)) {
        GTEST_SKIP() << "needs 9 GB free for the room check, " << free << " bytes available";
    }
    const std::string src = fixture / "job.bin";
    constexpr std::uint32_t kSize = 0xFFFFFFFFu;
    std::vector<std::uint8_t> sourceArea;
    {
        kest::CKestArchive archive;
        kest::ARCHIVE_HEADER header{};
        ASSERT_EQ(archive.CreateArchive(src.c_str(), &header), 0);
        kest::CLongFileDescriptor entry(&archive);
        ASSERT_EQ(entry.Create("~task.dat"), 0);
        kest::LONG_FILE_DATA info{};
        ASSERT_EQ(entry.GetFileInfo(&info), 0);
        info.attributes = 0x20;
        info.file_size = kSize;
        ASSERT_EQ(entry.SetFileInfo(&info), 0);
        const std::vector<char> zeros(16384, 0);
        for (std::uint64_t left = kSize; left != 0;) {
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 16384));
            ASSERT_EQ(entry.WriteCompressedBlock(zeros.data(), n), 0);
            left -= n;
        }
        ASSERT_EQ(entry.Close(), 0);
        ASSERT_EQ(archive.Close(), 0);
    }
    const auto blocksOf = [&](const std::string& path) {
        kest::CKestArchive archive;
        EXPECT_EQ(archive.OpenArchiveFile(path.c_str(), 1), 0);
        kest::CLongFileDescriptor entry(&archive);
        EXPECT_EQ(entry.Open(0, 0), 0);
        kest::LONG_FILE_DATA info{};
        EXPECT_EQ(entry.GetFileInfo(&info), 0);
        EXPECT_EQ(info.file_size, kSize);
        std::vector<std::uint8_t> bytes(entry.GetSize() - sizeof(kest::LONG_FILE_DATA));
        EXPECT_EQ(entry.Read(reinterpret_cast<char*>(bytes.data()),
                             static_cast<std::uint32_t>(bytes.size())),
                  0);
        (void)entry.Close();
        return bytes;
    };
    const auto expected = blocksOf(src);
    const std::string dst = work / "out.bin";
    const auto run = Convert(src, dst, tmp.path(), 8);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.message;
    EXPECT_TRUE(blocksOf(dst) == expected);
}

} // namespace
