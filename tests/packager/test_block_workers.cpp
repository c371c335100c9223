// Block workers: the same archive and the same files for any number of workers, and all a
// transfer shows -- notifications, the remaining count, aborts, failures -- at the same blocks.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sched.h>
#endif

#include "Fixture.h"
#include "compress/CBlockCodec.h"
#include "media/CVolumeSet.h"
#include "packager/CFilePackager.h"
#include "packager/NotifyHook.h"
#include "platform/FileSystem.h"
#include "platform/Processors.h"
#include "support/JobArchive.h"

namespace kest::test {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kWorkerCounts[] = {1, 2, 3, 8};
constexpr std::uint32_t kManyBlocks = 40 * 16384 + 7;

// Stretches of 10000 bytes of table rows, noise and slowly changing bytes in turn, so that
// the blocks of a file alternate between framed and raw and differ in how well they compress.
std::vector<std::uint8_t> MixedBytes(std::size_t n, std::uint32_t seed) {
    const auto table = TableLikeBytes(n, seed);
    const auto noise = RandomBytes(n, seed + 1);
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        switch ((i / 10000 + seed) % 3) {
        case 0:
            v[i] = table[i];
            break;
        case 1:
            v[i] = noise[i];
            break;
        default:
            v[i] = static_cast<std::uint8_t>(i / 997);
            break;
        }
    }
    return v;
}

// What the notification target saw, block by block, on which thread.
struct Seen {
    std::thread::id transferThread;
    bool otherThread = false;
    int starts = 0;
    std::vector<std::uint32_t> remaining; // at each block notification
    std::string output;                   // extraction: the file written
    std::vector<std::uint64_t> outputSize;
    std::size_t abortAtBlock = 0; // 1-based; 0 never
    std::string keepAs;           // a second name for the output at the abort
    std::string shrink;           // a file cut to shrinkTo bytes at the first block
    std::uint64_t shrinkTo = 0;

    bool operator==(const Seen& o) const {
        return starts == o.starts && remaining == o.remaining && outputSize == o.outputSize;
    }
};

void Record(CFilePackager& p, int progress, void* context) {
    Seen& s = *static_cast<Seen*>(context);
    s.otherThread = s.otherThread || std::this_thread::get_id() != s.transferThread;
    if (progress == 0) {
        ++s.starts; // the status lock is held here
        return;
    }
    std::uint32_t total = 0, remaining = 0;
    (void)p.GetCurrentFileStatus(total, remaining,
                                 nullptr); // on failure the counts stay 0, which the test sees
    s.remaining.push_back(remaining);
    if (!s.output.empty()) {
        s.outputSize.push_back(FileSizeOf(s.output));
    }
    if (s.remaining.size() == 1 && !s.shrink.empty()) {
        fs::resize_file(s.shrink, s.shrinkTo);
    }
    if (s.remaining.size() == s.abortAtBlock) {
        if (!s.keepAs.empty()) {
            fs::create_hard_link(s.output, s.keepAs); // sees what is written after the abort
        }
        p.AbortOperation();
    }
}

// Installs the recorder as the notification target of every packager for one scope.
class Watching {
public:
    explicit Watching(Seen& seen) {
        seen.transferThread = std::this_thread::get_id();
        SetNotifyHook(Record, &seen);
    }
    ~Watching() { SetNotifyHook(nullptr, nullptr); }
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;
};

// A packager with `workers` workers and notifications on (no window or event: only the hook).
void Configure(CFilePackager& p, unsigned workers) {
    ASSERT_EQ(p.SetWorkerCount(workers), KEST_OK);
    ASSERT_EQ(p.SetAsyncNotify(platform::EventHandle{}, 1), KEST_OK);
}

