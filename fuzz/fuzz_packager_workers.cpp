// The file packager with one worker and with three gives the same archive and the same files,
// and so does the conversion's stream on one processor and on three.
// The first byte picks the run: with its top bit clear the rest is a local file to package
// and then to package again and extract, or to stream (bit 6; the low bits pick how often
// the rest is repeated, so that files span blocks); with it set the rest is the data area of
// an entry to extract and to stream into a new archive. One of the three per run keeps every
// run short.
#include "archive/CKestArchive.h"
#include "archive/CKestDescriptor.h"
#include "archive/Records.h"
#include "fuzz/FuzzHelpers.h"
#include "packager/CFilePackager.h"
#include "packager/CLongFileDescriptor.h"
#include "packager/ConversionStream.h"
#include "platform/FileSystem.h"
#include "platform/Status.h"
#include "support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kest::fuzz::Fail;

// The packagers and streams live across inputs, the way kest packages many files through one
// packager and a conversion takes every table through one stream: their workers, threads and
// codecs are made once, not on every run.
kest::CFilePackager& Packager(unsigned workers) {
    static kest::CFilePackager packagers[2];
    static const bool counted = [] {
        // Short of memory a packager keeps one worker: still a valid run.
        (void)packagers[0].SetWorkerCount(1);
        (void)packagers[1].SetWorkerCount(3);
        return true;
    }();
    (void)counted;
    return packagers[workers == 1 ? 0 : 1];
}

kest::ConversionStream& StreamOn(unsigned processors) {
    static kest::ConversionStream one(1);
    static kest::ConversionStream three(3);
    static const bool prepared = [] {
        // Short of memory the first transfer says so: the same either way.
        (void)one.Prepare();
        (void)three.Prepare();
        return true;
    }();
    (void)prepared;
    return processors == 1 ? one : three;
}

std::vector<std::uint8_t> Bytes(const std::string& path) {
    return kest::platform::PathExists(path) ? kest::fuzz::ReadBytes(path)
                                            : std::vector<std::uint8_t>{};
}

// Packages `file` into a new archive at `archivePath` with `workers` workers; returns the
// archive's bytes behind the volume header (whose set identifier is a tick count).
std::vector<std::uint8_t> Package(const std::string& file, const std::string& archivePath,
                                  unsigned workers) {
    {
        // Reading the file moves its access time, which the record holds: the same times
        // before each run.
        kest::platform::File f;
        kest::platform::FileTimes times;
        times.creation = times.lastAccess = times.lastWrite = 132000000000000000ULL;
        if (!f.Open(file, kest::platform::Access::ReadWrite, kest::platform::Share::Read,
                    kest::platform::Disposition::OpenExisting) ||
            !f.SetTimes(times)) {
            Fail("cannot set the file's times");
        }
    }
    {
        kest::CKestArchive archive;
        kest::ARCHIVE_HEADER header{};
        if (archive.CreateArchive(archivePath.c_str(), &header) != 0) {
            Fail("cannot create the archive");
        }
        kest::CFilePackager& packager = Packager(workers);
        if (packager.SetArchive(&archive) != 0 ||
            packager.WriteFileToArchive(file.c_str(), "f") != 0) {
            Fail("packaging failed");
        }
        if (archive.Close() != 0) {
            Fail("cannot close the archive");
        }
    }
    auto bytes = Bytes(archivePath);
    if (bytes.size() < 12) {
        Fail("archive too short");
    }
    bytes.erase(bytes.begin(), bytes.begin() + 12);
    return bytes;
}

// Extracts the entry at (0, 0) of `archivePath` to `output` with `workers` workers.
int Extract(const std::string& archivePath, const std::string& output, unsigned workers) {
    (void)kest::platform::SetAttributes(output, kest::platform::kAttrNormal);
    (void)kest::platform::RemoveFile(output);
    kest::CKestArchive archive;
    if (archive.OpenArchiveFile(archivePath.c_str(), 1) != 0) {
        Fail("cannot open the archive");
    }
    kest::CFilePackager& packager = Packager(workers);
    if (packager.SetArchive(&archive) != 0) {
        Fail("the packager does not take the archive");
    }
    kest::CLongFileDescriptor entry(&archive);
    int status = entry.Open(0, 0);
    if (status == 0) {
        status = packager.ExtractFileFromArchive(&entry, output.c_str());
        (void)entry.Close(); // read only: nothing to lose
    }
    return status;
}

// Streams the entry at (0, 0) of `archivePath` into a new archive at `outPath` on `processors`
// processors; the new archive's bytes behind the volume header, and the outcome's statuses.
std::vector<std::uint8_t> Stream(const std::string& archivePath, const std::string& outPath,
                                 unsigned processors, int& sourceStatus, int& sinkStatus) {
    sourceStatus = sinkStatus = 0;
    {
        kest::CKestArchive in;
        if (in.OpenArchiveFile(archivePath.c_str(), 1) != 0) {
            Fail("cannot open the archive");
        }
        kest::CLongFileDescriptor from(&in);
        kest::LONG_FILE_DATA info{};
        if (from.Open(0, 0) != 0 || from.GetFileInfo(&info) != 0) {
            sourceStatus = -1; // not an entry: nothing to stream, the same either way
            return {};
        }
        kest::CKestArchive out;
        kest::ARCHIVE_HEADER header{};
        kest::CLongFileDescriptor to(&out);
        if (out.CreateArchive(outPath.c_str(), &header) != 0 || to.Create("f") != 0) {
            Fail("cannot create the new archive");
        }
        const auto o = StreamOn(processors).Transfer(from, info.file_size, &to, {});
        if (o.mismatch) {
            Fail("a stored block does not decode to its piece");
        }
        sourceStatus = o.sourceStatus;
        sinkStatus = o.sinkStatus;
        (void)to.Close();
        (void)out.Close();
        (void)from.Close(); // read only: nothing to lose
    }
    auto bytes = Bytes(outPath);
    if (bytes.size() < 12) {
        Fail("new archive too short");
    }
    bytes.erase(bytes.begin(), bytes.begin() + 12);
    return bytes;
}

