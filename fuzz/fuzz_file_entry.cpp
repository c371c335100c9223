// Arbitrary bytes as the data area of one file entry (information record and
// block chain), extracted to a local file through the file packager.
// Proves that no entry makes extraction read or write outside its buffers,
// loop, or report success for output that is not exactly the recorded size.
#include "archive/CKestArchive.h"
#include "archive/CKestDescriptor.h"
#include "archive/LongFileData.h"
#include "archive/Records.h"
#include "fuzz/FuzzHelpers.h"
#include "packager/CFilePackager.h"
#include "packager/CLongFileDescriptor.h"
#include "platform/Bytes.h"
#include "platform/FileSystem.h"
#include "platform/Status.h"
#include "support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using kest::fuzz::Fail;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kest::test::ScratchDir dir;
    static const std::string archivePath = dir / "entry.bin";
    static const std::string outputPath = dir / "out.dat";
    if (size > (1u << 20)) {
        return 0;
    }
    (void)kest::platform::SetAttributes(outputPath, kest::platform::kAttrNormal);
    (void)kest::platform::RemoveFile(outputPath);
    {
        kest::CKestArchive archive;
        kest::ARCHIVE_HEADER header{};
        if (archive.CreateArchive(archivePath.c_str(), &header) != 0) {
            Fail("cannot create the archive");
        }
        kest::CKestDescriptor d(&archive);
        kest::DESCRIPTOR desc{};
        desc.type = kest::DESCRIPTOR_TYPE_FILE;
        if (d.Create(&desc) != 0 ||
            (size > 0 &&
             d.Write(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size)) != 0) ||
            d.Close() != 0 || archive.Close() != 0) {
            Fail("cannot write the entry");
        }
    }
    kest::CKestArchive archive;
    if (archive.OpenArchiveFile(archivePath.c_str(), 1) != 0) {
        Fail("cannot reopen the archive");
    }
    kest::CFilePackager packager(&archive);
    kest::CLongFileDescriptor entry(&archive);
    if (entry.Open(0, 0) != 0) {
        return 0; // too short for a record: refused with a status
    }
    kest::LONG_FILE_DATA info{};
    if (entry.GetFileInfo(&info) != 0) {
        Fail("GetFileInfo failed on an open entry");
    }
    const std::uint32_t recorded = info.file_size;
    const int status = packager.ExtractFileFromArchive(&entry, outputPath.c_str());
    (void)entry.Close(); // read only: nothing to lose
    const std::uint64_t written = kest::test::FileSizeOf(outputPath);
    if (status == 0 && written != recorded) {
        Fail("extraction reported success for output of another size");
    }
    // A block that runs past the recorded size ends the extraction with 23,
    // its bytes already in the file; never more than one block beyond.
    if (written != ~std::uint64_t{0} && written > recorded &&
        (status != kest::KEST_TOO_MUCH_DATA || written > std::uint64_t{recorded} + 32768)) {
        Fail("extraction wrote past the recorded size without saying so");
    }
    return 0;
}
