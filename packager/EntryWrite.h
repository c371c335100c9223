// Writing one entry into a file that the caller opened.
//
// CFilePackager::ExtractFileFromArchive opens the path it is given itself. A caller
// that must decide where and how the file is made (a private file created below a
// folder handle, renamed over its final name only when complete) opens the file and
// hands it here: the entry is decoded into it block by block through the packager's
// own workers, progress notification and abort request, exactly as the packager's own
// extraction does, and the stored times are set through the file. The caller names the
// path to publish as the current file (GetCurrentFileStatus), normally the final name,
// not the private one. Internal to the library.
#pragma once

#include "archive/LongFileData.h"
#include "platform/Result.h"

#include <cstdint>
#include <string>

namespace kest {

class CFilePackager;
namespace platform {
class File;
}

// Where an entry's transfer stopped.
struct EntryWriteFailure {
    platform::Result result;   // status, the system's error number, the file's path
    std::uint32_t block = 0;   // the entry's data block (1-based) where it failed; 0 none
    std::uint64_t written = 0; // bytes in the file when it stopped
};

// Opens the file entry at (blockIndex, slot) of the packager's archive and writes its
// contents into `file` (open for writing, at position 0), then sets the stored times
// through it. `record` gets the entry's record. Returns 0 or the status of the packager's
// core extraction: 8 unbound, 4 archive not open, 20 not a file entry, the open's
// statuses, 6 the file cannot be written in full (failure.result.systemError says why),
// 19 a block that does not decode, 23 more data than the recorded size, 25 aborted (the
// request is cleared), and ReadCompressedBlock's statuses. On a failure the file holds
// the bytes written so far; what becomes of it is the caller's choice.
[[nodiscard]] int WriteEntryToFile(CFilePackager& packager, std::uint32_t blockIndex,
                                   std::uint8_t slot, platform::File& file,
                                   const std::string& publishedPath, LONG_FILE_DATA& record,
                                   EntryWriteFailure& failure);

} // namespace kest
