// Extraction of many entries into one folder, as a user-facing tool does it.
//
// ExtractEntries takes the file entries of an open archive, in storage order, whose
// stored names match any of a set of patterns (the name-pattern rules of
// archive/EntryPattern.h, matched against the whole stored name with its backslashes;
// no pattern selects every entry), and writes each into a target folder through
// CFilePackager::ExtractFileFromArchive by place, so the stored attributes and the
// three times are restored and the subdirectories the name holds are created. Around
// that transfer it keeps the folder safe and asks before it replaces anything:
//
//  * A stored name never leads out of the folder: an absolute name, a drive or a
//    network name, a ".." part (and the forms Windows reads as ".."), a ':' in a part
//    (a drive or an alternate stream on Windows), an empty name, a name that ends in
//    a separator, and on Windows a part that names a device (CON, NUL, COM1, ...) are
//    refused and nothing is written for them.
//  * Links are never followed: when the target folder's own subfolders on the way to
//    the output file, or the output file itself, are a symbolic link (or any reparse
//    point on Windows), the entry is refused; the link stays as it is.
//  * An existing output file is replaced only as the overwrite policy says. With the
//    policy Ask, the callback is asked (Yes / No / All / None: All and None answer
//    every later question as well); without a callback, existing files are kept. A
//    kept file is reported with its path, so that the caller can list it.
//
// The function throws nothing and returns an int status like the library's other
// operations; per-entry outcomes are in the result list.
#pragma once

#include "archive/LongFileData.h"
#include "platform/Export.h"

#include <cstdint>
#include <functional>
#include <string>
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
    Refused,   // the stored name would leave the folder, or a link is on the way
    Failed,    // the transfer failed; `status` says why (a partly written file may stay)
};

struct ExtractEntryResult {
    std::string name;       // the stored name (backslashes), as recorded
    std::string outputPath; // the local path it was written to or would have been
    std::uint32_t blockIndex = 0;
    std::uint8_t slot = 0;
    std::uint32_t size = 0; // the recorded size
    ExtractOutcome outcome = ExtractOutcome::Failed;
    int status = 0; // 0 for Extracted and Kept; 24 for Refused; the transfer's status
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
};

struct ExtractSummary {
    std::vector<ExtractEntryResult> entries; // every selected entry, in storage order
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

// The output path of `storedName` below `targetDirectory`: the folder, a native
// separator unless it ends in one, and the name with native separators.
KEST_API std::string OutputPathFor(const std::string& targetDirectory,
                                   const std::string& storedName);

} // namespace kest
