// The conversion run: extract the 40 job tables from the source archive into
// the temporary directory, write a fresh archive with them, and put it in place
// of the destination only when it is complete.
#include "app/Console.h"
#include "app/EntryList.h"
#include "app/PathText.h"
#include "app/Travik.h"
#include "archive/CKestArchive.h"
#include "archive/Records.h"
#include "packager/CFilePackager.h"
#include "packager/CLongFileDescriptor.h"
#include "platform/FileSystem.h"
#include "platform/Status.h"

#include <memory>
#include <string>

namespace travik {

namespace {

// The new archive is written beside the destination, in a private directory
// of its own under the destination's own file name (so the header names the
// destination, exactly as creating it in place would), and moved over the
// destination only once it is complete and on disk.
class StagedDestination {
public:
    explicit StagedDestination(const std::string& destination) : destination_(destination) {
        dir_ = kest::platform::MakeUniqueDirectory(DirectoryOf(destination), ".travik-");
        if (!dir_.empty()) {
            path_ = dir_ + kest::platform::kPathSeparator + BaseNameOf(destination);
        }
    }
    ~StagedDestination() { Discard(); }
    StagedDestination(const StagedDestination&) = delete;
    StagedDestination& operator=(const StagedDestination&) = delete;

    const std::string& path() const { return path_; }
    bool usable() const { return !path_.empty(); }

    // Replaces the destination with the staged file in one step.
    bool Commit() {
        if (!kest::platform::FlushFileToDisk(path_)) {
            return false;
        }
        if (kest::platform::PathExists(destination_)) {
            (void)kest::platform::CopyPermissions(destination_, path_);
        }
        if (!kest::platform::MoveFileReplacing(path_, destination_)) {
            return false;
        }
        path_.clear();
        Discard();
        return true;
    }

    void Discard() {
        if (!path_.empty() && kest::platform::PathExists(path_)) {
            (void)kest::platform::SetAttributes(path_, kest::platform::kAttrNormal);
            (void)kest::platform::RemoveFile(path_);
        }
        path_.clear();
        if (!dir_.empty()) {
            (void)kest::platform::RemoveEmptyDirectory(dir_);
            dir_.clear();
        }
    }

private:
    std::string destination_;
    std::string dir_;
    std::string path_;
};

// Creating over a read-only file (or a directory) is refused; so is replacing it.
bool DestinationRefusesReplacement(const std::string& destination) {
    const std::uint32_t attrs = kest::platform::GetAttributes(destination);
    return attrs != kest::platform::kInvalidAttributes &&
           (attrs & (kest::platform::kAttrReadOnly | kest::platform::kAttrDirectory)) != 0;
}

} // namespace

int RunConversion(const std::string& source, const std::string& destination,
                  const std::string& tempDir) {
    // 1. The source, read-only. A file that is not an archive ends the run
    //    here, before anything is written anywhere.
    auto sourceArchive = std::make_unique<kest::CKestArchive>();
    const int openStatus = sourceArchive->OpenArchiveFile(source.c_str(), 1);
    if (openStatus != 0) {
        Printf("\nError %u opening archive '%s'\a\n", static_cast<unsigned>(openStatus),
               source.c_str());
        return kExitSourceNotArchive;
    }
    auto sourcePackager = std::make_unique<kest::CFilePackager>(sourceArchive.get());

    // 2-3. Every entry of the list into its temporary copy, written under the
    //      list's spelling whatever case the source stored it in.
    Printf("\nExtracting data from file '%s'...", source.c_str());
    for (std::string_view name : kEntryNames) {
        const std::string copy = TempCopyPath(tempDir, name);
        Printf("\n   %s", copy.c_str());
        kest::CLongFileDescriptor entry(sourceArchive.get());
        int status = entry.Open(std::string(name).c_str());
        if (status == kest::KEST_NO_MORE_ENTRIES) {
            continue; // the source lacks this table
        }
        if (status == 0) {
            status = sourcePackager->ExtractFileFromArchive(&entry, copy.c_str());
            (void)entry.Close();
        }
        if (status != 0) {
            Printf("\n\nError %u extracting file '%s' from archive '%s'\a\n",
                   static_cast<unsigned>(status), std::string(name).c_str(), source.c_str());
            CleanupTempCopies(tempDir);
            return kExitExtractFailed;
        }
    }

    // 4. The source is closed before the destination exists, so that both may
    //    be the same file.
    sourcePackager.reset();
    (void)sourceArchive->Close();
    sourceArchive.reset();

    // 5-6. The destination, staged beside its final place.
    Printf("\n\nPackaging data into file '%s'...", destination.c_str());
    StagedDestination staged(destination);
    auto destArchive = std::make_unique<kest::CKestArchive>();
    int createStatus = kest::KEST_CREATE_FAILED;
    if (staged.usable() && !DestinationRefusesReplacement(destination)) {
        kest::ARCHIVE_HEADER header{};
        createStatus = destArchive->CreateArchive(staged.path().c_str(), &header);
    }
    if (createStatus != 0 && destArchive->IsOpen()) {
        (void)destArchive->Close();
    }
    // Bound only when the archive is open: otherwise every AddFile reports 8.
    auto destPackager = std::make_unique<kest::CFilePackager>(destArchive.get());

    // 7. The copies back, in list order.
    for (std::string_view name : kEntryNames) {
        const std::string copy = TempCopyPath(tempDir, name);
        if (!kest::platform::PathExists(copy)) {
            continue;
        }
        Printf("\n   %s", copy.c_str());
        const int status = destPackager->AddFile(copy.c_str(), tempDir.c_str());
        if (status != 0) {
            Printf("\n\nError %u adding file '%s' to archive '%s'\a\n",
                   static_cast<unsigned>(status), copy.c_str(), destination.c_str());
            destPackager.reset();
            destArchive.reset();
            staged.Discard();
            return kExitAddFailed;
        }
        // Let the disk take what is written so far while the next table is
        // compressed, instead of all of it at the final flush.
        (void)kest::platform::StartWriteBack(staged.path());
    }

    // 8. Close, put the new archive in place, clean up.
    destPackager.reset();
    const int closeStatus = createStatus == 0 ? destArchive->Close() : createStatus;
    destArchive.reset();
    if (closeStatus != 0 || !staged.Commit()) {
        const unsigned code =
            static_cast<unsigned>(closeStatus != 0 ? closeStatus : kest::KEST_WRITE_FAILED);
        Printf("\n\nError %u writing archive '%s'\a\n", code, destination.c_str());
        staged.Discard();
        return kExitWriteFailed;
    }
    Out("\n");
    Out("Cleaning up temporary files...");
    CleanupTempCopies(tempDir);
    return kExitSuccess;
}

} // namespace travik
