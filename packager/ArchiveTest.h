// Testing an archive's file entries by decoding every block.
//
// TestArchive is VerifyArchive (archive/ArchiveVerify.h) with every framed block decoded
// by the block codec, the way extraction reads it (a raw capacity of 32768 bytes per
// block): each entry's raw lengths are then summed exactly against its recorded size,
// and an entry whose block does not decode is reported with that block's number and
// status (19). Nothing is written anywhere. Damage inside compressed data that still
// decodes to the right length is not seen: no checksum is stored.
#pragma once

#include "archive/ArchiveVerify.h"
#include "platform/Export.h"

#include <cstdint>

namespace kest {

class CKestArchive;

// Every entry of the archive, in one pass with the overlap check. Statuses as
// VerifyArchive: 0 sound, 7 problems listed in `report`, 8, 4, 17. `visitor`, when
// given, is told of each checked entry as the pass meets it.
[[nodiscard]] KEST_API int TestArchive(CKestArchive* archive, ArchiveVerifyReport& report,
                                       const ArchiveEntryVisitor& visitor = {});

// One entry, by its descriptor. Statuses as VerifyArchiveEntry: 0 sound, the status of
// the entry's first failing block or other problem (listed in `report`), 15, 20, 8, 4, 17.
[[nodiscard]] KEST_API int TestArchiveEntry(CKestArchive* archive, std::uint32_t blockIndex,
                                            std::uint8_t slot, ArchiveVerifyReport& report);

} // namespace kest
