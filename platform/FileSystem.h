// Local files and the file system, as the archive library needs them.
//
// The interface follows the Win32 file model that the library was designed
// around: a file is opened with an access, a share mode and a creation
// disposition; times are FILETIME values (100 ns ticks since 1601-01-01 UTC);
// attributes are the 32-bit Win32 attribute word. The Windows backend calls the
// real API. The POSIX backend gives the same meaning with open/read/write/lseek,
// utimensat and extended attributes:
//
//  * Times are exact to 100 ns over the whole FILETIME range. The exact values
//    set through SetTimes are also kept in the extended attribute
//    "user.kest.filetimes" and preferred as long as the file's own times still
//    match what was set (so times beyond what the file system holds survive);
//    the creation time lives only there.
//  * The attribute word is kept in "user.DOSATTRIB" as text "0x%x" (the
//    convention Samba and Wine share); FILE_ATTRIBUTE_READONLY also clears or
//    restores the write permission bits. Without extended attributes the
//    read-only bit still works and the other bits are dropped.
//  * Only the bits Windows lets a program set survive a SetAttributes call
//    (kSettableAttributes); a file with none of them reports
//    FILE_ATTRIBUTE_NORMAL, and directories report FILE_ATTRIBUTE_DIRECTORY.
//
// No function throws. Failures are reported as false / empty results and the
// platform's error number is kept for LastError().
#pragma once

#include "platform/Export.h"
#include "platform/File.h"
#include "platform/Result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kest::platform {

// Win32 attribute bits.
inline constexpr std::uint32_t kAttrReadOnly = 0x1;
inline constexpr std::uint32_t kAttrHidden = 0x2;
inline constexpr std::uint32_t kAttrSystem = 0x4;
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrArchive = 0x20;
inline constexpr std::uint32_t kAttrNormal = 0x80;
inline constexpr std::uint32_t kAttrTemporary = 0x100;
inline constexpr std::uint32_t kAttrOffline = 0x1000;
inline constexpr std::uint32_t kAttrNotContentIndexed = 0x2000;
inline constexpr std::uint32_t kSettableAttributes = kAttrReadOnly | kAttrHidden | kAttrSystem |
                                                     kAttrArchive | kAttrNormal | kAttrTemporary |
                                                     kAttrOffline | kAttrNotContentIndexed;
inline constexpr std::uint32_t kInvalidAttributes = 0xFFFFFFFFu;

// The attribute word of a file or directory, or kInvalidAttributes when the
// path does not exist.
KEST_API std::uint32_t GetAttributes(const std::string& path);
// Sets the attribute word (bits outside kSettableAttributes are ignored;
// FILE_ATTRIBUTE_NORMAL alone or 0 clears every bit). Symbolic links are never
// followed. False when the path does not exist or the change failed.
[[nodiscard]] KEST_API bool SetAttributes(const std::string& path, std::uint32_t attributes);

// Times of a path without opening it for data (used for directories too).
[[nodiscard]] KEST_API bool GetPathTimes(const std::string& path, FileTimes& times);

[[nodiscard]] KEST_API bool MakeDirectory(const std::string& path);
// Deletes a file (never a directory); a symbolic link is removed, not followed.
[[nodiscard]] KEST_API bool RemoveFile(const std::string& path);
// True when anything exists at the path: file, directory or link.
[[nodiscard]] KEST_API bool PathExists(const std::string& path);
[[nodiscard]] KEST_API bool IsDirectory(const std::string& path);
// Replaces `to` with `from` in one step (rename over an existing file).
[[nodiscard]] KEST_API bool MoveFileReplacing(const std::string& from, const std::string& to);
// Reads a whole file into `bytes`; false when it cannot be opened or read, or
// is larger than `maxSize` bytes (nothing is allocated for such a file).
[[nodiscard]] KEST_API bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes,
                                          std::uint64_t maxSize);
// Removes an empty directory.
[[nodiscard]] KEST_API bool RemoveEmptyDirectory(const std::string& path);
// Creates a new directory with a unique name `<parent>/<prefix>XXXXXX`,
// reachable only by this user; its path, or empty on failure.
KEST_API std::string MakeUniqueDirectory(const std::string& parent, const std::string& prefix);
// Starts writing a file's dirty pages to the disk without waiting, so that a
// later FlushFileToDisk has little left to do (POSIX: sync_file_range; on
// Windows the system's lazy writer does this by itself).
[[nodiscard]] KEST_API bool StartWriteBack(const std::string& path);
// Writes a file's data and metadata through to the disk (by path).
[[nodiscard]] KEST_API bool FlushFileToDisk(const std::string& path);
// Flushes a file that this process is still writing through another handle, so that
// the flush after the last write has little left to do. POSIX: as FlushFileToDisk.
// Windows: the lazy writer already writes the cached pages behind, and a second handle
// with write access (which FlushFileBuffers needs) would clash with the writer's share
// mode, so nothing is done but to check that the file is there. Counted as a flush by
// the fault seam on both.
[[nodiscard]] KEST_API bool FlushWhileWriting(const std::string& path);
// Gives `path` the permission bits of `model` (POSIX); true on Windows.
[[nodiscard]] KEST_API bool CopyPermissions(const std::string& model, const std::string& path);

// Whether a name that is a symbolic link stands for its target or for the link itself.
enum class LinkRule {
    Follow,   // the file the link leads to (what opening the name would reach)
    NoFollow, // the link itself (what removing or renaming the name would touch)
};

