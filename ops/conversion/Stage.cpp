// Step: the new archive, created in the staging folder under the target's own
// name. A failure here is reported when packaging starts, as creating the
// destination in place reported it; the tables are still read to their end.
#include "ops/conversion/Run.h"
#include "ops/conversion/Staging.h"

namespace kest::conversion {

void Run::StageArchive(StagedArchive& staged, const std::string& path) {
    (void)staged.Create(path);
}

} // namespace kest::conversion