// The remaining count falls by each block's raw bytes, in order.
void ExpectFallsBlockByBlock(const std::vector<std::uint32_t>& remaining, std::uint32_t size,
                             std::uint32_t blockSize) {
    std::uint32_t expected = size;
    for (std::uint32_t r : remaining) {
        expected -= std::min(expected, blockSize);
        EXPECT_EQ(r, expected);
    }
}

// The archive's bytes behind the volume header, whose set identifier is a tick count.
std::vector<std::uint8_t> ArchiveBytes(const std::string& path) {
    auto bytes = ReadFileBytes(path);
    EXPECT_GT(bytes.size(), 12u);
    bytes.erase(bytes.begin(), bytes.begin() + std::min<std::size_t>(12, bytes.size()));
    return bytes;
}

// Offset of the first byte in which two byte strings differ; -1 when they are equal.
std::int64_t FirstDifference(const std::vector<std::uint8_t>& a,
                             const std::vector<std::uint8_t>& b) {
    const auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (m.first == a.end() && m.second == b.end()) {
        return -1;
    }
    return m.first - a.begin();
}

class BlockWorkersTest : public ArchiveTest {};

// A conversion in small: every entry of a source archive holding blocks of every form and of
// mixed sizes is extracted and added to a new archive; the files, the new archive and what
// the notification target sees are the same at every worker count.
TEST_F(BlockWorkersTest, ConversionGivesTheSameBytesAtEveryWorkerCount) {
    struct Form {
        BlockForm form;
        std::uint32_t blockSize;
    };
    const Form forms[] = {{BlockForm::Legacy, 16384},
                          {BlockForm::Current, 32768},
                          {BlockForm::Raw, 7000},
                          {BlockForm::Mixed, 4096}};
    const std::uint32_t sizes[] = {0, 1, 16384, 16385, kManyBlocks};
    std::vector<JobEntry> entries;
    for (const Form& f : forms) {
        for (std::uint32_t size : sizes) {
            JobEntry e;
            e.name = "e" + std::to_string(entries.size()) + ".dat";
            e.contents = MixedBytes(size, static_cast<std::uint32_t>(entries.size()));
            e.form = f.form;
            e.blockSize = f.blockSize;
            // Every time set, so that the copies carry the same times in every run.
            e.creation = 131000000000000000ULL + entries.size();
            e.lastAccess = 133000000000000000ULL + entries.size();
            e.lastWrite = 132000000000000000ULL + entries.size();
            entries.push_back(std::move(e));
        }
    }
    const std::string source = dir / "source.bin";
    ASSERT_EQ(WriteJobArchive(source, entries), 0);

    std::vector<std::uint8_t> firstArchive;
    std::vector<Seen> firstSeen;
    for (unsigned workers : kWorkerCounts) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        const std::string run = dir / ("n" + std::to_string(workers));
        const std::string temp = run + "/tmp";
        fs::create_directories(temp);
        std::vector<Seen> seen(2 * entries.size());
        {
            CKestArchive src;
            ASSERT_EQ(src.OpenArchiveFile(source.c_str(), 1), KEST_OK);
            CFilePackager p(&src);
            Configure(p, workers);
            for (std::size_t i = 0; i < entries.size(); ++i) {
                Seen& s = seen[i];
                s.output = temp + "/" + entries[i].name;
                Watching w(s);
                ASSERT_EQ(p.ExtractFileFromArchive(entries[i].name.c_str(), temp.c_str()), KEST_OK);
                EXPECT_FALSE(s.otherThread);
                ExpectFallsBlockByBlock(s.remaining,
                                        static_cast<std::uint32_t>(entries[i].contents.size()),
                                        entries[i].blockSize);
            }
        }
        const std::string target = run + "/out.bin";
        {
            CKestArchive out;
            ARCHIVE_HEADER header{};
            ASSERT_EQ(out.CreateArchive(target.c_str(), &header), KEST_OK);
            CFilePackager p(&out);
            Configure(p, workers);
            for (std::size_t i = 0; i < entries.size(); ++i) {
                Seen& s = seen[entries.size() + i];
                Watching w(s);
                const std::string path = temp + "/" + entries[i].name;
                ASSERT_EQ(p.AddFile(path.c_str(), temp.c_str()), KEST_OK);
                EXPECT_FALSE(s.otherThread);
                ExpectFallsBlockByBlock(
                    s.remaining, static_cast<std::uint32_t>(entries[i].contents.size()), 16384);
            }
            ASSERT_EQ(out.Close(), KEST_OK);
        }
        // Read only now: reading the copies moves their access times, which are stored.
        for (const JobEntry& e : entries) {
            EXPECT_EQ(ReadFileBytes(temp + "/" + e.name), e.contents) << e.name;
        }
        const ReadArchive back = ReadJobArchive(target);
        ASSERT_EQ(back.status, 0);
        ASSERT_EQ(back.entries.size(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(back.entries[i].contents, entries[i].contents) << entries[i].name;
        }
        if (firstArchive.empty()) {
            firstArchive = ArchiveBytes(target);
            firstSeen = seen;
        } else {
            EXPECT_EQ(FirstDifference(ArchiveBytes(target), firstArchive), -1);
            EXPECT_TRUE(seen == firstSeen) << "notifications differ from one worker's";
        }
    }
}

