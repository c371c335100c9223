// Step: the packaging lines, printed once every table is read, so that the
// console shows what it showed when every copy was extracted first; a table
// that could not be added ends the run there, its copies left for the user.
#include "ops/conversion/Run.h"
#include "ops/conversion/RunFolder.h"
#include "ops/conversion/Staging.h"
#include "ops/conversion/Wording.h"

namespace kest::conversion {

Failure Run::PackageTables(const StagedArchive& staged, const CopiedTables& copied,
                           RunFolder& copies) {
    const std::string& destination = o_.destination;
    Emit(JobConversionEvent::PackageStart, destination);
    if (staged.status() != 0) {
        return Fail(
            ConversionFailure::Write,
            platform::Result::Failure(staged.status(), staged.error(), destination, "create"),
            WithReason(StatusMessage("creating archive", staged.status()) + " " +
                           Quote(destination),
                       staged.error()));
    }
    for (std::size_t i = 0; i < kJobTableCount; ++i) {
        if (!tables_[i].present) {
            continue;
        }
        const std::string copy = copies.PathOf(kJobTableNames[i]);
        Emit(JobConversionEvent::PackageEntry, copy, std::string(kJobTableNames[i]));
        const auto& failure = copied.addFailure;
        if (failure && failure->table == i) {
            if (o_.keepCopies) {
                copies.Keep();
            }
            return Fail(ConversionFailure::Add,
                        platform::Result::Failure(failure->status, failure->error, copy, "add"),
                        WithReason(StatusMessage("adding file", failure->status) + " " +
                                       Quote(copy) + " to archive " + Quote(destination),
                                   failure->error),
                        std::string(kJobTableNames[i]));
        }
    }
    if (Interrupted()) {
        return Stopped();
    }
    return std::nullopt;
}

} // namespace kest::conversion