// The scratch files of both runs.
struct Paths {
    kest::test::ScratchDir dir;
    std::string file = dir / "file.dat";
    // Both archives are made under one name, which their headers hold, and the first is then
    // moved aside.
    std::string made = dir / "archive.bin";
    std::string one = dir / "one.bin";
    std::string three = made;
    std::string hostile = dir / "hostile.bin";
    std::string out1 = dir / "out1.dat";
    std::string out3 = dir / "out3.dat";
    std::string streamed = dir / "streamed.bin";
};

// A file made of `data` repeated, packaged with one worker and then either packaged with
// three and extracted with one and three (`choice` bit 6 clear), or streamed as a table on
// one processor and on three (bit 6 set).
void RoundTrip(const Paths& p, std::uint8_t choice, const std::uint8_t* data, std::size_t size) {
    // The bytes repeated (with each copy's bytes shifted by its number), up to two blocks:
    // enough for the workers to finish out of order.
    constexpr std::size_t kMaxContents = 20u << 10;
    const unsigned copies = size > 0 ? 1u + (choice & 0x3Fu) % 24u : 0u;
    std::vector<std::uint8_t> contents;
    for (unsigned c = 0; c < copies && contents.size() < kMaxContents; ++c) {
        for (std::size_t i = 0; i < size && contents.size() < kMaxContents; ++i) {
            contents.push_back(static_cast<std::uint8_t>(data[i] + c));
        }
    }
    if (!kest::test::WriteFileBytes(p.file, contents)) {
        Fail("cannot write the local file");
    }
    const auto withOne = Package(p.file, p.made, 1);
    if (std::rename(p.made.c_str(), p.one.c_str()) != 0) {
        Fail("cannot move the archive");
    }
    if ((choice & 0x40) == 0) {
        if (withOne != Package(p.file, p.made, 3)) {
            Fail("the archive depends on the number of workers");
        }
        if (Extract(p.one, p.out3, 3) != 0 || Bytes(p.out3) != contents ||
            Extract(p.three, p.out1, 1) != 0 || Bytes(p.out1) != contents) {
            Fail("extraction does not give the file back");
        }
        return;
    }
    // The packaged file streamed as a table: the same blocks on one processor and on three.
    int source1 = 0, sink1 = 0, source3 = 0, sink3 = 0;
    const auto s1 = Stream(p.one, p.streamed, 1, source1, sink1);
    const auto s3 = Stream(p.one, p.streamed, 3, source3, sink3);
    if (source1 != 0 || sink1 != 0 || source3 != 0 || sink3 != 0) {
        Fail("streaming a sound entry failed");
    }
    if (s1 != s3) {
        Fail("the streamed archive depends on the number of processors");
    }
}

// `data` as an entry's data area: the same status and the same bytes either way.
void HostileEntry(const Paths& p, const std::uint8_t* data, std::size_t size) {
    {
        kest::CKestArchive archive;
        kest::ARCHIVE_HEADER header{};
        kest::CKestDescriptor d(&archive);
        kest::DESCRIPTOR desc{};
        desc.type = kest::DESCRIPTOR_TYPE_FILE;
        if (archive.CreateArchive(p.hostile.c_str(), &header) != 0 || d.Create(&desc) != 0 ||
            (size > 0 &&
             d.Write(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size)) != 0) ||
            d.Close() != 0 || archive.Close() != 0) {
            Fail("cannot write the entry");
        }
    }
    const int status1 = Extract(p.hostile, p.out1, 1);
    const int status3 = Extract(p.hostile, p.out3, 3);
    if (status1 != status3) {
        Fail("the status depends on the number of workers");
    }
    if (kest::platform::PathExists(p.out1) != kest::platform::PathExists(p.out3) ||
        Bytes(p.out1) != Bytes(p.out3)) {
        Fail("the extracted bytes depend on the number of workers");
    }
    int source1 = 0, sink1 = 0, source3 = 0, sink3 = 0;
    const auto s1 = Stream(p.hostile, p.streamed, 1, source1, sink1);
    const auto s3 = Stream(p.hostile, p.streamed, 3, source3, sink3);
    if (source1 != source3 || sink1 != sink3) {
        Fail("the stream's status depends on the number of processors");
    }
    if (source1 == 0 && s1 != s3) {
        Fail("the streamed bytes depend on the number of processors");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Paths paths;
    if (size < 1 || size > (40u << 10)) {
        return 0;
    }
    if ((data[0] & 0x80) == 0) {
        RoundTrip(paths, data[0], data + 1, size - 1);
    } else {
        HostileEntry(paths, data + 1, size - 1);
    }
    return 0;
}
