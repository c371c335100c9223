// kest convert: travik's conversion of many job files, several at once.
//
// Every file is one call of the library's conversion engine, the one travik runs,
// in a private run directory of its own (so that the fixed names of the temporary
// copies never meet), with max(1, processors / N) block workers so that about one
// worker runs per processor. N files run at once on N threads.
//
// The numbered volumes of a set given together with its first volume (as a shell
// pattern such as jobs/* gives them) are part of that one conversion, not files
// of their own. Ctrl-C lets no further file start and stops the files running at
// their next block, as it stops a single travik run (each removes its partial new
// archive and its temporary copies and leaves its destination as it was); the
// summary is printed, and the process then ends by the signal.
#include "Kest.h"
#include "Open.h"
#include "Progress.h"
#include "Storage.h"

#include "ops/JobConversion.h"
#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "platform/Interrupt.h"
#include "platform/LibraryInfo.h"
#include "platform/Processors.h"
#include "platform/Prompt.h"
#include "platform/RunLock.h"
#include "platform/Text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

namespace kest::cli {

namespace {

constexpr const char* kRunPrefix = "kest-run-";

// Every media question answered No / Cancel: with several files at once nobody could
// tell which file a prompt is about.
class DecliningPrompts final : public platform::PromptHandler {
public:
    bool AskYesNo(std::string_view, std::string_view) override { return false; }
    void ShowMessage(std::string_view, std::string_view) override {}
    std::optional<std::string> ChooseFile(const platform::OpenFileDialog&) override {
        return std::nullopt;
    }
};

std::string BaseName(const std::string& path) {
    std::size_t cut = std::string::npos;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (platform::IsPathSeparator(path[i])) {
            cut = i;
        }
    }
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// File names are compared as the file system does: A-Z folded on Windows only.
bool SameFileName(const std::string& a, const std::string& b) {
#if defined(_WIN32)
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
#else
    return a == b;
#endif
}

struct Job {
    std::string source;
    std::string destination;
    std::vector<std::string> volumes; // further volume files given with the first one
    std::string refusal;              // not run, and why
    JobConversionResult result;
    bool done = false;
    bool interrupted = false;
};

// A path with each run of separators made one, for comparing names the volume set
// forms ("jobs//job.1") with the ones a shell gives ("jobs/job.1").
std::string Collapsed(const std::string& path) {
    std::string one;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i > 0 && platform::IsPathSeparator(path[i]) && platform::IsPathSeparator(path[i - 1])) {
            continue;
        }
        one += path[i];
    }
    return one;
}

// Indexes of the sources that are further volumes of another source's set, each
// mapped to the source that holds volume 0. A volume belongs when its file is at
// the name the set forms and its header carries that index and the set's identifier.
std::map<std::size_t, std::size_t> VolumesOfGivenSets(const std::vector<std::string>& sources) {
    std::vector<std::optional<VOLUME_HEADER>> headers;
    for (const std::string& src : sources) {
        headers.push_back(ReadVolumeHeader(src));
    }
    std::map<std::size_t, std::size_t> partOf;
    for (std::size_t first = 0; first < sources.size(); ++first) {
        const std::optional<VOLUME_HEADER>& h0 = headers[first];
        if (!h0 || h0->volume_index != 0 || h0->volume_size == 0) {
            continue;
        }
        for (std::size_t part = 0; part < sources.size(); ++part) {
            const std::optional<VOLUME_HEADER>& h = headers[part];
            if (part == first || !h || h->volume_index == 0 || h->set_id != h0->set_id ||
                partOf.count(part) != 0) {
                continue;
            }
            if (Collapsed(VolumeFileName(sources[first], h->volume_index)) ==
                Collapsed(sources[part])) {
                partOf.emplace(part, first);
            }
        }
    }
    return partOf;
}

} // namespace

