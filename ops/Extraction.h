// Extraction of many entries into one folder, as a user-facing tool does it.
//
// ExtractEntries takes the file entries of an open archive, in storage order, whose
// stored names match any of a set of patterns (the name-pattern rules of
// archive/EntryPattern.h, matched against the whole stored name with its backslashes;
// no pattern selects every entry), and writes each into a target folder, restoring the
// stored attributes and the three times and creating the subfolders the name holds. It
// streams: one entry at a time, whatever the archive holds. Around each transfer it
// keeps the folder and what is in it safe, and asks before it replaces anything:
//
//  * A stored name never leads out of the folder: an absolute name, a drive or a
//    network name, a ".." part (and the forms Windows reads as ".."), a ':' in a part
//    (a drive or an alternate stream on Windows), an empty name, a name that ends in
//    a separator, and on Windows a part that names a device (CON, NUL, COM1, COM¹, ...)
//    are refused and nothing is written for them.
//  * Nothing is reached through a link: the target folder is opened once and every
//    folder below it is reached one part at a time relative to its parent's handle
//    (platform/SafeTree.h). A symbolic link (any reparse point on Windows) on the way,
//    or at the output name, is refused whenever it appears, also when it is swapped in
//    while the extraction runs; the link stays as it is.
//  * Nothing is written through what is at the output name: each file is written to a
//    new private file beside it (".kest-part-...", created exclusively, mode 0600 until
//    done), given its final mode, attributes and times through its handle, and renamed
//    over the name only when the entry decoded completely (flushed first when it
//    replaces a file). A failure, an abort or an interruption removes the private file
//    and leaves what was there as it was; a hard link at the name loses only that name.
//    Anything there that is not a regular file (a folder, a FIFO, a device, a socket)
//    is refused, whatever the overwrite policy; so is the archive being read or any
//    volume of its set (the same file, by identity). Private files that a killed run
//    left in a folder are removed when the next extraction writes there.
//  * An existing output file is replaced only as the overwrite policy says. With the
//    policy Ask, the callback is asked (Yes / No / All / None: All and None answer
//    every later question as well); without a callback, existing files are kept. A
//    kept file is reported with its path, so that the caller can list it.
//
// The function throws nothing and returns an int status like the library's other
// operations; per-entry outcomes go to the onEntry callback (and to the summary's
// list unless recordEntries is off).
#pragma once

#include "archive/LongFileData.h"
#include "platform/Export.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kest {

class CKestArchive;
class CFilePackager;

// The answer to "replace this existing file?".
enum class OverwriteAnswer {
    Yes,  // replace this one
    No,   // keep this one
    All,  // replace this one and every later one without asking
    None, // keep this one and every later one without asking
};

enum class OverwritePolicy {
    Ask,    // ask the callback for each existing file (keep all when there is none)
    Always, // replace existing files without asking
    Never,  // keep existing files without asking
};

enum class ExtractOutcome {
    Extracted, // written, times and attributes restored
    Kept,      // an existing file was kept (policy Never, or the answer No / None)
    Refused,   // the name would leave the folder, a link is on the way, or what is at the
               // name may not be replaced (not a regular file, or the archive itself)
    Failed,    // the transfer failed; `status` says why (nothing is left under the name)
};

struct ExtractEntryResult {
    std::string name;       // the stored name (backslashes), as recorded
    std::string outputPath; // the local path it was written to or would have been
    std::uint32_t blockIndex = 0;
    std::uint8_t slot = 0;
    std::uint32_t size = 0; // the recorded size
    ExtractOutcome outcome = ExtractOutcome::Failed;
    int status = 0;        // 0 for Extracted and Kept; 24 for Refused; the transfer's status
    bool replaced = false; // Extracted over an existing file
    // Why it was Refused or Failed, for a message (without the entry's name): what is in
    // the way and where, or the block, the status and the system's reason.
    std::string detail;
    int systemError = 0;           // the system's error number behind a failure, 0 for none
    std::uint32_t failedBlock = 0; // the entry's data block (1-based) where it failed, 0 none
};