// WriteFileToArchive on its own, one packager used for several files in a row, with the
// worker count changed between them.
TEST_F(BlockWorkersTest, WriteFileToArchiveGivesTheSameEntriesAtEveryWorkerCount) {
    const std::uint32_t sizes[] = {0, 1, 16384, 16385, kManyBlocks};
    std::vector<std::string> files;
    for (std::uint32_t size : sizes) {
        files.push_back(dir / ("f" + std::to_string(size)));
        ASSERT_TRUE(WriteFileBytes(files.back(), MixedBytes(size, size)));
    }
    std::vector<std::vector<std::uint8_t>> first;
    CFilePackager p(&archive);
    for (unsigned workers : kWorkerCounts) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        ASSERT_EQ(p.SetWorkerCount(workers), KEST_OK);
        std::vector<std::vector<std::uint8_t>> areas;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string name = std::to_string(workers) + "-" + std::to_string(i);
            // Reading a file moves its access time (on Windows always), which the record
            // holds: the same times before every run.
            {
                platform::File f;
                platform::FileTimes times;
                times.creation = times.lastAccess = times.lastWrite = 132000000000000000ULL;
                ASSERT_TRUE(f.Open(files[i], platform::Access::ReadWrite, platform::Share::Read,
                                   platform::Disposition::OpenExisting));
                ASSERT_TRUE(f.SetTimes(times));
            }
            ASSERT_EQ(p.WriteFileToArchive(files[i].c_str(), name.c_str()), KEST_OK);
            CLongFileDescriptor e(&archive);
            ASSERT_EQ(e.Open(name.c_str()), KEST_OK);
            auto area = DataArea(e.GetBlockIndex(), e.GetSlot());
            (void)e.Close(); // read only: nothing to lose
            // The name differs by run; the rest of the record and every block must not.
            std::fill(area.begin() + 36, area.begin() + 36 + 256, 0);
            areas.push_back(std::move(area));
        }
        if (first.empty()) {
            first = areas;
            EXPECT_EQ(SplitBlocks(first.back()).size(), 41u);
        } else {
            for (std::size_t i = 0; i < areas.size(); ++i) {
                EXPECT_EQ(FirstDifference(areas[i], first[i]), -1) << files[i];
            }
        }
    }
}

