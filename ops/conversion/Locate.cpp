// Step: locating the source, without opening anything that could block.
#include "ops/conversion/Run.h"
#include "ops/conversion/Wording.h"
#include "platform/FileSystem.h"
#include "platform/Status.h"
#include "platform/Text.h"

namespace kest::conversion {

Failure Run::LocateSource() {
    const std::string& source = o_.source;
    if (platform::FindFirstOfChars(source, "?*") != std::string::npos ||
        !platform::PathExists(source)) {
        return Fail(ConversionFailure::SourceNotFound,
                    platform::Result::Failure(0, 0, source, "locate"),
                    "Error locating file: " + source);
    }
    // Nothing may block on opening the source (a FIFO would wait for a writer).
    const platform::PathKind kind = platform::GetPathKind(source);
    if (kind == platform::PathKind::Regular) {
        return std::nullopt;
    }
    const int err = kind == platform::PathKind::Error ? platform::LastErrorNumber() : 0;
    std::string what;
    if (kind == platform::PathKind::Missing) {
        what = ": a link to nothing";
    } else if (kind != platform::PathKind::Error) {
        what = std::string(": ") + KindText(kind) + ", not a regular file";
    }
    return Fail(
        ConversionFailure::SourceNotArchive,
        platform::Result::Failure(KEST_NOT_ARCHIVE, err, source, "open"),
        WithReason(StatusMessage("opening archive", KEST_NOT_ARCHIVE) + " " + Quote(source) + what,
                   err));
}

} // namespace kest::conversion
