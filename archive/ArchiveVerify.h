// Verification of an archive's file entries in one pass over its descriptors.
//
// VerifyArchive walks the descriptor-block chain on the media from 2620, the way the
// enumeration does, and checks every file entry (type 1) whose data_size can hold the
// 292-byte information record: the name is terminated inside its 256-byte field and not
// empty (what a shifted or zeroed record reads as); the blocks behind the record fill
// the data size exactly (per block a 16-byte header and the payload it announces, no
// empty block, no payload a reader refuses); their raw lengths add up to the record's
// file size, with nothing behind the block at which a reader reaches that size; and no
// entry's data area starts before the end of the data area or descriptor block stored
// ahead of it. Writers only ever append, so in storage order (blocks along the chain,
// slots ascending) data areas and descriptor blocks follow one another without overlap:
// checking each against the end of the sound one before finds every overlap without
// remembering the areas seen.
//
// A type-1 descriptor whose data_size is below 292 is an entry whose writer never
// completed it (an interrupted run leaves those): it is skipped and counted, not a
// problem. Deleted descriptors are not looked at.
//
// The raw length of a raw block is its payload length. A framed block's raw length is
// known only by decoding it: without a decoder the check holds each framed block to
// the bounds every reader enforces (1 to 32768 raw bytes) and reports only what those
// bounds prove; with a decoder (TestArchive in ops/ArchiveTest.h passes the block
// codec) every framed block is decoded and the sums are exact. Damage inside compressed
// data that still decodes to the right length is seen by neither.
//
// Bounded on hostile files: one read per descriptor block, per record and per block
// header (plus one per payload when decoding); an entry that overlaps is not read at
// all; the memory used does not depend on the file; at most
// VERIFY_MAX_LISTED_PROBLEMS problems are kept (all are counted). What enumeration and
// the other classes return is not changed by any of this.
#pragma once

#include "platform/Export.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kest {

class CKestArchive;

// Limits every reader of a file entry holds blocks to: the raw bytes one block may
// yield, and the longest framed payload that is read for decoding.
inline constexpr std::uint32_t VERIFY_MAX_BLOCK_RAW = 32768;
inline constexpr std::uint32_t VERIFY_MAX_FRAMED_PAYLOAD = VERIFY_MAX_BLOCK_RAW + 4096;
// Problems kept in a report; further ones are only counted.
inline constexpr std::size_t VERIFY_MAX_LISTED_PROBLEMS = 256;
// ArchiveProblem::slot of a problem with a descriptor block itself.
inline constexpr int VERIFY_NO_SLOT = -1;

struct ArchiveProblem {
    std::uint32_t blockIndex = 0; // along the chain, 0 for the block at 2620
    int slot = VERIFY_NO_SLOT;    // 0 to 127, or VERIFY_NO_SLOT for the block itself
    bool hasName = false;         // the record was read and its name is terminated
    std::string name;             // the entry's name then, else empty
    // What reading this entry gives: 7 for damage to the structure, 19 a block that
    // does not decode, 23 blocks holding more than the recorded size, or the read's
    // status where the storage could not be read.
    int status = 0;
    std::uint32_t fileBlock = 0; // 1-based number of the entry's block at fault, 0 if none
    std::string text;            // short English description
};

struct ArchiveVerifyReport {
    std::uint32_t descriptorBlocks = 0;   // blocks of the chain walked
    std::uint32_t entriesChecked = 0;     // file entries whose data area was checked
    std::uint32_t entriesSkipped = 0;     // entries never completed (data_size below 292)
    std::uint64_t problemCount = 0;       // every problem found, listed or not
    std::vector<ArchiveProblem> problems; // the first VERIFY_MAX_LISTED_PROBLEMS, in storage order
    bool decoded = false;                 // framed blocks were decoded: the size sums are exact
};

// One checked file entry, as the pass meets it (sound or not): its place, its name
// (empty when none can be read), the record's file size and the status of its first
// problem (0 for a sound entry). Lets a caller build its own list of entries from the
// same pass, without enumerating again.
struct ArchiveEntryInfo {
    std::uint32_t blockIndex = 0;
    std::uint8_t slot = 0;
    bool hasName = false;
    const char* name = "";
    std::uint32_t fileSize = 0;
    int status = 0;
};

// Decodes one framed payload (`length` bytes) into `output` (room for `capacity`
// bytes) and reports the raw bytes in `produced`; 0 on success, else the status to
// report (19 for a block that does not decode).
using FramedBlockDecoder =
    std::function<int(const char* payload, std::uint32_t length, char* output,
                      std::uint32_t capacity, std::uint32_t& produced)>;
using ArchiveEntryVisitor = std::function<void(const ArchiveEntryInfo& entry)>;

struct ArchiveVerifyOptions {
    FramedBlockDecoder decoder;  // empty: framed blocks are held to the bounds only
    ArchiveEntryVisitor visitor; // empty: nobody is told of each entry
};

// The whole pass, as described above; `report` is reset first. Returns 0 when no
// problem was found, 7 when at least one was (the report lists them), 8 for a null
// archive, 4 for an archive that is not open, 17 when the work buffers cannot be had.
[[nodiscard]] KEST_API int VerifyArchive(CKestArchive* archive, ArchiveVerifyReport& report);
[[nodiscard]] KEST_API int VerifyArchive(CKestArchive* archive, const ArchiveVerifyOptions& options,
                                         ArchiveVerifyReport& report);

// The checks of one descriptor's entry alone (the overlap with other entries needs the
// whole pass and is not made). Returns 0 for a sound entry; the status of its problem
// (listed in the report) otherwise; 15 for a block or slot the chain does not have;
// 20 when the descriptor is not a file entry, or is one that was never completed
// (counted in entriesSkipped); 8, 4 and 17 as VerifyArchive.
[[nodiscard]] KEST_API int VerifyArchiveEntry(CKestArchive* archive, std::uint32_t blockIndex,
                                              std::uint8_t slot,
                                              const ArchiveVerifyOptions& options,
                                              ArchiveVerifyReport& report);

} // namespace kest
