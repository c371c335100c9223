// kest list: the table of contents, through the listing the stub shares. Entries are
// printed as the walk meets them, so the memory used does not grow with their number.
#include "Kest.h"
#include "Open.h"
#include "Output.h"

#include "ops/JobTables.h"
#include "ops/List.h"
#include "ops/Listing.h"
#include "platform/LibraryInfo.h"

namespace kest::cli {

namespace {

constexpr std::size_t kTextFlushSize = std::size_t{1} << 16;

Json EntryJson(const ListingEntry& e) {
    Json j;
    PutName(j, e.name);
    j["size"] = e.size;
    j["stored"] = e.storedBytes;
    j["attributes"] = e.attributes;
    j["creation_time"] = FiletimeIso(e.creationTime);
    j["access_time"] = FiletimeIso(e.lastAccessTime);
    j["write_time"] = FiletimeIso(e.lastWriteTime);
    // Decimal strings: FILETIME values exceed what a JSON number holds exactly.
    j["creation_time_filetime"] = std::to_string(e.creationTime);
    j["access_time_filetime"] = std::to_string(e.lastAccessTime);
    j["write_time_filetime"] = std::to_string(e.lastWriteTime);
    j["blocks"] = {{"current", e.currentBlocks}, {"legacy", e.legacyBlocks}, {"raw", e.rawBlocks}};
    j["job_table"] = IsJobTableName(e.name);
    j["deleted"] = e.deleted;
    j["descriptor"] = {e.blockIndex, e.slot};
    j["status"] = e.status;
    return j;
}

Json TotalsJson(const ListingTotals& t) {
    return {{"files", t.files},
            {"deleted", t.deleted},
            {"size", t.size},
            {"stored", t.storedBytes},
            {"blocks",
             {{"current", t.currentBlocks}, {"legacy", t.legacyBlocks}, {"raw", t.rawBlocks}}}};
}

ops::ListRequest RequestOf(const ListOptions& o) {
    ops::ListRequest request;
    request.open = ReadRequest(o.archive);
    request.includeDeleted = o.all;
    return request;
}

// What went wrong, without the "kest: " prefix (said on standard error and in JSON).
std::string FailureText(const ListOptions& o, const ops::ListReport& report) {
    if (!report.opened) {
        return OpenFailureText(report.open);
    }
    return "the listing of " + Shown(o.archive) +
           " ends early: " + StatusText(report.result.status);
}

// The exit code of a listing: a pure function of its report.
int ExitCode(const ops::ListReport& report) {
    return report.result ? kExitOk : kExitNotArchive;
}

int ListJson(const ListOptions& o) {
    JsonStream doc;
    doc.Field("schema", 1);
    doc.Field("archive", Display(o.archive));
    ListingVisitor visitor;
    bool inEntries = false;
    visitor.head = [&](const ArchiveListing& head) {
        doc.Field("form", StorageFormName(head.form));
        doc.BeginArray("entries");
        inEntries = true;
    };
    visitor.entry = [&](const ListingEntry& e) { doc.Element(EntryJson(e)); };
    const ops::ListReport report = ops::List(RequestOf(o), visitor);
    if (!inEntries) {
        doc.Field("form", nullptr);
        doc.BeginArray("entries");
    }
    doc.End();
    doc.Field("complete", report.complete);
    doc.Field("totals", TotalsJson(report.summary.totals));
    if (!report.result) {
        const std::string message = FailureText(o, report);
        Error(message);
        doc.Field("error", report.opened ? Json{{"status", report.result.status},
                                                {"message", message},
                                                {"system_error", nullptr}}
                                         : OpenErrorObject(report.open));
    } else {
        doc.Field("error", nullptr);
    }
    return ExitCode(report);
}

} // namespace

int RunList(const Context&, const ListOptions& o) {
    if (o.json) {
        return ListJson(o);
    }
    std::string out;
    auto line = [&out](const std::string& text) {
        out += Shown(text); // FormatListing has escaped the C0 bytes; Shown also the C1 ones
        out += '\n';
        if (out.size() >= kTextFlushSize) {
            Out(out);
            out.clear();
        }
    };
    ListingVisitor visitor;
    bool headDone = false;
    visitor.head = [&](const ArchiveListing& head) {
        for (const std::string& text : FormatListingHead(head)) {
            line(text);
        }
        headDone = true;
    };
    visitor.entry = [&](const ListingEntry& e) { line(FormatListingEntry(e)); };
    const ops::ListReport report = ops::List(RequestOf(o), visitor);
    if (!report.opened) {
        Error(FailureText(o, report));
        return ExitCode(report);
    }
    if (!headDone) {
        visitor.head(report.summary); // the header could not be read: the columns all the same
    }
    line(FormatListingTotals(report.summary.totals));
    Out(out);
    if (!report.result) {
        Error(FailureText(o, report));
    }
    return ExitCode(report);
}

} // namespace kest::cli

// ---- options ----
// What the command line gives this command (Command.h); the command-line library
// itself stays in Options.cpp.

#include "Command.h"

namespace kest::cli {

const Command kListCommand{
    "list", "One line per entry, totals at the end", [](OptionSet& set) -> Run {
        auto o = std::make_shared<ListOptions>();
        set.Value("ARCHIVE", o->archive, "The archive (any storage form)").Required();
        set.Flag("--all", o->all, "Also list deleted entries");
        set.Flag("--json", o->json, "One JSON document (schema 1)");
        return [o](const Context& ctx) { return RunList(ctx, *o); };
    }};

} // namespace kest::cli
