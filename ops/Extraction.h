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
// ops::Extract is the workflow: it takes a request, tells an observer about the run as it
// goes (the packager, each entry, the questions), throws nothing, and returns a report
// whose Result carries the run's outcome with its reason. ExtractEntries is the same run
// with the observer's calls given as callbacks and the outcome as an int status.
#pragma once

#include "archive/LongFileData.h"
#include "platform/Export.h"
#include "platform/Result.h"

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

// Why an entry was Refused, or the step where it Failed; DescribeExtractProblem words it.
enum class ExtractProblem {
    None,
    UnsafeName,     // refused: the name would lead out of the folder
    Link,           // refused: result.path is a symbolic link
    NotAFolder,     // refused: result.path, on the way, is `blocker`, not a folder
    NotReplaceable, // refused: the output path is `blocker` (a folder, a FIFO, a device...)
    ArchiveItself,  // refused: the output path is the archive being read
    Folder,         // failed: the folder result.path cannot be made or opened
    Examine,        // failed: result.path cannot be examined
    Create,         // failed: no new file can be made in the folder result.path
    Transfer,       // failed: the entry's data (block failedBlock) did not reach the file
    Place,          // failed: the complete new file could not be put in place
    Aborted,        // failed: AbortOperation stopped the transfer
};

struct ExtractEntryResult {
    std::string name;       // the stored name (backslashes), as recorded
    std::string outputPath; // the local path it was written to or would have been
    std::uint32_t blockIndex = 0;
    std::uint8_t slot = 0;
    std::uint32_t size = 0; // the recorded size
    ExtractOutcome outcome = ExtractOutcome::Failed;
    bool replaced = false; // Extracted over an existing file
    bool existed = false;  // a regular file was at the output path (it stays on a failure)
    // Success for Extracted and Kept. Else made where it happened: the status (24 for a
    // refusal, the transfer's status for a failure), the system's error number behind a
    // failure (0 for none), the path concerned and what was being done.
    platform::Result result;
    ExtractProblem problem = ExtractProblem::None;
    std::string blocker;           // what is in the way, in words ("a FIFO (named pipe)")
    std::uint32_t failedBlock = 0; // the entry's data block (1-based) where it failed, 0 none
};

// ExtractEntries' request and observer in one: the observer's calls as callbacks.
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

namespace ops {

struct ExtractRequest {
    CKestArchive* archive = nullptr; // open; read only
    // The path the archive was opened from: its file and the volume files of its set are
    // never written to (the same file by identity, whatever the name). Empty: not checked.
    std::string archivePath;
    // A local path; created, with its parents, when missing; "" is the current folder.
    std::string targetDirectory;
    // Patterns of archive/EntryPattern.h; empty selects every entry.
    std::vector<std::string> patterns;
    OverwritePolicy overwrite = OverwritePolicy::Ask;
    // Stop at the first entry that is Failed (the default goes on with the next).
    bool stopOnFailure = false;
    // Keep every entry's result in the report. Off, only the observer sees them and the
    // memory used does not grow with the number of entries.
    bool recordEntries = false;
};

// What a front end hears while the extraction runs, on the calling thread. Every call
// has a default that does nothing (a question is answered None: existing files are kept).
class KEST_API ExtractObserver {
public:
    virtual ~ExtractObserver();
    // Once with the packager that does the transfers, bound to the archive, before the
    // first entry: the place to set the library's progress notification (SetAsyncNotify)
    // and to keep a pointer for GetCurrentFileStatus and AbortOperation.
    virtual void OnPackager(CFilePackager& packager);
    // Once with the same packager when the last transfer is over (also after a failure
    // or an abort), before the packager is destroyed: the place to stop the notification
    // and whatever waits on it.
    virtual void OnPackagerDone(CFilePackager& packager);
    // Under OverwritePolicy::Ask, for an existing file: its output path and the stored
    // record of the entry that would replace it.
    virtual OverwriteAnswer AskOverwrite(const std::string& outputPath,
                                         const LONG_FILE_DATA& stored);
    // After every selected entry, with its result.
    virtual void OnEntry(const ExtractEntryResult& result);
};

struct ExtractReport {
    // Success when every selected entry was Extracted or Kept (also when none was
    // selected: see unmatchedPatterns). Else, with its reason: 10 an invalid pattern
    // (nothing is done), 4 the archive is not open, 24 the target folder cannot be made
    // or opened or is not a folder (the system's reason and the path), 25 aborted
    // (AbortOperation on the packager: the entry in transfer is removed, the rest is not
    // done), the result of the first entry that was Refused or Failed, and otherwise the
    // enumeration's status (7) when the entry chain is damaged (the entries before the
    // damage are done).
    platform::Result result;
    // Every selected entry, in storage order (empty unless recordEntries is on).
    std::vector<ExtractEntryResult> entries;
    std::uint32_t extracted = 0;
    std::uint32_t kept = 0;
    std::uint32_t refused = 0;
    std::uint32_t failed = 0;
    std::uint64_t bytesExtracted = 0;
    // Patterns that selected no entry, in the order given.
    std::vector<std::string> unmatchedPatterns;

    // How many selected entries were seen (all four outcomes).
    std::uint32_t Seen() const { return extracted + kept + refused + failed; }
};

// Extracts the selected entries of the request's archive into its target folder, as
// described at the top of this file. Throws nothing.
[[nodiscard]] KEST_API ExtractReport Extract(const ExtractRequest& request,
                                             ExtractObserver& observer);

} // namespace ops

// The report of ExtractEntries (its result's status is the one returned).
using ExtractSummary = ops::ExtractReport;

// ops::Extract of `archive` (open) into `targetDirectory` with the options' callbacks as
// the observer. Returns the report's status (0, or one of those ExtractReport names);
// `summary` is filled in every case.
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
// Failed: what is in the way and where, or the step, the path, the block, the status
// and the system's reason, and what became of the file at the name.
KEST_API std::string DescribeExtractProblem(const ExtractEntryResult& result);

// The output path of `storedName` below `targetDirectory`: the folder, a native
// separator unless it ends in one, and the name with native separators.
KEST_API std::string OutputPathFor(const std::string& targetDirectory,
                                   const std::string& storedName);

} // namespace kest
