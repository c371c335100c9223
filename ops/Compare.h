// Whether a conversion kept every job table of its source.
//
// For each of the 40 tables, the entry a conversion takes from the source (the first live
// entry of that name, as a look-up by name finds it) is decoded from both archives block
// by block in lockstep and compared byte for byte as it comes, with its attributes and
// times. Then the entries of the source that a conversion leaves behind, and the entries
// of the converted archive that answer to no table, are walked. Nothing is written
// anywhere, and the memory used is a few blocks whatever the size of a table or the
// number of entries: the walks stream to the observer and are never kept.
#pragma once

#include "ops/Open.h"
#include "platform/Export.h"
#include "platform/Result.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kest::ops {

enum class TableState {
    NotInSource, // in neither archive
    Unexpected,  // only in the converted archive
    Missing,     // only in the source
    Same,
    Different,
};

enum class TableDifference {
    OnlyInConverted,
    MissingFromConverted,
    SourceUnreadable,    // its blocks cannot be decoded from the source (`sourceStatus`)
    ConvertedUnreadable, // ... from the converted archive (`convertedStatus`)
    Bytes,
    Attributes,
    LastWriteTime,
    LastAccessTime,
    CreationTime, // only where both sides keep one
};

struct TableComparison {
    std::string name; // the table's name as listed
    TableState state = TableState::NotInSource;
    std::vector<TableDifference> differences;
    int sourceStatus = 0;
    int convertedStatus = 0;
};

// Why an entry of the source is not carried over by a conversion.
enum class NotCarried { Deleted, NotJobTable, LaterDuplicate };

// How each archive is opened (its path among it), through the one opener. Both are
// read: a writable request is opened read-only all the same.
struct CompareRequest {
    OpenRequest source;
    OpenRequest converted;
};

struct CompareObserver {
    // Each of the 40 tables, in list order, then once when they are done.
    std::function<void(const TableComparison& table)> onTable;
    std::function<void()> onTablesDone;
    // Each entry of the source a conversion leaves behind (stored name), then once.
    std::function<void(const std::string& name, NotCarried why)> onNotCarried;
    std::function<void()> onNotCarriedDone;
    // Each entry of the converted archive that answers to no table of the source.
    std::function<void(const std::string& name)> onExtra;
};

struct CompareReport {
    // An archive that could not be opened or listed (action "list", the archive's path;
    // else the opener's result): nothing was compared.
    platform::Result failure;
    OpenDetails failedOpen; // the opener's details of an archive that could not be opened
    bool compared = false;
    bool different = false; // a table differs, or there is an extra entry
    // A later walk that failed after the first ones read the same entries (a failing
    // medium): its status, action "reread" and the archive's path.
    platform::Result reread;
};

[[nodiscard]] KEST_API CompareReport Compare(const CompareRequest& request,
                                             const CompareObserver& observer);

} // namespace kest::ops
