// Step: locating the source: a path without '?' or '*' where something exists.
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
    return std::nullopt;
}

} // namespace kest::conversion
