/*
 * Opens an archive, streams its entries to the observer and closes it, keeping the first failure
 * as the result.
 */
#include "ops/List.h"

namespace kest::ops {

ListReport List(const ListRequest& request, const ListingVisitor& observer) {
    ListReport report;
    OpenedArchive opened;
    report.result = OpenArchive(request.open, opened);
    // Copied before the check, so that a failed open still reports its details.
    report.open = opened;
    if (!report.result) {
        return report;
    }
    report.opened = true;
    const int s = ListArchive(opened.archive, request.open.path, request.includeDeleted, observer,
                              report.summary);
    opened.Close();
    report.complete = s == KEST_OK;
    if (s != KEST_OK) {
        report.result = platform::Result::Failure(s, 0, request.open.path, "read");
    }
    return report;
}

} // namespace kest::ops
