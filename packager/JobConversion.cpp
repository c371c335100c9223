// The conversion run: lock, checks, verification, extraction, packaging,
// read-back and the one-step replacement of the destination.
#include "packager/JobConversion.h"

#include "archive/ArchiveVerify.h"
#include "archive/CKestArchive.h"
#include "archive/CKestFindFile.h"
#include "archive/Records.h"
#include "packager/CFilePackager.h"
#include "packager/CLongFileDescriptor.h"
#include "packager/JobTables.h"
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
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kest {

namespace {

constexpr const char* kStagingPrefix = ".travik-";
// Raw bytes a block may yield when read back (the packager's own limit).
constexpr std::uint32_t kBlockCapacity = 32768;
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
        if (!platform::FlushFileToDisk(path_)) {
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

    bool Interrupted() const { return interrupts_ && interrupts_->Interrupted(); }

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
    }

    std::optional<JobConversionResult> CheckDestination();
    std::optional<JobConversionResult> VerifySource(CKestArchive& archive);
    std::optional<JobConversionResult> CheckRoom();
    std::optional<JobConversionResult> ReadBack();
    std::string CompareEntry(CKestArchive& archive, std::uint32_t blockIndex, std::uint8_t slot,
                             std::size_t table, std::vector<char>& block,
                             std::vector<char>& copyBytes, const std::atomic<bool>& stop);

    const JobConversionOptions& o_;
    const JobConversionObserver& observer_;
    std::unique_ptr<platform::InterruptScope> interrupts_;
    std::mutex activeLock_;
    CFilePackager* active_ = nullptr;

    std::string target_; // the destination after following links
    bool targetExists_ = false;
    StagedDestination staged_;
    std::array<FoundTable, kJobTableCount> tables_{};
};

JobConversionResult Run::Stopped() {
    staged_.Discard();
    CleanupJobTableCopies(o_.tempDirectory);
    const int sig = interrupts_ ? interrupts_->Signal() : 0;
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

// Every block of the new archive decoded and compared with its temporary copy,
// and nothing else in it. The entries are listed once; their blocks are then
// decoded on several threads, each with an archive handle and codec of its own.
std::optional<JobConversionResult> Run::ReadBack() {
    const auto differs = [&](const std::string& what) {
        return Fail(JobStage::Package, kJobExitWriteFailed, KEST_WRITE_FAILED, 0,
                    StatusMessage("writing archive", KEST_WRITE_FAILED) + " " +
                        Quote(o_.destination) +
                        ": the new archive does not read back as written (" + what +
                        "); nothing was changed");
    };
    struct Written {
        std::size_t table;
        std::uint32_t blockIndex;
        std::uint8_t slot;
    };
    std::vector<Written> written;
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
                return differs("unexpected entry " + Quote(name));
            }
            written.push_back({next, finder.GetFoundBlockIndex(), finder.GetFoundSlot()});
            ++next;
        }
        if (status != KEST_NO_MORE_ENTRIES) {
            return differs("entry list: status " + std::to_string(status));
        }
        while (next < kJobTableCount && !tables_[next].present) {
            ++next;
        }
        if (next != kJobTableCount) {
            return differs(std::string(kJobTableNames[next]) + " missing");
        }
    }

    std::mutex lock;
    std::string firstProblem;
    std::atomic<std::size_t> nextJob{0};
    std::atomic<bool> stop{false};
    const auto work = [&] {
        CKestArchive archive;
        if (archive.OpenArchiveFile(staged_.path().c_str(), 1) != 0) {
            std::lock_guard<std::mutex> g(lock);
            if (firstProblem.empty()) {
                firstProblem = "cannot be opened again";
            }
            stop = true;
            return;
        }
        std::vector<char> block(kBlockCapacity);
        std::vector<char> copyBytes(kBlockCapacity);
        for (std::size_t j = nextJob++; j < written.size() && !stop; j = nextJob++) {
            const std::string problem =
                CompareEntry(archive, written[j].blockIndex, written[j].slot, written[j].table,
                             block, copyBytes, stop);
            if (!problem.empty()) {
                std::lock_guard<std::mutex> g(lock);
                if (firstProblem.empty()) {
                    firstProblem = problem;
                }
                stop = true;
            }
        }
    };
    unsigned threads = o_.workerCount != 0 ? o_.workerCount : platform::ProcessorCount();
    threads = std::max(1u, std::min({threads, 8u, static_cast<unsigned>(written.size())}));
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
        return differs(firstProblem);
    }
    return std::nullopt;
}

// One entry of the new archive against its temporary copy; empty when equal.
std::string Run::CompareEntry(CKestArchive& archive, std::uint32_t blockIndex, std::uint8_t slot,
                              std::size_t table, std::vector<char>& block,
                              std::vector<char>& copyBytes, const std::atomic<bool>& stop) {
    const std::string name(kJobTableNames[table]);
    const std::string copy = JobTableCopyPath(o_.tempDirectory, name);
    platform::File file;
    std::uint64_t copySize = 0;
    if (!file.Open(copy, platform::Access::Read, platform::Share::Read,
                   platform::Disposition::OpenExisting, platform::kOpenNoFollow) ||
        !file.Size(copySize)) {
        return name +
               ": its temporary copy cannot be read: " + platform::ErrorText(file.LastError());
    }
    CLongFileDescriptor entry(&archive);
    int status = entry.Open(blockIndex, slot);
    LONG_FILE_DATA info{};
    if (status == 0) {
        status = entry.GetFileInfo(&info);
    }
    if (status != 0) {
        return name + ": status " + std::to_string(status);
    }
    if (info.file_size != copySize) {
        return name + ": size";
    }
    std::uint64_t remaining = copySize;
    while (remaining != 0) {
        if (stop || Interrupted()) {
            return {};
        }
        std::uint32_t produced = 0;
        status = entry.ReadCompressedBlock(block.data(), kBlockCapacity, produced);
        if (status != 0 || produced == 0 || produced > remaining) {
            return name + ": block";
        }
        std::uint32_t got = 0;
        if (!file.Read(copyBytes.data(), produced, got) || got != produced ||
            std::char_traits<char>::compare(copyBytes.data(), block.data(), produced) != 0) {
            return name + ": contents";
        }
        remaining -= produced;
    }
    (void)entry.Close();
    return {};
}

