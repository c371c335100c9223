// Where the new archive is made: a private staging folder beside the file it
// replaces, and the archive written there with its background flush.
#pragma once

#include "archive/CKestArchive.h"
#include "ops/conversion/RunFolder.h"
#include "platform/PathParts.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kest::conversion {

// The folder a local path names its file in; "." for a bare name.
inline std::string FolderOf(const std::string& path) {
    std::string folder = platform::FolderPart(path);
    return folder.empty() ? std::string(".") : folder;
}

// The staging folders beside a destination: `<prefix>XXXXXX`.
inline constexpr const char* kStagingPrefix = ".travik-";

// The new archive is written in a private directory beside the file it
// replaces, under that file's own name (so its header names the destination
// exactly as creating it in place would), and moved over it only once it is
// complete, read back and on disk. The directory holds our lock file while the
// run lives and the record of the staged file, so that a later run can tell an
// abandoned one from a live one and from a user's own folder (RunFolder).
// Whatever is still staged when the object goes is removed.
class StagedDestination {
public:
    StagedDestination() = default;
    ~StagedDestination() { Discard(); }
    StagedDestination(const StagedDestination&) = delete;
    StagedDestination& operator=(const StagedDestination&) = delete;

    // `target` is the destination after following links. False with the
    // system's reason in error().
    bool Create(const std::string& target);

    const std::string& path() const { return path_; }
    const std::string& directory() const { return folder_.path(); }
    int error() const { return error_; }

    // Replaces the target with the staged file in one step. False with the
    // system's reason in error(); the target is then as it was.
    bool Commit(bool targetExists);

    // Removes the staged file and the staging directory.
    void Discard();

private:
    std::string target_;
    std::string path_;
    RunFolder folder_;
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
    void Request();

    // Waits for the flushes asked for; the error number of the first that failed, or 0.
    int Finish();

private:
    void Loop();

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

// The new archive while it is written into the staging folder. Let go of (the flushes
// waited for, the archive's handle released) when the object goes, so that the staged
// file can be removed or moved: nothing may still hold it.
class StagedArchive {
public:
    explicit StagedArchive(const std::string& path) : flusher_(path) {}
    ~StagedArchive() { Release(); }
    StagedArchive(const StagedArchive&) = delete;
    StagedArchive& operator=(const StagedArchive&) = delete;

    // The archive, or null when it could not be created (status() says why).
    CKestArchive* archive() const { return archive_.get(); }
    BackgroundFlush& flusher() { return flusher_; }

    // Creates the archive; its status, kept with the system's reason behind it.
    int Create(const std::string& path);
    int status() const { return status_; }
    int error() const { return error_; }

    // Drops the archive without closing it and waits for the flushes.
    void Release();
    // Closes the archive (its status); it is dropped either way.
    int Close();

private:
    std::unique_ptr<CKestArchive> archive_;
    BackgroundFlush flusher_;
    int status_ = 0;
    int error_ = 0;
};

} // namespace kest::conversion
