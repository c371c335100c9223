// kest salvage: every sound entry of a damaged archive into a fresh one, the rest named.
#include "CmdSalvage.h"
#include "Open.h"

#include "ops/JobTables.h"
#include "ops/Open.h"
#include "ops/Salvage.h"
#include "platform/FileSystem.h"
#include "platform/Interrupt.h"
#include "platform/LibraryInfo.h"
#include "platform/Status.h"
#include "platform/Text.h"

#include <algorithm>
#include <set>

namespace kest::cli {

namespace {

// Turns a salvage run into something the user can read: it copies the parsed options into a
// request, lets ops::Salvage do all the copying, and then only reads the returned report. A status
// of KEST_OK or KEST_NOT_ARCHIVE goes to Render, which writes text or one JSON document; other
// statuses go to RenderFailure, which writes one error line. Summarise condenses the report into
// loss counts and a verdict, and both Render and SalvageExitCode call it, so the printed verdict
// and the exit code rest on the same counting. The report is passed by const reference throughout,
// and no state is kept between the functions.
std::string Shown(const std::string& name) {
    return platform::ShownText(name);
}

using platform::FoldAZ;

// What is wrong with the destination, after its path: "exists (give --overwrite to
// replace it)".
std::string DestinationProblem(const SalvageReport& r) {
    // Looked up before the switch because four of the cases append it; the others ignore it.
    const std::string reason = platform::SystemReason(r.result.systemError);
    switch (r.issue) {
    case SalvageIssue::DestinationEmpty:
        return "the destination path is empty";
    case SalvageIssue::DestinationUnexamined:
        return "cannot be examined: " + reason;
    case SalvageIssue::DestinationIsLink:
        return "is a symbolic link; it is not written through";
    case SalvageIssue::DestinationNotRegular:
        return "exists and is not a regular file";
    case SalvageIssue::DestinationIsFolder:
        return "names a directory, not a file";
    case SalvageIssue::FolderMissing:
        return "cannot be created: its folder does not exist";
    case SalvageIssue::DestinationIsSource:
        return "is the source itself";
    case SalvageIssue::DestinationExists:
        return "exists (give --overwrite to replace it)";
    case SalvageIssue::DestinationIsVolume:
        return "is one of the source's volume files";
    case SalvageIssue::NotCreated:
        return "cannot be created in its folder: " + reason;
    case SalvageIssue::NotWritten:
        // A system error of 0 means there is no reason from the system to quote, so the sentence
        // ends without a colon.
        return r.result.systemError != 0 ? "cannot be written: " + reason : "cannot be written";
    case SalvageIssue::NotPutInPlace:
        return "cannot be put in place: " + reason;
    case SalvageIssue::SourceChanged:
        return "the source changed while it was copied";
    case SalvageIssue::Interrupted:
        return "interrupted";
    // These issues concern the source or no issue at all, so they share the general wording after
    // the switch. Listing them instead of using a default label lets a compiler with switch
    // warnings point out an enumerator that is not handled here.
    case SalvageIssue::None:
    case SalvageIssue::SourceMissing:
    case SalvageIssue::SourceNotOpened:
    case SalvageIssue::SourceIsFolder:
    case SalvageIssue::SourceIsDevice:
    case SalvageIssue::SourceIsPipe:
    case SalvageIssue::SourceIsSocket:
    case SalvageIssue::SourceNotRegular:
    case SalvageIssue::NotArchive:
        break;
    }
    return "cannot be written";
}

// These strings are the values of "state" in the JSON document, so changing one changes what
// readers of that output must match. A value outside the enumeration comes out as "lost", never as
// a success.
const char* StateName(SalvageState s) {
    switch (s) {
    case SalvageState::Recovered:
        return "recovered";
    case SalvageState::Partial:
        return "partial";
    case SalvageState::Lost:
        return "lost";
    case SalvageState::Deleted:
        return "deleted";
    case SalvageState::NotKept:
        return "not_kept";
    }
    return "lost";
}

// "~task.dat", or "descriptor 0/7" for an entry nothing readable names.
std::string Who(const SalvageEntry& e) {
    // A name is preferred, then the descriptor position, and the file offset is the last resort
    // for an entry that only a scan found.
    if (e.hasName) {
        return Shown(e.name);
    }
    if (e.viaDescriptor) {
        return "descriptor " + std::to_string(e.blockIndex) + "/" + std::to_string(e.slot);
    }
    return "entry at offset " + std::to_string(e.offset);
}

// One finished line of the text report, newline included. The destination is needed only for a
// partial entry, to say where its kept piece lies.
std::string Line(const SalvageEntry& e, const std::string& dest) {
    std::string s = Who(e) + ": ";
    switch (e.state) {
    case SalvageState::Recovered:
        s += e.deleted ? "recovered (a deleted entry)" : "recovered";
        break;
    case SalvageState::Partial:
        // With keptBlocks 1 and keptSize 500 this reads "its first 1 block (500 bytes) kept as
        // ..."; any other count takes the plural "blocks".
        s += "lost: " + e.reason + "; its first " + std::to_string(e.keptBlocks) + " block" +
             (e.keptBlocks == 1 ? "" : "s") + " (" + std::to_string(e.keptSize) +
             " bytes) kept as '" + Shown(e.keptAs) + "' in '" + Shown(dest) + "'";
        break;
    case SalvageState::Lost:
        s += "lost: " + e.reason;
        break;
    case SalvageState::Deleted:
        // An empty reason means nothing but the missing option stood in the way, so the option is
        // named. With a reason, the option would not help and the reason is given instead.
        s += e.reason.empty() ? "deleted, not recovered (--deleted recovers it)"
                              : "deleted, not recoverable: " + e.reason;
        break;
    case SalvageState::NotKept:
        s += "not kept: " + e.reason + " (--all keeps it)";
        break;
    }
    return s + "\n";
}

// The unit of lost and of depends on jobFile: job tables when it is true, entries when it is
// false. Code that reads the two numbers has to check jobFile first.
struct Summary {
    bool jobFile = false;
    std::vector<std::string> missingTables; // job tables neither kept nor named as lost
    std::uint32_t lost = 0;                 // entries or job tables lost
    std::uint32_t of = 0;
    std::string verdict;
};

// Works in three steps: sort the named entries into kept and lost, infer job tables that vanished
// without a trace, then count and word the verdict. The destination is used only in the verdict
// text, so a caller that needs just the counts may pass an empty one.
Summary Summarise(const SalvageReport& r, const std::string& dest) {
    Summary s;
    std::set<std::string> kept;
    std::set<std::string> named;
    bool unnamedLoss = false;
    for (const SalvageEntry& e : r.entries) {
        if (!e.hasName) {
            // An entry without a name cannot be matched to a table, but its loss still means that
            // a table may have gone with it.
            unnamedLoss = unnamedLoss || e.state == SalvageState::Lost;
            continue;
        }
        // A single entry with a job table's name, in whatever state, switches the whole summary to
        // counting job tables.
        s.jobFile = s.jobFile || IsJobTableName(e.name);
        // A recovered deleted entry does not count as kept, so it cannot hide the loss of the live
        // table of the same name. Names are folded before they go into the sets, and every lookup
        // below must fold in the same way.
        if (e.state == SalvageState::Recovered && !e.deleted) {
            kept.insert(FoldAZ(e.name));
        } else if (e.state == SalvageState::Lost || e.state == SalvageState::Partial) {
            // A partial entry counts as lost here, because its sound blocks are stored under
            // another name and the table itself is absent from the new archive.
            named.insert(FoldAZ(e.name));
        }
    }
    // Where the descriptors could not say what the archive held, a job table that was
    // not found is reported lost: it may have been one of the damaged entries.
    const bool incomplete =
        unnamedLoss || r.unlistedLost != 0 || !r.chainIntact || !r.missingVolumes.empty();
    // When the descriptors are intact and nothing unnamed was lost, a table that does not appear
    // was simply not in the archive, and it is not reported.
    if (s.jobFile && incomplete) {
        for (std::string_view t : JobTableNames()) {
            const std::string key = FoldAZ(std::string(t));
            if (kept.count(key) == 0 && named.count(key) == 0) {
                s.missingTables.emplace_back(t);
            }
        }
    }
    const std::uint32_t written = r.recovered;
    // Stays empty when no archive was written, so the verdict never names a destination that was
    // not made.
    std::string into = r.written ? " into '" + Shown(dest) + "'" : "";
    if (r.partial != 0) {
        into += " (and " + std::to_string(r.partial) + " kept in part)";
    }
    if (s.jobFile) {
        std::uint32_t lostTables = 0;
        for (std::string_view t : JobTableNames()) {
            const std::string key = FoldAZ(std::string(t));
            // A table counts once, however many entries carry its name, and not at all if one live
            // copy was recovered. A table with one lost entry and one recovered entry is therefore
            // not lost.
            lostTables += kept.count(key) == 0 &&
                                  (named.count(key) != 0 ||
                                   std::find(s.missingTables.begin(), s.missingTables.end(), t) !=
                                       s.missingTables.end())
                              ? 1
                              : 0;
        }
        s.lost = lostTables;
        // The total is the full set of job tables, not the number that this archive held.
        s.of = static_cast<std::uint32_t>(kJobTableCount);
        s.verdict = std::to_string(lostTables) + " of " + std::to_string(kJobTableCount) +
                    " job tables lost; " + std::to_string(written) + " recovered" + into;
    } else {
        // Partial entries count as lost. With 5 recovered, 1 lost and 2 partial, lost is 3 and of
        // is 8: "3 of 8 entries lost; 5 recovered", followed by "(and 2 kept in part)".
        s.lost = r.lost + r.partial;
        s.of = r.recovered + r.lost + r.partial;
        s.verdict = std::to_string(s.lost) + " of " + std::to_string(s.of) + " entries lost; " +
                    std::to_string(written) + " recovered" + into;
    }
    // Only true when job tables were counted, since otherwise both sides are the same sum. With
    // one table lost and r.lost at 4, the verdict gains "(4 entries lost in all)".
    if (r.lost + r.partial > s.lost) {
        // Losses that are no job table (other entries, descriptors without a name).
        s.verdict += " (" + std::to_string(r.lost + r.partial) + " entries lost in all)";
    }
    return s;
}

// Writes the same six time keys as the listing's JSON entries, so one reader can handle both
// documents. Each time appears as ISO text and as the raw number in a string.
void PutTimes(Json& j, const LONG_FILE_DATA& r) {
    j["creation_time"] = FiletimeIso(r.creation_time);
    j["access_time"] = FiletimeIso(r.last_access_time);
    j["write_time"] = FiletimeIso(r.last_write_time);
    j["creation_time_filetime"] = std::to_string(r.creation_time);
    j["access_time_filetime"] = std::to_string(r.last_access_time);
    j["write_time_filetime"] = std::to_string(r.last_write_time);
}

// Translates a salvage issue into the refusal that OpenFailureText words. Issues without a
// counterpart, SourceNotOpened among them, become Unreadable.
ops::OpenRefusal SourceRefusal(SalvageIssue issue) {
    switch (issue) {
    case SalvageIssue::SourceMissing:
        return ops::OpenRefusal::NotFound;
    case SalvageIssue::SourceIsFolder:
        return ops::OpenRefusal::Directory;
    case SalvageIssue::SourceIsDevice:
        return ops::OpenRefusal::Device;
    case SalvageIssue::SourceIsPipe:
        return ops::OpenRefusal::Pipe;
    case SalvageIssue::SourceIsSocket:
        return ops::OpenRefusal::Socket;
    case SalvageIssue::SourceNotRegular:
        return ops::OpenRefusal::NotRegular;
    default:
        return ops::OpenRefusal::Unreadable;
    }
}

// kest salvage's exit code, from the report alone: 0 every entry recovered whole, 2 some
// lost, 3 nothing reads as an archive (or the source cannot be opened), 4 the destination
// refused or not written (an interruption too).
int SalvageExitCode(const SalvageReport& report) {
    switch (report.result.status) {
    // KEST_OK only says that the run finished; whether entries were lost is decided below.
    case KEST_OK:
        break;
    case KEST_NOT_ARCHIVE:
    case KEST_INPUT_NOT_OPENED:
        return kExitNotArchive;
    default:
        return kExitFileError;
    }
    // The destination is left empty because only the counts are used and the verdict is dropped.
    const Summary sum = Summarise(report, {});
    // An entry left out for its name was not recovered either: after damage to the
    // descriptors the one kept may be a deleted older copy.
    const bool liveLeftOut =
        std::any_of(report.entries.begin(), report.entries.end(), [](const SalvageEntry& e) {
            return e.state == SalvageState::NotKept && !e.deleted;
        });
    // sum.lost alone is not enough: for a job file it counts tables only, so a lost entry that is
    // no table shows up just in report.lost. An entry that was deleted and not recovered does not
    // spoil the result.
    const bool whole = sum.lost == 0 && report.lost == 0 && report.partial == 0 &&
                       report.unlistedLost == 0 && !liveLeftOut && sum.missingTables.empty();
    return whole ? kExitOk : kExitDamage;
}

// The failure of a run that wrote nothing, worded.
void RenderFailure(const SalvageCliOptions& o, const SalvageReport& report) {
    // The order of the checks matters only for wording: each known status returns with its own
    // sentence, and whatever remains falls through to the general status text.
    const int status = report.result.status;
    if (status == KEST_ABORTED) {
        Error("salvage: interrupted; nothing was written");
        return;
    }
    if (status == KEST_INPUT_NOT_OPENED) {
        // Worded as every command words a file it cannot open.
        ops::OpenDetails details;
        details.path = o.source;
        details.result = report.result;
        details.refusal = SourceRefusal(report.issue);
        Error("salvage: " + OpenFailureText(details));
        return;
    }
    if (status == KEST_OUTPUT_NOT_CREATED || status == KEST_WRITE_FAILED ||
        status == KEST_READ_FAILED) {
        // DestinationProblem returns the rest of a sentence, so the path must come directly before
        // it: "out.dat exists (give --overwrite to replace it)".
        Error("salvage: " + Shown(o.destination) + " " + DestinationProblem(report) +
              "; nothing was written");
        return;
    }
    StatusError("salvage: " + Shown(o.destination), status);
}

// The report of a run that read the source, in text or JSON.
void Render(const SalvageCliOptions& o, const SalvageReport& report) {
    // The caller passes only KEST_OK and KEST_NOT_ARCHIVE, so false here means that nothing in the
    // source read as an archive or an entry.
    const bool readable = report.result.status == KEST_OK;
    const Summary sum = Summarise(report, o.destination);

    if (o.json) {
        Json doc;
        doc["schema"] = 1;
        doc["source"] = Display(o.source);
        doc["destination"] = Display(o.destination);
        doc["form"] = report.form;
        doc["readable"] = readable;
        doc["header_found"] = report.headerFound;
        doc["header_offset"] = report.headerFound ? Json(report.headerFileOffset) : Json(nullptr);
        doc["chain_intact"] = report.chainIntact;
        doc["chain_problem"] =
            report.chainProblem.empty() ? Json(nullptr) : Json(report.chainProblem);
        // Created as an array explicitly, because a default Json is null and an empty list would
        // otherwise be written as null instead of [].
        Json missing = Json::array();
        for (const std::string& v : report.missingVolumes) {
            missing.push_back(Display(v));
        }
        doc["missing_volumes"] = std::move(missing);
        Json entries = Json::array();
        for (const SalvageEntry& e : report.entries) {
            Json j;
            if (e.hasName) {
                PutName(j, e.name);
            } else {
                // Both keys are written as null, so an entry without a name can be told from one
                // whose name is empty.
                j["name"] = nullptr;
                j["name_hex"] = nullptr;
            }
            j["state"] = StateName(e.state);
            j["reason"] = e.reason.empty() ? Json(nullptr) : Json(e.reason);
            j["file_block"] = e.failedBlock;
            j["deleted"] = e.deleted;
            j["descriptor"] = e.viaDescriptor ? Json::array({e.blockIndex, e.slot}) : Json(nullptr);
            j["found_by_scan"] = e.viaScan;
            // A negative offset marks an entry with no known position.
            j["offset"] = e.offset >= 0 ? Json(e.offset) : Json(nullptr);
            // Size, attributes and times are left out, not set to null, when there is no name;
            // readers must not expect these keys in each entry.
            if (e.hasName) {
                j["size"] = e.record.file_size;
                j["attributes"] = e.record.attributes;
                PutTimes(j, e.record);
            }
            if (e.state == SalvageState::Partial) {
                j["kept_as"] = Display(e.keptAs);
                j["kept_as_hex"] = Hex(e.keptAs);
                j["kept_blocks"] = e.keptBlocks;
                j["kept_size"] = e.keptSize;
            }
            entries.push_back(std::move(j));
        }
        // Tables inferred as lost have no entry in the report, so entries are made up for them
        // here. They carry neither size nor times, since nothing about them was read.
        for (const std::string& t : sum.missingTables) {
            Json j;
            PutName(j, t);
            j["state"] = "lost";
            j["reason"] = "not found";
            j["file_block"] = 0;
            j["deleted"] = false;
            j["descriptor"] = nullptr;
            j["found_by_scan"] = false;
            j["offset"] = nullptr;
            entries.push_back(std::move(j));
        }
        doc["entries"] = std::move(entries);
        // The inferred tables are added to lost so that the total agrees with the entries array: 2
        // reported losses and 1 missing table give 3.
        doc["totals"] = {{"recovered", report.recovered},
                         {"partial", report.partial},
                         {"lost", report.lost + sum.missingTables.size()},
                         {"deleted", report.deleted},
                         {"not_kept", report.notKept},
                         {"unlisted_lost", report.unlistedLost},
                         {"written", report.writtenEntries}};
        // Without job tables sum.lost counts entries, which would be wrong under this key, hence
        // null.
        if (sum.jobFile) {
            doc["job_tables"] = {{"lost", sum.lost}, {"of", sum.of}};
        } else {
            doc["job_tables"] = nullptr;
        }
        doc["written"] = report.written;
        // An unreadable source would give a verdict of "0 of 0 entries lost", which sounds like
        // success, so null is written.
        doc["verdict"] = readable ? Json(sum.verdict) : Json(nullptr);
        PrintJson(doc);
        return;
    }

    if (!readable) {
        Error("salvage: " + Shown(o.source) +
              ": nothing in it reads as an archive or an entry; nothing was written");
        return;
    }
    // The text is collected and written in one call: what was missing or broken first, then a line
    // per entry, and the verdict last.
    std::string out;
    for (const std::string& v : report.missingVolumes) {
        out += "volume file '" + Shown(v) + "' is missing\n";
    }
    if (!report.chainIntact && !report.chainProblem.empty()) {
        out += "descriptor chain: " + report.chainProblem + "; the rest was found by a scan\n";
    }
    for (const SalvageEntry& e : report.entries) {
        out += Line(e, o.destination);
    }
    for (const std::string& t : sum.missingTables) {
        out += Shown(t) + ": lost: not found\n";
    }
    if (report.unlistedLost != 0) {
        out += std::to_string(report.unlistedLost) +
               " more damaged descriptors or records, not listed\n";
    }
    out += sum.verdict + "\n";
    Out(out);
}

} // namespace

int RunSalvage(const Context&, const SalvageCliOptions& o) {
    SalvageRequest request;
    request.source = o.source;
    request.destination = o.destination;
    request.options.partial = o.partial;
    // --all lifts the rule of one entry per name. Without it, a live entry left out for its name
    // makes the exit code kExitDamage even if the rest was recovered.
    request.options.keepDuplicates = o.all;
    request.options.recoverDeleted = o.deleted;
    request.options.overwrite = o.overwrite;
    // Ctrl-C / SIGTERM: the run stops at its next block and removes what it made.
    platform::InterruptScope interrupts({});
    // The interrupt scope has to exist before this call and stay alive until after the Reraise
    // below.
    const SalvageReport report = ops::Salvage(request);
    const int status = report.result.status;
    if (status != KEST_OK && status != KEST_NOT_ARCHIVE) {
        RenderFailure(o, report);
        if (status == KEST_ABORTED) {
            // Raised again only after the message has been written, because the signal may end the
            // process.
            interrupts.Reraise();
        }
    } else {
        Render(o, report);
    }
    // Taken from the report alone, so --json and text output give the same code.
    return SalvageExitCode(report);
}

} // namespace kest::cli

