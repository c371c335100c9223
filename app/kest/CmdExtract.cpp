// kest extract: entries into a folder, or their bytes to standard output, through the
// extraction the stub shares: names never leave the folder, links are never followed,
// and a file is replaced only by a complete new one renamed over it.
#include "Kest.h"
#include "Open.h"
#include "Output.h"
#include "Progress.h"

#include "archive/CKestFindFile.h"
#include "archive/EntryPattern.h"
#include "ops/Extraction.h"
#include "ops/Open.h"
#include "packager/CFilePackager.h"
#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "platform/Interrupt.h"
#include "platform/LibraryInfo.h"
#include "platform/PathParts.h"
#include "platform/Result.h"
#include "platform/SafeTree.h"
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
    std::vector<std::string> parts = platform::SplitPathParts(name);
    for (parts.pop_back(); !parts.empty(); parts.pop_back()) {
        std::string folder;
        for (const std::string& part : parts) {
            folder += (folder.empty() ? "" : "\\") + part;
        }
        (void)platform::RemoveEmptyDirectory(OutputPathFor(dir, folder));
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
OverwriteAnswer AskOnTerminal(const std::string& path) {
    for (;;) {
        platform::WriteStderr("kest: replace " + platform::ShownText(path) +
                              "? [y]es, [n]o, [a]ll, n[o]ne: ");
        platform::FlushStderr();
        std::string line;
        if (!platform::ReadStandardInputLine(line)) {
            platform::WriteStderr("\n");
            return OverwriteAnswer::None;
        }
        line = platform::FoldAZ(line);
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
    j["status"] = r.result.status;
    j["message"] = problem ? Json(Display(DescribeExtractProblem(r))) : Json(nullptr);
    j["system_error"] = r.result.systemError != 0
                            ? Json(Display(platform::SystemReason(r.result.systemError)))
                            : Json(nullptr);
    j["failed_block"] = r.failedBlock != 0 ? Json(r.failedBlock) : Json(nullptr);
    return j;
}

// What a run of kest extract comes to: the workflow's report and what only the command
// itself saw.
struct ExtractRun {
    ops::ExtractReport report;
    bool interrupted = false;
    bool streamFailed = false; // --stdout: an extracted file did not reach standard output
    bool keptNamed = false;    // a kept file was named (a script must not take the folder
                               // for complete)
};

// The command's code from an entry's outcomes, the patterns and the kept files alone.
int EntriesCode(const ExtractRun& run) {
    const ops::ExtractReport& r = run.report;
    // An aborted entry is the interruption's or the abort's, said once by the run.
    const std::uint32_t aborted = r.result.status == KEST_ABORTED ? 1 : 0;
    if (r.refused != 0 || r.failed > aborted) {
        return kExitFileError;
    }
    if (!r.unmatchedPatterns.empty()) {
        return kExitUsage;
    }
    return run.keptNamed ? kExitFileError : kExitOk;
}

// Whether the run's own status is said on its own line (it is none of the entries').
bool SaysRunStatus(const ExtractRun& run) {
    const int s = run.report.result.status;
    return s != KEST_OK && s != KEST_NULL_ARGUMENT &&
           !(s == KEST_OUTPUT_NOT_CREATED && run.report.Seen() == 0) && s != KEST_ABORTED &&
           !run.streamFailed && EntriesCode(run) == kExitOk;
}

int ExitCode(const ExtractRun& run) {
    const int s = run.report.result.status;
    if (run.interrupted || run.streamFailed) {
        return kExitFileError;
    }
    if (s == KEST_NULL_ARGUMENT) {
        return kExitUsage;
    }
    if (s == KEST_OUTPUT_NOT_CREATED && run.report.Seen() == 0) {
        return kExitFileError;
    }
    const int entries = EntriesCode(run);
    if (entries != kExitOk || s == KEST_OK) {
        return entries;
    }
    return s == KEST_READ_FAILED ? kExitNotArchive : kExitFileError;
}

// The run's own failure in words, the same for the text line and the JSON "error" (a
// status of the run itself, not the one of the first entry refused or failed: each file
// carries its own), with the archive's and the folder's names as the medium shows them.
// Empty when there is none.
std::string RunProblem(const ExtractRun& run, const std::string& archive,
                       const std::string& target) {
    const ops::ExtractReport& r = run.report;
    const platform::Result& why = r.result;
    if (why.Ok() || r.refused + r.failed != 0) {
        return {};
    }
    if (why.status == KEST_NULL_ARGUMENT) {
        return "invalid pattern: " + StatusText(why.status);
    }
    if (why.status == KEST_OUTPUT_NOT_CREATED && r.Seen() == 0) {
        return "cannot use the folder " + target + ": " +
               (why.systemError != 0 ? platform::SystemReason(why.systemError)
                                     : StatusText(why.status));
    }
    return archive + ": " + StatusText(why.status);
}

// The renderer: each entry's line on standard error (and -v's on standard output) and
// its element of the JSON document, as the entries come, so nothing grows with the
// archive.
class ExtractRenderer final : public ops::ExtractObserver {
public:
    ExtractRenderer(const cli::ExtractOptions& o, bool ask, Progress& progress, JsonStream* doc,
                    const std::string& scratch)
        : o_(o), ask_(ask), progress_(progress), doc_(doc), scratch_(scratch) {}

    void OnPackager(CFilePackager& packager) override {
        active_ = &packager;
        progress_.Attach(&packager);
    }
    // Before the packager goes: the progress line must not reach it afterwards.
    void OnPackagerDone(CFilePackager&) override {
        active_ = nullptr;
        progress_.Detach();
    }
    OverwriteAnswer AskOverwrite(const std::string& path, const LONG_FILE_DATA&) override {
        progress_.Detach(); // the line would be drawn over the question
        return AskOnTerminal(path);
    }
    void OnEntry(const ExtractEntryResult& r) override;

    // From the interruption's watcher thread.
    void Abort() {
        if (CFilePackager* p = active_.load()) {
            p->AbortOperation();
        }
    }
    void Stop() {
        active_ = nullptr;
        progress_.Detach();
    }
    bool StreamFailed() const { return streamFailed_; }
    bool KeptNamed() const { return keptNamed_; }

private:
    void Stream(const ExtractEntryResult& r);

    const cli::ExtractOptions& o_;
    const bool ask_;
    Progress& progress_;
    JsonStream* doc_;
    const std::string& scratch_;
    std::atomic<CFilePackager*> active_{nullptr};
    bool streamFailed_ = false;
    bool keptNamed_ = false;
};

// --stdout: the entry's bytes go out, and its file and folders go from the scratch folder.
void ExtractRenderer::Stream(const ExtractEntryResult& r) {
    if (r.outcome != ExtractOutcome::Extracted) {
        return;
    }
    if (!streamFailed_ && !CopyToStdout(r.outputPath)) {
        streamFailed_ = true;
    }
    RemoveExtracted(scratch_, r.name, r.outputPath);
    if (o_.verbose) {
        platform::WriteStderr(platform::ShownText(r.name) + "\n");
    }
}

void ExtractRenderer::OnEntry(const ExtractEntryResult& r) {
    progress_.Add(r.size);
    if (doc_ != nullptr) {
        doc_->Element(EntryJson(r));
    }
    if (active_.load() != nullptr && ask_) {
        progress_.Attach(active_.load());
    }
    if (o_.toStdout) {
        Stream(r);
    } else if (r.outcome == ExtractOutcome::Extracted && o_.verbose && doc_ == nullptr) {
        Out(platform::ShownText(r.outputPath) + "\n");
    }
    switch (r.outcome) {
    case ExtractOutcome::Extracted:
        break;
    case ExtractOutcome::Kept:
        if (!o_.keep && !ask_) {
            Error("kept existing file " + platform::ShownText(r.outputPath) +
                  " (--overwrite replaces it, --keep keeps it silently)");
            keptNamed_ = true;
        }
        break;
    case ExtractOutcome::Refused:
        Error("refused " + platform::ShownText(r.name) + ": " +
              platform::ShownText(DescribeExtractProblem(r)));
        break;
    case ExtractOutcome::Failed:
        if (r.result.status != KEST_ABORTED) {
            Error("cannot extract " + platform::ShownText(r.name) + ": " +
                  platform::ShownText(DescribeExtractProblem(r)));
        }
        break;
    }
}

// The request of the command line: the patterns in their stored form, the policy for
// existing files (without -y or -k a person at a terminal is asked; a script keeps
// existing files and is told so: each is named, and the exit code says not everything
// was written).
ops::ExtractRequest MakeRequest(const cli::ExtractOptions& o, CKestArchive& archive,
                                const std::string& target, bool ask) {
    ops::ExtractRequest request;
    request.archive = &archive;
    request.archivePath = o.archive;
    request.targetDirectory = target;
    request.patterns = StoredFormPatterns(o.patterns);
    request.recordEntries = false; // reported as they come: memory stays flat
    request.overwrite = o.toStdout || o.overwrite ? OverwritePolicy::Always
                        : ask                     ? OverwritePolicy::Ask
                                                  : OverwritePolicy::Never;
    return request;
}

// --stdout: a private folder for one entry at a time, made in the temporary directory
// the one safe way (exclusively, recorded as it is made); what a killed run left there
// goes first, by its record, never by its name.
class Scratch {
public:
    ~Scratch() { Remove(); }
    bool Make() {
        const platform::TempDirectory temp = platform::GetTempDirectory();
        if (!temp.error.empty()) {
            Error("extract: no usable temporary directory (" + temp.error + ")");
            return false;
        }
        if (!platform::SafeFolder::OpenRoot(temp.path, false, temp_).Ok() ||
            !temp_.CreatePrivateFolder(".kest-extract-", folder_).Ok()) {
            Error("extract: cannot make a temporary directory in " +
                  platform::ShownText(temp.path));
            return false;
        }
        return true;
    }
    void Remove() {
        folder_.Discard(); // a later run removes by its record what stays
        temp_.Close();
    }
    const std::string& Path() const { return folder_.IsOpen() ? folder_.Path() : none_; }

private:
    platform::SafeFolder temp_;
    platform::PrivateFolder folder_;
    std::string none_;
};

// Opens the archive through the one opener; with --json the document is begun, and on
// a failure it is the whole document. Text and JSON say the same words.
bool OpenArchive(const cli::ExtractOptions& o, ops::OpenedArchive& opened,
                 std::optional<JsonStream>& doc) {
    const bool ok = ops::OpenArchive(ReadRequest(o.archive), opened).Ok();
    if (!ok) {
        Error(OpenFailureText(opened));
    }
    if (!o.json) {
        return ok;
    }
    doc.emplace();
    doc->Field("schema", 1);
    doc->Field("archive", Display(o.archive));
    doc->Field("directory", Display(o.directory));
    doc->BeginArray("files");
    if (!ok) {
        doc->End();
        doc->Field("totals", {{"extracted", 0}, {"kept", 0}, {"refused", 0}, {"failed", 0}});
        doc->Field("error", OpenErrorObject(opened));
    }
    return ok;
}

// The end of the --json document: the totals and the run's own failure.
void FinishDocument(JsonStream& doc, const ExtractRun& run, const std::string& problem) {
    const ops::ExtractReport& r = run.report;
    doc.End(); // files
    doc.Field("totals", {{"extracted", r.extracted},
                         {"kept", r.kept},
                         {"refused", r.refused},
                         {"failed", r.failed}});
    const platform::Result& why = r.result;
    doc.Field("error", problem.empty()
                           ? Json(nullptr)
                           : Json({{"status", why.status},
                                   {"message", problem},
                                   {"system_error",
                                    why.systemError != 0
                                        ? Json(Display(platform::SystemReason(why.systemError)))
                                        : Json(nullptr)}}));
}

// The lines after the entries': patterns that matched nothing, standard output that
// failed, and the run's own failure.
void RenderEnd(const ExtractRun& run, const std::string& problem) {
    for (const std::string& p : run.report.unmatchedPatterns) {
        Error("no entry matches " + platform::ShownText(p));
    }
    if (run.streamFailed) {
        Error("extract: cannot write to standard output");
    }
    const int s = run.report.result.status;
    if (!problem.empty() &&
        (s == KEST_NULL_ARGUMENT || (s == KEST_OUTPUT_NOT_CREATED && run.report.Seen() == 0) ||
         SaysRunStatus(run))) {
        Error("extract: " + problem);
    }
}

} // namespace

int RunExtract(const Context& ctx, const cli::ExtractOptions& o) {
    if (o.json && o.toStdout) {
        Error("extract: --json and --stdout both use standard output; give one of them");
        return kExitUsage;
    }
    // --json: one document, written as the files come, closed on every way out.
    std::optional<JsonStream> doc;
    ops::OpenedArchive opened;
    if (!OpenArchive(o, opened, doc)) {
        return kExitNotArchive;
    }
    Scratch scratch;
    if (o.toStdout && !scratch.Make()) {
        opened.Close(); // the failure reported is the one above
        return kExitFileError;
    }
    const std::string target = o.toStdout ? scratch.Path() : o.directory;
    const bool ask = !o.toStdout && !o.overwrite && !o.keep && platform::StandardInputIsTerminal();
    CKestArchive& archive = opened.archive;
    const ops::ExtractRequest request = MakeRequest(o, archive, target, ask);

    const bool show = ctx.ShowProgress() && !o.toStdout;
    Progress progress(show ? ctx : Context{true},
                      show ? SelectedBytes(archive, request.patterns) : 0);
    ExtractRenderer renderer(o, ask, progress, doc ? &*doc : nullptr, scratch.Path());
    // Ctrl-C / SIGTERM / SIGHUP: the entry in transfer stops at its next block and its
    // new file is removed; the files it would have replaced stay.
    platform::InterruptScope interrupts([&renderer] { renderer.Abort(); });
    ExtractRun run;
    run.report = ops::Extract(request, renderer);
    renderer.Stop();
    opened.Close(); // read only: nothing to lose
    scratch.Remove();
    run.interrupted = interrupts.Interrupted();
    run.streamFailed = renderer.StreamFailed();
    run.keptNamed = renderer.KeptNamed();
    if (run.interrupted) {
        Error("extract: interrupted; the file in transfer was not written and no existing "
              "file was changed by it; later entries were not extracted");
        interrupts.Reraise();
        if (doc) {
            FinishDocument(*doc, run, {});
        }
        return ExitCode(run);
    }
    RenderEnd(run, RunProblem(run, platform::ShownText(o.archive), platform::ShownText(target)));
    if (doc) {
        FinishDocument(*doc, run, RunProblem(run, Display(o.archive), Display(target)));
    }
    return ExitCode(run);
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
