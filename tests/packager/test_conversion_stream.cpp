// The conversion's stream on its own: for any number of processors, an entry streamed from an
// old archive gets exactly the blocks that adding its bytes as a local file gives; one stream
// serves transfer after transfer, also after one that was stopped or failed; and the checksum
// does not depend on how the bytes are cut.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/CKestArchive.h"
#include "archive/Records.h"
#include "packager/CFilePackager.h"
#include "packager/ConversionStream.h"
#include "platform/Bytes.h"
#include "platform/FileSystem.h"
#include "platform/Status.h"
#include "support/JobArchive.h"
#include "support/TestSupport.h"

namespace kest::test {
namespace {

constexpr unsigned kProcessorCounts[] = {1, 2, 3, 8};

struct Source {
    std::string name;
    std::vector<std::uint8_t> contents;
    BlockForm form;
    std::uint32_t blockSize;
};

// The blocks (behind the record) that adding `contents` as a local file stores.
std::vector<std::uint8_t> AddedBlocks(const ScratchDir& dir,
                                      const std::vector<std::uint8_t>& contents) {
    const std::string file = dir / "local.dat";
    EXPECT_TRUE(WriteFileBytes(file, contents));
    const std::string path = dir / "added.bin";
    CKestArchive archive;
    ARCHIVE_HEADER header{};
    EXPECT_EQ(archive.CreateArchive(path.c_str(), &header), KEST_OK);
    CFilePackager p(&archive);
    EXPECT_EQ(p.WriteFileToArchive(file.c_str(), "t"), KEST_OK);
    CLongFileDescriptor entry(&archive);
    EXPECT_EQ(entry.Open(0, 0), KEST_OK);
    std::vector<std::uint8_t> bytes(entry.GetSize() - sizeof(LONG_FILE_DATA));
    EXPECT_EQ(
        entry.Read(reinterpret_cast<char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size())),
        KEST_OK);
    (void)entry.Close();
    (void)archive.Close();
    return bytes;
}

// Streams entry (0, 0) of `source` into a new entry of `dest`; the new entry's blocks.
std::vector<std::uint8_t> Streamed(ConversionStream& stream, const std::string& source,
                                   const std::string& dest, ConversionStream::Outcome& outcome,
                                   const std::function<bool()>& stop = {}) {
    CKestArchive in;
    EXPECT_EQ(in.OpenArchiveFile(source.c_str(), 1), KEST_OK);
    CLongFileDescriptor from(&in);
    EXPECT_EQ(from.Open(0, 0), KEST_OK);
    LONG_FILE_DATA info{};
    EXPECT_EQ(from.GetFileInfo(&info), KEST_OK);
    CKestArchive out;
    ARCHIVE_HEADER header{};
    EXPECT_EQ(out.CreateArchive(dest.c_str(), &header), KEST_OK);
    CLongFileDescriptor to(&out);
    EXPECT_EQ(to.Create("t"), KEST_OK);
    outcome = stream.Transfer(from, info.file_size, &to, stop);
    std::vector<std::uint8_t> bytes(to.GetSize() - sizeof(LONG_FILE_DATA));
    EXPECT_EQ(to.SetDataPointer(sizeof(LONG_FILE_DATA)), KEST_OK);
    EXPECT_EQ(
        to.Read(reinterpret_cast<char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size())),
        KEST_OK);
    (void)to.Close();
    (void)out.Close();
    (void)from.Close();
    return bytes;
}

std::vector<std::uint8_t> Noisy(std::size_t n, std::uint32_t seed) {
    auto v = TableLikeBytes(n, seed);
    const auto noise = RandomBytes(n, seed);
    for (std::size_t i = 0; i < n; ++i) {
        if ((i / 20000) % 3 == 1) {
            v[i] = noise[i]; // stretches that are stored raw
        }
    }
    return v;
}

