// The file packager with one worker and with three gives the same archive and the same files,
// and so does the conversion's stream on one processor and on three.
// The input is a local file to package (its first byte also picks how often the rest is
// repeated, so that files span many blocks) and, as it is, the data area of an entry to extract
// and to stream into a new archive.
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

std::vector<std::uint8_t> Bytes(const std::string& path) {
    return kest::platform::PathExists(path) ? kest::test::ReadFileBytes(path)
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
        kest::CFilePackager packager(&archive);
        (void)packager.SetWorkerCount(
            workers); // short of memory it keeps one worker: still a valid run
        if (packager.WriteFileToArchive(file.c_str(), "f") != 0) {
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
    kest::CFilePackager packager(&archive);
    (void)packager.SetWorkerCount(
        workers); // short of memory it keeps one worker: still a valid run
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
        kest::ConversionStream stream(processors);
        (void)stream.Prepare(); // short of memory the first transfer says so: the same either way
        const auto o = stream.Transfer(from, info.file_size, &to, {});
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kest::test::ScratchDir dir;
    static const std::string file = dir / "file.dat";
    // Both archives are made under one name, which their headers hold, and the first is then
    // moved aside.
    static const std::string made = dir / "archive.bin";
    static const std::string one = dir / "one.bin";
    static const std::string three = made;
    static const std::string hostile = dir / "hostile.bin";
    static const std::string out1 = dir / "out1.dat";
    static const std::string out3 = dir / "out3.dat";
    static const std::string streamed = dir / "streamed.bin";
    if (size > (1u << 16)) {
        return 0;
    }

    // Round trip: the rest of the input repeated (with each copy's bytes shifted by its number).
    const unsigned copies = size > 0 ? 1u + data[0] % 24u : 0u;
    std::vector<std::uint8_t> contents;
    for (unsigned c = 0; c < copies; ++c) {
        for (std::size_t i = 1; i < size; ++i) {
            contents.push_back(static_cast<std::uint8_t>(data[i] + c));
        }
    }
    if (!kest::test::WriteFileBytes(file, contents)) {
        Fail("cannot write the local file");
    }
    const auto withOne = Package(file, made, 1);
    if (std::rename(made.c_str(), one.c_str()) != 0) {
        Fail("cannot move the archive");
    }
    if (withOne != Package(file, made, 3)) {
        Fail("the archive depends on the number of workers");
    }
    if (Extract(one, out3, 3) != 0 || Bytes(out3) != contents || Extract(three, out1, 1) != 0 ||
        Bytes(out1) != contents) {
        Fail("extraction does not give the file back");
    }

    // The packaged file streamed as a table: the same blocks on one processor and on three.
    {
        int source1 = 0, sink1 = 0, source3 = 0, sink3 = 0;
        const auto s1 = Stream(one, streamed, 1, source1, sink1);
        const auto s3 = Stream(one, streamed, 3, source3, sink3);
        if (source1 != 0 || sink1 != 0 || source3 != 0 || sink3 != 0) {
            Fail("streaming a sound entry failed");
        }
        if (s1 != s3) {
            Fail("the streamed archive depends on the number of processors");
        }
    }

    // The input as an entry's data area: the same status and the same bytes either way.
    {
        kest::CKestArchive archive;
        kest::ARCHIVE_HEADER header{};
        kest::CKestDescriptor d(&archive);
        kest::DESCRIPTOR desc{};
        desc.type = kest::DESCRIPTOR_TYPE_FILE;
        if (archive.CreateArchive(hostile.c_str(), &header) != 0 || d.Create(&desc) != 0 ||
            (size > 0 &&
             d.Write(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size)) != 0) ||
            d.Close() != 0 || archive.Close() != 0) {
            Fail("cannot write the entry");
        }
    }
    const int status1 = Extract(hostile, out1, 1);
    const int status3 = Extract(hostile, out3, 3);
    if (status1 != status3) {
        Fail("the status depends on the number of workers");
    }
    if (kest::platform::PathExists(out1) != kest::platform::PathExists(out3) ||
        Bytes(out1) != Bytes(out3)) {
        Fail("the extracted bytes depend on the number of workers");
    }
    int source1 = 0, sink1 = 0, source3 = 0, sink3 = 0;
    const auto s1 = Stream(hostile, streamed, 1, source1, sink1);
    const auto s3 = Stream(hostile, streamed, 3, source3, sink3);
    if (source1 != source3 || sink1 != sink3) {
        Fail("the stream's status depends on the number of processors");
    }
    if (source1 == 0 && s1 != s3) {
        Fail("the streamed bytes depend on the number of processors");
    }
    return 0;
}
