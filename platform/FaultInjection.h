// A test seam that makes the Nth file operation of one kind fail.
//
// The file services count every read, write, flush, rename and create; when a test
// has armed a fault for a kind, the call with that number fails as the system
// would with EIO (Windows: ERROR_WRITE_FAULT), without touching the file.
// Nothing in the shipped programs arms it: it is inert unless a test calls
// ArmFault, and the counters cost one atomic increment per call.
#pragma once

#include "platform/Export.h"

#include <cstdint>

namespace kest::platform {

enum class FaultOp : int {
    Write = 0,  // File::Write
    Flush = 1,  // File::Flush, FlushFileToDisk, FlushDirectory
    Rename = 2, // MoveFileReplacing, ReplaceFileKeeping
    Create = 3, // File::Open that may create, MakeDirectory, MakeUniqueDirectory
    Read = 4,   // File::Read, File::ReadAt
};
inline constexpr int kFaultOpCount = 5;

// Resets every counter to 0 and arms `op` to fail its `nth` call (1-based)
// counted from now; nth 0 disarms.
KEST_API void ArmFault(FaultOp op, std::uint64_t nth);
// Disarms and resets every counter.
KEST_API void DisarmFaults();
// Calls of `op` since the last ArmFault / DisarmFaults.
KEST_API std::uint64_t FaultCallCount(FaultOp op);
// Whether the armed fault has fired since it was armed.
KEST_API bool FaultFired();

// Used by the backends: counts one call of `op`; true when it must fail.
KEST_API bool FaultHit(FaultOp op);

} // namespace kest::platform
