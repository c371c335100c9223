// The conversion run: lock, checks, verification, extraction, packaging,
// read-back and the one-step replacement of the destination.
#include "ops/JobConversion.h"

#include "archive/ArchiveVerify.h"
#include "archive/CKestArchive.h"
#include "archive/CKestFindFile.h"
#include "archive/Records.h"
#include "archive/VolumeFiles.h"
#include "packager/CFilePackager.h"
#include "packager/CLongFileDescriptor.h"
#include "packager/ConversionStream.h"
#include "ops/JobTables.h"
#include "platform/FileSystem.h"
#include "platform/Interrupt.h"
#include "platform/Processors.h"
#include "platform/Prompt.h"
#include "platform/RunLock.h"
#include "platform/Status.h"
#include "platform/Text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kest {

namespace {

constexpr const char* kStagingPrefix = ".travik-";
// The staged archive is handed to the disk every few megabytes while it is made, so that the
// final flush has little left to do.
constexpr std::uint64_t kWriteBackEvery = 4u << 20;
// ... and flushed through to the disk on a thread of its own every so many write-backs, so that
// the final flush waits only for what was written since.
constexpr unsigned kFlushEveryWriteBacks = 4;
// Reads of the final check of the staged archive.
constexpr std::uint32_t kVerifyChunk = 512 * 1024;
// Bytes of the new archive beyond its tables' data: volume header, header,
// sub-header and the first descriptor block (40 entries fit in it).
constexpr std::uint64_t kArchiveOverhead = 12 + 2080 + 540 + 4145;

// --- paths, stepped character by character (double-byte code pages) ---------

template <class F> void ForEachChar(const std::string& path, F f) {
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t n = platform::CharLength(std::string_view(path).substr(i));
        if (n == 0) {
            n = 1;
        }
        f(i, n);
        i += n;
    }
}

std::size_t LastSeparator(const std::string& path) {
    std::size_t last = std::string::npos;
    ForEachChar(path, [&](std::size_t at, std::size_t n) {
        if (n == 1 && platform::IsPathSeparator(path[at])) {
            last = at;
        }
    });
    return last;
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t cut = LastSeparator(path);
    if (cut == std::string::npos) {
        return ".";
    }
    std::size_t keep = 0;
    const std::string head = path.substr(0, cut + 1);
    ForEachChar(head, [&](std::size_t at, std::size_t n) {
        if (!(n == 1 && platform::IsPathSeparator(head[at]))) {
            keep = at + n;
        }
    });
    // A root keeps its separator ("/" rather than "").
    return keep == 0 ? head : head.substr(0, keep);
}

