// The conversion of many job files, several at once: travik's conversion run for each.
//
// Every file is one call of the conversion workflow (ops/JobConversion.h) in a private
// run folder of its own in the temporary folder (so that the fixed names of the
// temporary copies never meet), with max(1, processors / N) block workers so that about
// one worker runs per processor; N files run at once on N threads. The numbered volumes
// of a set given together with its first volume (as a shell pattern such as jobs/* gives
// them) are part of that one conversion, not files of their own; a later volume given
// without its first is refused. Everything that would make the batch meaningless (a name
// that names no file, two files that would meet at one destination) is found before
// anything starts. With more than one file at once every media question is answered No /
// Cancel: nobody could tell which file a prompt is about.
//
// Ctrl-C, SIGTERM and SIGHUP let no further file start and stop the files running at
// their next block, as they stop a single conversion (each removes its partial new
// archive and its temporary copies and leaves its destination as it was); the observer's
// onDone sees the report, and the process then ends by the signal.
#pragma once

#include "ops/JobConversion.h"
#include "ops/Open.h"
#include "platform/Export.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kest::ops {

struct BatchRequest {
    std::vector<std::string> sources;
    std::string outDirectory; // made when missing; unused in place
    bool inPlace = false;     // each file replaced by its conversion
    int jobs = 0;             // files at once; 0: the processors available
};

// Why the batch did not start (nothing was converted).
enum class BatchIssue {
    None,
    NamesNoFile,     // `paths[0]` ends in a separator
    SameFile,        // in place: `paths[0]` and `paths[1]` are the same file
    SameDestination, // `paths[0]` and `paths[1]` would both be written to `paths[2]`
    NoOutFolder,     // `paths[0]`: the out folder cannot be made (result.systemError)
    NoTempFolder,    // `paths[0]`: why there is no usable temporary folder
};

struct BatchFile {
    std::string source;
    std::string destination;
    std::vector<std::string> volumes; // further volume files given with the first one
    // Not run: a later volume of a set (its index), given without its first volume.
    std::uint32_t laterVolume = 0;
    bool NotRun() const { return laterVolume != 0; }
    JobConversionResult result;
    // A source the one opener refused (a missing file, a folder, a FIFO, unreadable: not
    // run), or whose set lacks a volume (after the conversion failed); refusal None else.
    OpenDetails openFailure;
    bool done = false;        // run (or refused) to its end
    bool interrupted = false; // not started: the batch was interrupted before
    bool Converted() const { return done && !NotRun() && result.exitCode == kJobExitSuccess; }
};

struct BatchReport {
    BatchIssue issue = BatchIssue::None;
    std::vector<std::string> paths; // what the issue names
    int systemError = 0;
    std::vector<BatchFile> files; // in the order given
    std::size_t converted = 0;
    unsigned threads = 0; // files at once
    unsigned workers = 0; // block workers of each
    double seconds = 0;
    bool interrupted = false;
};

struct BatchObserver {
    // Before the first file starts: the bytes of all sources (as far as they can be
    // told) and the number of files.
    std::function<void(std::uint64_t totalBytes, std::size_t files)> onStart;
    // After each file is done (from the thread that ran it): how many are done, and the
    // source bytes of the one just done.
    std::function<void(std::size_t done, std::uint64_t bytes)> onFileDone;
    // The finished report, before the process ends by a signal that interrupted it.
    std::function<void(const BatchReport& report)> onDone;
};

[[nodiscard]] KEST_API BatchReport ConvertMany(const BatchRequest& request,
                                               const BatchObserver& observer);

} // namespace kest::ops
