// The library's path facility: names split into parts and joined, and folders reached
// one part at a time below a folder that is held open, never through a link.
//
// Where an archive or a user names a path to write, the whole path is never handed to
// the system. The target folder is opened once (SafeFolder::OpenRoot); every folder
// below it is reached relative to its parent's handle, one part at a time, and every
// file is created, inspected and renamed relative to the handle of its own folder. A
// symbolic link (Windows: any reparse point) met on the way is refused whenever it
// appears, so a folder swapped for a link between two steps cannot redirect a write;
// on POSIX the kernel's beneath-only resolution (openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS) is used where it exists, the part-by-part walk otherwise. On
// Windows the folder handles are opened with FILE_FLAG_OPEN_REPARSE_POINT and without
// FILE_SHARE_DELETE and stay open while files are created and renamed below them, so no
// folder on the way can be renamed or replaced meanwhile.
//
// Files are written as private files beside their final name ("." + "kest-part-" and
// a unique tail), created exclusively with mode 0600 and locked while they are written,
// then given their final mode and attributes through their handle and renamed over the
// final name in one step. A private file whose writer has gone (its lock is free) is
// stale: RemoveStalePrivateFiles takes such files away.
//
// Internal to the library. Every call throws nothing and returns a Result (status 24
// for a refusal or a failure to create, with the system's error number and the path).
#pragma once

#include "platform/FileSystem.h"
#include "platform/PathParts.h"
#include "platform/Result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kest::platform {

// Whether `part` can name one thing inside a folder: not empty, not "." or "..", and
// without a separator or a zero byte.
bool IsPlainPart(std::string_view part);

// What a name inside a folder is, seen without following it.
enum class ObjectKind { Missing, Regular, Directory, Link, Pipe, Device, Socket, Other };

// The kind in words for a message: "a symbolic link", "a FIFO", "a device", ...
const char* DescribeObjectKind(ObjectKind kind);

struct ObjectInfo {
    ObjectKind kind = ObjectKind::Missing;
    ObjectIdentity identity;
    std::uint32_t links = 0;      // hard links of a regular file
    std::uint32_t attributes = 0; // Windows: the attribute word; POSIX: 0 (not needed there)
};

// Steps of the walk a test can act between (see SetSafeTreeHook in the test seam).
enum class SafeTreeStep {
    OpenFolder,  // about to open a folder: `path` is the folder's path below the root
    CreateFile,  // about to create a private file in the folder `path`
    PublishFile, // about to rename a private file over its final name in `path`
};

class SafeFolder;
[[nodiscard]] Result WalkFolders(const SafeFolder& root, std::span<const std::string> parts,
                                 bool create, SafeFolder& folder, std::size_t* createdFrom,
                                 ObjectKind* blocker);

class SafeFolder {
public:
    SafeFolder() = default;
    ~SafeFolder();
    SafeFolder(const SafeFolder&) = delete;
    SafeFolder& operator=(const SafeFolder&) = delete;
    SafeFolder(SafeFolder&& other) noexcept;
    SafeFolder& operator=(SafeFolder&& other) noexcept;

    // Opens the folder a user named (its own path may hold links: it is the user's
    // choice), made with its parents first when it is missing and `create` is set. ""
    // is the current folder. 24 when it cannot be made or opened or is no folder.
    [[nodiscard]] static Result OpenRoot(const std::string& directory, bool create,
                                         SafeFolder& root);

    bool IsOpen() const;
    void Close();
    // The folder's path for messages: the root's path with the parts walked.
    const std::string& Path() const { return path_; }
    // The path of `name` inside this folder, for messages.
    std::string PathOf(std::string_view name) const { return JoinPath(path_, name); }

    // Opens the folder `name` inside this one without following a link; creates it
    // (0777 less the umask) when it is missing and `create` is set (`created` tells).
    // 24 with `blocker` set to what is there when it is a link or no folder.
    [[nodiscard]] Result OpenChild(std::string_view name, bool create, SafeFolder& child,
                                   bool* created = nullptr, ObjectKind* blocker = nullptr) const;

    // What `name` inside this folder is, without following it.
    [[nodiscard]] Result Inspect(std::string_view name, ObjectInfo& info) const;

    // A new private file in this folder, created exclusively (mode 0600) and locked for
    // as long as `file` holds it open; `privateName` gets its name.
    [[nodiscard]] Result CreatePrivateFile(File& file, std::string& privateName) const;

    // Gives the private file its final permissions (0666 less the umask, without the
    // write bits for a read-only word) and the attribute word, through its handle.
    [[nodiscard]] Result SetFinalAttributes(File& file, std::uint32_t attributes) const;

    // Renames the private file `file` (named `privateName`) over `finalName` in this
    // folder and closes it: with `replace` an existing file of that name is replaced in
    // one step (Windows: MoveFileExW with MOVEFILE_REPLACE_EXISTING, a read-only one
    // too), without it nothing may be there (24 when something appeared meanwhile). On a
    // failure the file may be closed; the private name stays for RemoveFile.
    [[nodiscard]] Result Publish(File& file, const std::string& privateName,
                                 std::string_view finalName, bool replace) const;

    // Removes the file `name` (a private file) from this folder; best effort.
    void RemoveFile(std::string_view name) const;
    // Removes the folder `name` inside this one when it is empty; best effort.
    bool RemoveEmptyFolder(std::string_view name) const;
    // Removes the private files of this folder whose writers have gone. How many.
    int RemoveStalePrivateFiles() const;

    // The identity of this folder.
    ObjectIdentity Identity() const;

private:
    friend Result WalkFolders(const SafeFolder& root, std::span<const std::string> parts,
                              bool create, SafeFolder& folder, std::size_t* createdFrom,
                              ObjectKind* blocker);
#if defined(_WIN32)
    void* handle_ = nullptr;
    // The folders between the root and this one, held open (without delete sharing) as
    // long as this one is, so that none of them can be renamed while files are made
    // below; the root is held by its own SafeFolder.
    std::vector<void*> ancestors_;
    std::wstring native_; // the full path for the system (\\?\ form)
#else
    int handle_ = -1;
#endif
    std::string path_;
};

// Reaches the folder of `parts` below `root`, one part at a time, creating the missing
// ones when `create` is set. Each part must be plain (IsPlainPart). `folder` gets the
// last one (the root itself for no parts); `createdFrom` gets the index of the first
// part this call created (parts.size() when none). 24 with `blocker` and the path when
// a part is a link or no folder, or cannot be made.
[[nodiscard]] Result WalkFolders(const SafeFolder& root, std::span<const std::string> parts,
                                 bool create, SafeFolder& folder, std::size_t* createdFrom,
                                 ObjectKind* blocker);

// The prefix of every private file's name.
inline constexpr std::string_view kPrivateFilePrefix = ".kest-part-";

namespace safe_tree_detail {
// The test seam's hook (null in every shipped program: only the test-only seam sets it).
using Hook = void (*)(SafeTreeStep step, const std::string& path, void* context);
void CallHook(SafeTreeStep step, const std::string& path);
// Whether a test has set the hook (the walk then takes every part on its own, so that the
// test can act between any two of them).
bool HookInstalled();
} // namespace safe_tree_detail

} // namespace kest::platform