std::string BaseNameOf(const std::string& path) {
    const std::size_t cut = LastSeparator(path);
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// --- reporting --------------------------------------------------------------

std::string Quote(const std::string& s) {
    return "'" + s + "'";
}

std::string WithReason(std::string message, int error) {
    if (error != 0) {
        message += ": ";
        message += platform::ErrorText(error);
    }
    return message;
}

std::string StatusMessage(const char* what, int status) {
    return "Error " + std::to_string(static_cast<unsigned>(status)) + " " + what;
}

const char* KindText(platform::PathKind kind) {
    switch (kind) {
    case platform::PathKind::Directory:
        return "a directory";
    case platform::PathKind::Device:
        return "a device";
    case platform::PathKind::Pipe:
        return "a pipe (FIFO)";
    case platform::PathKind::Socket:
        return "a socket";
    default:
        return "not a regular file";
    }
}

// Statuses behind which a local file operation failed, so that the system's
// reason (if one was recorded) says why.
bool CarriesSystemReason(int status) {
    switch (status) {
    case KEST_CREATE_FAILED:
    case KEST_WRITE_FAILED:
    case KEST_READ_FAILED:
    case KEST_INPUT_NOT_OPENED:
    case KEST_OUTPUT_NOT_CREATED:
        return true;
    default:
        return false;
    }
}

// Answers every media question with No / Cancel.
class DecliningPrompts final : public platform::PromptHandler {
public:
    bool AskYesNo(std::string_view, std::string_view) override { return false; }
    void ShowMessage(std::string_view, std::string_view) override {}
    std::optional<std::string> ChooseFile(const platform::OpenFileDialog&) override {
        return std::nullopt;
    }
};

class PromptScope {
public:
    explicit PromptScope(bool decline) {
        if (decline) {
            previous_ = platform::SetPromptHandler(&declining_);
            installed_ = true;
        }
    }
    ~PromptScope() {
        if (installed_) {
            (void)platform::SetPromptHandler(previous_);
        }
    }
    PromptScope(const PromptScope&) = delete;
    PromptScope& operator=(const PromptScope&) = delete;

private:
    DecliningPrompts declining_;
    platform::PromptHandler* previous_ = nullptr;
    bool installed_ = false;
};

// The new archive is written in a private directory beside the file it
// replaces, under that file's own name (so its header names the destination
// exactly as creating it in place would), and moved over it only once it is
// complete, read back and on disk. The directory holds our lock file while the
// run lives, so that a later run can tell an abandoned one from a live one.
class StagedDestination {
public:
    // `target` is the destination after following links.
    bool Create(const std::string& target) {
        target_ = target;
        dir_ = platform::MakeUniqueDirectory(DirectoryOf(target), kStagingPrefix);
        if (dir_.empty()) {
            error_ = platform::LastErrorNumber();
            return false;
        }
        if (!lock_.Acquire(dir_, {})) {
            error_ = lock_.LastError();
            Discard();
            return false;
        }
        path_ = dir_ + platform::kPathSeparator + BaseNameOf(target);
        return true;
    }
    ~StagedDestination() { Discard(); }

    const std::string& path() const { return path_; }
    const std::string& directory() const { return dir_; }
    int error() const { return error_; }

    // Replaces the target with the staged file in one step. False with the
    // system's reason in error(); the target is then as it was.
    bool Commit(bool targetExists) {
        platform::ClearLastErrorNumber();
        const bool flushed = platform::FlushFileToDisk(path_);
        if (!flushed) {
            error_ = platform::LastErrorNumber();
            return false;
        }
        if (targetExists) {
            (void)platform::CopyPermissions(target_, path_);
            // Where the process may (root, or the owner keeping the group).
            (void)platform::CopyOwnerAndExtendedAttributes(target_, path_);
        }
        const bool moved = targetExists ? platform::ReplaceFileKeeping(path_, target_)
                                        : platform::MoveFileReplacing(path_, target_);
        if (!moved) {
            error_ = platform::LastErrorNumber();
            return false;
        }
        path_.clear();
        // The rename is in place: make it survive a power cut. A failure here
        // cannot be undone any more and is not reported as a failed run.
        (void)platform::FlushDirectory(DirectoryOf(target_));
        Discard();
        return true;
    }

    void Discard() {
        if (!path_.empty() && platform::PathExists(path_)) {
            (void)platform::SetAttributes(path_, platform::kAttrNormal);
            (void)platform::RemoveFile(path_);
        }
        path_.clear();
        if (!dir_.empty()) {
            const std::string lockPath = lock_.Path();
            lock_.Release();
            if (!lockPath.empty()) {
                (void)platform::RemoveFile(lockPath);
            }
            (void)platform::RemoveEmptyDirectory(dir_);
            dir_.clear();
        }
    }

private:
    std::string target_;
    std::string dir_;
    std::string path_;
    platform::RunLock lock_;
    int error_ = 0;
};

// Flushes the staged archive to the disk on its own thread while it is still being written.
// Its first failure is kept and fails the run: the system reports a lost write-back once, to
// the first flush that asks, so the final flush could not be trusted to see it.
class BackgroundFlush {
public:
    explicit BackgroundFlush(std::string path) : path_(std::move(path)) {}
    ~BackgroundFlush() { (void)Finish(); }
    BackgroundFlush(const BackgroundFlush&) = delete;
    BackgroundFlush& operator=(const BackgroundFlush&) = delete;

    // Asks for a flush; one asked while another runs is done after it. A thread that cannot
    // be started leaves everything to the final flush.
    void Request() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_ && !quit_) {
            started_ = true;
            try {
                thread_ = std::thread([this] { Loop(); });
            } catch (...) {
                return;
            }
        }
        pending_ = true;
        wake_.notify_one();
    }

    // Waits for the flushes asked for; the error number of the first that failed, or 0.
    int Finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        return failed_ ? (error_ != 0 ? error_ : -1) : 0;
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return pending_ || quit_; });
            if (!pending_) {
                return;
            }
            pending_ = false;
            lock.unlock();
            platform::ClearLastErrorNumber();
            const bool ok = platform::FlushWhileWriting(path_);
            const int error = ok ? 0 : platform::LastErrorNumber();
            lock.lock();
            if (!ok && !failed_) {
                failed_ = true;
                error_ = error;
            }
        }
    }

    std::string path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    bool started_ = false;
    bool pending_ = false;
    bool quit_ = false;
    bool failed_ = false;
    int error_ = 0;
};

// One table of the source: where the first entry of its name is.
struct FoundTable {
    bool present = false;
    std::uint32_t blockIndex = 0;
    std::uint8_t slot = 0;
    std::uint32_t fileSize = 0;
};

class Run {
public:
    Run(const JobConversionOptions& options, const JobConversionObserver& observer)
        : o_(options), observer_(observer) {}

    JobConversionResult Execute();

private:
    void Emit(JobConversionEvent::Kind kind, const std::string& path = {},
              const std::string& name = {}) {
        if (observer_) {
            JobConversionEvent e;
            e.kind = kind;
            e.path = path;
            e.name = name;
            observer_(e);
        }
    }

    JobConversionResult Fail(JobStage stage, int exitCode, int status, int systemError,
                             std::string message) {
        JobConversionResult r;
        r.exitCode = exitCode;
        r.status = status;
        r.systemError = systemError;
        r.message = std::move(message);
        if (observer_) {
            JobConversionEvent e;
            e.kind = JobConversionEvent::Failure;
            e.stage = stage;
            e.exitCode = exitCode;
            e.status = status;
            e.systemError = systemError;
            e.message = r.message;
            observer_(e);
        }
        return r;
    }

    // The failure of a library call: its status, and the system's reason when
    // the status stands for a local file operation.
    JobConversionResult FailStatus(JobStage stage, int exitCode, int status, std::string message) {
        const int err = CarriesSystemReason(status) ? platform::LastErrorNumber() : 0;
        return Fail(stage, exitCode, status, err, WithReason(std::move(message), err));
    }

    // A signal of the run's own, or the stop of the batch it is part of.
    bool Interrupted() const {
        return (interrupts_ && interrupts_->Interrupted()) || (o_.stop && o_.stop->Stopped());
    }

    JobConversionResult Stopped();

