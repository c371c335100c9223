// Salvage: the workflow (the analysis is in ops/SalvageAnalysis.cpp): the destination
// checked, the kept entries copied into a private folder in its folder, the new archive
// renamed into place.
#include "ops/Salvage.h"

#include "archive/CKestArchive.h"
#include "ops/SalvageAnalysis.h"
#include "packager/CLongFileDescriptor.h"
#include "packager/SalvageBlocks.h"
#include "platform/FileSystem.h"
#include "platform/Interrupt.h"
#include "platform/PathParts.h"
#include "platform/SafeTree.h"
#include "platform/Status.h"

#include <algorithm>
#include <cstring>

namespace kest {

namespace {

using salvage::BlockWalk;
using salvage::SalvageSource;
using salvage::SourceReader;
using salvage::WalkState;

constexpr const char* kStagingPrefix = ".kest-salvage-";

// Copies the kept entries into `dest`, each block decoded again on the way.
int WriteEntries(const SalvageSource& source, const SalvageReport& report, CKestArchive& dest) {
    SourceReader reader(source);
    WalkState state;
    for (const SalvageEntry& e : report.entries) {
        if (e.state != SalvageState::Recovered && e.state != SalvageState::Partial) {
            continue;
        }
        if (platform::InterruptPending()) {
            return KEST_ABORTED;
        }
        LONG_FILE_DATA record = e.record;
        std::string name = e.name;
        std::uint32_t maxBlocks = 0xFFFFFFFFu;
        if (e.state == SalvageState::Partial) {
            name = e.keptAs;
            std::memset(record.name, 0, sizeof record.name);
            std::memcpy(record.name, name.data(), name.size());
            record.file_size = e.keptSize;
            maxBlocks = e.keptBlocks;
        }
        CLongFileDescriptor d(&dest);
        int s = d.Create(name.c_str());
        if (s != 0) {
            return s;
        }
        s = d.SetFileInfo(&record);
        int writeStatus = 0;
        const BlockWalk w =
            s != 0 ? BlockWalk{}
                   : salvage::WalkBlocks(reader, source, state, e.offset + LONG_FILE_DATA_SIZE,
                                         record.file_size, std::nullopt, false, maxBlocks,
                                         [&](const char* bytes, std::uint32_t n) {
                                             writeStatus = platform::InterruptPending()
                                                               ? static_cast<int>(KEST_ABORTED)
                                                               : d.Write(bytes, n);
                                             return writeStatus == 0;
                                         });
        if (s == 0 && writeStatus != 0) {
            s = writeStatus;
        }
        if (s == 0 && (!w.sound || w.goodSize != record.file_size)) {
            s = KEST_READ_FAILED; // the source is not what it was a moment ago
        }
        if (s != 0) {
            (void)d.Delete();
            return s;
        }
        s = d.Close();
        if (s != 0) {
            return s;
        }
    }
    return KEST_OK;
}

// The report of a run that wrote nothing, for `issue`.
SalvageReport& Refuse(SalvageReport& report, SalvageIssue issue, int status, int systemError,
                      const std::string& path, const char* action) {
    report.issue = issue;
    report.result = platform::Result::Failure(status, systemError, path, action);
    return report;
}

// Why the destination may not be written, checked before anything is read: nothing, or a
// regular file that may be replaced, never a link.
SalvageIssue CheckDestination(const std::string& destination, bool& exists, int& systemError) {
    systemError = 0;
    if (destination.empty()) {
        return SalvageIssue::DestinationEmpty;
    }
    const platform::PathKind kind = platform::GetPathKind(destination, false);
    exists = kind != platform::PathKind::Missing;
    if (kind == platform::PathKind::Error) {
        systemError = platform::LastErrorNumber();
        return SalvageIssue::DestinationUnexamined;
    }
    if (exists && platform::IsSymbolicLink(destination)) {
        return SalvageIssue::DestinationIsLink;
    }
    if (exists && kind != platform::PathKind::Regular) {
        return SalvageIssue::DestinationNotRegular;
    }
    if (platform::NamePart(destination).empty()) {
        return SalvageIssue::DestinationIsFolder;
    }
    const std::string folder = platform::FolderPart(destination);
    if (!platform::IsDirectory(folder.empty() ? std::string(".") : folder)) {
        return SalvageIssue::FolderMissing;
    }
    return SalvageIssue::None;
}

// Writes the kept entries as a new archive named like `destination` in a private folder
// of its folder and renames it into place: a folder swapped for a link meanwhile sends
// nothing elsewhere, and what a killed run left there is taken away first.
void WriteArchive(const SalvageSource& source, const std::string& destination, bool replace,
                  SalvageReport& report) {
    const std::string& path = destination;
    platform::SafeFolder target;
    platform::PrivateFolder staging;
    platform::Result made =
        platform::SafeFolder::OpenRoot(platform::FolderPart(destination), false, target);
    if (made.Ok()) {
        made = target.CreatePrivateFolder(kStagingPrefix, staging);
    }
    if (!made.Ok()) {
        Refuse(report, SalvageIssue::NotCreated, KEST_OUTPUT_NOT_CREATED, made.systemError, path,
               "create");
        return;
    }
    const std::string base = platform::NamePart(destination);
    int status = KEST_OK;
    {
        CKestArchive dest;
        ARCHIVE_HEADER header{};
        status = dest.CreateArchive(staging.PathOf(base).c_str(), &header);
        if (status == KEST_OK) {
            status = WriteEntries(source, report, dest);
            const int closed = dest.Close();
            if (status == KEST_OK) {
                status = closed;
            }
        } else if (dest.IsOpen() != 0) {
            (void)dest.Close();
        }
    }
    if (status != KEST_OK) {
        const SalvageIssue issue = status == KEST_ABORTED       ? SalvageIssue::Interrupted
                                   : status == KEST_READ_FAILED ? SalvageIssue::SourceChanged
                                                                : SalvageIssue::NotWritten;
        Refuse(report, issue, status, 0, path, "write");
        return; // the private folder goes with what is in it
    }
    const std::string names[] = {base};
    if (const platform::Result flushed = staging.Flush(names); !flushed.Ok()) {
        Refuse(report, SalvageIssue::NotWritten, KEST_WRITE_FAILED, flushed.systemError, path,
               "flush");
        return;
    }
    // Replaced only when that was asked for and the name held a file then: a file put at
    // the name while the run went on is never lost.
    if (const platform::Result put = staging.Publish(names, replace); !put.Ok()) {
        Refuse(report, SalvageIssue::NotPutInPlace, KEST_WRITE_FAILED, put.systemError, path,
               "rename");
        return;
    }
    report.written = true;
}

} // namespace

namespace ops {

SalvageReport Salvage(const SalvageRequest& request, SalvageObserver* observer) {
    SalvageReport report;
    const std::string& destination = request.destination;
    bool exists = false;
    if (!request.analyseOnly) {
        int systemError = 0;
        const SalvageIssue issue = CheckDestination(destination, exists, systemError);
        if (issue != SalvageIssue::None) {
            return Refuse(report, issue, KEST_OUTPUT_NOT_CREATED, systemError, destination,
                          "create");
        }
    }
    // One file under any name, links followed (a name that cannot be examined is none).
    const platform::ObjectIdentity destinationId =
        exists ? platform::IdentityOfPath(destination) : platform::ObjectIdentity{};
    auto isDestination = [&](const std::string& p) {
        return platform::IdentityOfPath(p) == destinationId;
    };
    if (exists && isDestination(request.source)) {
        return Refuse(report, SalvageIssue::DestinationIsSource, KEST_OUTPUT_NOT_CREATED, 0,
                      destination, "create");
    }
    if (exists && !request.options.overwrite) {
        return Refuse(report, SalvageIssue::DestinationExists, KEST_OUTPUT_NOT_CREATED, 0,
                      destination, "create");
    }

    SalvageSource source;
    const platform::Result analysed =
        salvage::Analyse(source, request.source, request.options, report);
    if (platform::InterruptPending()) {
        return Refuse(report, SalvageIssue::Interrupted, KEST_ABORTED, 0, request.source, "read");
    }
    if (!analysed.Ok()) {
        if (analysed.status == KEST_NOT_ARCHIVE) {
            report.issue = SalvageIssue::NotArchive;
        }
        report.result = analysed;
        return report;
    }
    if (observer != nullptr) {
        observer->Analysed(report);
    }
    if (request.analyseOnly) {
        return report;
    }
    if (exists && std::any_of(source.Paths().begin(), source.Paths().end(), isDestination)) {
        return Refuse(report, SalvageIssue::DestinationIsVolume, KEST_OUTPUT_NOT_CREATED, 0,
                      destination, "create");
    }
    WriteArchive(source, destination, exists && request.options.overwrite, report);
    return report;
}

} // namespace ops

} // namespace kest
