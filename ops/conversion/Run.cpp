// The conversion run as its steps in order.
#include "ops/conversion/Run.h"

#include "ops/conversion/RunFolder.h"
#include "ops/conversion/Staging.h"
#include "ops/conversion/Wording.h"
#include "platform/Processors.h"
#include "platform/Prompt.h"
#include "platform/Status.h"

namespace kest::conversion {

namespace {

// The batch's stop wakes the current step as a signal would, until the run returns.
class StopRegistration {
public:
    StopRegistration(JobStopSource* stop, std::function<void()> wake)
        : stop_(stop), id_(stop != nullptr ? stop->Register(std::move(wake)) : 0) {}
    // The callback refers to the run, so it is withdrawn before the run can go away; without a
    // stop source nothing was registered.
    ~StopRegistration() {
        if (stop_ != nullptr) {
            stop_->Withdraw(id_);
        }
    }
    StopRegistration(const StopRegistration&) = delete;
    StopRegistration& operator=(const StopRegistration&) = delete;

private:
    JobStopSource* stop_;
    std::uint64_t id_;
};

} // namespace

// Each step gives a report only when it fails, and returning it destroys the guards in reverse
// order: the staged archive, the staging folder, the source, the copies and then the run lock. The
// order of the declarations is therefore part of the cleanup.
ConversionReport Run::Execute() {
    if (o_.handleInterrupts) {
        // Kept in a member rather than a local, because Finish still needs it after Execute has
        // returned.
        interrupts_ = std::make_unique<platform::InterruptScope>([this] { AbortActive(); });
    }
    StopRegistration stopRegistration(o_.stop, [this] { AbortActive(); });
    platform::DecliningPromptScope prompts(o_.declineMediaPrompts);

    platform::RunLock runLock;
    if (auto r = TakeLock(runLock)) {
        return *r;
    }
    RunFolder copies;
    if (auto r = MakeCopiesFolder(copies)) {
        return *r;
    }
    if (auto r = LocateSource()) {
        return *r;
    }
    ops::OpenedArchive source;
    if (auto r = OpenSource(source)) {
        return *r;
    }
    StagedDestination staging;
    if (auto r = CheckDestination(staging)) {
        return *r;
    }
    // Nothing may read source.archive before this passes: OpenSource lets refusals such as an
    // unreadable file or a missing volume through, and they are reported here.
    if (auto r = SourceOpened(source)) {
        return *r;
    }
    if (auto r = VerifySource(source.archive)) {
        return *r;
    }
    if (auto r = CheckRoom(staging)) {
        return *r;
    }
    Emit(JobConversionEvent::ExtractStart, o_.source);
    StagedArchive staged(staging.path());
    StageArchive(staged, staging.path());
    const unsigned processors = o_.workerCount != 0 ? o_.workerCount : platform::ProcessorCount();
    CopiedTables copied;
    if (auto r = CopyTables(source.archive, staged, staging.path(), processors, copied)) {
        return *r;
    }
    if (copied.addFailure) {
        // As after a failed add of the copying run, every present table's complete copy is
        // left for the user: written now from the still-open source.
        staged.Release();
        staging.Discard();
        if (auto r = WriteCopies(source.archive, processors)) {
            return *r;
        }
    }
    // The source is closed before the destination is replaced, so that both may be the same
    // file.
    source.Close();
    // After an add failure this returns the recorded failure when it comes to that table, so the
    // archive released above does not reach the steps below.
    if (auto r = PackageTables(staged, copied, copies)) {
        return *r;
    }
    // Commit must stay behind this step, since a difference found here has to leave the
    // destination as it was.
    if (auto r = ReadBack(staged, staging.path(), copied, processors)) {
        return *r;
    }
    if (auto r = Commit(staged, staging)) {
        return *r;
    }
    Emit(JobConversionEvent::CleanupStart);
    return ConversionReport{};
}

// The report of a run that was not stopped passes through unchanged. For a stopped one the event
// goes out before the signal is raised again, since that may end the process.
ConversionReport Run::Finish(ConversionReport result) {
    if (!stopped_) {
        return result;
    }
    if (observer_) {
        JobConversionEvent e;
        e.kind = JobConversionEvent::Interrupted;
        e.path = o_.destination;
        e.code = stopCode_;
        e.exitCode = ConversionExitCode(result);
        e.status = result.result.status;
        e.message = result.message;
        observer_(e);
    }
    if (o_.reraiseSignal && interrupts_) {
        interrupts_->Reraise();
    }
    return result;
}

void Run::Emit(JobConversionEvent::Kind kind, const std::string& path, const std::string& name) {
    if (observer_) {
        JobConversionEvent e;
        e.kind = kind;
        e.path = path;
        e.name = name;
        observer_(e);
    }
}

ConversionReport Run::Fail(ConversionFailure failure, platform::Result result, std::string message,
                           std::string table) {
    // The report is filled before the event because the stage and the exit code are worked out
    // from it. The observer hears of the failure here, while the guards in Execute are still in
    // place.
    ConversionReport r;
    r.failure = failure;
    r.result = std::move(result);
    r.table = std::move(table);
    r.message = std::move(message);
    if (observer_) {
        JobConversionEvent e;
        e.kind = JobConversionEvent::Failure;
        e.stage = ConversionStage(r);
        e.exitCode = ConversionExitCode(r);
        e.status = r.result.status;
        e.systemError = r.result.systemError;
        e.message = r.message;
        observer_(e);
    }
    return r;
}

ConversionReport Run::FailStatus(ConversionFailure failure, int status, std::string path,
                                 std::string action, std::string message) {
    // One number serves both the text and the report, so the two cannot disagree; it is 0 for a
    // status without a system reason.
    const int err = CarriesSystemReason(status) ? platform::LastErrorNumber() : 0;
    std::string text = WithReason(std::move(message), err);
    return Fail(failure, platform::Result::Failure(status, err, std::move(path), std::move(action)),
                std::move(text));
}

ConversionReport Run::Stopped() {
    stopped_ = true;
    // A signal to the run itself goes before the batch's stop code; 0 remains when there is
    // neither.
    stopCode_ = interrupts_ && interrupts_->Interrupted() ? interrupts_->Signal()
                : o_.stop                                 ? o_.stop->Code()
                                                          : 0;
    ConversionReport r;
    r.failure = ConversionFailure::Interrupted;
    r.result = platform::Result::Failure(KEST_ABORTED, 0, o_.destination, "convert");
    r.signal = stopCode_;
    r.message = "Conversion interrupted; " + Quote(o_.destination) + " was not changed";
    return r;
}

// Shares its lock with AbortActive, so the pointer cannot change while an abort is using it. Null
// must be set before the packager is destroyed.
void Run::SetActive(CFilePackager* packager) {
    std::lock_guard<std::mutex> lock(activeLock_);
    active_ = packager;
}

void Run::SetActiveStream(ConversionStream* stream) {
    std::lock_guard<std::mutex> lock(activeLock_);
    activeStream_ = stream;
}

// Only asks the current work to stop and records nothing: the steps learn of the stop from
// Interrupted() and return Stopped(). With nothing active it has no effect.
void Run::AbortActive() {
    std::lock_guard<std::mutex> lock(activeLock_);
    if (active_ != nullptr) {
        active_->AbortOperation();
    }
    if (activeStream_ != nullptr) {
        activeStream_->Wake();
    }
}

} // namespace kest::conversion
