// kest extract: entries into a folder, or their bytes to standard output, through the
// extraction the stub shares: names never leave the folder, links are never followed,
// and a file is replaced only by a complete new one renamed over it.
#include "Kest.h"
#include "Open.h"
#include "Output.h"
#include "Progress.h"

#include "archive/CKestFindFile.h"
#include "archive/EntryPattern.h"
#include "packager/CFilePackager.h"
#include "ops/Extraction.h"
#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "platform/Interrupt.h"
#include "platform/LibraryInfo.h"
#include "platform/RunLock.h"
#include "platform/Status.h"
#include "platform/TerminalInput.h"
#include "platform/Text.h"

#include <array>
#include <atomic>
#include <optional>
#include <vector>

namespace kest::cli {

namespace {

// Copies a file to standard output; false when it cannot be read or written.
bool CopyToStdout(const std::string& path) {
    platform::File f;
    if (!f.Open(path, platform::Access::Read, platform::Share::Read,
                platform::Disposition::OpenExisting)) {
        return false;
    }
    std::vector<char> buf(1 << 16);
    for (;;) {
        std::uint32_t done = 0;
        if (!f.Read(buf.data(), static_cast<std::uint32_t>(buf.size()), done)) {
            return false;
        }
        if (done == 0) {
            return true;
        }
        if (!platform::WriteStdout(std::string_view(buf.data(), done))) {
            return false;
        }
    }
}

// Removes the file of `name` below `dir` and the folders its name made there.
// Best effort: the extraction's own failure is the one reported.
void RemoveExtracted(const std::string& dir, const std::string& name, const std::string& path) {
    (void)platform::RemoveFile(path);
    std::string rest = name;
    for (auto cut = rest.find_last_of("\\/"); cut != std::string::npos;
         cut = rest.find_last_of("\\/")) {
        rest.resize(cut);
        (void)platform::RemoveEmptyDirectory(OutputPathFor(dir, rest));
    }
}

// The recorded bytes of the entries the patterns select (all without one): the
// progress line's total. One entry at a time: nothing grows with the archive.
std::uint64_t SelectedBytes(CKestArchive& archive, const std::vector<std::string>& patterns) {
    CKestFindFile finder(&archive);
    std::uint64_t total = 0;
    // Only for the progress total: the extraction itself reports any damage.
    for (int s = finder.FindFirstFileA(nullptr); s == 0; s = finder.FindNextFileA()) {
        bool selected = patterns.empty();
        for (const std::string& p : patterns) {
            selected = selected || MatchEntryName(p.c_str(), finder.GetFoundName()) != 0;
        }
        total += selected ? finder.GetFoundFileSize() : 0;
    }
    return total;
}

// Patterns as a user on any system types them: '/' separates parts as '\' does.
std::vector<std::string> StoredFormPatterns(const std::vector<std::string>& patterns) {
    std::vector<std::string> stored = patterns;
    for (std::string& p : stored) {
        for (char& c : p) {
            c = c == '/' ? '\\' : c;
        }
    }
    return stored;
}

// "replace PATH? [y]es, [n]o, [a]ll, n[o]ne:" on standard error, the answer from the
// terminal; the end of the input keeps this and every later file.
OverwriteAnswer AskOverwrite(const std::string& path) {
    for (;;) {
        platform::WriteStderr("kest: replace " + Shown(path) + "? [y]es, [n]o, [a]ll, n[o]ne: ");
        platform::FlushStderr();
        std::string line;
        if (!platform::ReadStandardInputLine(line)) {
            platform::WriteStderr("\n");
            return OverwriteAnswer::None;
        }
        for (char& c : line) {
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        if (line == "y" || line == "yes") {
            return OverwriteAnswer::Yes;
        }
        if (line == "n" || line == "no") {
            return OverwriteAnswer::No;
        }
        if (line == "a" || line == "all") {
            return OverwriteAnswer::All;
        }
        if (line == "o" || line == "none") {
            return OverwriteAnswer::None;
        }
    }
}

const char* OutcomeName(ExtractOutcome outcome) {
    switch (outcome) {
    case ExtractOutcome::Extracted:
        return "extracted";
    case ExtractOutcome::Kept:
        return "kept";
    case ExtractOutcome::Refused:
        return "refused";
    case ExtractOutcome::Failed:
        break;
    }
    return "failed";
}

// One file of the --json document.
Json EntryJson(const ExtractEntryResult& r) {
    Json j;
    PutName(j, r.name);
    j["path"] = Display(r.outputPath);
    j["size"] = r.size;
    j["outcome"] = OutcomeName(r.outcome);
    j["replaced"] = r.replaced;
    const bool problem =
        r.outcome == ExtractOutcome::Refused || r.outcome == ExtractOutcome::Failed;
    j["status"] = r.status;
    j["message"] = problem ? Json(Display(DescribeExtractProblem(r))) : Json(nullptr);
    j["system_error"] =
        r.systemError != 0 ? Json(Display(platform::ErrorText(r.systemError))) : Json(nullptr);
    j["failed_block"] = r.failedBlock != 0 ? Json(r.failedBlock) : Json(nullptr);
    return j;
}

} // namespace

int RunExtract(const Context& ctx, const cli::ExtractOptions& o) {
    if (o.json && o.toStdout) {
        Error("extract: --json and --stdout both use standard output; give one of them");
        return kExitUsage;
    }
    // --json: one document, written as the files come, closed on every way out.
    std::optional<JsonStream> doc;
    CKestArchive archive;
    if (o.json) {
        doc.emplace();
        doc->Field("schema", 1);
        doc->Field("archive", Display(o.archive));
        doc->Field("directory", Display(o.directory));
        OpenFailure failure;
        if (!TryOpenForReading(archive, o.archive, failure)) {
            Error(failure.message);
            doc->BeginArray("files");
            doc->End();
            doc->Field("totals", {{"extracted", 0}, {"kept", 0}, {"refused", 0}, {"failed", 0}});
            doc->Field("error", ErrorObject(failure));
            return kExitNotArchive;
        }
        doc->BeginArray("files");
    } else if (!OpenForReading(archive, o.archive)) {
        return kExitNotArchive;
    }
    int jsonStatus = 0; // the run's own failure, for the document's "error"
    std::string jsonMessage;
    std::array<std::uint64_t, 4> counts{}; // extracted, kept, refused, failed
    auto finish = [&](int rc) {
        if (doc) {
            doc->End(); // files
            doc->Field("totals", {{"extracted", counts[0]},
                                  {"kept", counts[1]},
                                  {"refused", counts[2]},
                                  {"failed", counts[3]}});
            doc->Field("error", jsonStatus == 0 ? Json(nullptr)
                                                : Json({{"status", jsonStatus},
                                                        {"message", jsonMessage},
                                                        {"system_error", nullptr}}));
            doc.reset();
        }
        return rc;
    };

    std::string target = o.directory;
    std::string scratch; // --stdout: a private folder for one entry at a time
    platform::RunLock scratchLock;
    if (o.toStdout) {
        const platform::TempDirectory temp = platform::GetTempDirectory();
        if (!temp.error.empty()) {
            (void)archive.Close(); // the failure reported is the one above
            Error("extract: no usable temporary directory (" + temp.error + ")");
            return finish(kExitFileError);
        }
        // What an interrupted or killed run left (only folders nobody holds).
        (void)platform::RemoveStaleRunTrees(temp.path, "kest-extract-");
        scratch = platform::MakeRunDirectory(temp.path, "kest-extract-");
        if (scratch.empty()) {
            (void)archive.Close(); // the failure reported is the one above
            Error("extract: cannot make a temporary directory in " + Shown(temp.path));
            return finish(kExitFileError);
        }
        // Held while the folder is in use: it marks the folder as ours and alive.
        (void)scratchLock.TryAcquire(scratch);
        target = scratch;
    }

    const bool show = ctx.ShowProgress() && !o.toStdout;
    const std::vector<std::string> patterns = StoredFormPatterns(o.patterns);
    Progress progress(show ? ctx : Context{true}, show ? SelectedBytes(archive, patterns) : 0);
    bool streamFailed = false;
    kest::ExtractOptions eo;
    eo.patterns = patterns;
    eo.recordEntries = false; // reported as they come: memory stays flat
    eo.archivePath = o.archive;
    // Without -y or -k a person at a terminal is asked; a script keeps existing files and
    // is told so (each is named, and the exit code says not everything was written).
    const bool ask = !o.toStdout && !o.overwrite && !o.keep && platform::StandardInputIsTerminal();
    if (o.toStdout || o.overwrite) {
        eo.overwrite = OverwritePolicy::Always;
    } else if (ask) {
        eo.overwrite = OverwritePolicy::Ask;
        eo.askOverwrite = [&progress](const std::string& path, const LONG_FILE_DATA&) {
            progress.Detach(); // the line would be drawn over the question
            return AskOverwrite(path);
        };
    } else {
        eo.overwrite = OverwritePolicy::Never;
    }
    // Ctrl-C / SIGTERM / SIGHUP: the entry in transfer stops at its next block and its
    // new file is removed; the files it would have replaced stay.
    std::atomic<CFilePackager*> active{nullptr};
    platform::InterruptScope interrupts([&active] {
        if (CFilePackager* p = active.load()) {
            p->AbortOperation();
        }
    });
    eo.onPackager = [&](CFilePackager& packager) {
        active = &packager;
        progress.Attach(&packager);
    };
    // Before the packager goes: the progress line must not reach it afterwards.
    eo.onPackagerDone = [&](CFilePackager&) {
        active = nullptr;
        progress.Detach();
    };
    int rc = kExitOk;
    bool keptNamed = false;
    eo.onEntry = [&](const ExtractEntryResult& r) {
        progress.Add(r.size);
        ++counts[static_cast<std::size_t>(r.outcome)];
        if (doc) {
            doc->Element(EntryJson(r));
        }
        if (active.load() != nullptr && ask) {
            progress.Attach(active.load());
        }
        if (o.toStdout) {
            if (r.outcome == ExtractOutcome::Extracted && !streamFailed &&
                !CopyToStdout(r.outputPath)) {
                streamFailed = true;
            }
            if (r.outcome == ExtractOutcome::Extracted) {
                RemoveExtracted(scratch, r.name, r.outputPath);
            }
            if (o.verbose && r.outcome == ExtractOutcome::Extracted) {
                platform::WriteStderr(Shown(r.name) + "\n");
            }
        } else if (r.outcome == ExtractOutcome::Extracted && o.verbose && !doc) {
            Out(Shown(r.outputPath) + "\n");
        }
        switch (r.outcome) {
        case ExtractOutcome::Extracted:
            break;
        case ExtractOutcome::Kept:
            if (!o.keep && !ask) {
                Error("kept existing file " + Shown(r.outputPath) +
                      " (--overwrite replaces it, --keep keeps it silently)");
                keptNamed = true;
            }
            break;
        case ExtractOutcome::Refused:
            Error("refused " + Shown(r.name) + ": " + Shown(DescribeExtractProblem(r)));
            rc = kExitFileError;
            break;
        case ExtractOutcome::Failed:
            if (r.status != KEST_ABORTED) {
                Error("cannot extract " + Shown(r.name) + ": " + Shown(DescribeExtractProblem(r)));
                rc = kExitFileError;
            }
            break;
        }
    };
    ExtractSummary summary;
    const int s = ExtractEntries(archive, target, eo, summary);
    active = nullptr;
    progress.Detach();
    (void)archive.Close(); // read only: nothing to lose
    if (!scratch.empty()) {
        scratchLock.Release();
        (void)platform::RemoveRunTree(scratch); // a later run's cleanup removes what stays
    }
    if (interrupts.Interrupted()) {
        Error("extract: interrupted; the file in transfer was not written and no existing "
              "file was changed by it; later entries were not extracted");
        interrupts.Reraise();
        return finish(kExitFileError);
    }

    for (const std::string& p : summary.unmatchedPatterns) {
        Error("no entry matches " + Shown(p));
        if (rc == kExitOk) {
            rc = kExitUsage;
        }
    }
    if (keptNamed && rc == kExitOk) {
        // Not everything was written: a script must not take the folder for complete.
        rc = kExitFileError;
    }
    if (streamFailed) {
        Error("extract: cannot write to standard output");
        rc = kExitFileError;
    }
    // A status of the run itself, not the one of the first entry refused or failed
    // (each file carries its own).
    if (s != 0 && summary.refused + summary.failed == 0) {
        jsonStatus = s;
        jsonMessage = kest::StatusText(s);
    }
    if (s == 10) {
        StatusError("extract: invalid pattern", s);
        return finish(kExitUsage);
    }
    if (s == 24 && summary.extracted + summary.kept + summary.refused + summary.failed == 0) {
        StatusError("extract: cannot use the folder " + Shown(target), s);
        return finish(kExitFileError);
    }
    if (s == KEST_ABORTED && rc == kExitOk) {
        rc = kExitFileError;
    }
    if (s != 0 && rc == kExitOk) {
        StatusError("extract: " + Shown(o.archive), s);
        rc = s == 7 ? kExitNotArchive : kExitFileError;
    }
    return finish(rc);
}

} // namespace kest::cli

// ---- options ----
// What the command line gives this command (Command.h); the command-line library
// itself stays in Options.cpp.

#include "Command.h"

namespace kest::cli {

const Command kExtractCommand{
    "extract", "Extract entries with their attributes and times (all without a pattern)",
    [](OptionSet& set) -> Run {
        auto o = std::make_shared<ExtractOptions>();
        set.Value("ARCHIVE", o->archive, "The archive").Required();
        set.Values("PATTERN", o->patterns,
                   "Entry names to extract (? and * match; \\ or / between parts)");
        const Option output = set.Value("-o,--output", o->directory,
                                        "Directory to extract into (default: the current one)");
        set.Flag("--stdout", o->toStdout,
                 "Write the bytes of the matching entries to standard output");
        const Option overwrite = set.Flag(
            "-y,--overwrite", o->overwrite,
            "Replace existing files (only regular files; the old one stays if an entry fails)");
        set.Flag("-k,--keep", o->keep, "Keep existing files without asking or naming them")
            .Excludes(overwrite);
        set.Flag("-v,--verbose", o->verbose, "Name each file as it is written");
        set.Flag("--json", o->json,
                 "One JSON document (schema 1): each file written, kept, refused or failed");
        return [o, output](const Context& ctx) {
            if (o->toStdout && output.Given()) {
                Error("extract: --stdout and -o exclude each other");
                return static_cast<int>(kExitUsage);
            }
            return RunExtract(ctx, *o);
        };
    }};

} // namespace kest::cli