    // The packager that an interruption asks to abort at its next block.
    void SetActive(CFilePackager* packager) {
        std::lock_guard<std::mutex> lock(activeLock_);
        active_ = packager;
    }
    void AbortActive() {
        std::lock_guard<std::mutex> lock(activeLock_);
        if (active_ != nullptr) {
            active_->AbortOperation();
        }
        if (activeStream_ != nullptr) {
            activeStream_->Wake();
        }
    }

    std::optional<JobConversionResult> CheckDestination();
    std::optional<JobConversionResult> VerifySource(CKestArchive& archive);
    std::optional<JobConversionResult> CheckRoom();
    JobConversionResult ReadBackDiffers(const std::string& what);
    int PassMetadata(const std::string& copy, const LONG_FILE_DATA& info, LONG_FILE_DATA& record,
                     int& addStatus);
    std::optional<JobConversionResult> WriteCopies(CKestArchive& source, unsigned processors);
    std::optional<JobConversionResult> VerifyStaged(unsigned processors);
    std::string CheckWritten(CKestArchive& archive, std::uint32_t blockIndex, std::uint8_t slot,
                             std::size_t table, std::vector<char>& buffer);

public:
    // The stream that an interruption wakes, so that it looks at the interruption at once.
    void SetActiveStream(ConversionStream* stream) {
        std::lock_guard<std::mutex> lock(activeLock_);
        activeStream_ = stream;
    }

private:
    struct AddFailure {
        std::size_t table;
        int status;
        int error;
    };
    // What was written for a table: its record and, behind it, the bytes by checksum.
    struct WrittenTable {
        bool present = false;
        LONG_FILE_DATA record{};
        std::uint64_t checksum = 0;
        std::uint64_t length = 0;
    };

    const JobConversionOptions& o_;
    const JobConversionObserver& observer_;
    std::unique_ptr<platform::InterruptScope> interrupts_;
    std::mutex activeLock_;
    CFilePackager* active_ = nullptr;
    ConversionStream* activeStream_ = nullptr;
    int createStatus_ = 0;
    int createError_ = 0;
    std::array<WrittenTable, kJobTableCount> written_{};

    std::string target_; // the destination after following links
    bool targetExists_ = false;
    StagedDestination staged_;
    std::array<FoundTable, kJobTableCount> tables_{};
};

JobConversionResult Run::Stopped() {
    staged_.Discard();
    CleanupJobTableCopies(o_.tempDirectory);
    const int sig = interrupts_ && interrupts_->Interrupted() ? interrupts_->Signal()
                    : o_.stop                                 ? o_.stop->Code()
                                                              : 0;
    JobConversionResult r;
    r.exitCode = kJobExitInterrupted;
    r.status = KEST_ABORTED;
    r.message = "Conversion interrupted; " + Quote(o_.destination) + " was not changed";
    if (observer_) {
        JobConversionEvent e;
        e.kind = JobConversionEvent::Interrupted;
        e.path = o_.destination;
        e.code = sig;
        e.exitCode = r.exitCode;
        e.status = r.status;
        e.message = r.message;
        observer_(e);
    }
    if (o_.reraiseSignal && interrupts_) {
        interrupts_->Reraise();
    }
    return r;
}

// Before any extraction work: the destination must be something a new
// regular file may replace, in a directory where the new archive can be
// staged.
std::optional<JobConversionResult> Run::CheckDestination() {
    const std::string& dest = o_.destination;
    const auto bad = [&](std::string what, int err) {
        return Fail(JobStage::Start, kJobExitBadDestination, 0, err,
                    WithReason("Error: destination " + Quote(dest) + " " + std::move(what), err));
    };
    if (dest.empty()) {
        return Fail(JobStage::Start, kJobExitBadDestination, 0, 0,
                    "Error: the destination path is empty");
    }
    platform::ClearLastErrorNumber();
    target_ = platform::ResolveLinkChain(dest);
    if (target_.empty()) {
        return bad("cannot be followed to a file", platform::LastErrorNumber());
    }
    const platform::PathKind kind = platform::GetPathKind(target_, false);
    switch (kind) {
    case platform::PathKind::Missing:
        targetExists_ = false;
        break;
    case platform::PathKind::Regular:
        targetExists_ = true;
        break;
    case platform::PathKind::Error:
        return bad("cannot be examined", platform::LastErrorNumber());
    default:
        return bad(
            std::string("is ") + KindText(kind) + ", not a regular file; nothing was changed", 0);
    }
    if (BaseNameOf(target_).empty()) {
        return bad("names a directory, not a file", 0);
    }
    if (targetExists_ && (platform::GetAttributes(target_) & platform::kAttrReadOnly) != 0) {
        return bad("is read-only", 0);
    }
    if (!targetExists_ && !platform::IsDirectory(DirectoryOf(target_))) {
        return bad("cannot be created: " + Quote(DirectoryOf(target_)) +
                       (platform::PathExists(DirectoryOf(target_)) ? " is not a directory"
                                                                   : " does not exist"),
                   0);
    }
    platform::ClearLastErrorNumber();
    if (!staged_.Create(target_)) {
        const std::string dir = Quote(DirectoryOf(target_));
        if (targetExists_) {
            return bad("cannot be replaced in one step: no new file can be created in its "
                       "directory " +
                           dir,
                       staged_.error());
        }
        return bad("cannot be created in " + dir, staged_.error());
    }
    return std::nullopt;
}

