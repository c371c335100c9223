// The conversion of a job file: the whole run behind `travik source
// destination`, as one call that other programs can reuse.
//
// The run takes the run lock of its temporary directory (waiting for another
// conversion that holds it), takes away the private folders that ended runs left
// there and makes its own (".travik-copies") for the tables' temporary copies,
// locates and checks the source and the destination, verifies the source's
// descriptors, and moves each table through memory into a fresh archive in a
// private staging directory beside the destination (the tables' attributes and
// times pass through an empty file in the run's folder, so the records are those
// that adding a copy writes). It then reads that archive once more against a
// checksum of what was written, and only then replaces the destination with it in
// one step (following a symbolic link to its final target), keeping the old file's
// owner, group, permissions and extended attributes where the process may.
// Whatever fails, the source and an existing destination are left as they were and
// nothing of the run remains behind except, after a failed add, the run's folder
// with the complete temporary copies of the tables (the next run removes it).
// Cleanup removes only what the run recorded making, inside its own folders, and
// changes no file's mode.
//
// The call prints nothing: every step and failure is reported to the
// observer, from which a program formats its own console lines.
#pragma once

#include "platform/Export.h"
#include "platform/Result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kest {

// Exit codes of a conversion (the travik command's table).
enum JobExitCode : int {
    kJobExitSuccess = 0,
    kJobExitUsage = 1,            // used by the command line only
    kJobExitSourceNotFound = 2,   // source path has '?' or '*', or nothing exists there
    kJobExitNoTempDirectory = 3,  // no usable temporary directory, or its run lock failed
    kJobExitSourceNotArchive = 4, // source not a regular file, unreadable, or not an archive
    kJobExitExtractFailed = 5,    // source damaged, or a table could not be extracted
    kJobExitWriteFailed = 6,      // the new archive could not be written, read back or put in place
    kJobExitAddFailed = 7,        // a table could not be added to the new archive
    kJobExitStartupFailed = 8,    // used by the command line only
    kJobExitBadDestination = 9,   // destination not a regular file, or cannot be created/replaced
    kJobExitNoSpace = 10,         // the file systems lack room for the copies and the new archive
    kJobExitInterrupted = 11,     // stopped by a signal / console control event
};

// Where in the run a failure happened; decides how a console shell lays it out.
enum class JobStage : int {
    Start,   // before any progress line (lock, locate, checks of source/destination)
    Open,    // opening the source as an archive, right after nothing was printed
    Extract, // while extracting tables
    Package, // while adding tables or writing, reading back, replacing
};

struct JobConversionEvent {
    enum Kind : int {
        WaitingForLock, // printed once: another conversion holds the run lock
        ExtractStart,   // path = source
        ExtractEntry,   // path = the temporary copy being extracted (name = table)
        PackageStart,   // path = destination
        PackageEntry,   // path = the temporary copy being added (name = table)
        CleanupStart,   // the run succeeded; the copies are being deleted
        Failure,        // the run ends; see result fields below
        Interrupted,    // a signal stopped the run (after cleanup); code = signal
    };
    Kind kind = Failure;
    std::string path;
    std::string name;
    // Failure only: the stage, the exit code, the library status (0 if none),
    // the system's error number (0 if none) and the full message, e.g.
    // "Error 7 opening archive 'x.bin': Permission denied".
    JobStage stage = JobStage::Start;
    int exitCode = 0;
    int status = 0;
    int systemError = 0;
    int code = 0; // Interrupted: the signal number (Windows: the control event)
    std::string message;
};

using JobConversionObserver = std::function<void(const JobConversionEvent&)>;

// A stop shared by conversions that run at once (JobConversionOptions::stop):
// Stop() makes every run that holds it stop at its next block, clean up and
// report Interrupted as its own signal would, and a run that starts after it
// stops before it begins. Thread-safe; not for use inside a signal handler.
class KEST_API JobStopSource {
public:
    JobStopSource();
    ~JobStopSource();
    JobStopSource(const JobStopSource&) = delete;
    JobStopSource& operator=(const JobStopSource&) = delete;

    // Stops every run holding it (the first call counts); `code` is the
    // Interrupted event's code, e.g. the signal that asked for the stop.
    void Stop(int code = 0);
    bool Stopped() const;
    int Code() const;