JobConversionResult Run::Execute() {
    if (o_.handleInterrupts) {
        interrupts_ = std::make_unique<platform::InterruptScope>([this] { AbortActive(); });
    }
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
        return FailStatus(JobStage::Open, kJobExitSourceNotArchive, openStatus,
                          StatusMessage("opening archive", openStatus) + " " + Quote(source));
    }
    if (auto r = VerifySource(*sourceArchive)) {
        return *r;
    }
    if (auto r = CheckRoom()) {
        return *r;
    }
    auto sourcePackager = std::make_unique<CFilePackager>(sourceArchive.get());
    // A packager whose workers cannot be had keeps coding on this thread: the
    // bytes are the same either way, so the status is not worth failing the run.
    (void)sourcePackager->SetWorkerCount(o_.workerCount);

    // Every table into its temporary copy, written under the list's spelling
    // whatever case the source stored it in.
    Emit(JobConversionEvent::ExtractStart, source);
    const auto extractFailed = [&](int status, std::string_view name) {
        auto r = FailStatus(JobStage::Extract, kJobExitExtractFailed, status,
                            StatusMessage("extracting file", status) + " '" + std::string(name) +
                                "' from archive " + Quote(source));
        CleanupJobTableCopies(tempDir);
        return r;
    };
    for (std::size_t i = 0; i < kJobTableCount; ++i) {
        const std::string_view name = kJobTableNames[i];
        const std::string copy = JobTableCopyPath(tempDir, name);
        Emit(JobConversionEvent::ExtractEntry, copy, std::string(name));
        if (!tables_[i].present) {
            continue; // the source lacks this table
        }
        if (Interrupted()) {
            return Stopped();
        }
        CLongFileDescriptor entry(sourceArchive.get());
        int status = entry.Open(tables_[i].blockIndex, tables_[i].slot);
        if (status == 0) {
            platform::ClearLastErrorNumber();
            SetActive(sourcePackager.get());
            status = sourcePackager->ExtractFileFromArchive(&entry, copy.c_str());
            SetActive(nullptr);
            (void)entry.Close();
        }
        if (status == KEST_ABORTED || Interrupted()) {
            return Stopped();
        }
        if (status != 0) {
            return extractFailed(status, name);
        }
    }

    // The source is closed before the destination is replaced, so that both
    // may be the same file.
    sourcePackager.reset();
    (void)sourceArchive->Close();
    sourceArchive.reset();

    Emit(JobConversionEvent::PackageStart, destination);
    auto destArchive = std::make_unique<CKestArchive>();
    ARCHIVE_HEADER header{};
    platform::ClearLastErrorNumber();
    const int createStatus = destArchive->CreateArchive(staged_.path().c_str(), &header);
    if (createStatus != 0) {
        auto r =
            FailStatus(JobStage::Package, kJobExitWriteFailed, createStatus,
                       StatusMessage("creating archive", createStatus) + " " + Quote(destination));
        destArchive.reset();
        CleanupJobTableCopies(tempDir);
        return r;
    }
    auto destPackager = std::make_unique<CFilePackager>(destArchive.get());
    (void)destPackager->SetWorkerCount(o_.workerCount);

    for (std::size_t i = 0; i < kJobTableCount; ++i) {
        const std::string copy = JobTableCopyPath(tempDir, kJobTableNames[i]);
        if (!platform::PathExists(copy)) {
            continue;
        }
        Emit(JobConversionEvent::PackageEntry, copy, std::string(kJobTableNames[i]));
        if (Interrupted()) {
            destPackager.reset();
            destArchive.reset();
            return Stopped();
        }
        platform::ClearLastErrorNumber();
        SetActive(destPackager.get());
        const int status = destPackager->AddFile(copy.c_str(), tempDir.c_str());
        SetActive(nullptr);
        if (status == KEST_ABORTED || Interrupted()) {
            destPackager.reset();
            destArchive.reset();
            return Stopped();
        }
        if (status != 0) {
            auto r = FailStatus(JobStage::Package, kJobExitAddFailed, status,
                                StatusMessage("adding file", status) + " " + Quote(copy) +
                                    " to archive " + Quote(destination));
            destPackager.reset();
            destArchive.reset();
            staged_.Discard();
            return r;
        }
        // Let the disk take what is written so far while the next table is
        // compressed, instead of all of it at the final flush.
        (void)platform::StartWriteBack(staged_.path());
    }

    destPackager.reset();
    platform::ClearLastErrorNumber();
    const int closeStatus = destArchive->Close();
    destArchive.reset();
    const auto writeFailed = [&](int status, int err) {
        auto r = Fail(
            JobStage::Package, kJobExitWriteFailed, status, err,
            WithReason(StatusMessage("writing archive", status) + " " + Quote(destination), err));
        staged_.Discard();
        CleanupJobTableCopies(tempDir);
        return r;
    };
    if (closeStatus != 0) {
        return writeFailed(closeStatus,
                           CarriesSystemReason(closeStatus) ? platform::LastErrorNumber() : 0);
    }
    if (auto r = ReadBack()) {
        staged_.Discard();
        CleanupJobTableCopies(tempDir);
        return *r;
    }
    if (Interrupted()) {
        return Stopped();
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
