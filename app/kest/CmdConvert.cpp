// kest convert: the command's words for ops::ConvertMany (travik's conversion of many job
// files, several at once).
//
// The workflow plans the batch, runs it and reports each file; this file draws the
// progress line, writes the summary (text, or one JSON document) before the process ends
// by a signal that interrupted the batch, and picks the exit code from the report alone.
#include "Kest.h"
#include "Open.h"
#include "Progress.h"

#include "ops/Batch.h"
#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "platform/LibraryInfo.h"
#include "platform/Text.h"

#include <cstdio>
#include <memory>

namespace kest::cli {

namespace {

using ops::BatchIssue;

// Says why the batch did not start; its exit code.
int SayIssue(const ops::BatchReport& report) {
    const std::vector<std::string>& p = report.paths;
    switch (report.issue) {
    case BatchIssue::NamesNoFile:
        Error("convert: " + PrintablePath(p[0]) + " names no file");
        return kExitUsage;
    case BatchIssue::SameFile:
        Error("convert: " + PrintablePath(p[0]) + " and " + PrintablePath(p[1]) +
              " are the same file; nothing was converted");
        return kExitUsage;
    case BatchIssue::SameDestination:
        Error("convert: " + PrintablePath(p[0]) + " and " + PrintablePath(p[1]) +
              " would both be written to " + PrintablePath(p[2]) + "; nothing was converted");
        return kExitUsage;
    case BatchIssue::NoOutFolder:
        Error("convert: cannot make the folder " + PrintablePath(p[0]) + ": " +
              platform::ErrorText(report.systemError));
        return kExitFileError;
    case BatchIssue::NoTempFolder:
        Error("convert: no usable temporary directory (" + p[0] + ")");
        return kExitFileError;
    case BatchIssue::None:
        break;
    }
    return kExitOk;
}

int ExitCode(const ops::BatchReport& report) {
    if (report.issue == BatchIssue::NamesNoFile || report.issue == BatchIssue::SameFile ||
        report.issue == BatchIssue::SameDestination) {
        return kExitUsage;
    }
    if (report.issue != BatchIssue::None) {
        return kExitFileError;
    }
    return report.converted == report.files.size() ? kExitOk : kExitNotConverted;
}

// Whether the one opener refused the file's source (said the way every command says it).
bool OpenFailed(const ops::BatchFile& file) {
    return file.openFailure.refusal != ops::OpenRefusal::None;
}

// Why a file was not converted, as system text (an open failure aside).
std::string RawReason(const ops::BatchFile& file) {
    // Stopped by the interruption: nothing of it was written.
    const bool stoppedRun = file.done && file.result.exitCode == kJobExitInterrupted;
    std::string reason = file.interrupted ? std::string("interrupted before it started")
                         : file.NotRun()  ? "volume " + std::to_string(file.laterVolume) +
                                               " of a volume set: give its first volume"
                         : stoppedRun ? std::string("interrupted")
                                      : file.result.message;
    if (reason.empty()) {
        reason = "exit code " + std::to_string(file.result.exitCode);
    }
    return reason;
}

void PrintSummary(const ConvertOptions& o, const ops::BatchReport& report) {
    std::string refused;
    Json files = Json::array();
    for (const ops::BatchFile& file : report.files) {
        const bool ok = file.Converted();
        // An open failure is worded the way every command words it, already shown.
        const std::string opened = OpenFailed(file) ? OpenFailureText(file.openFailure) : "";
        if (!opened.empty()) {
            Error(opened);
        }
        const std::string reason = ok ? std::string() : RawReason(file);
        if (o.json) {
            Json f;
            f["source"] = Display(file.source);
            f["destination"] = Display(file.destination);
            Json volumes = Json::array();
            for (const std::string& v : file.volumes) {
                volumes.push_back(Display(v));
            }
            f["volumes"] = std::move(volumes);
            f["converted"] = ok;
            f["started"] = file.done && !file.NotRun();
            f["exit_code"] = !file.NotRun() ? file.result.exitCode : kJobExitSourceNotArchive;
            f["status"] = file.result.status;
            f["status_name"] = StatusName(file.result.status);
            f["system_error"] = file.result.systemError;
            f["message"] = !opened.empty() ? opened : Display(reason);
            files.push_back(std::move(f));
        }
        if (ok) {
            continue;
        }
        // The conversion's messages are travik's; the status name makes them searchable.
        const bool stoppedRun = file.done && file.result.exitCode == kJobExitInterrupted;
        std::string said = !opened.empty() ? opened : platform::ShownText(reason);
        if (file.result.status != 0 && !stoppedRun && opened.empty()) {
            said += " [" + StatusText(file.result.status) + "]";
        }
        refused += "  " + PrintablePath(file.source) + ": " + said + "\n";
    }
    if (o.json) {
        Json doc;
        doc["schema"] = 1;
        doc["converted"] = report.converted;
        doc["files"] = std::move(files);
        doc["seconds"] = report.seconds;
        doc["interrupted"] = report.interrupted;
        PrintJson(doc);
    } else {
        char summary[160];
        std::snprintf(summary, sizeof summary,
                      "converted %zu of %zu files in %.2f s (%u at once, %u block worker%s each)\n",
                      report.converted, report.files.size(), report.seconds, report.threads,
                      report.workers, report.workers == 1 ? "" : "s");
        Out(summary);
        if (!refused.empty()) {
            platform::WriteStderr("kest: not converted:\n" + refused);
        }
    }
    // The summary first reaches a file or pipe: a signal would drop what is still buffered.
    platform::FlushStdout();
    platform::FlushStderr();
}

} // namespace

int RunConvert(const Context& ctx, const ConvertOptions& o) {
    const ops::BatchRequest request{o.sources, o.outDirectory, o.inPlace, o.jobs};
    std::unique_ptr<Progress> progress;
    std::size_t fileCount = 0;
    ops::BatchObserver observer;
    observer.onStart = [&](std::uint64_t totalBytes, std::size_t files) {
        fileCount = files;
        progress = std::make_unique<Progress>(ctx, totalBytes);
        progress->SetLabel("0/" + std::to_string(files) + " files");
    };
    observer.onFileDone = [&](std::size_t done, std::uint64_t bytes) {
        progress->Add(bytes);
        progress->SetLabel(std::to_string(done) + "/" + std::to_string(fileCount) + " files");
    };
    observer.onDone = [&](const ops::BatchReport& report) {
        progress.reset(); // the line is cleared before the summary
        PrintSummary(o, report);
    };
    const ops::BatchReport report = ops::ConvertMany(request, observer);
    if (report.issue != BatchIssue::None) {
        return SayIssue(report);
    }
    return ExitCode(report);
}

} // namespace kest::cli

// ---- options ----
// What the command line gives this command (Command.h); the command-line library
// itself stays in Options.cpp.

#include "Command.h"

namespace kest::cli {

const Command kConvertCommand{
    "convert", "Convert job files as travik does, several at once", [](OptionSet& set) -> Run {
        auto o = std::make_shared<ConvertOptions>();
        set.Values("SOURCE", o->sources, "The job files").Required();
        Option output =
            set.Value("-o,--output", o->outDirectory, "Directory for the converted files");
        const Option inPlace =
            set.Flag("--in-place", o->inPlace, "Replace every source by its result");
        output.Excludes(inPlace);
        set.Value("-j,--jobs", o->jobs,
                  "Files converted at once (default: the processors available)")
            .Range(1, 1024);
        set.Flag("--json", o->json, "One JSON document (schema 1): each file's outcome");
        return [o](const Context& ctx) {
            if (o->outDirectory.empty() && !o->inPlace) {
                Error("convert: give -o OUTDIR or --in-place");
                return static_cast<int>(kExitUsage);
            }
            return RunConvert(ctx, *o);
        };
    }};

} // namespace kest::cli
