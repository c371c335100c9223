// Step: what earlier runs left in the temporary directory goes before anything
// is extracted, so that it is never packaged in place of the source's table.
#include "ops/conversion/Run.h"

namespace kest::conversion {

void Run::CleanCopies() {
    CleanupJobTableCopies(o_.tempDirectory);
}

} // namespace kest::conversion
