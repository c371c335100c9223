// Step: the run lock of the temporary directory. One run at a time per
// temporary directory: the copies' names there are fixed.
#include "ops/conversion/Run.h"
#include "ops/conversion/Wording.h"

namespace kest::conversion {

Failure Run::TakeLock(platform::RunLock& lock) {
    const std::string& tempDir = o_.tempDirectory;
    if (tempDir.empty()) {
        return Fail(ConversionFailure::TempDirectory, platform::Result::Failure(0, 0, {}, "lock"),
                    "Error: no temporary directory was given");
    }
    if (!lock.Acquire(tempDir, [this] { Emit(JobConversionEvent::WaitingForLock); })) {
        if (Interrupted()) {
            return Stopped();
        }
        const int err = lock.LastError();
        return Fail(
            ConversionFailure::TempDirectory, platform::Result::Failure(0, err, tempDir, "lock"),
            WithReason("Error: cannot lock the temporary directory " + Quote(tempDir), err));
    }
    return std::nullopt;
}

} // namespace kest::conversion
