// The comparison of a converted archive with its source, table by table.
#include "ops/Compare.h"

#include "archive/CKestArchive.h"
#include "ops/JobTables.h"
#include "ops/Listing.h"
#include "packager/CLongFileDescriptor.h"
#include "platform/FileSystem.h"
#include "platform/RunLock.h"
#include "platform/Status.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace kest::ops {

namespace {

// The raw bytes one block may hold: what every reader of a file entry allows.
constexpr std::uint32_t kBlockCapacity = 32768;

struct Side {
    std::string path;
    CKestArchive archive;
    // Per table: the entry a look-up by name finds.
    std::array<std::optional<ListingEntry>, kJobTableCount> table{};
};

platform::Result Load(Side& side, OpenRequest request, OpenDetails& details) {
    side.path = request.path;
    request.writable = false;
    if (platform::Result opened = OpenArchive(request, side.archive, details); !opened.Ok()) {
        return opened;
    }
    const std::string& path = side.path;
    ListingVisitor visitor;
    visitor.entry = [&side](const ListingEntry& e) {
        const int t = JobTableIndex(e.name);
        if (!e.deleted && t >= 0 && !side.table[static_cast<std::size_t>(t)]) {
            side.table[static_cast<std::size_t>(t)] = e;
        }
    };
    ArchiveListing summary;
    if (const int s = ListArchive(side.archive, path, false, visitor, summary); s != 0) {
        (void)side.archive.Close(); // the failure reported is the listing's
        return platform::Result::Failure(s, 0, path, "list");
    }
    return platform::Result::Success();
}

// Reads one entry's raw bytes block by block, as extraction does: until the recorded size,
// refusing a block that carries it past that size (23) or holds nothing (19).
class EntryReader {
public:
    EntryReader(CKestArchive& archive, const ListingEntry& e)
        : entry_(&archive), remaining_(e.size), buffer_(kBlockCapacity) {
        status_ = entry_.Open(e.blockIndex, e.slot);
    }
    ~EntryReader() {
        (void)entry_.Close(); // read only: nothing to lose
    }
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    int Status() const { return status_; }
    // Bytes ready at Data(); 0 at the end of the entry or after a failure.
    std::uint32_t Ready() {
        if (status_ == KEST_OK && at_ == have_ && remaining_ != 0) {
            std::uint32_t produced = 0;
            status_ = entry_.ReadCompressedBlock(buffer_.data(), kBlockCapacity, produced);
            if (status_ == KEST_OK && produced == 0) {
                status_ = KEST_DECOMPRESS_FAILED;
            } else if (status_ == KEST_OK && produced > remaining_) {
                status_ = KEST_TOO_MUCH_DATA;
            }
            if (status_ != KEST_OK) {
                return 0;
            }
            remaining_ -= produced;
            at_ = 0;
            have_ = produced;
        }
        return status_ == KEST_OK ? have_ - at_ : 0;
    }
    const char* Data() const { return buffer_.data() + at_; }
    void Consume(std::uint32_t n) { at_ += n; }

private:
    CLongFileDescriptor entry_;
    std::uint64_t remaining_;
    std::vector<char> buffer_;
    std::uint32_t at_ = 0;
    std::uint32_t have_ = 0;
    int status_ = KEST_OK;
};

// Compares the contents of two entries; a difference or a failure goes to `table`.
void CompareContents(Side& source, const ListingEntry& a, Side& converted, const ListingEntry& b,
                     TableComparison& table) {
    EntryReader ra(source.archive, a);
    EntryReader rb(converted.archive, b);
    for (;;) {
        const std::uint32_t na = ra.Ready();
        const std::uint32_t nb = rb.Ready();
        if (ra.Status() != KEST_OK) {
            table.sourceStatus = ra.Status();
            table.differences.push_back(TableDifference::SourceUnreadable);
            return;
        }
        if (rb.Status() != KEST_OK) {
            table.convertedStatus = rb.Status();
            table.differences.push_back(TableDifference::ConvertedUnreadable);
            return;
        }
        if (na == 0 || nb == 0) {
            if (na != nb) {
                table.differences.push_back(TableDifference::Bytes);
            }
            return;
        }
        const std::uint32_t n = std::min(na, nb);
        if (std::memcmp(ra.Data(), rb.Data(), n) != 0) {
            table.differences.push_back(TableDifference::Bytes);
            return;
        }
        ra.Consume(n);
        rb.Consume(n);
    }
}

TableComparison CompareTable(std::size_t t, Side& source, Side& converted) {
    TableComparison table;
    table.name = std::string(kJobTableNames[t]);
    const auto& si = source.table[t];
    const auto& ci = converted.table[t];
    if (!si && !ci) {
        table.state = TableState::NotInSource;
        return table;
    }
    if (!si) {
        table.state = TableState::Unexpected;
        table.differences.push_back(TableDifference::OnlyInConverted);
        return table;
    }
    if (!ci) {
        table.state = TableState::Missing;
        table.differences.push_back(TableDifference::MissingFromConverted);
        return table;
    }
    const ListingEntry& a = *si;
    const ListingEntry& b = *ci;
    CompareContents(source, a, converted, b, table);
    if (a.attributes != b.attributes) {
        table.differences.push_back(TableDifference::Attributes);
    }
    if (a.lastWriteTime != b.lastWriteTime) {
        table.differences.push_back(TableDifference::LastWriteTime);
    }
    if (a.lastAccessTime != b.lastAccessTime) {
        table.differences.push_back(TableDifference::LastAccessTime);
    }
    // Only where both sides keep a creation time: a file system without one gives 0, or
    // (Wine, some Linux file systems) the last-write time in its place.
    auto keeps = [](const ListingEntry& x) {
        return x.creationTime != 0 && x.creationTime != x.lastWriteTime;
    };
    if (keeps(a) && keeps(b) && a.creationTime != b.creationTime) {
        table.differences.push_back(TableDifference::CreationTime);
    }
    table.state = table.differences.empty() ? TableState::Same : TableState::Different;
    return table;
}

// The walks of what lies beside the tables: the source's entries a conversion leaves
// behind, then the converted archive's entries that answer to no table. The status of
// the first walk that fails, with its archive's path.
platform::Result WalkTheRest(Side& source, Side& converted, const CompareObserver& observer,
                             bool& different) {
    std::array<bool, kJobTableCount> seen{};
    ListingVisitor notCarried;
    notCarried.entry = [&](const ListingEntry& e) {
        const int t = JobTableIndex(e.name);
        NotCarried why = NotCarried::Deleted;
        if (e.deleted) {
            why = NotCarried::Deleted;
        } else if (t < 0) {
            why = NotCarried::NotJobTable;
        } else if (seen[static_cast<std::size_t>(t)]) {
            why = NotCarried::LaterDuplicate;
        } else {
            seen[static_cast<std::size_t>(t)] = true;
            return;
        }
        if (observer.onNotCarried) {
            observer.onNotCarried(e.name, why);
        }
    };
    ArchiveListing summary;
    const int s1 = ListArchive(source.archive, source.path, true, notCarried, summary);
    if (observer.onNotCarriedDone) {
        observer.onNotCarriedDone();
    }
    seen = {};
    ListingVisitor extra;
    extra.entry = [&](const ListingEntry& e) {
        const int t = JobTableIndex(e.name);
        if (t >= 0 && !seen[static_cast<std::size_t>(t)]) {
            seen[static_cast<std::size_t>(t)] = true;
            return;
        }
        different = true;
        if (observer.onExtra) {
            observer.onExtra(e.name);
        }
    };
    const int s2 = ListArchive(converted.archive, converted.path, false, extra, summary);
    if (s1 != 0) {
        return platform::Result::Failure(s1, 0, source.path, "reread");
    }
    if (s2 != 0) {
        return platform::Result::Failure(s2, 0, converted.path, "reread");
    }
    return platform::Result::Success();
}

} // namespace