// The target aborts at the notification of block k: the transfer returns 25, the entry is
// withdrawn holding exactly the first k blocks, and the extraction leaves no file and wrote
// nothing behind block k.
TEST_F(BlockWorkersTest, AbortFromTheNotificationTargetAtBlockK) {
    const std::string src = dir / "many.dat";
    const auto bytes = MixedBytes(kManyBlocks, 7);
    ASSERT_TRUE(WriteFileBytes(src, bytes));
    std::vector<StoredBlock> whole;
    {
        CFilePackager p(&archive);
        ASSERT_EQ(p.WriteFileToArchive(src.c_str(), "whole"), KEST_OK);
        whole = SplitBlocks(DataArea(0, 0));
        ASSERT_EQ(whole.size(), 41u);
    }
    const std::size_t ks[] = {1, 2, 5, 17, 40, 41};
    for (unsigned workers : kWorkerCounts) {
        for (std::size_t k : ks) {
            SCOPED_TRACE("workers " + std::to_string(workers) + ", k " + std::to_string(k));
            CFilePackager p(&archive);
            Configure(p, workers);
            {
                Seen s;
                s.abortAtBlock = k;
                Watching w(s);
                ASSERT_EQ(p.WriteFileToArchive(src.c_str(), "part"), KEST_ABORTED);
                EXPECT_EQ(s.remaining.size(), k);
            }
            CKestFindFile finder(&archive);
            EXPECT_EQ(finder.FindFirstFileA("part"), KEST_NO_MORE_ENTRIES);
            // The withdrawn entry is the newest descriptor.
            const std::int64_t end = archive.GetEndPosition();
            bool found = false;
            for (std::uint8_t slot = 1; slot < 128 && !found; ++slot) {
                CKestDescriptor d(&archive);
                if (d.Open(0, slot) != KEST_OK) {
                    break;
                }
                if (d.GetDataStart() + d.GetSize() == end && d.GetImage().type == 0) {
                    found = true;
                    const auto blocks = SplitBlocks(DataArea(0, slot));
                    ASSERT_EQ(blocks.size(), k);
                    for (std::size_t b = 0; b < k; ++b) {
                        EXPECT_EQ(blocks[b].payload, whole[b].payload) << b;
                    }
                }
                (void)d.Close(); // read only: nothing to lose
            }
            EXPECT_TRUE(found) << "the withdrawn entry ends the archive";

            const std::string out = dir / "out";
            Seen s;
            s.output = out + "/whole";
            s.keepAs = dir / "kept";
            s.abortAtBlock = k;
            fs::remove(s.keepAs);
            {
                Watching w(s);
                ASSERT_EQ(p.ExtractFileFromArchive("whole", out.c_str()), KEST_ABORTED);
            }
            EXPECT_FALSE(fs::exists(s.output));
            EXPECT_EQ(s.remaining.size(), k);
            const std::uint64_t upToK = std::min<std::uint64_t>(k * 16384, bytes.size());
            EXPECT_EQ(FileSizeOf(s.keepAs), upToK) << "written behind block k";
            // The request was cleared: the same packager transfers again at once.
            EXPECT_EQ(p.ExtractFileFromArchive("whole", out.c_str()), KEST_OK);
            EXPECT_EQ(ReadFileBytes(s.output), bytes);
        }
    }
}