// The source's descriptors, checked before anything is written, and in the
// same pass the first entry of each table's name (A-Z case-insensitive), so
// that each table is then opened by its place instead of by a search.
std::optional<JobConversionResult> Run::VerifySource(CKestArchive& archive) {
    ArchiveVerifyOptions options;
    options.visitor = [this](const ArchiveEntryInfo& entry) {
        if (!entry.hasName) {
            return;
        }
        const int index = JobTableIndex(entry.name);
        if (index >= 0 && !tables_[static_cast<std::size_t>(index)].present) {
            FoundTable& t = tables_[static_cast<std::size_t>(index)];
            t.present = true;
            t.blockIndex = entry.blockIndex;
            t.slot = entry.slot;
            t.fileSize = entry.fileSize;
        }
    };
    ArchiveVerifyReport report;
    platform::ClearLastErrorNumber();
    const int status = VerifyArchive(&archive, options, report);
    if (Interrupted()) {
        return Stopped();
    }
    if (status == 0) {
        return std::nullopt;
    }
    std::string message = StatusMessage("in archive", status) + " " + Quote(o_.source);
    if (report.problems.empty()) {
        const int err = CarriesSystemReason(status) ? platform::LastErrorNumber() : 0;
        return Fail(JobStage::Open, kJobExitExtractFailed, status, err,
                    WithReason(message + ": its entries cannot be checked", err));
    }
    // Reads that fail because a volume of the set is not there: the volume is named, not
    // the damage it seems to cause.
    if (const std::string missing = MissingVolumeFile(o_.source); !missing.empty()) {
        return Fail(JobStage::Open, kJobExitExtractFailed, status, 0,
                    message + ": volume file " + Quote(missing) +
                        " is missing; nothing was written");
    }
    const ArchiveProblem& p = report.problems.front();
    message += ": damaged ";
    if (p.slot == VERIFY_NO_SLOT) {
        message += "descriptor block " + std::to_string(p.blockIndex);
    } else {
        message += "descriptor (block " + std::to_string(p.blockIndex) + ", slot " +
                   std::to_string(p.slot) + ")";
        if (p.hasName && !p.name.empty()) {
            message += " of entry " + Quote(p.name);
        }
    }
    message += ": " + p.text;
    if (report.problemCount > 1) {
        message += " (and " + std::to_string(report.problemCount - 1) + " more)";
    }
    message += "; nothing was written";
    return Fail(JobStage::Open, kJobExitExtractFailed, p.status != 0 ? p.status : status, 0,
                std::move(message));
}

// Room for the temporary copies and the new archive, before any work.
std::optional<JobConversionResult> Run::CheckRoom() {
    std::uint64_t copies = 0;
    std::uint64_t archive = kArchiveOverhead;
    for (const FoundTable& t : tables_) {
        if (t.present) {
            copies += t.fileSize;
            // Each block stored raw at worst, with its 16-byte header.
            archive += sizeof(LONG_FILE_DATA) + t.fileSize + 16 * (t.fileSize / 16384 + 1);
        }
    }
    const std::string stagingDir = staged_.directory();
    const bool shared = platform::SameFileSystem(o_.tempDirectory, stagingDir);
    const auto check = [&](const std::string& dir,
                           std::uint64_t need) -> std::optional<JobConversionResult> {
        std::uint64_t free = 0;
        if (!platform::FreeSpace(dir, free) || free >= need) {
            return std::nullopt; // a file system that cannot say is not refused
        }
        return Fail(JobStage::Start, kJobExitNoSpace, 0, 0,
                    "Error: not enough free space for the conversion of " + Quote(o_.source) +
                        ": " + std::to_string(need) + " bytes needed on the file system of " +
                        Quote(dir == stagingDir ? DirectoryOf(target_) : dir) + ", " +
                        std::to_string(free) + " available");
    };
    if (shared) {
        return check(stagingDir, copies + archive);
    }
    if (auto r = check(o_.tempDirectory, copies)) {
        return r;
    }
    return check(stagingDir, archive);
}

JobConversionResult Run::ReadBackDiffers(const std::string& what) {
    return Fail(JobStage::Package, kJobExitWriteFailed, KEST_WRITE_FAILED, 0,
                StatusMessage("writing archive", KEST_WRITE_FAILED) + " " + Quote(o_.destination) +
                    ": the new archive does not read back as written (" + what +
                    "); nothing was changed");
}

// The attributes and times of a table pass through the temporary directory's file system as
// they did when its copy was extracted and then added: an empty file under the copy's name is
// created, given the stored times and attributes, and read back the way adding reads a copy.
// Returns the status an extraction of the copy would fail with; `addStatus` the one adding it
// would (the record is then not complete).
int Run::PassMetadata(const std::string& copy, const LONG_FILE_DATA& info, LONG_FILE_DATA& record,
                      int& addStatus) {
    addStatus = 0;
    record = LONG_FILE_DATA{};
    if (copy.size() > PACKAGER_MAX_PATH) {
        return KEST_OUTPUT_NOT_CREATED;
    }
    {
        platform::File file;
        if (!file.Open(copy, platform::Access::Write, platform::Share::Read,
                       platform::Disposition::CreateAlways, platform::kOpenNoFollow)) {
            return KEST_OUTPUT_NOT_CREATED;
        }
        platform::FileTimes times;
        times.creation = info.creation_time;
        times.lastAccess = info.last_access_time;
        times.lastWrite = info.last_write_time;
        (void)file.SetTimes(times); // best effort, as when extracting
    }
    (void)platform::SetAttributes(copy, info.attributes); // best effort, as when extracting
    platform::File file;
    if (!file.Open(copy, platform::Access::Read, platform::Share::Read,
                   platform::Disposition::OpenExisting)) {
        addStatus = KEST_INPUT_NOT_OPENED;
        return 0;
    }
    record.attributes = platform::GetAttributes(copy);
    platform::FileTimes times;
    (void)file.GetTimes(times); // times that cannot be read are stored as 0, as when adding
    record.creation_time = times.creation;
    record.last_access_time = times.lastAccess;
    record.last_write_time = times.lastWrite;
    record.file_size = info.file_size;
    return 0;
}

