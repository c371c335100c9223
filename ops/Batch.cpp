// The batch of conversions: the plan made before anything starts, then the files run on
// N threads under one stop and one prompt policy.
#include "ops/Batch.h"

#include "media/CVolumeSet.h"
#include "ops/Open.h"
#include "platform/FileSystem.h"
#include "platform/Interrupt.h"
#include "platform/PathParts.h"
#include "platform/Processors.h"
#include "platform/Prompt.h"
#include "platform/RunLock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

namespace kest::ops {

namespace {

constexpr const char* kRunPrefix = "kest-run-";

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

// A path with each run of separators made one, for comparing names the volume set forms
// ("jobs//job.1") with the ones a shell gives ("jobs/job.1").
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

// Indexes of the sources that are further volumes of another source's set, each mapped
// to the source that holds volume 0. A volume belongs when its file is at the name the
// set forms and its header carries that index and the set's identifier.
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

// The files of the batch, or the issue that keeps it from starting.
bool Plan(const BatchRequest& r, BatchReport& report) {
    std::vector<BatchFile>& files = report.files;
    const std::map<std::size_t, std::size_t> partOf = VolumesOfGivenSets(r.sources);
    std::map<std::size_t, std::size_t> fileOf; // source index -> its file
    for (std::size_t index = 0; index < r.sources.size(); ++index) {
        const std::string& src = r.sources[index];
        if (partOf.count(index) != 0) {
            continue; // converted with its first volume
        }
        fileOf.emplace(index, files.size());
        BatchFile f;
        f.source = src;
        f.destination =
            r.inPlace ? src : platform::JoinPath(r.outDirectory, platform::NamePart(src));
        if (platform::NamePart(src).empty()) {
            report.issue = BatchIssue::NamesNoFile;
            report.paths = {src};
            return false;
        }
        for (const BatchFile& other : files) {
            const bool clash =
                r.inPlace ? SameFileName(other.source, src)
                          : SameFileName(platform::NamePart(other.source), platform::NamePart(src));
            if (clash) {
                report.issue = r.inPlace ? BatchIssue::SameFile : BatchIssue::SameDestination;
                report.paths = {other.source, src, f.destination};
                return false;
            }
        }
        if (const std::optional<VOLUME_HEADER> h = ReadVolumeHeader(src);
            h && h->volume_index != 0) {
            f.laterVolume = h->volume_index;
        }
        files.push_back(std::move(f));
    }
    for (const auto& [part, first] : partOf) {
        files[fileOf.at(first)].volumes.push_back(r.sources[part]);
    }
    return true;
}

// A source that cannot serve as an archive at all (missing, a folder, a FIFO, a device,
// unreadable) is found by the one opener's first step and not run: the conversion would
// only fail on it, with a reason worked out again.
bool RefuseUnreadable(BatchFile& file) {
    OpenRefusal refusal = OpenRefusal::None;
    platform::Result r = CheckReadableFile(file.source, refusal);
    if (r.Ok()) {
        return false;
    }
    file.result.exitCode =
        refusal == OpenRefusal::NotFound ? kJobExitSourceNotFound : kJobExitSourceNotArchive;
    file.result.status = r.status;
    file.result.systemError = r.systemError;
    file.openFailure.path = file.source;
    file.openFailure.refusal = refusal;
    file.openFailure.result = std::move(r);
    return true;
}

// Runs one file of the batch in a run folder of its own.
void RunOne(BatchFile& file, const std::string& temp, unsigned workers, JobStopSource& stop) {
    if (RefuseUnreadable(file)) {
        return;
    }
    const std::string runDir = platform::MakeRunDirectory(temp, kRunPrefix);
    if (runDir.empty()) {
        file.result.exitCode = kJobExitNoTempDirectory;
        file.result.message = "cannot make a run directory in " + temp;
        return;
    }
    JobConversionOptions jo;
    jo.source = file.source;
    jo.destination = file.destination;
    jo.tempDirectory = runDir;
    jo.workerCount = workers;
    // Prompts and interruptions are the whole batch's: the conversion's own handlers are
    // process-wide and would race between the threads. The batch's stop ends each run as
    // its own signal would.
    jo.declineMediaPrompts = false;
    jo.handleInterrupts = false;
    jo.reraiseSignal = false;
    jo.stop = &stop;
    // The run folder goes when the file is done, copies and all: a batch leaves no table
    // copies behind after a failed add.
    jo.keepCopies = false;
    file.result = RunJobConversion(jo, {});
    if (file.result.exitCode != kJobExitSuccess) {
        // A volume that could not be had, rather than the damage it looks like from
        // inside the archive.
        if (std::optional<VolumeProblem> missing =
                FindMissingVolume(file.source, file.result.status)) {
            file.openFailure.path = file.source;
            file.openFailure.refusal = missing->refusal;
            file.openFailure.volume = missing->volume;
            file.openFailure.result = std::move(missing->result);
        }
    }
    // What stays, the next run's cleanup of stale run folders removes.
    (void)platform::RemoveRunDirectory(runDir);
}

} // namespace

BatchReport ConvertMany(const BatchRequest& request, const BatchObserver& observer) {
    BatchReport report;
    if (!Plan(request, report)) {
        return report;
    }
    if (!request.inPlace && !platform::IsDirectory(request.outDirectory) &&
        !platform::MakeDirectory(request.outDirectory)) {
        report.issue = BatchIssue::NoOutFolder;
        report.paths = {request.outDirectory};
        report.systemError = platform::LastErrorNumber();
        return report;
    }
    const platform::TempDirectory temp = platform::GetTempDirectory();
    if (!temp.error.empty()) {
        report.issue = BatchIssue::NoTempFolder;
        report.paths = {temp.error};
        return report;
    }
    // Run folders an interrupted batch left behind (only ones nobody holds).
    platform::RemoveStaleRunDirectories(temp.path, kRunPrefix);

    std::vector<BatchFile>& files = report.files;
    const unsigned processors = std::max(1u, platform::ProcessorCount());
    const unsigned n = request.jobs > 0 ? static_cast<unsigned>(request.jobs) : processors;
    report.threads = std::min<unsigned>(n, static_cast<unsigned>(files.size()));
    // Shared by the files that really run at once: fewer files than N get more workers.
    report.workers = std::max(1u, processors / report.threads);

    // With several files at once nobody could tell which file a prompt is about.
    std::optional<platform::DecliningPromptScope> declining;
    if (n > 1) {
        declining.emplace();
    }
    // Ctrl-C / SIGTERM: no further file starts and the ones running stop at their next
    // block (each leaving its destination as it was).
    JobStopSource stop;
    platform::InterruptScope interrupts({});
    interrupts.SetCallback([&stop, &interrupts] { stop.Stop(interrupts.Signal()); });

    // Progress in bytes of the sources, counted as each file is done.
    std::vector<std::uint64_t> sizes(files.size(), 0);
    std::uint64_t totalBytes = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        platform::File f;
        if (f.Open(files[i].source, platform::Access::Read, platform::Share::Read,
                   platform::Disposition::OpenExisting)) {
            (void)f.Size(sizes[i]); // for the progress total only: an unknown size counts as 0
        }
        totalBytes += sizes[i];
    }
    if (observer.onStart) {
        observer.onStart(totalBytes, files.size());
    }

    const auto started = std::chrono::steady_clock::now();
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    auto worker = [&] {
        for (;;) {
            const std::size_t i = next++;
            if (i >= files.size()) {
                return;
            }
            BatchFile& file = files[i];
            if (stop.Stopped() || interrupts.Interrupted()) {
                file.interrupted = true;
                continue;
            }
            if (!file.NotRun()) {
                RunOne(file, temp.path, report.workers, stop);
            }
            file.done = true;
            if (file.NotRun()) {
                continue;
            }
            const std::size_t count = ++finished;
            if (observer.onFileDone) {
                observer.onFileDone(count, sizes[i]);
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < report.threads; ++t) {
        pool.emplace_back(worker);
    }
    worker();
    for (auto& t : pool) {
        t.join();
    }
    declining.reset();
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    report.converted = static_cast<std::size_t>(std::count_if(
        files.begin(), files.end(), [](const BatchFile& f) { return f.Converted(); }));
    report.interrupted = interrupts.Interrupted();
    if (observer.onDone) {
        observer.onDone(report);
    }
    // Everything is cleaned up and said: end as the signal would have.
    interrupts.Reraise();
    return report;
}

} // namespace kest::ops