// A volume set whose second volume cannot be created: the write of block j fails while the
// blocks behind it are being compressed. 6 at every worker count, the entry withdrawn, and
// the same bytes in the first volume.
TEST_F(BlockWorkersTest, FailingBlockWriteInTheMiddleOfTheWindow) {
    const std::string src = dir / "many.dat";
    ASSERT_TRUE(WriteFileBytes(src, MixedBytes(kManyBlocks, 9)));
    // Where block 12's header lies in a fresh archive.
    std::vector<StoredBlock> blocks;
    std::int64_t dataStart = 0;
    {
        CFilePackager p(&archive);
        ASSERT_EQ(p.WriteFileToArchive(src.c_str(), "many.dat"), KEST_OK);
        blocks = SplitBlocks(DataArea(0, 0));
        CKestDescriptor d(&archive);
        ASSERT_EQ(d.Open(0, 0), KEST_OK);
        dataStart = d.GetDataStart();
        (void)d.Close(); // read only: nothing to lose
    }
    constexpr std::size_t kFailing = 12;
    std::uint64_t boundary = static_cast<std::uint64_t>(dataStart) + LONG_FILE_DATA_SIZE + 8;
    for (std::size_t b = 0; b < kFailing; ++b) {
        boundary += 16 + blocks[b].payload.size();
    }

    std::vector<std::uint8_t> first;
    for (unsigned workers : kWorkerCounts) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        // The same name in every run: the header holds it.
        const std::string runDir = dir / ("n" + std::to_string(workers));
        fs::create_directories(runDir);
        const std::string base = runDir + "/vol.bin";
        fs::create_directories(VolumeFileName(base, 1)); // the second volume cannot be made
        CKestArchive set;
        ARCHIVE_HEADER header{};
        header.volume_size = static_cast<std::uint32_t>(boundary);
        ASSERT_EQ(set.CreateArchive(base.c_str(), &header), KEST_OK);
        {
            CFilePackager p(&set);
            Configure(p, workers);
            Seen s;
            Watching w(s);
            EXPECT_EQ(p.WriteFileToArchive(src.c_str(), "many.dat"), KEST_WRITE_FAILED);
            EXPECT_EQ(s.remaining.size(), kFailing);
            CKestFindFile finder(&set);
            EXPECT_EQ(finder.FindFirstFileA("many.dat"), KEST_NO_MORE_ENTRIES);
        }
        (void)set.Close(); // read only: nothing to lose
        auto bytes = ArchiveBytes(base);
        if (first.empty()) {
            first = bytes;
            EXPECT_EQ(first.size(), boundary);
        } else {
            EXPECT_EQ(FirstDifference(bytes, first), -1);
        }
    }
}

// A local file that yields less than its size said, because it was cut while it was being
// read (well behind the window), fails with 7 at the block where it ends, at every worker
// count: the blocks before it are notified, and nothing of the entry stays.
TEST_F(BlockWorkersTest, ALocalFileCutShortFailsAtTheBlockWhereItEnds) {
#if defined(_WIN32)
    GTEST_SKIP() << "the packager shares its open files for reading only: nobody can cut them";
#endif
    constexpr std::uint32_t kBlocks = 200;
    constexpr std::uint32_t kCut = 120 * 16384 + 100; // inside block 121
    for (unsigned workers : kWorkerCounts) {
        SCOPED_TRACE("workers " + std::to_string(workers));
        const std::string runDir = dir / ("cut" + std::to_string(workers));
        fs::create_directories(runDir);
        const std::string src = runDir + "/cut.dat";
        ASSERT_TRUE(WriteFileBytes(src, MixedBytes(kBlocks * 16384, 3)));
        const std::string path = runDir + "/a.bin";
        CKestArchive a;
        ARCHIVE_HEADER header{};
        ASSERT_EQ(a.CreateArchive(path.c_str(), &header), KEST_OK);
        {
            CFilePackager p(&a);
            Configure(p, workers);
            Seen s;
            s.shrink = src;
            s.shrinkTo = kCut;
            Watching w(s);
            EXPECT_EQ(p.WriteFileToArchive(src.c_str(), "cut.dat"), KEST_READ_FAILED);
            EXPECT_EQ(s.remaining.size(), 120u);
            CKestFindFile finder(&a);
            EXPECT_EQ(finder.FindFirstFileA("cut.dat"), KEST_NO_MORE_ENTRIES);
        }
        ASSERT_EQ(a.Close(), KEST_OK);
    }
}

