// A private folder of one conversion run, and the rule by which a later run
// removes what an ended run left.
//
// The run makes the folder itself (exclusively: a folder that is already there is
// never taken over), holds its lock file while it lives and notes in a record file
// every name before it makes it there. Proof that a folder is a run's leftover is
// therefore its lock, which nobody holds, together with its record; then only the
// names the record lists are removed, each only while it is a regular file in that
// folder (looked at from the folder's handle, never followed). A name alone
// (".travik-notes"), a lock file beside a user's own files, or a link is never taken
// for a run's leftover. Removing a file changes no mode anyone else can see: a file is
// removed as it is, and read-only (which the platform layer refuses to delete on every
// system) is cleared only on a file with one link, so that no other name of the file
// loses it; a file with more names keeps its mode and stays.
#pragma once

#include "platform/FileSystem.h"
#include "platform/Result.h"
#include "platform/RunLock.h"
#include "platform/SafeTree.h"

#include <string>
#include <string_view>
#include <vector>

namespace kest::conversion {

// The record of what a run made in its folder: one name a line.
inline constexpr const char* kRunRecordName = ".travik-made";

class RunFolder {
public:
    RunFolder() = default;
    ~RunFolder() { Remove(); }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

    // Makes the folder `<parent>/<name>` when `fixed` (falling back to a unique name
    // when that is taken), else `<parent>/<name>XXXXXX`; takes its lock and starts its
    // record. A failure says why (its system error and path).
    platform::Result Make(const std::string& parent, const std::string& name, bool fixed);

    bool Made() const { return folder_.IsOpen(); }
    const std::string& path() const { return path_; }
    std::string PathOf(std::string_view name) const;

    // Notes `names` in the record (in one write) before the run makes files of those names
    // here; a failure when the record cannot be written (the files are then not to be made).
    platform::Result Record(const std::vector<std::string>& names);
    // Removes the file `name` that this run made here (the record keeps it).
    void RemoveMade(std::string_view name);

    // Leaves the folder with what it holds (for the user) and lets its lock go: the next
    // run's RemoveLeftovers takes it away.
    void Keep();
    // Removes what the run recorded, the record, the lock file and the folder.
    void Remove();

    // Removes the folders `<parent>/<prefix>*` that ended runs left (see above): those
    // with a free lock and a record, and those that hold nothing at all or only an empty
    // lock file that nobody holds. How many were removed.
    static int RemoveLeftovers(const std::string& parent, const std::string& prefix);

private:
    platform::SafeFolder parent_;
    platform::SafeFolder folder_;
    std::string name_; // the folder's name in its parent
    std::string path_;
    platform::RunLock lock_;
    platform::File record_;
    std::vector<std::string> made_;
};

} // namespace kest::conversion