struct ExtractOptions {
    // Patterns of archive/EntryPattern.h; empty selects every entry.
    std::vector<std::string> patterns;
    OverwritePolicy overwrite = OverwritePolicy::Ask;
    // Asked under OverwritePolicy::Ask with the output path and the stored record of
    // the entry that would replace it. May be empty: existing files are then kept.
    std::function<OverwriteAnswer(const std::string& outputPath, const LONG_FILE_DATA& stored)>
        askOverwrite;
    // Called once with the packager that does the transfers, bound to the archive,
    // before the first entry: the place to set the library's progress notification
    // (SetAsyncNotify) and to keep a pointer for GetCurrentFileStatus and
    // AbortOperation. The packager lives until ExtractEntries returns.
    std::function<void(CFilePackager& packager)> onPackager;
    // Called once with the same packager when the last transfer is over (also after a
    // failure or an abort), before the packager is destroyed: the place to stop the
    // notification and whatever waits on it.
    std::function<void(CFilePackager& packager)> onPackagerDone;
    // Called after every selected entry with its result (progress lines, logs).
    std::function<void(const ExtractEntryResult& result)> onEntry;
    // Stop at the first entry that is Failed (the default goes on with the next).
    bool stopOnFailure = false;
    // Keep every result in ExtractSummary::entries. Off, only onEntry sees them and the
    // memory used does not grow with the number of entries.
    bool recordEntries = true;
    // The path the archive was opened from: its file and the volume files of its set are
    // never written to (the same file by identity, whatever the name). Empty: not checked.
    std::string archivePath;
};

struct ExtractSummary {
    // Every selected entry, in storage order (empty when recordEntries is off).
    std::vector<ExtractEntryResult> entries;
    std::uint32_t extracted = 0;
    std::uint32_t kept = 0;
    std::uint32_t refused = 0;
    std::uint32_t failed = 0;
    std::uint64_t bytesExtracted = 0;
    // Patterns that selected no entry, in the order given.
    std::vector<std::string> unmatchedPatterns;
};

// Extracts the selected entries of `archive` (open) into `targetDirectory` (a local
// path; created, with its parents, when missing; "" is the current folder). Returns 0
// when every selected entry was Extracted or Kept (also when none was selected: see
// unmatchedPatterns). Else: 10 an invalid pattern (nothing is done), 4 the archive is
// not open, 24 the target folder cannot be created or is not a folder, 25 aborted
// (AbortOperation on the packager: the entry in transfer is removed, the rest is not
// done), the status of the first entry that was Refused (24) or Failed, and otherwise
// the enumeration's status (7) when the entry chain is damaged (the entries before the
// damage are done). `summary` is filled in every case.
[[nodiscard]] KEST_API int ExtractEntries(CKestArchive& archive, const std::string& targetDirectory,
                                          const ExtractOptions& options, ExtractSummary& summary);

// Whether a stored entry name may be extracted below a folder on this platform (the
// name rules above, without looking at the file system).
KEST_API bool IsSafeEntryName(const std::string& storedName);

// Whether Windows opens a device for this one part of a path: CON, PRN, AUX, NUL,
// CONIN$, CONOUT$, COM1-9 and LPT1-9, also with the superscript digits 1, 2 and 3 of the
// ANSI code page (bytes 0xB9, 0xB2, 0xB3), in any case, with any extension and with
// trailing dots or spaces ("nul.txt", "COM1 ." and "lpt\xB2" are devices).
KEST_API bool IsWindowsDeviceName(std::string_view part);

// The text after the entry's name in a message about a result that is Refused or
// Failed: its detail, or the status in words when there is none.
KEST_API std::string DescribeExtractProblem(const ExtractEntryResult& result);

// The output path of `storedName` below `targetDirectory`: the folder, a native
// separator unless it ends in one, and the name with native separators.
KEST_API std::string OutputPathFor(const std::string& targetDirectory,
                                   const std::string& storedName);

} // namespace kest
