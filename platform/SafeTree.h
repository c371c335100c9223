// The library's one way of writing into a folder: names split into parts and joined,
// folders reached one part at a time below a folder that is held open, never through a
// link, and every new file or folder made under a private name first and renamed to its
// final name in one step relative to the handle of the folder it goes into.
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
// Two ways to write. One file (an extracted entry): CreatePrivateFile makes a private
// file beside its final name ("." + "kest-part-" and a unique tail), exclusively, mode
// 0600, locked while written; SetFinalAttributes and Publish give it its mode and rename
// it over the final name (never replacing unless asked). A file whose header records its
// own name (an archive, the volumes of a set): CreatePrivateFolder makes a private folder
// in the final folder, exclusively, mode 0700; the writer makes its files inside it under
// their final names, and PrivateFolder::Publish renames them out relative to the two
// folder handles, all or none where nothing is replaced.
//
// Cleanup by proof. Every private file and folder is written into a record as it is
// made: a file ".kest-record-<tail>" in the same folder, made exclusively and locked for
// as long as the SafeFolder that made it is open, naming its own identity and the name
// and identity of each private thing. RemoveLeftovers, the one rule for what a run that
// died left, removes only what a record whose lock is free names, and only while the
// name still holds the same file or folder (device and inode; volume serial and file
// index; a name re-made by hand in its place may get a freed inode back, which the
// unique tail makes a deliberate act); a private-looking name alone is never proof, so a
// user's ".kest-part-notes" stays. It follows no link (a link inside a private folder is removed as
// itself), and changes no file's mode (Windows: read-only is cleared only on a file with one link),
// so a hard link to a file outside keeps that file as it was. CreatePrivateFolder runs
// it in its folder first, so the next run of any writer there takes away what a killed
// run left; a writer of private files calls it once per folder it writes into.
//
// Internal to the library. Every call throws nothing and returns a Result (status 24
// for a refusal or a failure to create, with the system's error number and the path).
// One SafeFolder is used by one thread at a time.
#pragma once

#include "platform/FileSystem.h"
#include "platform/PathParts.h"
#include "platform/Result.h"

#include <cstdint>
#include <memory>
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
    OpenFolder,   // about to open a folder: `path` is the folder's path below the root
    CreateFile,   // about to create a private file in the folder `path`
    PublishFile,  // about to rename a private file (or a file out of a private folder) over
                  // its final name in `path`
    CreateFolder, // about to make a private folder in the folder `path`
};

class SafeFolder;
class PrivateFolder;
namespace safe_tree_detail {
struct Record;
struct RecordDeleter {
    void operator()(Record* record) const;
};
} // namespace safe_tree_detail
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
    // as long as `file` holds it open; `privateName` gets its name. It is recorded (see
    // the top of this file) until Publish or RemoveFile takes it; one that neither took is
    // removed when this folder is closed. 24 when it cannot be made or recorded.
    [[nodiscard]] Result CreatePrivateFile(File& file, std::string& privateName) const;

    // A new private folder in this one (`prefix` and a unique tail; `prefix` is one plain
    // name without white space, ".kest-salvage-" say), made exclusively with mode 0700 and
    // recorded, after the leftovers of runs that died here are removed (RemoveLeftovers). The
    // writer makes its files in it under their final names; PrivateFolder::Publish moves them here.
    // 24 when it cannot be made or recorded.
    [[nodiscard]] Result CreatePrivateFolder(std::string_view prefix, PrivateFolder& folder) const;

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

    // Removes the file `name` of this folder (a private file, or another the caller made
    // here), not following it, and drops it from the record; best effort.
    void RemoveFile(std::string_view name) const;
    // Removes the folder `name` inside this one when it is empty; best effort.
    bool RemoveEmptyFolder(std::string_view name) const;

    // The one rule for what runs that died left in this folder: every record here whose
    // lock is free, and of what it names only what still is the same file or folder, is
    // removed (a private folder with what is in it, no link followed, no mode changed).
    // Nothing else is touched. How many private files and folders went.
    int RemoveLeftovers() const;
    // The former name of RemoveLeftovers, kept while its callers move.
    int RemoveStalePrivateFiles() const { return RemoveLeftovers(); }

    // The identity of this folder.
    ObjectIdentity Identity() const;