int RunConvert(const Context& ctx, const ConvertOptions& o) {
    // Refusals before anything starts.
    std::vector<Job> jobs;
    const std::map<std::size_t, std::size_t> partOf = VolumesOfGivenSets(o.sources);
    std::map<std::size_t, std::size_t> jobOf; // source index -> its job
    for (std::size_t index = 0; index < o.sources.size(); ++index) {
        const std::string& src = o.sources[index];
        if (partOf.count(index) != 0) {
            continue; // converted with its first volume
        }
        jobOf.emplace(index, jobs.size());
        Job j;
        j.source = src;
        j.destination = o.inPlace ? src
                                  : o.outDirectory +
                                        (platform::IsPathSeparator(o.outDirectory.back())
                                             ? std::string()
                                             : std::string(1, platform::kPathSeparator)) +
                                        BaseName(src);
        if (BaseName(src).empty()) {
            Error("convert: " + PrintablePath(src) + " names no file");
            return kExitUsage;
        }
        for (const Job& other : jobs) {
            const bool clash = o.inPlace ? SameFileName(other.source, src)
                                         : SameFileName(BaseName(other.source), BaseName(src));
            if (clash) {
                Error("convert: " + PrintablePath(other.source) + " and " + PrintablePath(src) +
                      (o.inPlace ? " are the same file"
                                 : " would both be written to " + PrintablePath(j.destination)) +
                      "; nothing was converted");
                return kExitUsage;
            }
        }
        if (const std::optional<VOLUME_HEADER> h = ReadVolumeHeader(src);
            h && h->volume_index != 0) {
            j.refusal = "volume " + std::to_string(h->volume_index) +
                        " of a volume set: give its first volume";
        }
        jobs.push_back(std::move(j));
    }
    for (const auto& [part, first] : partOf) {
        jobs[jobOf.at(first)].volumes.push_back(o.sources[part]);
    }
    if (!o.inPlace) {
        if (!platform::IsDirectory(o.outDirectory) && !platform::MakeDirectory(o.outDirectory)) {
            Error("convert: cannot make the folder " + PrintablePath(o.outDirectory) + ": " +
                  platform::ErrorText(platform::LastErrorNumber()));
            return kExitFileError;
        }
    }
    const platform::TempDirectory temp = platform::GetTempDirectory();
    if (!temp.error.empty()) {
        Error("convert: no usable temporary directory (" + temp.error + ")");
        return kExitFileError;
    }
    // Run directories an interrupted batch left behind (only ones nobody holds).
    platform::RemoveStaleRunDirectories(temp.path, kRunPrefix);

    const unsigned processors = std::max(1u, platform::ProcessorCount());
    const unsigned n = o.jobs > 0 ? static_cast<unsigned>(o.jobs) : processors;
    const unsigned threads = std::min<unsigned>(n, static_cast<unsigned>(jobs.size()));
    // Shared by the files that really run at once: fewer files than N get more workers.
    const unsigned workers = std::max(1u, processors / threads);

    DecliningPrompts declining;
    platform::PromptHandler* previousPrompts = nullptr;
    if (n > 1) {
        previousPrompts = platform::SetPromptHandler(&declining);
    }
    // Ctrl-C / SIGTERM: no further file starts and the ones running stop at their next
    // block (each leaving its destination as it was), then the summary names them all.
    JobStopSource stop;
    platform::InterruptScope interrupts({});
    interrupts.SetCallback([&stop, &interrupts] { stop.Stop(interrupts.Signal()); });

    // Progress in bytes of the sources, counted as each file is done.
    std::vector<std::uint64_t> sizes(jobs.size(), 0);
    std::uint64_t totalBytes = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        platform::File f;
        if (f.Open(jobs[i].source, platform::Access::Read, platform::Share::Read,
                   platform::Disposition::OpenExisting)) {
            (void)f.Size(sizes[i]); // for the progress total only: an unknown size counts as 0
        }
        totalBytes += sizes[i];
    }
    std::optional<Progress> progress(std::in_place, ctx, totalBytes);
    progress->SetLabel("0/" + std::to_string(jobs.size()) + " files");

    const auto started = std::chrono::steady_clock::now();
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    auto worker = [&] {
        for (;;) {
            const std::size_t i = next++;
            if (i >= jobs.size()) {
                return;
            }
            Job& job = jobs[i];
            if (stop.Stopped() || interrupts.Interrupted()) {
                job.interrupted = true;
                continue;
            }
            if (!job.refusal.empty()) {
                job.done = true;
                continue;
            }
            const std::string runDir = platform::MakeRunDirectory(temp.path, kRunPrefix);
            if (runDir.empty()) {
                job.result.exitCode = kJobExitNoTempDirectory;
                job.result.message = "cannot make a run directory in " + temp.path;
            } else {
                JobConversionOptions jo;
                jo.source = job.source;
                jo.destination = job.destination;
                jo.tempDirectory = runDir;
                jo.workerCount = workers;
                // Prompts and interruptions are the whole batch's (above): the engine's
                // own handlers are process-wide and would race between the threads. The
                // batch's stop ends each run as its own signal would.
                jo.declineMediaPrompts = false;
                jo.handleInterrupts = false;
                jo.reraiseSignal = false;
                jo.stop = &stop;
                job.result = RunJobConversion(jo, {});
                if (job.result.exitCode != kJobExitSuccess) {
                    // Name the volume that could not be had rather than the damage it
                    // looks like from inside the archive.
                    if (const std::optional<OpenProblem> missing =
                            FindMissingVolume(job.source, job.result.status)) {
                        job.result.message = missing->message;
                    }
                }
                // What stays, the next run's cleanup of stale run directories removes.
                (void)platform::RemoveRunDirectory(runDir);
            }
            job.done = true;
            const std::size_t count = ++finished;
            progress->Add(sizes[i]);
            progress->SetLabel(std::to_string(count) + "/" + std::to_string(jobs.size()) +
                               " files");
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) {
        pool.emplace_back(worker);
    }
    worker();
    for (auto& t : pool) {
        t.join();
    }
    if (n > 1) {
        platform::SetPromptHandler(previousPrompts);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    progress.reset(); // the line is cleared before the summary

    std::size_t converted = 0;
    std::string refused;
    Json files = Json::array();
    for (const Job& job : jobs) {
        const bool ok = job.done && job.refusal.empty() && job.result.exitCode == kJobExitSuccess;
        // Stopped by the interruption: nothing of it was written.
        const bool stoppedRun = job.done && job.result.exitCode == kJobExitInterrupted;
        std::string reason;
        if (!ok) {
            reason = job.interrupted        ? std::string("interrupted before it started")
                     : !job.refusal.empty() ? job.refusal
                     : stoppedRun           ? std::string("interrupted")
                                            : job.result.message;
            if (reason.empty()) {
                reason = "exit code " + std::to_string(job.result.exitCode);
            }
        }
        if (o.json) {
            Json f;
            f["source"] = Display(job.source);
            f["destination"] = Display(job.destination);
            Json volumes = Json::array();
            for (const std::string& v : job.volumes) {
                volumes.push_back(Display(v));
            }
            f["volumes"] = std::move(volumes);
            f["converted"] = ok;
            f["started"] = job.done && job.refusal.empty();
            f["exit_code"] = job.refusal.empty() ? job.result.exitCode : kJobExitSourceNotArchive;
            f["status"] = job.result.status;
            f["status_name"] = StatusName(job.result.status);
            f["system_error"] = job.result.systemError;
            f["message"] = Display(reason);
            files.push_back(std::move(f));
        }
        if (ok) {
            ++converted;
            continue;
        }
        // The engine's messages are travik's; the status name makes them searchable.
        if (job.result.status != 0 && !stoppedRun) {
            reason += " [" + StatusText(job.result.status) + "]";
        }
        refused += "  " + PrintablePath(job.source) + ": " +
                   platform::PrintableText(Display(reason)) + "\n";
    }
    const int rc = converted == jobs.size() ? kExitOk : kExitNotConverted;
    if (o.json) {
        Json doc;
        doc["schema"] = 1;
        doc["converted"] = converted;
        doc["files"] = std::move(files);
        doc["seconds"] = seconds;
        doc["interrupted"] = interrupts.Interrupted();
        PrintJson(doc);
    } else {
        char summary[160];
        std::snprintf(summary, sizeof summary,
                      "converted %zu of %zu files in %.2f s (%u at once, %u block worker%s each)\n",
                      converted, jobs.size(), seconds, threads, workers, workers == 1 ? "" : "s");
        Out(summary);
        if (!refused.empty()) {
            platform::WriteStderr("kest: not converted:\n" + refused);
        }
    }
    // Everything is cleaned up and said: end as the signal would have (the summary
    // first reaches a file or pipe; the signal would drop what is still buffered).
    platform::FlushStdout();
    platform::FlushStderr();
    interrupts.Reraise();
    return rc;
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