// After a failed add: the complete copy of every present table, from the still-open source,
// in the list's order. A copy that cannot be written is the extraction failure the copying run
// would have met first, and is reported as such.
std::optional<JobConversionResult> Run::WriteCopies(CKestArchive& source, unsigned processors) {
    CFilePackager packager(&source);
    // Without workers the packager codes on this thread: the same bytes either way.
    (void)packager.SetWorkerCount(processors);
    for (std::size_t i = 0; i < kJobTableCount; ++i) {
        if (!tables_[i].present) {
            continue;
        }
        const std::string name(kJobTableNames[i]);
        const std::string copy = JobTableCopyPath(o_.tempDirectory, name);
        // The empty file of the record's round trip may carry the read-only attribute.
        if (platform::SetAttributes(copy, platform::kAttrNormal)) {
            (void)platform::RemoveFile(copy);
        }
        CLongFileDescriptor entry(&source);
        int status = entry.Open(tables_[i].blockIndex, tables_[i].slot);
        if (status == 0) {
            platform::ClearLastErrorNumber();
            SetActive(&packager);
            status = packager.ExtractFileFromArchive(&entry, copy.c_str());
            SetActive(nullptr);
            (void)entry.Close();
        }
        if (status == KEST_ABORTED || Interrupted()) {
            return Stopped();
        }
        if (status != 0) {
            auto r = FailStatus(JobStage::Extract, kJobExitExtractFailed, status,
                                StatusMessage("extracting file", status) + " '" + name +
                                    "' from archive " + Quote(o_.source));
            CleanupJobTableCopies(o_.tempDirectory);
            return r;
        }
    }
    return std::nullopt;
}

// The staged archive read once more from the file system: exactly the tables written, in
// order, each with the record and the bytes (by checksum) that were written. A write the file
// system lost or changed shows here, before the destination is replaced. The entries are
// listed once and then read on several threads, each with an archive handle of its own.
std::optional<JobConversionResult> Run::VerifyStaged(unsigned processors) {
    struct Listed {
        std::size_t table;
        std::uint32_t blockIndex;
        std::uint8_t slot;
    };
    std::vector<Listed> listed;
    {
        CKestArchive archive;
        const int openStatus = archive.OpenArchiveFile(staged_.path().c_str(), 1);
        if (openStatus != 0) {
            return FailStatus(JobStage::Package, kJobExitWriteFailed, openStatus,
                              StatusMessage("reading back archive", openStatus) + " " +
                                  Quote(o_.destination));
        }
        CKestFindFile finder(&archive);
        std::size_t next = 0; // list position the next entry must have
        int status = finder.FindFirstFileA(nullptr);
        for (; status == 0; status = finder.FindNextFileA()) {
            while (next < kJobTableCount && !tables_[next].present) {
                ++next;
            }
            const std::string name = finder.GetFoundName();
            if (next == kJobTableCount || name != kJobTableNames[next]) {
                return ReadBackDiffers("unexpected entry " + Quote(name));
            }
            listed.push_back({next, finder.GetFoundBlockIndex(), finder.GetFoundSlot()});
            ++next;
        }
        if (status != KEST_NO_MORE_ENTRIES) {
            return ReadBackDiffers("entry list: status " + std::to_string(status));
        }
        while (next < kJobTableCount && !tables_[next].present) {
            ++next;
        }
        if (next != kJobTableCount) {
            return ReadBackDiffers(std::string(kJobTableNames[next]) + " missing");
        }
    }

    std::mutex lock;
    std::string firstProblem;
    std::size_t firstTable = kJobTableCount;
    std::atomic<std::size_t> nextJob{0};
    std::atomic<bool> quit{false};
    const auto work = [&] {
        CKestArchive archive;
        if (archive.OpenArchiveFile(staged_.path().c_str(), 1) != 0) {
            std::lock_guard<std::mutex> g(lock);
            if (firstProblem.empty()) {
                firstProblem = "cannot be opened again";
                firstTable = 0;
            }
            quit = true;
            return;
        }
        std::vector<char> buffer(kVerifyChunk);
        for (std::size_t j = nextJob++; j < listed.size() && !quit; j = nextJob++) {
            const std::string problem = CheckWritten(archive, listed[j].blockIndex, listed[j].slot,
                                                     listed[j].table, buffer);
            if (!problem.empty()) {
                std::lock_guard<std::mutex> g(lock);
                // The first table of the list that differs, whichever thread saw it first.
                if (listed[j].table < firstTable) {
                    firstProblem = problem;
                    firstTable = listed[j].table;
                }
            }
        }
    };
    unsigned threads =
        std::max(1u, std::min({processors, 8u, static_cast<unsigned>(listed.size())}));
    std::vector<std::thread> pool;
    try {
        for (unsigned t = 1; t < threads; ++t) {
            pool.emplace_back(work);
        }
    } catch (...) {
        // Fewer threads than asked for: the ones that started share the work.
    }
    work();
    for (auto& t : pool) {
        t.join();
    }
    if (Interrupted()) {
        return Stopped();
    }
    if (!firstProblem.empty()) {
        return ReadBackDiffers(firstProblem);
    }
    return std::nullopt;
}