private:
    friend class PrivateFolder;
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
    // What this folder's run made here, created with the first private thing.
    mutable std::unique_ptr<safe_tree_detail::Record, safe_tree_detail::RecordDeleter> record_;

    // The system's part of the private files, folders and records (per system).
    // `counted`: the fault seam counts the create (a record's own file it does not, so
    // that a test's count of creates and writes is the writer's alone).
    [[nodiscard]] Result MakeExclusiveFile(std::string_view prefix, File& file, std::string& name,
                                           bool counted) const;
    static bool WriteRecordAt(const File& record, std::uint64_t offset, std::string_view text,
                              int& error);
    static bool CutRecord(const File& record, std::uint64_t size);
    static bool ReadRecord(const File& record, std::string& text, std::uint64_t maxSize);
    [[nodiscard]] Result MakePrivateFolder(std::string_view prefix, SafeFolder& inner,
                                           std::string& name) const;
    [[nodiscard]] Result PublishHere(File& file, const std::string& privateName,
                                     std::string_view finalName, bool replace) const;
    [[nodiscard]] static Result RenameBetween(const SafeFolder& from, std::string_view fromName,
                                              const SafeFolder& to, std::string_view toName,
                                              bool replace);
    [[nodiscard]] Result FlushHere(std::string_view name) const;
    [[nodiscard]] Result FlushFolder() const;
    std::vector<std::string> NamesStartingWith(std::string_view prefix) const;
    // Removes the name `name` from this folder, whatever it is not following it.
    bool RemoveName(std::string_view name) const;
    // Writes `name` (of the given kind) into this folder's record, making the record first;
    // Release drops it from what is outstanding once it is published or gone.
    [[nodiscard]] Result Note(char kind, const ObjectIdentity& id, std::string_view name) const;
    void Release(std::string_view name) const;
    // Opens the record `name` when it is a regular file of this user that no live run
    // holds, and takes its lock.
    bool OpenFreeRecord(std::string_view name, File& record) const;
    // Removes the record `name` held in `record` (still the same file) and closes it.
    void RemoveRecordFile(File& record, std::string_view name) const;
    // Removes the file or the folder tree `name` when it still is `identity`.
    bool RemoveOwnFile(std::string_view name, const ObjectIdentity& identity) const;
    bool RemoveOwnTree(std::string_view name, const ObjectIdentity& identity) const;
    void EndRecord();
};

// A private folder made by SafeFolder::CreatePrivateFolder: its files are written under
// their final names and then renamed out into the folder it was made in (the final
// folder). Destroyed or discarded before Publish, it is removed with what is in it.
class PrivateFolder {
public:
    PrivateFolder() = default;
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    PrivateFolder(PrivateFolder&& other) noexcept = default;
    PrivateFolder& operator=(PrivateFolder&& other) noexcept;

    bool IsOpen() const { return inner_.IsOpen(); }
    // The private folder's own handle: files made relative to it stay in it.
    const SafeFolder& Folder() const { return inner_; }
    // Its path ("<final folder>/.<prefix><tail>"), for messages and for a writer that
    // takes a path (an archive writer names the file in its header by the last part).
    const std::string& Path() const { return inner_.Path(); }
    std::string PathOf(std::string_view name) const { return inner_.PathOf(name); }
    // Its name inside the final folder.
    const std::string& Name() const { return name_; }

    // Flushes the files `names` inside it to the disk. 24 with the reason when one
    // cannot be flushed.
    [[nodiscard]] Result Flush(std::span<const std::string> names) const;

    // Renames the files `names` out into the final folder under the same names, relative
    // to the two folder handles, then removes the private folder and flushes the final
    // folder's entries to the disk. Without `replace` no name may exist there: every file
    // goes or (after a failure) the ones moved come back, and the private folder stays for
    // Discard. With `replace` each file replaces what is there in one step (a failure
    // after the first leaves the ones before it in place). 24 with the system's reason
    // and the final path.
    [[nodiscard]] Result Publish(std::span<const std::string> names, bool replace);

    // Removes the private folder with what is in it (no link followed); best effort.
    void Discard();

private:
    friend class SafeFolder;
    SafeFolder final_; // a handle of the final folder of its own; holds the record
    SafeFolder inner_;
    std::string name_;
    ObjectIdentity identity_;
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
// The prefix of every record's name.
inline constexpr std::string_view kRecordPrefix = ".kest-record-";

namespace safe_tree_detail {
// The test seam's hook (null in every shipped program: only the test-only seam sets it).
using Hook = void (*)(SafeTreeStep step, const std::string& path, void* context);
void CallHook(SafeTreeStep step, const std::string& path);
// Whether a test has set the hook (the walk then takes every part on its own, so that the
// test can act between any two of them).
bool HookInstalled();
} // namespace safe_tree_detail

} // namespace kest::platform
