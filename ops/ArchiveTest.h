// Testing an archive's file entries by decoding every block.
//
// TestArchive is VerifyArchive (archive/ArchiveVerify.h) with every framed block decoded
// by the block codec, the way extraction reads it (a raw capacity of 32768 bytes per
// block): each entry's raw lengths are then summed exactly against its recorded size,
// and an entry whose block does not decode is reported with that block's number and
// status (19). On top of the verification it reads each descriptor block once more and
// reports every used slot whose type is neither 1 (file entry) nor 0 (deleted): the
// enumeration never reports such a slot, so its entry would vanish without a word.
// Nothing is written anywhere.
//
// What no test can see: the format stores no checksum, so changed bytes inside a raw
// block are never noticed, and damage inside compressed data that still decodes to the
// right length neither. The summary therefore says how many bytes of the sound entries
// came from raw blocks (not checked at all) and how many from decoded framed blocks.
#pragma once

#include "archive/ArchiveVerify.h"
#include "platform/Export.h"

#include <cstdint>
#include <functional>

namespace kest {

class CKestArchive;

// Every entry of the archive, in one pass with the overlap check. Statuses as
// VerifyArchive: 0 sound, 7 problems listed in `report`, 8, 4, 17. `visitor`, when
// given, is told of each checked entry as the pass meets it.
[[nodiscard]] KEST_API int TestArchive(CKestArchive* archive, ArchiveVerifyReport& report,
                                       const ArchiveEntryVisitor& visitor = {});

// What the streamed test found, counted; nothing is listed.
struct ArchiveTestSummary {
    std::uint32_t descriptorBlocks = 0; // blocks of the chain walked
    std::uint32_t entriesChecked = 0;   // file entries whose data area was checked
    std::uint32_t entriesSound = 0;     // of those, the ones without a problem
    std::uint32_t entriesSkipped = 0;   // entries never completed (data_size below 292)
    std::uint32_t undefinedSlots = 0;   // used slots of a type neither 0 nor 1
    std::uint64_t problemCount = 0;     // every problem found
    // Bytes of the sound entries, by where they came from: raw blocks, which nothing in
    // the format can check, and framed blocks that decoded to the lengths they must have.
    std::uint64_t rawBytes = 0;
    std::uint64_t decodedBytes = 0;
};

struct ArchiveTestVisitor {
    // Each checked entry as the pass meets it, with its problem (null for a sound entry;
    // valid during the call only). Every problem of an entry comes this way, however
    // many there are, with the entry's name whenever its record can be read.
    std::function<void(const ArchiveEntryInfo& entry, const ArchiveProblem* problem)> entry;
    // Every problem that belongs to no checked entry, in the order found: descriptor
    // blocks, slots above a block's count, used slots of an undefined type.
    std::function<void(const ArchiveProblem& problem)> problem;
};

// The same test, streamed: nothing is kept but the counts, so the memory used does not
// depend on the archive. Statuses as above (7 when any problem was found).
[[nodiscard]] KEST_API int TestArchive(CKestArchive* archive, const ArchiveTestVisitor& visitor,
                                       ArchiveTestSummary& summary);

// One entry, by its descriptor. Statuses as VerifyArchiveEntry: 0 sound, the status of
// the entry's first failing block or other problem (listed in `report`), 15, 20, 8, 4, 17.
[[nodiscard]] KEST_API int TestArchiveEntry(CKestArchive* archive, std::uint32_t blockIndex,
                                            std::uint8_t slot, ArchiveVerifyReport& report);

} // namespace kest
