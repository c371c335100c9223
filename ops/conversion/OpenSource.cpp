// Step: the source, opened once through the one opener. What keeps it from
// opening is found there and carried up as it was found. A source that no file
// of the right kind stands behind (a folder, a device, a FIFO, a link to nothing)
// is refused at once, before the destination is looked at; any other failure to
// open is reported once the destination has been checked, as the run always did.
#include "archive/VolumeFiles.h"
#include "ops/conversion/Run.h"
#include "ops/conversion/Wording.h"
#include "platform/FileSystem.h"
#include "platform/Status.h"

namespace kest::conversion {

namespace {

const char* RefusedKindText(ops::OpenRefusal refusal) {
    switch (refusal) {
    case ops::OpenRefusal::Directory:
        return KindText(platform::PathKind::Directory);
    case ops::OpenRefusal::Device:
        return KindText(platform::PathKind::Device);
    case ops::OpenRefusal::Pipe:
        return KindText(platform::PathKind::Pipe);
    case ops::OpenRefusal::Socket:
        return KindText(platform::PathKind::Socket);
    case ops::OpenRefusal::NotRegular:
        return KindText(platform::PathKind::Other);
    default:
        return nullptr;
    }
}

} // namespace

Failure Run::OpenSource(ops::OpenedArchive& source) {
    const std::string& path = o_.source;
    ops::OpenRequest request;
    request.path = path;
    request.declinePrompts = o_.declineMediaPrompts;
    // A volume that the data needs beyond the opening is named by the verification.
    request.checkVolumes = false;
    platform::ClearLastErrorNumber();
    const platform::Result opened = ops::OpenArchive(request, source);
    // The library's own refusal keeps the system's reason behind a failed read.
    openError_ = !opened.Ok() && source.refusal == ops::OpenRefusal::NotArchive &&
                         CarriesSystemReason(opened.status)
                     ? platform::LastErrorNumber()
                     : 0;
    const std::string refused =
        StatusMessage("opening archive", KEST_NOT_ARCHIVE) + " " + Quote(path);
    if (source.refusal == ops::OpenRefusal::NotFound) {
        // The path exists (it was located): a link whose target is not there.
        return Fail(ConversionFailure::SourceNotArchive,
                    platform::Result::Failure(KEST_NOT_ARCHIVE, 0, path, "open"),
                    refused + ": a link to nothing");
    }
    if (const char* kind = RefusedKindText(source.refusal)) {
        return Fail(ConversionFailure::SourceNotArchive, opened,
                    refused + ": " + kind + ", not a regular file");
    }
    return std::nullopt;
}

Failure Run::SourceOpened(const ops::OpenedArchive& source) {
    const platform::Result& r = source.result;
    const std::string& path = o_.source;
    switch (source.refusal) {
    case ops::OpenRefusal::None:
        return std::nullopt;
    case ops::OpenRefusal::Unreadable:
        // A file that cannot be read at all says the system's reason, not "not an archive".
        return Fail(
            ConversionFailure::SourceNotArchive, r.WithStatus(KEST_READ_FAILED),
            WithReason(StatusMessage("opening archive", KEST_READ_FAILED) + " " + Quote(path),
                       r.systemError));
    case ops::OpenRefusal::MissingVolume: {
        // A volume the opening needs and cannot find is named, as the set's files are named.
        const std::string missing = MissingVolumeFile(path);
        const std::string& volume = missing.empty() ? r.path : missing;
        return Fail(ConversionFailure::SourceNotArchive,
                    platform::Result::Failure(r.status, r.systemError, volume, r.action),
                    StatusMessage("opening archive", r.status) + " " + Quote(path) +
                        ": volume file " + Quote(volume) + " is missing");
    }
    default:
        return Fail(
            ConversionFailure::SourceNotArchive,
            platform::Result::Failure(r.status, openError_, path, "open"),
            WithReason(StatusMessage("opening archive", r.status) + " " + Quote(path), openError_));
    }
}

} // namespace kest::conversion
