/*
 * Builds a target's replacement in a private folder beside it and renames it into place once it is
 * flushed. StagedDestination owns the folder and the rename, StagedArchive the open archive, and
 * BackgroundFlush a thread that pushes written data to disk meanwhile. The archive must be closed
 * and the flusher finished before Commit or Discard, since nothing may still hold the staged file
 * by then.
 */
#include "ops/conversion/Staging.h"

#include "archive/Records.h"
#include "ops/conversion/Wording.h"
#include "platform/FileSystem.h"

namespace kest::conversion {

bool StagedDestination::Create(const std::string& target) {
    target_ = target;
    const platform::Result made = folder_.Make(FolderOf(target), kStagingPrefix, false);
    if (!made.Ok()) {
        error_ = made.systemError;
        return false;
    }
    const std::string name = platform::NamePart(target);
    // Noted before the file exists, so that a run that dies right after creating it still leaves a
    // record by which a later run can remove it.
    if (const platform::Result noted = folder_.Record({name}); !noted.Ok()) {
        error_ = noted.systemError;
        folder_.Remove();
        return false;
    }
    path_ = folder_.PathOf(name);
    return true;
}

bool StagedDestination::Commit(bool targetExists) {
    platform::ClearLastErrorNumber();
    const bool flushed = platform::FlushFileToDisk(path_);
    if (!flushed) {
        error_ = platform::LastErrorNumber();
        return false;
    }
    // Done before the rename, so that the new file has the old attributes, where they could be
    // copied, once it appears under the target's name.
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
    (void)platform::FlushDirectory(FolderOf(target_));
    Discard();
    return true;
}

void StagedDestination::Discard() {
    path_.clear();
    folder_.Remove(); // the staged file with it, if it is still there
}

void BackgroundFlush::Request() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ && !quit_) {
        started_ = true;
        try {
            thread_ = std::thread([this] { Loop(); });
        } catch (...) {
            // started_ stays true, so no later request tries again; Finish then finds no thread to
            // join and returns 0.
            return;
        }
    }
    // A flag, not a count: three requests made during one flush lead to a single further flush.
    pending_ = true;
    wake_.notify_one();
}

int BackgroundFlush::Finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    // The thread has ended, so no lock is needed. A failure without an error number becomes -1,
    // since 0 means success.
    return failed_ ? (error_ != 0 ? error_ : -1) : 0;
}

void BackgroundFlush::Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return pending_ || quit_; });
        // Tested instead of quit_, so that a flush still pending at Finish is carried out before
        // the thread ends.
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

int StagedArchive::Create(const std::string& path) {
    archive_ = std::make_unique<CKestArchive>();
    ARCHIVE_HEADER header{};
    platform::ClearLastErrorNumber();
    status_ = archive_->CreateArchive(path.c_str(), &header);
    error_ = CarriesSystemReason(status_) ? platform::LastErrorNumber() : 0;
    if (status_ != 0) {
        archive_.reset();
    }
    return status_;
}

void StagedArchive::Release() {
    archive_.reset();
    (void)flusher_.Finish(); // nothing may still hold the staged file
}

// Needs an archive: call it only after Create returned 0 and before Release.
int StagedArchive::Close() {
    platform::ClearLastErrorNumber();
    const int status = archive_->Close();
    archive_.reset();
    return status;
}

} // namespace kest::conversion
