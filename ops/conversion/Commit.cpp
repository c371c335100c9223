// Step: the new archive, flushed, replaces the destination in one step.
#include "ops/conversion/Run.h"
#include "ops/conversion/Staging.h"
#include "ops/conversion/Wording.h"
#include "platform/Status.h"

namespace kest::conversion {

Failure Run::Commit(StagedArchive& staged, StagedDestination& staging) {
    if (Interrupted()) {
        return Stopped();
    }
    if (const int err = staged.flusher().Finish(); err != 0) {
        return WriteFailed(KEST_WRITE_FAILED, err > 0 ? err : 0);
    }
    if (!staging.Commit(targetExists_)) {
        return WriteFailed(KEST_WRITE_FAILED, staging.error());
    }
    return std::nullopt;
}

JobConversionResult Run::WriteFailed(int status, int err) {
    return Fail(
        JobStage::Package, kJobExitWriteFailed, status, err,
        WithReason(StatusMessage("writing archive", status) + " " + Quote(o_.destination), err));
}

} // namespace kest::conversion
