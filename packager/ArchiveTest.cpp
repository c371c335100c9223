/*
 * Runs the archive verification with a real block decoder plugged in, so that framed blocks are
 * decoded and not just measured. Both entry points go through WithCodec, which builds the options
 * and hands them to the verification call it is given. The assertions stop the build when the
 * verification's own copies of the packager's limits and header layout drift from the real ones.
 */
#include "packager/ArchiveTest.h"

#include "compress/CBlockCodec.h"
#include "packager/CFilePackager.h"
#include "packager/CLongFileDescriptor.h"
#include "platform/Status.h"

#include <cstddef>
#include <functional>

namespace kest {

// The verification reads blocks with the limits of the file-entry layer and of
// extraction, whose layout it cannot include.
static_assert(VERIFY_MAX_BLOCK_RAW == PACKAGER_TRANSFER_SIZE);
static_assert(VERIFY_MAX_FRAMED_PAYLOAD == PACKAGER_TRANSFER_SIZE + 2 * SCRATCH_SLACK);
static_assert(offsetof(FILE_BLOCK_HEADER, flag) == 4);
static_assert(offsetof(FILE_BLOCK_HEADER, payload_length) == 8);
static_assert(FILE_BLOCK_HEADER_SIZE == 16 && FILE_BLOCK_FRAMED == 1);

namespace {

// Decodes framed blocks as ReadCompressedBlock does: any codec failure is 19.
int WithCodec(const ArchiveEntryVisitor& visitor,
              const std::function<int(const ArchiveVerifyOptions&)>& run) {
    // One codec serves every block of the run. The decoder holds it by reference, so the options
    // must not be used after this function returns.
    CBlockCodec codec;
    ArchiveVerifyOptions options;
    options.visitor = visitor;
    options.decoder = [&codec](const char* payload, std::uint32_t length, char* output,
                               std::uint32_t capacity, std::uint32_t& produced) {
        std::uint32_t room = capacity;
        // room goes in as the space available and comes back as the length decoded; a length above
        // capacity is refused even when the codec reports success.
        if (codec.DecompressBlock(payload, length, output, room) != BLOCK_OK || room > capacity) {
            return static_cast<int>(KEST_DECOMPRESS_FAILED);
        }
        produced = room;
        return static_cast<int>(KEST_OK);
    };
    return run(options);
}

} // namespace

int TestArchive(CKestArchive* archive, ArchiveVerifyReport& report,
                const ArchiveEntryVisitor& visitor) {
    return WithCodec(visitor, [&](const ArchiveVerifyOptions& options) {
        return VerifyArchive(archive, options, report);
    });
}

int TestArchiveEntry(CKestArchive* archive, std::uint32_t blockIndex, std::uint8_t slot,
                     ArchiveVerifyReport& report) {
    // The empty visitor means nobody is told of the entry; the result is only in the status and
    // the report.
    return WithCodec({}, [&](const ArchiveVerifyOptions& options) {
        return VerifyArchiveEntry(archive, blockIndex, slot, options, report);
    });
}

} // namespace kest
