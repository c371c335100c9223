// Step: the source, opened read-only as an archive.
#include "archive/VolumeFiles.h"
#include "ops/conversion/Run.h"
#include "ops/conversion/Wording.h"
#include "platform/FileSystem.h"
#include "platform/Status.h"

namespace kest::conversion {

Failure Run::OpenSource(std::unique_ptr<CKestArchive>& archive) {
    const std::string& source = o_.source;
    // First as a plain file, so that a file that cannot be read at all reports
    // the system's reason rather than "not an archive".
    {
        platform::File probe;
        if (!probe.Open(source, platform::Access::Read, platform::Share::Read,
                        platform::Disposition::OpenExisting)) {
            const int err = probe.LastError();
            return Fail(
                ConversionFailure::SourceNotArchive,
                platform::Result::Failure(KEST_READ_FAILED, err, source, "open"),
                WithReason(StatusMessage("opening archive", KEST_READ_FAILED) + " " + Quote(source),
                           err));
        }
    }
    archive = std::make_unique<CKestArchive>();
    platform::ClearLastErrorNumber();
    const int status = archive->OpenArchiveFile(source.c_str(), 1);
    if (status == 0) {
        return std::nullopt;
    }
    // A volume the opening needs and cannot find is named rather than guessed at.
    if (const std::string missing = MissingVolumeFile(source); !missing.empty()) {
        return Fail(ConversionFailure::SourceNotArchive,
                    platform::Result::Failure(status, 0, missing, "open"),
                    StatusMessage("opening archive", status) + " " + Quote(source) +
                        ": volume file " + Quote(missing) + " is missing");
    }
    return FailStatus(ConversionFailure::SourceNotArchive, status, source, "open",
                      StatusMessage("opening archive", status) + " " + Quote(source));
}

} // namespace kest::conversion
