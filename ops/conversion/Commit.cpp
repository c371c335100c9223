// Step: the new archive, flushed, replaces the destination in one step.
#include "ops/conversion/Run.h"
#include "ops/conversion/Staging.h"
#include "ops/conversion/Wording.h"
#include "platform/Status.h"

namespace kest::conversion {

// Runs last: until the replace below succeeds, returning a failure leaves the destination as it
// was.
Failure Run::Commit(StagedArchive& staged, StagedDestination& staging) {
    if (Interrupted()) {
        return Stopped();
    }
    // Flushed before the replace, so the destination's name does not come to stand for data still
    // waiting to be written. Only a positive result is passed on as a system error number; a
    // negative one is reported as 0.
    if (const int err = staged.flusher().Finish(); err != 0) {
        return WriteFailed(KEST_WRITE_FAILED, err > 0 ? err : 0, "flush");
    }
    if (!staging.Commit(targetExists_)) {
        return WriteFailed(KEST_WRITE_FAILED, staging.error(), "replace");
    }
    return std::nullopt;
}

ConversionReport Run::WriteFailed(int status, int err, const char* action) {
    return Fail(
        ConversionFailure::Write, platform::Result::Failure(status, err, o_.destination, action),
        WithReason(StatusMessage("writing archive", status) + " " + Quote(o_.destination), err));
}

} // namespace kest::conversion