// Entries whose blocks fail in the middle: the first failing block's status is returned, and
// the output holds exactly the blocks before it (all of the failing one for 23), at every
// worker count.
TEST_F(BlockWorkersTest, FirstFailingBlockDecidesTheStatus) {
    CBlockCodec codec;
    struct Block {
        enum Kind { Good, Garbage, EmptyRaw, PastTheEnd } kind;
    };
    struct Case {
        const char* what;
        std::vector<Block::Kind> blocks;
        std::uint32_t recordedSize;
        int status;
        std::size_t goodBytes; // whole blocks expected in the output
    };
    using K = Block::Kind;
    const Case cases[] = {
        {"two blocks that do not decode",
         {K::Good, K::Good, K::Garbage, K::Good, K::Good, K::Garbage, K::Good, K::Good},
         8 * 16384,
         KEST_DECOMPRESS_FAILED,
         2},
        {"a block that does not decode before one that cannot be read",
         {K::Good, K::Good, K::Good, K::Garbage, K::Good, K::PastTheEnd},
         6 * 16384,
         KEST_DECOMPRESS_FAILED,
         3},
        {"a block that cannot be read",
         {K::Good, K::Good, K::Good, K::Good, K::Good, K::PastTheEnd},
         6 * 16384,
         KEST_READ_FAILED,
         5},
        {"an empty block before one that does not decode",
         {K::Good, K::EmptyRaw, K::Good, K::Garbage, K::Good},
         5 * 16384,
         KEST_DECOMPRESS_FAILED,
         1},
        {"more than the recorded size before a block that does not decode",
         {K::Good, K::Good, K::Good, K::Good, K::Garbage, K::Good},
         3 * 16384 + 100,
         KEST_TOO_MUCH_DATA,
         4},
    };
    std::size_t caseNo = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / ("bad" + std::to_string(caseNo++) + ".bin");
        std::vector<std::uint8_t> expected;
        {
            CKestArchive a;
            ARCHIVE_HEADER header{};
            ASSERT_EQ(a.CreateArchive(path.c_str(), &header), KEST_OK);
            CLongFileDescriptor e(&a);
            ASSERT_EQ(e.Create("bad"), KEST_OK);
            LONG_FILE_DATA info{};
            ASSERT_EQ(e.GetFileInfo(&info), KEST_OK);
            info.file_size = c.recordedSize;
            ASSERT_EQ(e.SetFileInfo(&info), KEST_OK);
            std::uint32_t seed = 0;
            for (K kind : c.blocks) {
                const auto raw = TableLikeBytes(16384, ++seed);
                std::vector<char> framed(16384 + 4096);
                std::uint32_t length = 16384 + 2048;
                ASSERT_EQ(codec.CompressBlock(reinterpret_cast<const char*>(raw.data()), 16384,
                                              framed.data(), length),
                          BLOCK_OK);
                framed.resize(length);
                std::uint32_t flag = 1;
                std::uint32_t claimed = length;
                if (kind == K::Garbage) {
                    std::fill(framed.begin() + 4, framed.end(), '\xFF');
                } else if (kind == K::EmptyRaw) {
                    flag = 0;
                    framed.clear();
                    claimed = 0;
                } else if (kind == K::PastTheEnd) {
                    framed.resize(length / 2); // the archive ends inside the payload
                }
                char h[16];
                StoreLE32(reinterpret_cast<std::uint8_t*>(h), FILE_BLOCK_SIGNATURE);
                StoreLE32(reinterpret_cast<std::uint8_t*>(h) + 4, flag);
                StoreLE32(reinterpret_cast<std::uint8_t*>(h) + 8, claimed);
                StoreLE32(reinterpret_cast<std::uint8_t*>(h) + 12, 0);
                ASSERT_EQ(e.Write(h, 16), KEST_OK);
                if (!framed.empty()) {
                    ASSERT_EQ(e.Write(framed.data(), static_cast<std::uint32_t>(framed.size())),
                              KEST_OK);
                }
                if (expected.size() < c.goodBytes * 16384) {
                    expected.insert(expected.end(), raw.begin(), raw.end());
                }
            }
            ASSERT_EQ(e.Close(), KEST_OK);
            ASSERT_EQ(a.Close(), KEST_OK);
        }
        for (unsigned workers : kWorkerCounts) {
            SCOPED_TRACE("workers " + std::to_string(workers));
            CKestArchive a;
            ASSERT_EQ(a.OpenArchiveFile(path.c_str(), 1), KEST_OK);
            CFilePackager p(&a);
            ASSERT_EQ(p.SetWorkerCount(workers), KEST_OK);
            const std::string out = dir / "out";
            EXPECT_EQ(p.ExtractFileFromArchive("bad", out.c_str()), c.status);
            EXPECT_TRUE(ReadFileBytes(out + "/bad") == expected);
            // The packager is usable for the next transfer.
            CLongFileDescriptor e(&a);
            ASSERT_EQ(e.Open("bad"), KEST_OK);
        }
    }
}

