// kest compare: did a conversion keep every job table of the source?
//
// For each of the 40 tables, the entry a conversion takes from SOURCE (the first live
// entry of that name, as a look-up by name finds it) is decoded from both archives
// block by block in lockstep and compared byte for byte as it comes, with its attributes
// and times. Nothing is written anywhere: an interruption leaves nothing behind, and
// the memory used is a few blocks whatever the size of a table or the number of entries
// (the listings are walked, never kept).
#include "Kest.h"
#include "Open.h"
#include "Output.h"

#include "packager/CLongFileDescriptor.h"
#include "ops/JobTables.h"
#include "ops/Listing.h"
#include "platform/FileSystem.h"
#include "platform/LibraryInfo.h"
#include "platform/RunLock.h"
#include "platform/Status.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace kest::cli {

namespace {

// The raw bytes one block may hold: what every reader of a file entry allows.
constexpr std::uint32_t kBlockCapacity = 32768;

struct Side {
    std::string path;
    CKestArchive archive;
    // Per table: the entry a look-up by name finds.
    std::array<std::optional<ListingEntry>, kJobTableCount> table{};
};

bool Load(Side& side, const std::string& path, bool json, OpenFailure& failure) {
    side.path = path;
    if (!CheckNotPipe(path, failure)) {
        Error(failure.message);
        return false;
    }
    if (json ? !TryOpenForReading(side.archive, path, failure)
             : !OpenForReading(side.archive, path)) {
        if (json) {
            Error(failure.message);
        }
        return false;
    }
    ListingVisitor visitor;
    visitor.entry = [&side](const ListingEntry& e) {
        const int t = JobTableIndex(e.name);
        if (!e.deleted && t >= 0 && !side.table[static_cast<std::size_t>(t)]) {
            side.table[static_cast<std::size_t>(t)] = e;
        }
    };
    ArchiveListing summary;
    if (int s = ListArchive(side.archive, path, false, visitor, summary); s != 0) {
        (void)side.archive.Close(); // the failure reported is the one below
        failure.status = s;
        failure.message = "cannot read the entries of " + Shown(path) + ": " + StatusText(s);
        Error(failure.message);
        return false;
    }
    return true;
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

// Compares the contents of two entries; a difference or a failure goes to `differences`.
void CompareContents(Side& source, const ListingEntry& a, Side& converted, const ListingEntry& b,
                     std::vector<std::string>& differences) {
    EntryReader ra(source.archive, a);
    EntryReader rb(converted.archive, b);
    for (;;) {
        const std::uint32_t na = ra.Ready();
        const std::uint32_t nb = rb.Ready();
        if (ra.Status() != KEST_OK) {
            differences.push_back("cannot be extracted from the source: " +
                                  StatusText(ra.Status()));
            return;
        }
        if (rb.Status() != KEST_OK) {
            differences.push_back("cannot be extracted from the converted archive: " +
                                  StatusText(rb.Status()));
            return;
        }
        if (na == 0 || nb == 0) {
            if (na != nb) {
                differences.push_back("bytes differ");
            }
            return;
        }
        const std::uint32_t n = std::min(na, nb);
        if (std::memcmp(ra.Data(), rb.Data(), n) != 0) {
            differences.push_back("bytes differ");
            return;
        }
        ra.Consume(n);
        rb.Consume(n);
    }
}

int CompareFailure(const CompareOptions& o, const OpenFailure& failure) {
    if (o.json) {
        JsonStream doc;
        doc.Field("schema", 1);
        doc.Field("source", Display(o.source));
        doc.Field("converted", Display(o.converted));
        doc.Field("error", ErrorObject(failure));
    }
    return kExitNotArchive;
}

} // namespace

int RunCompare(const Context&, const CompareOptions& o) {
    // Earlier versions compared copies in kest-compare-* folders; those a killed run
    // left are removed under the run lock's rule. This one writes nothing.
    if (const platform::TempDirectory temp = platform::GetTempDirectory(); temp.error.empty()) {
        (void)platform::RemoveStaleRunDirectories(temp.path, "kest-compare-");
    }
    Side source;
    Side converted;
    OpenFailure failure;
    if (!Load(source, o.source, o.json, failure)) {
        return CompareFailure(o, failure);
    }
    if (!Load(converted, o.converted, o.json, failure)) {
        (void)source.archive.Close(); // the failure reported is the one above
        return CompareFailure(o, failure);
    }

    std::optional<JsonStream> doc;
    std::string text;
    if (o.json) {
        doc.emplace();
        doc->Field("schema", 1);
        doc->Field("source", Display(o.source));
        doc->Field("converted", Display(o.converted));
        doc->BeginArray("tables");
    }
    bool different = false;
    for (std::size_t t = 0; t < kJobTableCount; ++t) {
        const std::string name(kJobTableNames[t]);
        const auto& si = source.table[t];
        const auto& ci = converted.table[t];
        std::vector<std::string> differences;
        std::string state;
        if (!si && !ci) {
            state = "not_in_source";
        } else if (!si) {
            state = "unexpected";
            differences.push_back("only in the converted archive");
        } else if (!ci) {
            state = "missing";
            differences.push_back("missing from the converted archive");
        } else {
            const ListingEntry& a = *si;
            const ListingEntry& b = *ci;
            CompareContents(source, a, converted, b, differences);
            if (a.attributes != b.attributes) {
                differences.push_back("attributes differ");
            }
            if (a.lastWriteTime != b.lastWriteTime) {
                differences.push_back("last-write time differs");
            }
            if (a.lastAccessTime != b.lastAccessTime) {
                differences.push_back("last-access time differs");
            }
            // Only where both sides keep a creation time: a file system without one gives 0,
            // or (Wine, some Linux file systems) the last-write time in its place.
            auto keeps = [](const ListingEntry& x) {
                return x.creationTime != 0 && x.creationTime != x.lastWriteTime;
            };
            if (keeps(a) && keeps(b) && a.creationTime != b.creationTime) {
                differences.push_back("creation time differs");
            }
            state = differences.empty() ? "same" : "different";
        }
        different = different || !differences.empty();
        if (doc) {
            Json row;
            PutName(row, name);
            row["state"] = state;
            row["differences"] = differences;
            doc->Element(row);
        } else if (state != "not_in_source") {
            std::string line = (differences.empty() ? "same       " : "DIFFERENT  ") + name;
            for (std::size_t i = 0; i < differences.size(); ++i) {
                line += (i == 0 ? ": " : ", ") + differences[i];
            }
            text += line + "\n";
        }
    }
    if (doc) {
        doc->End();
    } else {
        Out(text);
        text.clear();
    }

    auto flush = [&text] {
        if (text.size() >= (std::size_t{1} << 16)) {
            Out(text);
            text.clear();
        }
    };
    // Entries of the source that a conversion leaves behind, walked again.
    if (doc) {
        doc->BeginArray("not_carried");
    }
    std::array<bool, kJobTableCount> seen{};
    ListingVisitor notCarried;
    notCarried.entry = [&](const ListingEntry& e) {
        const int t = JobTableIndex(e.name);
        const char* reason = nullptr;
        if (e.deleted) {
            reason = "deleted";
        } else if (t < 0) {
            reason = "not_job_table";
        } else if (seen[static_cast<std::size_t>(t)]) {
            reason = "later_duplicate";
        } else {
            seen[static_cast<std::size_t>(t)] = true;
            return;
        }
        if (doc) {
            Json j;
            PutName(j, e.name);
            j["reason"] = reason;
            doc->Element(j);
            return;
        }
        const std::string_view said = e.deleted ? "deleted"
                                      : t < 0   ? "not a job table"
                                                : "a later entry of the same name";
        text += "not carried over (" + std::string(said) + "): " + Shown(e.name) + "\n";
        flush();
    };
    ArchiveListing summary;
    const int s1 = ListArchive(source.archive, o.source, true, notCarried, summary);
    if (doc) {
        doc->End();
        doc->BeginArray("extra_in_converted");
    }
    // Entries of the converted archive that correspond to no table of the source.
    seen = {};
    ListingVisitor extra;
    extra.entry = [&](const ListingEntry& e) {
        const int t = JobTableIndex(e.name);
        if (t >= 0 && !seen[static_cast<std::size_t>(t)]) {
            seen[static_cast<std::size_t>(t)] = true;
            return;
        }
        different = true;
        if (doc) {
            Json j;
            PutName(j, e.name);
            doc->Element(j);
            return;
        }
        text += "DIFFERENT  extra entry in the converted archive: " + Shown(e.name) + "\n";
        flush();
    };
    const int s2 = ListArchive(converted.archive, o.converted, false, extra, summary);
    (void)source.archive.Close();    // read only: nothing to lose
    (void)converted.archive.Close(); // read only: nothing to lose
    // The first walks read the same entries: a failure now is a failing medium.
    const int s = s1 != 0 ? s1 : s2;
    if (s != 0) {
        different = true;
        Error("cannot read the entries of " + Shown(s1 != 0 ? o.source : o.converted) +
              " again: " + StatusText(s));
    }
    if (doc) {
        doc->End();
        doc->Field("same", !different);
        doc->Field("error", s == 0 ? Json(nullptr)
                                   : Json{{"status", s},
                                          {"message", "cannot read the entries again"},
                                          {"system_error", nullptr}});
    } else {
        text += different ? "the converted archive differs from the source\n"
                          : "the converted archive holds every job table of the source unchanged\n";
        Out(text);
    }
    return different ? kExitDamage : kExitOk;
}

} // namespace kest::cli

// ---- options ----
// What the command line gives this command (Command.h); the command-line library
// itself stays in Options.cpp.

#include "Command.h"

namespace kest::cli {

const Command kCompareCommand{
    "compare", "Check that a converted archive holds every job table of the source",
    [](OptionSet& set) -> Run {
        auto o = std::make_shared<CompareOptions>();
        set.Value("SOURCE", o->source, "The job file before conversion").Required();
        set.Value("CONVERTED", o->converted, "The converted job file").Required();
        set.Flag("--json", o->json, "One JSON document (schema 1)");
        return [o](const Context& ctx) { return RunCompare(ctx, *o); };
    }};

} // namespace kest::cli