// One entry of the staged archive against what was written for it; empty when equal.
std::string Run::CheckWritten(CKestArchive& archive, std::uint32_t blockIndex, std::uint8_t slot,
                              std::size_t table, std::vector<char>& buffer) {
    const std::string name(kJobTableNames[table]);
    const WrittenTable& w = written_[table];
    CLongFileDescriptor entry(&archive);
    int status = entry.Open(blockIndex, slot);
    LONG_FILE_DATA info{};
    if (status == 0) {
        status = entry.GetFileInfo(&info);
    }
    if (status != 0) {
        return name + ": status " + std::to_string(status);
    }
    if (info.file_size != w.record.file_size) {
        return name + ": size";
    }
    if (info.attributes != w.record.attributes || info.reserved != w.record.reserved ||
        info.creation_time != w.record.creation_time ||
        info.last_access_time != w.record.last_access_time ||
        info.last_write_time != w.record.last_write_time ||
        std::memcmp(info.name, w.record.name, sizeof info.name) != 0) {
        return name + ": information record";
    }
    std::uint32_t dataSize = 0;
    if (entry.GetFileDataSize(dataSize) != 0 || dataSize != w.length) {
        return name + ": contents";
    }
    StreamChecksum sum;
    std::uint32_t left = dataSize;
    while (left != 0) {
        if (Interrupted()) {
            return {};
        }
        const std::uint32_t n =
            std::min<std::uint32_t>(left, static_cast<std::uint32_t>(buffer.size()));
        if (entry.Read(buffer.data(), n) != 0) {
            return name + ": contents";
        }
        sum.Add(buffer.data(), n);
        left -= n;
    }
    (void)entry.Close();
    if (sum.Value() != w.checksum) {
        return name + ": contents";
    }
    return {};
}