// ---- options ----
// What the command line gives this command (Command.h); the command-line library
// itself stays in Options.cpp.

#include "CmdSalvage.h"
#include "Command.h"

namespace kest::cli {

// Declares the command's arguments and returns the function that runs it. The options live in a
// shared object: the option set is given its fields, and the returned closure holds a copy of the
// pointer, which keeps them alive after this setup function has returned. The values are read only
// when the closure runs.
const Command kSalvageCommand{
    "salvage", "Copy every sound entry of a damaged archive into a new one; name the rest",
    [](OptionSet& set) -> Run {
        auto o = std::make_shared<SalvageCliOptions>();
        set.Value("SOURCE", o->source, "The damaged archive (never changed)").Required();
        set.Value("DEST", o->destination, "The new plain archive").Required();
        set.Flag("--partial", o->partial,
                 "Keep the sound blocks ahead of a bad one, as NAME.partial");
        set.Flag("--all", o->all, "Keep every entry of a name, not only the first");
        set.Flag("--deleted", o->deleted, "Recover deleted entries too");
        set.Flag("--overwrite", o->overwrite, "Replace DEST if it exists");
        set.Flag("--json", o->json, "One JSON document (schema 1)");
        // This text repeats what SalvageExitCode does, so the two must be changed together.
        set.Footer("Exit codes: 0 every entry recovered whole, 2 some lost, 3 nothing reads "
                   "as an archive, 4 DEST refused or not written.");
        return [o](const Context& ctx) { return RunSalvage(ctx, *o); };
    }};

} // namespace kest::cli
