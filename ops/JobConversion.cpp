// The conversion's entry points; the run itself is the steps in ops/conversion/.
#include "ops/JobConversion.h"

#include "ops/JobTables.h"
#include "ops/conversion/Run.h"
#include "platform/FileSystem.h"

#include <string>

namespace kest {

// The separator is added without looking at the directory's end, so one that already ends in a
// separator gets two. With '/' as the separator, "/tmp" and "~task.dat" give "/tmp/~task.dat".
std::string JobTableCopyPath(const std::string& tempDirectory, std::string_view name) {
    std::string path = tempDirectory;
    path.push_back(platform::kPathSeparator);
    path.append(name);
    return path;
}

std::string JobTableCopyFolder(const std::string& tempDirectory) {
    return JobTableCopyPath(tempDirectory, kJobCopiesFolderName);
}

// SourceDamaged and Extract share one code, so a caller that must tell them apart needs
// ConversionStage, which gives Open for the first and Extract for the second. The switch has no
// default, which lets a compiler that checks enum switches point out an enumerator without a case.
JobExitCode ConversionExitCode(const ConversionReport& report) {
    switch (report.failure) {
    case ConversionFailure::None:
        return kJobExitSuccess;
    case ConversionFailure::TempDirectory:
        return kJobExitNoTempDirectory;
    case ConversionFailure::SourceNotFound:
        return kJobExitSourceNotFound;
    case ConversionFailure::SourceNotArchive:
        return kJobExitSourceNotArchive;
    case ConversionFailure::SourceDamaged:
    case ConversionFailure::Extract:
        return kJobExitExtractFailed;
    case ConversionFailure::Destination:
        return kJobExitBadDestination;
    case ConversionFailure::NoSpace:
        return kJobExitNoSpace;
    case ConversionFailure::Add:
        return kJobExitAddFailed;
    case ConversionFailure::Write:
        return kJobExitWriteFailed;
    case ConversionFailure::Interrupted:
        return kJobExitInterrupted;
    }
    return kJobExitWriteFailed; // no other value is ever made
}

JobStage ConversionStage(const ConversionReport& report) {
    switch (report.failure) {
    case ConversionFailure::SourceNotArchive:
    case ConversionFailure::SourceDamaged:
        return JobStage::Open; // right after nothing was printed
    case ConversionFailure::Extract:
        return JobStage::Extract;
    case ConversionFailure::Add:
    case ConversionFailure::Write:
    case ConversionFailure::Interrupted:
        return JobStage::Package;
    // None lands here too, so Start does not mean that something failed: test Ok() before reading
    // the stage.
    default:
        return JobStage::Start;
    }
}

ConversionReport ConvertJob(const JobConversionOptions& options,
                            const JobConversionObserver& observer) {
    conversion::Run run(options, observer);
    ConversionReport report = run.Execute();
    // Finish takes over the report that Execute made, and the caller gets what Finish returns, so
    // the two steps have to run in this order on the same Run.
    return run.Finish(std::move(report));
}

JobConversionResult RunJobConversion(const JobConversionOptions& options,
                                     const JobConversionObserver& observer) {
    // The table and the signal number have no field in the flat result; an interrupted run shows
    // there as exit code 11.
    const ConversionReport report = ConvertJob(options, observer);
    JobConversionResult result;
    result.exitCode = ConversionExitCode(report);
    result.status = report.result.status;
    result.systemError = report.result.systemError;
    result.message = report.message;
    return result;
}

} // namespace kest