JobConversionResult Run::Execute() {
    if (o_.handleInterrupts) {
        interrupts_ = std::make_unique<platform::InterruptScope>([this] { AbortActive(); });
    }
    // The batch's stop wakes the current step as a signal would, until the run returns.
    struct StopRegistration {
        JobStopSource* stop;
        std::uint64_t id;
        ~StopRegistration() {
            if (stop != nullptr) {
                stop->Withdraw(id);
            }
        }
    } stopRegistration{o_.stop, o_.stop ? o_.stop->Register([this] { AbortActive(); }) : 0};
    PromptScope prompts(o_.declineMediaPrompts);
    const std::string& tempDir = o_.tempDirectory;
    const std::string& source = o_.source;
    const std::string& destination = o_.destination;

    if (tempDir.empty()) {
        return Fail(JobStage::Start, kJobExitNoTempDirectory, 0, 0,
                    "Error: no temporary directory was given");
    }
    // One run at a time per temporary directory: the copies' names are fixed.
    platform::RunLock runLock;
    if (!runLock.Acquire(tempDir, [this] { Emit(JobConversionEvent::WaitingForLock); })) {
        if (Interrupted()) {
            return Stopped();
        }
        const int err = runLock.LastError();
        return Fail(
            JobStage::Start, kJobExitNoTempDirectory, 0, err,
            WithReason("Error: cannot lock the temporary directory " + Quote(tempDir), err));
    }
    CleanupJobTableCopies(tempDir);

    if (platform::FindFirstOfChars(source, "?*") != std::string::npos ||
        !platform::PathExists(source)) {
        return Fail(JobStage::Start, kJobExitSourceNotFound, 0, 0,
                    "Error locating file: " + source);
    }
    // Nothing may block on opening the source (a FIFO would wait for a writer).
    const platform::PathKind sourceKind = platform::GetPathKind(source);
    if (sourceKind != platform::PathKind::Regular) {
        const int err = sourceKind == platform::PathKind::Error ? platform::LastErrorNumber() : 0;
        return Fail(
            JobStage::Open, kJobExitSourceNotArchive, KEST_NOT_ARCHIVE, err,
            WithReason(
                StatusMessage("opening archive", KEST_NOT_ARCHIVE) + " " + Quote(source) +
                    (sourceKind == platform::PathKind::Missing ? std::string(": a link to nothing")
                     : sourceKind == platform::PathKind::Error
                         ? std::string()
                         : std::string(": ") + KindText(sourceKind) + ", not a regular file"),
                err));
    }
    if (auto r = CheckDestination()) {
        return *r;
    }
    // Staging directories that interrupted runs left beside the destination.
    (void)platform::RemoveStaleRunDirectories(DirectoryOf(target_), kStagingPrefix);

    // The source, read-only; first as a plain file, so that a file that cannot
    // be read at all reports the system's reason rather than "not an archive".
    {
        platform::File probe;
        if (!probe.Open(source, platform::Access::Read, platform::Share::Read,
                        platform::Disposition::OpenExisting)) {
            const int err = probe.LastError();
            return Fail(
                JobStage::Open, kJobExitSourceNotArchive, KEST_READ_FAILED, err,
                WithReason(StatusMessage("opening archive", KEST_READ_FAILED) + " " + Quote(source),
                           err));
        }
    }
    auto sourceArchive = std::make_unique<CKestArchive>();
    platform::ClearLastErrorNumber();
    const int openStatus = sourceArchive->OpenArchiveFile(source.c_str(), 1);
    if (openStatus != 0) {
        // A volume the opening needs and cannot find is named rather than guessed at.
        if (const std::string missing = MissingVolumeFile(source); !missing.empty()) {
            return Fail(JobStage::Open, kJobExitSourceNotArchive, openStatus, 0,
                        StatusMessage("opening archive", openStatus) + " " + Quote(source) +
                            ": volume file " + Quote(missing) + " is missing");
        }
        return FailStatus(JobStage::Open, kJobExitSourceNotArchive, openStatus,
                          StatusMessage("opening archive", openStatus) + " " + Quote(source));
    }
    if (auto r = VerifySource(*sourceArchive)) {
        return *r;
    }
    if (auto r = CheckRoom()) {
        return *r;
    }
    // Every table goes from the source to the new archive through memory, in the list's order
    // and under the list's spelling whatever case the source stored it in. The information
    // records make the round trip through the temporary directory's file system as the copies
    // did (an empty file there takes the attributes and times and gives them back), so the new
    // archive holds exactly what adding a complete copy would have written.
    Emit(JobConversionEvent::ExtractStart, source);
    auto destArchive = std::make_unique<CKestArchive>();
    {
        ARCHIVE_HEADER header{};
        platform::ClearLastErrorNumber();
        createStatus_ = destArchive->CreateArchive(staged_.path().c_str(), &header);
        createError_ = CarriesSystemReason(createStatus_) ? platform::LastErrorNumber() : 0;
        if (createStatus_ != 0) {
            destArchive.reset();
        }
    }
    const unsigned processors = o_.workerCount != 0 ? o_.workerCount : platform::ProcessorCount();
    auto stream = std::make_unique<ConversionStream>(processors);
    (void)stream->Prepare(); // short of memory, the first table reports it
    BackgroundFlush flusher(staged_.path());
    unsigned writeBacks = 0;
    stream->SetWriteBack(
        [&] {
            (void)platform::StartWriteBack(staged_.path());
            if (++writeBacks % kFlushEveryWriteBacks == 0) {
                flusher.Request();
            }
        },
        kWriteBackEvery);
    SetActiveStream(stream.get());
    struct StreamScope {
        Run& run;
        ~StreamScope() { run.SetActiveStream(nullptr); }
    } streamScope{*this};

    const auto stopped = [&] {
        destArchive.reset();
        (void)flusher.Finish(); // nothing may still hold the staged file
        return Stopped();
    };
    const auto extractFailed = [&](int status, int err, std::string_view name) {
        auto r = Fail(JobStage::Extract, kJobExitExtractFailed, status, err,
                      WithReason(StatusMessage("extracting file", status) + " '" +
                                     std::string(name) + "' from archive " + Quote(source),
                                 err));
        destArchive.reset();
        (void)flusher.Finish(); // nothing may still hold the staged file
        staged_.Discard();
        CleanupJobTableCopies(tempDir);
        return r;
    };
    const auto stop = [this] { return Interrupted(); };
    std::optional<AddFailure> addFailure;
    std::optional<std::size_t> mismatch;
    for (std::size_t i = 0; i < kJobTableCount; ++i) {
        const std::string name(kJobTableNames[i]);
        const std::string copy = JobTableCopyPath(tempDir, name);
        Emit(JobConversionEvent::ExtractEntry, copy, name);
        if (!tables_[i].present) {
            continue; // the source lacks this table
        }
        if (Interrupted()) {
            return stopped();
        }
        CLongFileDescriptor entry(sourceArchive.get());
        LONG_FILE_DATA info{};
        int status = entry.Open(tables_[i].blockIndex, tables_[i].slot);
        if (status == 0) {
            status = entry.GetFileInfo(&info);
        }
        if (status != 0) {
            return extractFailed(status, 0, name);
        }
        LONG_FILE_DATA record{};
        int addStatus = 0;
        platform::ClearLastErrorNumber();
        status = PassMetadata(copy, info, record, addStatus);
        if (status != 0) {
            return extractFailed(status, platform::LastErrorNumber(), name);
        }
        const int addError = addStatus != 0 ? platform::LastErrorNumber() : 0;

        CLongFileDescriptor made;
        bool sink = destArchive != nullptr && !addFailure;
        if (sink && addStatus != 0) {
            addFailure = AddFailure{i, addStatus, addError};
            sink = false;
        }
        if (sink) {
            (void)made.SetArchive(destArchive.get());
            platform::ClearLastErrorNumber();
            status = made.Create(name.c_str());
            if (status == 0) {
                LONG_FILE_DATA stored{};
                (void)made.GetFileInfo(&stored); // just created: the name, the rest zero
                record.reserved = stored.reserved;
                std::memcpy(record.name, stored.name, sizeof record.name);
                status = made.SetFileInfo(&record);
                if (status != 0) {
                    (void)made.Delete(); // withdrawing: the failure above is the one reported
                }
            }
            if (status != 0) {
                addFailure = AddFailure{
                    i, status, CarriesSystemReason(status) ? platform::LastErrorNumber() : 0};
                sink = false;
            }
        }
        const ConversionStream::Outcome outcome =
            stream->Transfer(entry, info.file_size, sink ? &made : nullptr, stop);
        (void)entry.Close(); // read only: nothing to lose
        if (sink && (outcome.stopped || Interrupted() || outcome.sourceStatus != 0)) {
            (void)made.Delete(); // the archive is discarded; the handle must let go of it first
        }
        if (outcome.stopped || Interrupted()) {
            return stopped();
        }
        if (outcome.sourceStatus != 0) {
            return extractFailed(
                outcome.sourceStatus,
                CarriesSystemReason(outcome.sourceStatus) ? outcome.sourceError : 0, name);
        }
        if (!sink) {
            continue;
        }
        if (outcome.sinkStatus != 0) {
            addFailure =
                AddFailure{i, outcome.sinkStatus,
                           CarriesSystemReason(outcome.sinkStatus) ? outcome.sinkError : 0};
            (void)made.Delete(); // withdrawing: the failure above is the one reported
            continue;
        }
        platform::ClearLastErrorNumber();
        status = made.Close();
        if (status != 0) {
            addFailure = AddFailure{i, status,
                                    CarriesSystemReason(status) ? platform::LastErrorNumber() : 0};
            continue;
        }
        if (outcome.mismatch && !mismatch) {
            mismatch = i;
        }
        written_[i] = WrittenTable{true, record, outcome.written.Value(), outcome.written.Length()};
    }
    SetActiveStream(nullptr); // an interruption from now on must not reach it
    stream.reset();

    if (addFailure) {
        // As after a failed add of the copying run, every present table's complete copy is
        // left for the user: written now from the still-open source.
        destArchive.reset();
        (void)flusher.Finish(); // nothing may still hold the staged file
        staged_.Discard();
        if (auto r = WriteCopies(*sourceArchive, processors)) {
            return *r;
        }
    }
    // The source is closed before the destination is replaced, so that both may be the same
    // file.
    (void)sourceArchive->Close();
    sourceArchive.reset();

    Emit(JobConversionEvent::PackageStart, destination);
    if (createStatus_ != 0) {
        auto r = Fail(
            JobStage::Package, kJobExitWriteFailed, createStatus_, createError_,
            WithReason(StatusMessage("creating archive", createStatus_) + " " + Quote(destination),
                       createError_));
        CleanupJobTableCopies(tempDir);
        return r;
    }
    for (std::size_t i = 0; i < kJobTableCount; ++i) {
        if (!tables_[i].present) {
            continue;
        }
        const std::string copy = JobTableCopyPath(tempDir, kJobTableNames[i]);
        Emit(JobConversionEvent::PackageEntry, copy, std::string(kJobTableNames[i]));
        if (addFailure && addFailure->table == i) {
            return Fail(JobStage::Package, kJobExitAddFailed, addFailure->status, addFailure->error,
                        WithReason(StatusMessage("adding file", addFailure->status) + " " +
                                       Quote(copy) + " to archive " + Quote(destination),
                                   addFailure->error));
        }
    }
    if (Interrupted()) {
        return stopped();
    }

    platform::ClearLastErrorNumber();
    const int closeStatus = destArchive->Close();
    destArchive.reset();
    const auto writeFailed = [&](int status, int err) {
        auto r = Fail(
            JobStage::Package, kJobExitWriteFailed, status, err,
            WithReason(StatusMessage("writing archive", status) + " " + Quote(destination), err));
        (void)flusher.Finish(); // nothing may still hold the staged file
        staged_.Discard();
        CleanupJobTableCopies(tempDir);
        return r;
    };
    if (closeStatus != 0) {
        return writeFailed(closeStatus,
                           CarriesSystemReason(closeStatus) ? platform::LastErrorNumber() : 0);
    }
    std::optional<JobConversionResult> problem;
    if (mismatch) {
        problem = ReadBackDiffers(std::string(kJobTableNames[*mismatch]) + ": contents");
    } else {
        problem = VerifyStaged(processors);
    }
    if (problem) {
        (void)flusher.Finish(); // nothing may still hold the staged file
        staged_.Discard();
        CleanupJobTableCopies(tempDir);
        return *problem;
    }
    if (Interrupted()) {
        (void)flusher.Finish(); // nothing may still hold the staged file
        return Stopped();
    }
    if (const int err = flusher.Finish(); err != 0) {
        return writeFailed(KEST_WRITE_FAILED, err > 0 ? err : 0);
    }
    if (!staged_.Commit(targetExists_)) {
        return writeFailed(KEST_WRITE_FAILED, staged_.error());
    }
    Emit(JobConversionEvent::CleanupStart);
    CleanupJobTableCopies(tempDir);
    return JobConversionResult{};
}

} // namespace

std::string JobTableCopyPath(const std::string& tempDirectory, std::string_view name) {
    std::string path = tempDirectory;
    path.push_back(platform::kPathSeparator);
    path.append(name);
    return path;
}

void CleanupJobTableCopies(const std::string& tempDirectory) {
    for (std::string_view name : kJobTableNames) {
        const std::string path = JobTableCopyPath(tempDirectory, name);
        // Extraction restores the stored attributes, read-only included, so
        // they are reset first; a missing copy fails here and is skipped.
        if (platform::SetAttributes(path, platform::kAttrNormal)) {
            (void)platform::RemoveFile(path);
        }
    }
}

JobConversionResult RunJobConversion(const JobConversionOptions& options,
                                     const JobConversionObserver& observer) {
    Run run(options, observer);
    return run.Execute();
}

} // namespace kest
