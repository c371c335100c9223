// Step: before any extraction work, the destination must be something a new
// regular file may replace, in a directory where the new archive can be
// staged; the staging folder is made now.
#include "ops/conversion/Run.h"
#include "ops/conversion/Staging.h"
#include "ops/conversion/Wording.h"
#include "platform/FileSystem.h"
#include "platform/RunLock.h"

namespace kest::conversion {

// Leaves its findings in target_ and targetExists_; Commit passes the latter on when it replaces
// the destination. The refusals that only look at the path come first, and the staging folder is
// made once they have all passed.
Failure Run::CheckDestination(StagedDestination& staging) {
    const std::string& dest = o_.destination;
    // An err of 0 marks a refusal decided here, with no system error behind it.
    const auto bad = [&](std::string what, int err) {
        return Fail(ConversionFailure::Destination,
                    platform::Result::Failure(0, err, dest, "check the destination"),
                    WithReason("Error: destination " + Quote(dest) + " " + std::move(what), err));
    };
    if (dest.empty()) {
        return Fail(ConversionFailure::Destination,
                    platform::Result::Failure(0, 0, dest, "check the destination"),
                    "Error: the destination path is empty");
    }
    // Cleared so that a number read after a failure comes from this lookup and not from an earlier
    // call.
    platform::ClearLastErrorNumber();
    // From here on the checks and the staging use the path the links lead to, while messages keep
    // naming the destination as it was given.
    target_ = platform::ResolveLinkChain(dest);
    if (target_.empty()) {
        return bad("cannot be followed to a file", platform::LastErrorNumber());
    }
    const platform::PathKind kind = platform::GetPathKind(target_, false);
    switch (kind) {
    // A missing target is no failure: the run then creates the file, provided its folder passes
    // the check further down.
    case platform::PathKind::Missing:
        targetExists_ = false;
        break;
    case platform::PathKind::Regular:
        targetExists_ = true;
        break;
    case platform::PathKind::Error:
        return bad("cannot be examined", platform::LastErrorNumber());
    default:
        return bad(
            std::string("is ") + KindText(kind) + ", not a regular file; nothing was changed", 0);
    }
    const std::string folder = FolderOf(target_);
    // Catches a path that ends in a separator where nothing exists yet; a directory that does
    // exist was already refused by the switch.
    if (platform::NamePart(target_).empty()) {
        return bad("names a directory, not a file", 0);
    }
    if (targetExists_ && (platform::GetAttributes(target_) & platform::kAttrReadOnly) != 0) {
        return bad("is read-only", 0);
    }
    // Needed only for a missing target, since an existing file already proves its folder.
    if (!targetExists_ && !platform::IsDirectory(folder)) {
        return bad("cannot be created: " + Quote(folder) +
                       (platform::PathExists(folder) ? " is not a directory" : " does not exist"),
                   0);
    }
    platform::ClearLastErrorNumber();
    // Making the staging folder also tests, before any table is copied, that the target's
    // directory accepts new entries. The wording of a failure depends on whether a file was to be
    // replaced or created.
    if (!staging.Create(target_)) {
        if (targetExists_) {
            return bad("cannot be replaced in one step: no new file can be created in its "
                       "directory " +
                           Quote(folder),
                       staging.error());
        }
        return bad("cannot be created in " + Quote(folder), staging.error());
    }
    // Staging directories that interrupted runs left beside the destination.
    (void)RunFolder::RemoveLeftovers(folder, kStagingPrefix);
    return std::nullopt;
}

} // namespace kest::conversion