// An extraction through an entry the caller opened leaves it where a reader of one block at
// a time would: behind the last block the file needed, even though later blocks were read.
TEST_F(BlockWorkersTest, ExtractionLeavesTheEntryBehindTheLastBlockItNeeded) {
    // 3 blocks recorded, 6 stored: the reader may look ahead, the position must not show it.
    CLongFileDescriptor w(&archive);
    ASSERT_EQ(w.Create("x"), KEST_OK);
    LONG_FILE_DATA info{};
    ASSERT_EQ(w.GetFileInfo(&info), KEST_OK);
    info.file_size = 3 * 16384;
    ASSERT_EQ(w.SetFileInfo(&info), KEST_OK);
    std::vector<std::uint32_t> ends;
    for (std::uint32_t b = 0; b < 6; ++b) {
        const auto raw = TableLikeBytes(16384, b);
        ASSERT_EQ(w.WriteCompressedBlock(reinterpret_cast<const char*>(raw.data()), 16384),
                  KEST_OK);
        std::uint32_t position = 0;
        ASSERT_EQ(w.GetFilePointer(position), KEST_OK);
        ends.push_back(position);
    }
    ASSERT_EQ(w.Close(), KEST_OK);
    for (unsigned workers : kWorkerCounts) {
        CFilePackager p(&archive);
        ASSERT_EQ(p.SetWorkerCount(workers), KEST_OK);
        CLongFileDescriptor e(&archive);
        ASSERT_EQ(e.Open("x"), KEST_OK);
        ASSERT_EQ(p.ExtractFileFromArchive(&e, (dir / "x.out").c_str()), KEST_OK);
        std::uint32_t position = 0;
        ASSERT_EQ(e.GetFilePointer(position), KEST_OK);
        EXPECT_EQ(position, ends[2]) << workers;
    }
}

TEST(Processors, CountFollowsTheAffinityMask) {
    const unsigned all = platform::ProcessorCount();
    EXPECT_GE(all, 1u);
#if defined(__linux__)
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(all, static_cast<unsigned>(CPU_COUNT(&saved)));
    int cpu = 0;
    while (!CPU_ISSET(cpu, &saved)) {
        ++cpu;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(platform::ProcessorCount(), 1u);
    // A packager told to use every processor still transfers on a single one.
    {
        CKestArchive a;
        ScratchDir d;
        ARCHIVE_HEADER header{};
        ASSERT_EQ(a.CreateArchive((d / "a.bin").c_str(), &header), KEST_OK);
        ASSERT_TRUE(WriteFileBytes(d / "f", MixedBytes(100000, 3)));
        CFilePackager p(&a);
        ASSERT_EQ(p.SetWorkerCount(0), KEST_OK);
        EXPECT_EQ(p.WriteFileToArchive((d / "f").c_str(), "f"), KEST_OK);
        EXPECT_EQ(p.ExtractFileFromArchive("f", (d / "out").c_str()), KEST_OK);
        EXPECT_EQ(ReadFileBytes(d / "out/f"), MixedBytes(100000, 3));
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
#endif
}

} // namespace
} // namespace kest::test
