// The listing as a workflow: open the archive through the one opener, walk its
// entries to an observer as they are met (memory stays flat), and report how it went.
// Nothing is worded here: the front ends render the entries and the report.
#pragma once

#include "ops/Listing.h"
#include "ops/Open.h"
#include "platform/Export.h"
#include "platform/Result.h"

namespace kest::ops {

struct ListRequest {
    OpenRequest open;            // the archive and how it is opened
    bool includeDeleted = false; // deleted entries whose record is still readable too
};

struct ListReport {
    OpenDetails open;        // how the open went (open.result: its failure)
    bool opened = false;     // the walk ran
    bool complete = false;   // the walk reached the end of the chain
    ArchiveListing summary;  // storage form and totals (no entries: they went out)
    platform::Result result; // the first failure: the open's, or the walk's
};

// Lists `request.open.path`: `observer.head` once the storage form is known,
// `observer.entry` for each entry in storage order. The archive is closed again
// before the report is returned.
KEST_API ListReport List(const ListRequest& request, const ListingVisitor& observer);

} // namespace kest::ops