CompareReport Compare(const CompareRequest& request, const CompareObserver& observer) {
    // Earlier versions compared copies in kest-compare-* folders; those a killed run left
    // are removed under the run lock's rule. This one writes nothing.
    if (const platform::TempDirectory temp = platform::GetTempDirectory(); temp.error.empty()) {
        (void)platform::RemoveStaleRunDirectories(temp.path, "kest-compare-");
    }
    CompareReport report;
    Side source;
    Side converted;
    if (report.failure = Load(source, request.source, report.failedOpen); !report.failure.Ok()) {
        return report;
    }
    if (report.failure = Load(converted, request.converted, report.failedOpen);
        !report.failure.Ok()) {
        (void)source.archive.Close(); // the failure reported is the one above
        return report;
    }
    report.compared = true;
    for (std::size_t t = 0; t < kJobTableCount; ++t) {
        const TableComparison table = CompareTable(t, source, converted);
        report.different = report.different || !table.differences.empty();
        if (observer.onTable) {
            observer.onTable(table);
        }
    }
    if (observer.onTablesDone) {
        observer.onTablesDone();
    }
    report.reread = WalkTheRest(source, converted, observer, report.different);
    (void)source.archive.Close();    // read only: nothing to lose
    (void)converted.archive.Close(); // read only: nothing to lose
    // The first walks read the same entries: a failure now is a failing medium.
    if (!report.reread.Ok()) {
        report.different = true;
    }
    return report;
}

} // namespace kest::ops