    // For the runs: `wake` is called (on the thread that calls Stop) to wake a
    // run's current step, until the returned registration is withdrawn.
    // Withdraw waits for a call of that `wake` that is under way.
    std::uint64_t Register(std::function<void()> wake);
    void Withdraw(std::uint64_t registration);

private:
    struct State;
    std::unique_ptr<State> state_;
};

struct JobConversionOptions {
    std::string source;
    std::string destination;
    // The directory that holds the run lock and the run's folder of the temporary
    // copies (without
    // a trailing separator). travik passes the user's temporary directory;
    // a batch run passes a private run directory of its own per file.
    std::string tempDirectory;
    // Processors the run may use: it codes blocks on this many threads (the
    // calling one among them) besides a reader; 0 means one per processor of
    // the process's affinity mask, 1 runs everything on the calling thread.
    unsigned workerCount = 0;
    // Answer every media prompt (missing volume, choose a file) with No/Cancel.
    bool declineMediaPrompts = false;
    // Catch SIGINT/SIGTERM/SIGHUP (Windows: Ctrl-C, Ctrl-Break, close) for the
    // run: the run stops at the next block, cleans up, reports Interrupted and,
    // when `reraiseSignal` is set, ends the process with that signal.
    bool handleInterrupts = true;
    bool reraiseSignal = true;
    // A stop that a program running several conversions shares between them
    // (not owned; nullptr for none): once it is stopped the run stops as on a
    // signal of its own, without ending the process. Such a program passes
    // handleInterrupts = false and catches the signals itself.
    JobStopSource* stop = nullptr;
    // After a failed add the tables' complete copies stay in the run's folder for the user
    // (the next run removes them); a program that removes its run directory itself right
    // after the run passes false, and the copies go with the run.
    bool keepCopies = true;
};

// What ended a conversion. The exit code and the stage follow from it alone.
enum class ConversionFailure : int {
    None,             // the run succeeded
    TempDirectory,    // no temporary directory was given, or its run lock failed
    SourceNotFound,   // the source path has '?' or '*', or nothing exists there
    SourceNotArchive, // the source is not a regular file, cannot be read or is no archive
    SourceDamaged,    // the source's descriptors do not check out (or a volume is missing)
    Destination,      // the destination cannot be created or replaced
    NoSpace,          // the file systems lack room for the copies and the new archive
    Extract,          // a table could not be read from the source
    Add,              // a table could not be added to the new archive
    Write,            // the new archive could not be created, written, read back or put in place
    Interrupted,      // a signal, or the batch's stop
};

// The outcome of one conversion, as plain data.
struct ConversionReport {
    ConversionFailure failure = ConversionFailure::None;
    // Made where the failure happened: the library status behind it (0 for a failure that
    // is no library call's: the lock, a check of a path, the room), the system's error
    // number, the real file concerned (a missing volume "job.3", a table's copy) and what
    // was being done ("lock", "open", "verify", "extract", "add", "write", ...).
    platform::Result result;
    std::string table;   // the table concerned, if any
    int signal = 0;      // Interrupted: the signal (Windows: the control event); 0 for a stop
    std::string message; // the whole message as travik prints it; empty on success

    bool Ok() const { return failure == ConversionFailure::None; }
};

// The exit code of a conversion (travik's, and that of any front end of the run).
KEST_API JobExitCode ConversionExitCode(const ConversionReport& report);
// Where in the run it ended; decides how a console lays its message out.
KEST_API JobStage ConversionStage(const ConversionReport& report);

// Runs one conversion. Never throws.
KEST_API ConversionReport ConvertJob(const JobConversionOptions& options,
                                     const JobConversionObserver& observer);

// The outcome in the form earlier callers read it.
struct JobConversionResult {
    int exitCode = kJobExitSuccess;
    int status = 0;      // the library status behind the failure, 0 if none
    int systemError = 0; // the system's error number behind it, 0 if none
    std::string message; // empty on success
};

// ConvertJob, its report flattened. Never throws.
KEST_API JobConversionResult RunJobConversion(const JobConversionOptions& options,
                                              const JobConversionObserver& observer);

// The temporary copy of a table: the directory, one separator, the name.
KEST_API std::string JobTableCopyPath(const std::string& tempDirectory, std::string_view name);

// The run's private folder of the tables' copies inside the temporary directory, under the
// name it takes when nothing holds that name (else the name gets a unique tail).
inline constexpr const char* kJobCopiesFolderName = ".travik-copies";
KEST_API std::string JobTableCopyFolder(const std::string& tempDirectory);

} // namespace kest
