// Step: the run's own private folder for the tables' copies, made in the
// temporary directory after what ended runs left there is taken away. Nothing of
// the temporary directory itself is touched: a file there named like a table is
// not the run's, and neither is anything the run cannot prove it made.
#include "ops/conversion/Run.h"
#include "ops/conversion/RunFolder.h"
#include "ops/conversion/Wording.h"

namespace kest::conversion {

Failure Run::MakeCopiesFolder(RunFolder& copies) {
    (void)RunFolder::RemoveLeftovers(o_.tempDirectory, kJobCopiesFolderName);
    platform::Result made = copies.Make(o_.tempDirectory, kJobCopiesFolderName, true);
    if (!made.Ok()) {
        const int err = made.systemError;
        return Fail(ConversionFailure::TempDirectory, std::move(made),
                    WithReason("Error: cannot make a private folder in the temporary directory " +
                                   Quote(o_.tempDirectory),
                               err));
    }
    copies_ = &copies;
    return std::nullopt;
}

} // namespace kest::conversion