TEST(ConversionStreamTest, SameBlocksAsAddingTheBytesForAnyProcessorCount) {
    const Source sources[] = {
        {"legacy, 16384", Noisy(300007, 1), BlockForm::Legacy, 16384},
        {"mixed, 5000", Noisy(250000, 2), BlockForm::Mixed, 5000},
        {"raw, 32768", Noisy(16385, 3), BlockForm::Raw, 32768},
        {"current, 16383", Noisy(16383 * 20, 4), BlockForm::Current, 16383},
        {"one byte", Noisy(1, 5), BlockForm::Legacy, 16384},
    };
    for (const auto& s : sources) {
        SCOPED_TRACE(s.name);
        ScratchDir dir;
        const std::string source = dir / "old.bin";
        JobEntry e;
        e.name = "t";
        e.contents = s.contents;
        e.form = s.form;
        e.blockSize = s.blockSize;
        ASSERT_EQ(WriteJobArchive(source, {e}), 0);
        const auto expected = AddedBlocks(dir, s.contents);
        for (const unsigned processors : kProcessorCounts) {
            SCOPED_TRACE(std::to_string(processors) + " processors");
            ConversionStream stream(processors);
            ASSERT_TRUE(stream.Prepare());
            // Twice on one stream: the second transfer finds it as the first left it.
            for (int round = 0; round < 2; ++round) {
                ConversionStream::Outcome o;
                const auto got = Streamed(stream, source, dir / "new.bin", o);
                EXPECT_EQ(o.sourceStatus, KEST_OK);
                EXPECT_EQ(o.sinkStatus, KEST_OK);
                EXPECT_FALSE(o.mismatch);
                EXPECT_TRUE(got == expected);
                StreamChecksum sum;
                sum.Add(reinterpret_cast<const char*>(got.data()), got.size());
                EXPECT_EQ(o.written.Value(), sum.Value());
            }
        }
    }
}

TEST(ConversionStreamTest, AStoppedOrFailedTransferLeavesTheStreamReady) {
    ScratchDir dir;
    const std::string source = dir / "old.bin";
    JobEntry e;
    e.name = "t";
    e.contents = Noisy(400000, 9);
    e.form = BlockForm::Mixed;
    e.blockSize = 7000;
    ASSERT_EQ(WriteJobArchive(source, {e}), 0);
    const auto expected = AddedBlocks(dir, e.contents);
    // The entry cut short: its recorded size promises more than its blocks hold.
    const std::string shortSource = dir / "short.bin";
    JobEntry cut = e;
    cut.contents.resize(100000);
    ASSERT_EQ(WriteJobArchive(shortSource, {cut}), 0);
    {
        auto bytes = ReadFileBytes(shortSource);
        // LONG_FILE_DATA's size field of the only entry, behind the headers and the record's
        // first 32 bytes.
        const std::size_t at = 12 + 2080 + 540 + 4145 + 32;
        StoreLE32(bytes.data() + at, 100001);
        ASSERT_TRUE(WriteFileBytes(shortSource, bytes));
    }
    for (const unsigned processors : kProcessorCounts) {
        SCOPED_TRACE(std::to_string(processors) + " processors");
        ConversionStream stream(processors);
        ASSERT_TRUE(stream.Prepare());
        int asked = 0;
        ConversionStream::Outcome o;
        (void)Streamed(stream, source, dir / "new.bin", o, [&] { return ++asked > 5; });
        EXPECT_TRUE(o.stopped);
        (void)Streamed(stream, shortSource, dir / "new.bin", o);
        EXPECT_EQ(o.sourceStatus, KEST_READ_FAILED);
        const auto got = Streamed(stream, source, dir / "new.bin", o);
        EXPECT_FALSE(o.stopped);
        EXPECT_EQ(o.sourceStatus, KEST_OK);
        EXPECT_TRUE(got == expected);
    }
}

TEST(ConversionStreamTest, TheChecksumDoesNotDependOnHowTheBytesAreCut) {
    const auto bytes = RandomBytes(1000, 3);
    const char* data = reinterpret_cast<const char*>(bytes.data());
    StreamChecksum whole;
    whole.Add(data, bytes.size());
    for (const std::size_t step : {1u, 3u, 7u, 8u, 9u, 333u}) {
        StreamChecksum cut;
        for (std::size_t i = 0; i < bytes.size(); i += step) {
            cut.Add(data + i, std::min(step, bytes.size() - i));
        }
        EXPECT_EQ(cut.Value(), whole.Value()) << step;
    }
    // One byte changed, one byte more, or two bytes swapped give another value.
    auto changed = bytes;
    changed[500] ^= 1;
    auto swapped = bytes;
    std::swap(swapped[10], swapped[20]);
    for (const auto& other : {changed, swapped}) {
        StreamChecksum c;
        c.Add(reinterpret_cast<const char*>(other.data()), other.size());
        EXPECT_NE(c.Value(), whole.Value());
    }
    StreamChecksum longer;
    longer.Add(data, bytes.size());
    longer.Add("", 1);
    EXPECT_NE(longer.Value(), whole.Value());
}

} // namespace
} // namespace kest::test
