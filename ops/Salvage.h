// Salvage: every sound entry of a damaged archive copied into a fresh one, the rest named.
//
// The source is read, never written: a plain archive file, a volume set (volumes may be
// missing or damaged), or a container or self-extracting file (found by the archive
// header's magic and read as plain bytes, so a damaged container directory does not
// matter). Entries are found two ways and the findings merged:
//
//  - through the descriptor chain, as a reader finds them: a file entry whose blocks fill
//    its data area and decode to exactly its recorded size is sound;
//  - by scanning the bytes for file information records that frame exactly: a name of
//    sound characters with its terminator and zero bytes behind it, a first block header
//    that carries the block magic, and blocks, each header and payload in bounds, that
//    decode to the recorded size. This finds entries the chain no longer leads to (a
//    damaged descriptor block, bytes inserted or lost ahead of them).
//
// An entry found both ways is one entry. Of two different entries with one name (A-Z
// case-insensitive) the first in storage order is kept, as a conversion would take it,
// unless `keepDuplicates`. Deleted entries are listed and copied only with
// `recoverDeleted`. Kept entries are written with their information record exactly as
// stored and their blocks byte for byte (each block decoded again as it is copied).
//
// What no check can see: the format stores no checksum, so bytes changed inside a raw
// block, or inside compressed data that still decodes to the same length, pass as sound.
//
// Time and memory: the source is read in windows of 1 MiB plus one block at a time; the
// report holds about half a KiB per entry found, nothing else grows with the file.
#pragma once

#include "archive/LongFileData.h"
#include "platform/Export.h"
#include "platform/Result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kest {

struct SalvageOptions {
    bool partial = false;        // keep the sound blocks ahead of the first bad one
    bool keepDuplicates = false; // keep every entry of a name, not only the first
    bool recoverDeleted = false; // copy deleted entries that are sound
    bool overwrite = false;      // the destination may replace an existing regular file
};

// The suffix that marks an entry kept in part.
inline constexpr const char* kSalvagePartialSuffix = ".partial";

enum class SalvageState : std::uint32_t {
    Recovered, // copied whole
    Partial,   // lost, its sound leading blocks kept under `keptAs`
    Lost,      // not copied; `reason` says why
    Deleted,   // a deleted entry, not copied (copied ones are Recovered with `deleted`)
    NotKept,   // sound, but another entry of its name came first
};

struct SalvageEntry {
    SalvageState state = SalvageState::Lost;
    bool hasName = false;    // false: nothing readable names it (see `descriptor`)
    std::string name;        // as stored
    LONG_FILE_DATA record{}; // as stored (zero when !hasName)
    bool deleted = false;    // its descriptor marks it deleted
    bool viaDescriptor = false;
    std::uint32_t blockIndex = 0; // descriptor, when viaDescriptor
    std::uint8_t slot = 0;
    bool viaScan = false;          // the scan found it (where its descriptor does not lead)
    std::int64_t offset = -1;      // logical offset of its record; -1 unknown
    std::uint32_t failedBlock = 0; // 1-based block at fault; 0 none in particular
    std::string reason;            // why it is lost, or empty
    std::string keptAs;            // Partial: the name written
    std::uint32_t keptBlocks = 0;  // Partial: blocks kept
    std::uint32_t keptSize = 0;    // Partial: their raw bytes
};

enum class SalvageIssue;

struct SalvageReport {
    std::string form;                   // "plain", "volumes", "container", "sfx"
    bool headerFound = false;           // an archive header was found
    std::uint64_t headerFileOffset = 0; // where, in the source file
    bool chainIntact = false;           // the descriptor chain loaded whole and sound
    std::string chainProblem;           // why not, when a header was found
    std::vector<std::string> missingVolumes;
    std::vector<SalvageEntry> entries; // storage order (unplaced ones last)
    bool readable = false;             // a header or at least one entry was found
    bool written = false;              // the destination was written
    std::uint64_t bytesRead = 0;       // bytes of the source examined
    // Counts over `entries`.
    std::uint32_t recovered = 0, partial = 0, lost = 0, deleted = 0, notKept = 0;
    // Lost entries counted but not listed: descriptors leading nowhere and damaged records
    // beyond the first 4096 (a hostile file must not cost memory by the descriptor).
    std::uint64_t unlistedLost = 0;
    // Entries written to the destination (whole and partial).
    std::uint32_t writtenEntries = 0;
    // Why nothing was written, when nothing was (see SalvageIssue).
    SalvageIssue issue{}; // SalvageIssue::None
    platform::Result result;
};

// Why a salvage wrote nothing (SalvageReport::issue). The destination's issues come with
// its path in `result`; a system error with its number.
enum class SalvageIssue {
    None = 0,
    SourceMissing,   // the source does not exist (the system's reason in `result`)
    SourceNotOpened, // it cannot be opened or read (the system's reason)
    SourceIsFolder,  // it is a folder, a device, a FIFO, a socket or another kind of
    SourceIsDevice,  // file that is no regular file (never opened)
    SourceIsPipe,
    SourceIsSocket,
    SourceNotRegular,
    NotArchive,            // nothing in it reads as an archive or an entry
    DestinationEmpty,      // the destination path is empty
    DestinationUnexamined, // it cannot be examined (result.systemError)
    DestinationIsLink,     // it is a symbolic link (never written through)
    DestinationNotRegular, // it exists and is no regular file
    DestinationIsFolder,   // it names a folder, not a file
    FolderMissing,         // its folder does not exist
    DestinationIsSource,   // it is the source itself
    DestinationExists,     // it exists and replacing it was not asked
    DestinationIsVolume,   // it is one of the source's volume files
    NotCreated,            // no private folder in its folder (result.systemError)
    NotWritten,            // the archive could not be written (result.status; a failed
                           // flush with its system error)
    NotPutInPlace,         // the rename into place failed (result.systemError)
    SourceChanged,         // the source changed while it was copied (KEST_READ_FAILED)
    Interrupted,           // an interruption was recorded (KEST_ABORTED)
};

struct SalvageRequest {
    std::string source;
    std::string destination; // not used with `analyseOnly`
    SalvageOptions options;
    bool analyseOnly = false; // find what would be kept and lost, write nothing
};

// What a front end may follow while a salvage runs (every call on the calling thread).
class SalvageObserver {
public:
    virtual ~SalvageObserver() = default;
    // The analysis is done (the report's findings stand); the copy starts next unless the
    // request is an analysis alone.
    virtual void Analysed(const SalvageReport& report) { (void)report; }
};

namespace ops {

// Salvages `request.source` into a new plain archive at `request.destination`. The
// destination must not be the source or one of its volume files, is never written
// through a symbolic link and must be a regular file when it exists (and then is replaced
// only with `overwrite`). The archive is written in a private folder made in the
// destination's folder and renamed out relative to that folder's handle only when
// complete (platform/SafeTree.h); on any failure what the run made is removed. The report
// says what was found and done; `issue` and `result` say why nothing was written:
// result.status is 0 (see the entries for what was lost), KEST_NOT_ARCHIVE (8),
// KEST_INPUT_NOT_OPENED (22), KEST_OUTPUT_NOT_CREATED (24: the destination is refused or
// cannot be created), KEST_WRITE_FAILED (6), KEST_READ_FAILED (7) or KEST_ABORTED (25:
// platform::InterruptPending, looked for between blocks).
[[nodiscard]] KEST_API SalvageReport Salvage(const SalvageRequest& request,
                                             SalvageObserver* observer = nullptr);

} // namespace ops

} // namespace kest