// What a path is: PathKind, in platform/File.h.
// The kind of `path`, after following symbolic links when `followLinks`
// (a dangling link is Missing then); Error when it cannot be examined
// (LastErrorNumber()). Never opens the path, so nothing blocks.
KEST_API PathKind GetPathKind(const std::string& path, bool followLinks = true);
// What `path` is, and why when the system cannot tell, for callers that word the
// reason: success with `kind` (Missing for a name that does not exist or a parent that
// is no folder), or a failure (status 7, the system's error number, the path, the
// action "examine") with `kind` Error: a folder on the way that may not be searched, a
// loop of links, a name too long. PathExists and IsDirectory answer false for all of
// these alike. Never opens the path.
[[nodiscard]] KEST_API Result ExaminePath(const std::string& path, PathKind& kind,
                                          LinkRule links = LinkRule::Follow);
// True when `path` itself is a symbolic link.
[[nodiscard]] KEST_API bool IsSymbolicLink(const std::string& path);
// The final target of a chain of symbolic links (each relative target taken
// against its link's directory), or `path` itself when it is no link; empty
// when a link cannot be read or the chain is too long (LastErrorNumber()).
KEST_API std::string ResolveLinkChain(const std::string& path);
// Flushes a directory's entries to the disk, so that a rename in it survives a
// power cut (POSIX: fsync of the directory; Windows: nothing to do, true).
[[nodiscard]] KEST_API bool FlushDirectory(const std::string& directory);
// Gives `path` the owner, group and extended attributes of `model` (POSIX:
// fchown, then every extended attribute the process may set, ACLs and
// security labels included; Windows: true, ReplaceFileKeeping keeps them).
// Best effort: false when something could not be copied (LastErrorNumber()).
[[nodiscard]] KEST_API bool CopyOwnerAndExtendedAttributes(const std::string& model,
                                                           const std::string& path);
// Free bytes available to this process on the file system of `directory`.
[[nodiscard]] KEST_API bool FreeSpace(const std::string& directory, std::uint64_t& bytes);
// Whether two existing paths name the same file system.
[[nodiscard]] KEST_API bool SameFileSystem(const std::string& a, const std::string& b);
// Replaces the existing file `destination` with `staged` in one step, keeping
// what the destination's identity carries: POSIX rename (owner and extended
// attributes are copied beforehand by CopyOwnerAndExtendedAttributes);
// Windows ReplaceFileA, which keeps the destination's ACL and attributes. A
// missing destination is a plain MoveFileReplacing.
[[nodiscard]] KEST_API bool ReplaceFileKeeping(const std::string& staged,
                                               const std::string& destination);
// The system's text for an error number (strerror / FormatMessage), without
// a trailing line end.
KEST_API std::string ErrorText(int error);
// Error numbers the callers test for (POSIX errno values; Windows maps its
// own codes to the same meanings in LastErrorNumber()'s consumers).
KEST_API bool IsNoSpaceError(int error);

// The error number of the last failed call on this thread.
KEST_API int LastErrorNumber();
// Clears it (so that a later non-zero value is known to be fresh).
KEST_API void ClearLastErrorNumber();

// The native path separator and whether a character separates path parts
// (both '/' and '\\' do on Windows, '/' on POSIX; entry names inside an archive
// always use '\\' and are converted by the packager).
#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
inline constexpr bool IsPathSeparator(char c) {
    return c == '\\' || c == '/';
}
#else
inline constexpr char kPathSeparator = '/';
inline constexpr bool IsPathSeparator(char c) {
    return c == '/';
}
#endif

// Result of looking up the temporary directory.
struct TempDirectory {
    std::string path;  // no trailing separator
    std::string error; // set when no usable directory could be had
};

// The directory for temporary copies. Windows: GetTempPathA. POSIX: $TMPDIR
// (else /tmp) plus a private directory of this user ("travik-<uid>"), created
// with mode 0700 and checked on every call: a real directory (not a symbolic
// link), owned by the user, not reachable by others.
KEST_API TempDirectory GetTempDirectory();

// ObjectIdentity, which file a handle or a name is: platform/File.h.

// The identity of an open file; not valid when it cannot be told (LastErrorNumber()).
[[nodiscard]] KEST_API ObjectIdentity IdentityOfFile(const File& file);
// The identity of what `path` names; not valid when it cannot be examined
// (LastErrorNumber()).
[[nodiscard]] KEST_API ObjectIdentity IdentityOfPath(const std::string& path,
                                                     LinkRule links = LinkRule::Follow);

// Earlier names of the identity calls, kept until their last callers move to the ones
// above.
using FileIdentity = ObjectIdentity;
[[nodiscard]] inline bool GetFileIdentity(const File& file, ObjectIdentity& identity) {
    identity = IdentityOfFile(file);
    return identity.valid;
}
[[nodiscard]] inline bool GetPathIdentity(const std::string& path, ObjectIdentity& identity) {
    identity = IdentityOfPath(path, LinkRule::NoFollow);
    return identity.valid;
}

// Gives the file `from` the name `to` only when nothing has that name yet; false
// with the system's reason (EEXIST / ERROR_ALREADY_EXISTS when taken) otherwise.
// POSIX: renameat2 with RENAME_NOREPLACE, or where the file system lacks it a
// hard link followed by removing `from`; Windows: MoveFileExA without
// MOVEFILE_REPLACE_EXISTING. Counted as a rename by the fault seam.
[[nodiscard]] KEST_API bool RenameNoReplace(const std::string& from, const std::string& to);

// The names in a directory ("." and ".." left out), in no particular order;
// false with the system's reason when it cannot be read.
[[nodiscard]] KEST_API bool ListDirectory(const std::string& directory,
                                          std::vector<std::string>& names);

} // namespace kest::platform
