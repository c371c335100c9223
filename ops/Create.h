// Creation of a new archive from files and folders: a plain archive, a volume set or a
// self-extracting archive.
//
// Create examines every input and every file name the new archive will take before the
// first byte is written, so that a request that cannot be done writes nothing. Nothing
// the user has is replaced or damaged: the final folder is opened once, and the archive
// and its volume files (whose headers record their own names) are written under their
// final names inside a private folder made exclusively in it; when the archive is
// complete they are renamed out relative to the two folder handles, all or none, never
// over a file that appeared meanwhile (platform/SafeTree.h). The private folder is
// recorded as it is made: a failed or interrupted run removes it with what is in it, and
// what a killed run left is removed by the next run of any writer in that folder, by the
// record's proof alone.
//
// The workflow returns plain data: what was stored, what was passed over or refused, and
// the issue that ended the run with the Result of the failure. The words are the caller's;
// the observer sees each issue as the run meets it, so that a front end can tell it at
// once. Ctrl-C, SIGTERM and SIGHUP stop the transfer at its next block; what the run made
// is removed, the observer's onInterrupted sees the report, and the process then ends by
// the signal.
#pragma once

#include "platform/Export.h"
#include "platform/File.h"
#include "platform/Result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kest {
class CFilePackager;
}

namespace kest::ops {

struct CreateRequest {
    std::string archive;                     // the new archive's path (volume 0 of a set)
    std::vector<std::string> files;          // what to store: paths inside baseDirectory
    std::string baseDirectory;               // "" for the current folder
    std::uint32_t volumeSize = 0;            // 0: one file; else the size of each volume file
    bool sfx = false;                        // a self-extracting archive
    std::string stub;                        // its stub program; "" for the built-in one
    std::vector<std::string> versionStrings; // "KEY=VALUE" items for the stub
};

// What a run meets, in the order it meets it. LinkNotFollowed is a notice; each other
// issue is a reason the archive is not made (the scan of the inputs goes on after an
// input's issue, so that every one is told, and then ends the run).
enum class CreateIssue {
    None,
    // The request cannot be done as given.
    FileOutsideBase,          // `path` (as given) is absolute or leaves the base folder
    EntryNameTooLong,         // `path`: its entry name is over PACKAGER_MAX_PATH bytes
    NameClashes,              // CreateReport::clashes
    TooManyVolumes,           // CreateReport::volumesNeeded and leastVolumeSize
    NoBuiltInStub,            // no stub given and none built in
    TooManyVersionStrings,    // more than kMaxVersionEntries
    VersionStringNotKeyValue, // `path` holds the item
    VersionStringTooLong,     // `path` holds the key
    // A file.
    BaseMissing,      // `path`: the base folder does not exist
    BaseNotFolder,    // `path`: the base folder is something else
    LinkNotFollowed,  // `path` is a link to a folder (a notice)
    InputUnreadable,  // `path` is missing or cannot be examined (result.systemError, maybe 0)
    InputNotOpened,   // `path` is a file that cannot be opened (result.systemError)
    InputNotRegular,  // `path` is a device, a pipe, a socket... (`kind`)
    InputTooLarge,    // `path` is larger than an entry can hold
    FolderUnreadable, // `path` is a folder that cannot be listed (result.systemError)
    NothingWritten,   // the inputs' issues ended the run
    NamesTaken,       // CreateReport::taken: files of the new archive exist
    StubUnreadable,   // `path`: the stub (result.systemError; 0 for an empty file)
    WriteFailed,      // result: status, system error, `path` and action ("create",
                      // "read", "add", "finish", "rename"; "" for an interruption)
    VolumeFailed,     // result: a volume file that could not be created or written
                      // (action "create" or "write")
    VolumeTaken,      // result.path: a volume file taken by another file while written
    Interrupted,      // the run was interrupted (result.status KEST_ABORTED)
};

struct CreateNotice {
    CreateIssue issue = CreateIssue::None;
    std::string path;        // the local path, the item or the key concerned
    platform::Result result; // the failure's status, system error, file and action
    platform::PathKind kind = platform::PathKind::Other; // InputNotRegular
};

struct CreatedEntry {
    std::string entry; // the entry name (backslashes)
    std::string local; // the file it was read from
    std::uint64_t size = 0;
};

struct RefusedInput {
    std::string local;
    const char* reason = ""; // "unreadable", "device", "pipe", "socket", "other", "too_large"
    int systemError = 0;
};

// Two inputs whose entry names meet (without regard to A-Z case).
struct NameClash {
    std::string earlierEntry, laterEntry;
    std::string earlierLocal, laterLocal;
    bool Twice() const { return earlierEntry == laterEntry; } // the same name twice
};

enum class CreateForm { Plain, Volumes, SelfExtracting };

struct CreateReport {
    CreateForm form = CreateForm::Plain;
    bool created = false;
    std::vector<CreatedEntry> stored; // in storage order
    std::vector<std::string> notFollowed;
    std::vector<RefusedInput> refused;
    std::vector<NameClash> clashes;
    std::vector<std::string> taken;                       // NamesTaken
    std::uint64_t totalBytes = 0;                         // of the inputs
    std::uint64_t volumesNeeded = 0, leastVolumeSize = 0; // TooManyVolumes
    // Files this run made that could not be removed after a failure (final names).
    std::vector<std::string> left;
    bool interrupted = false;
    // Every issue met, in order; `failure` is the one that ended the run (None when the
    // archive was made).
    std::vector<CreateNotice> notices;
    CreateNotice failure;
};

struct CreateObserver {
    // Each issue as the run meets it (also the one that ends it), with the report so far
    // (the clashes, the names taken and the files left that the issue is about).
    std::function<void(const CreateNotice& notice, const CreateReport& report)> onNotice;
    // Before the first file is stored: the packager that stores them (for progress) and
    // the bytes of all inputs.
    std::function<void(CFilePackager& packager, std::uint64_t totalBytes)> onWriting;
    // After each file stored; `count` files are stored so far.
    std::function<void(const CreatedEntry& entry, std::size_t count)> onStored;
    // When the transfers are over (also after a failure), before the packager goes.
    std::function<void()> onWritten;
    // An interrupted run, cleaned up, just before the process ends by the signal.
    std::function<void(const CreateReport& report)> onInterrupted;
};

[[nodiscard]] KEST_API CreateReport Create(const CreateRequest& request,
                                           const CreateObserver& observer);

// Whether the issue belongs to the request as given (a usage problem) rather than to a
// file.
KEST_API bool IsRequestIssue(CreateIssue issue);

} // namespace kest::ops
