// Step: room for the temporary copies and the new archive, before any work.
#include "archive/Records.h"
#include "ops/conversion/Run.h"
#include "ops/conversion/Staging.h"
#include "ops/conversion/Wording.h"
#include "platform/FileSystem.h"

namespace kest::conversion {

namespace {

// Bytes of the new archive beyond its tables' data: volume header, header,
// sub-header and the first descriptor block (40 entries fit in it).
constexpr std::uint64_t kArchiveOverhead = 12 + 2080 + 540 + 4145;

} // namespace

Failure Run::CheckRoom(const StagedDestination& staging) {
    std::uint64_t copies = 0;
    std::uint64_t archive = kArchiveOverhead;
    for (const FoundTable& t : tables_) {
        if (t.present) {
            copies += t.fileSize;
            // Each block stored raw at worst, with its 16-byte header.
            archive += sizeof(LONG_FILE_DATA) + t.fileSize + 16 * (t.fileSize / 16384 + 1);
        }
    }
    const std::string stagingDir = staging.directory();
    const bool shared = platform::SameFileSystem(o_.tempDirectory, stagingDir);
    const auto check = [&](const std::string& dir, std::uint64_t need) -> Failure {
        std::uint64_t free = 0;
        if (!platform::FreeSpace(dir, free) || free >= need) {
            return std::nullopt; // a file system that cannot say is not refused
        }
        return Fail(ConversionFailure::NoSpace, platform::Result::Failure(0, 0, dir, "check room"),
                    "Error: not enough free space for the conversion of " + Quote(o_.source) +
                        ": " + std::to_string(need) + " bytes needed on the file system of " +
                        Quote(dir == stagingDir ? FolderOf(target_) : dir) + ", " +
                        std::to_string(free) + " available");
    };
    if (shared) {
        return check(stagingDir, copies + archive);
    }
    if (auto r = check(o_.tempDirectory, copies)) {
        return r;
    }
    return check(stagingDir, archive);
}

} // namespace kest::conversion
