// Stored form of one block of a file entry.
#include "packager/FileBlocks.h"

#include <cstring>

#include "platform/Bytes.h"
#include "platform/Status.h"

namespace kest::file_blocks {

int Encode(CBlockCodec& codec, const char* data, std::uint32_t length, char* out,
           std::uint32_t& blockLength) {
    // The codec writes straight behind the space left for the header, so header and payload are
    // contiguous without another copy.
    char* payload = out + FILE_BLOCK_HEADER_SIZE;
    std::uint32_t framed = length + SCRATCH_SLACK;
    if (codec.CompressBlock(data, length, payload, framed) != BLOCK_OK) {
        return KEST_COMPRESS_FAILED;
    }
    // A tie is stored raw. With 1000 raw bytes, a framed size of 700 gives a block of 716 bytes,
    // while 1000 gives a raw block of 1016.
    const bool compressed = framed < length;
    FILE_BLOCK_HEADER header{};
    header.signature = FILE_BLOCK_SIGNATURE;
    header.flag = compressed ? FILE_BLOCK_FRAMED : FILE_BLOCK_RAW;
    header.payload_length = compressed ? framed : length;
    header.reserved = 0;
    StoreRecord(out, header);
    // The copy overwrites the discarded framed attempt. An empty block skips it, as `data` may
    // then be null.
    if (!compressed && length != 0) {
        std::memcpy(payload, data, length);
    }
    blockLength = FILE_BLOCK_HEADER_SIZE + header.payload_length;
    return KEST_OK;
}

int ReadPayload(CKestDescriptor& entry, Cursor& cursor, std::uint32_t capacity, bool lookAhead,
                char* payload, FILE_BLOCK_HEADER& header, std::int64_t& after) {
    std::int64_t position = 0;
    int status = entry.GetDataPointer(position);
    if (status != KEST_OK) {
        return status;
    }
    after = position;
    // A pending header was read together with the previous payload, so the entry already stands at
    // this payload and `position` needs no step.
    if (cursor.pending) {
        header = cursor.next;
        cursor.pending = false;
    } else {
        char headerBytes[FILE_BLOCK_HEADER_SIZE];
        status = entry.Read(headerBytes, FILE_BLOCK_HEADER_SIZE);
        if (status != KEST_OK) {
            return status;
        }
        LoadRecord(header, headerBytes);
        position += FILE_BLOCK_HEADER_SIZE;
        after = position;
    }
    // The payload length comes from the archive: it must fit the room this call promises.
    const std::uint64_t room =
        IsFramed(header) ? std::uint64_t{capacity} + 2 * SCRATCH_SLACK : std::uint64_t{capacity};
    if (header.payload_length > room) {
        return KEST_DECOMPRESS_FAILED;
    }
    const std::uint32_t length = header.payload_length;
    const std::int64_t end = position + length;
    // With the payload at 16 and 700 bytes long, `end` is 716, and the joint read needs a recorded
    // size of at least 732.
    if (lookAhead && end + FILE_BLOCK_HEADER_SIZE <= std::int64_t{entry.GetSize()}) {
        if (entry.Read(payload, length + FILE_BLOCK_HEADER_SIZE) == KEST_OK) {
            LoadRecord(cursor.next, payload + length);
            cursor.pending = true;
            // The entry itself now stands one header further on; `after` leaves that header out.
            after = end;
            return KEST_OK;
        }
    }
    status = entry.Read(payload, length);
    if (status != KEST_OK) {
        return status;
    }
    after = end;
    return KEST_OK;
}

int Decode(CBlockCodec& codec, const FILE_BLOCK_HEADER& header, const char* payload, char* output,
           std::uint32_t capacity, std::uint32_t& produced) {
    // Goes in as the room available and comes back as the decoded size. `produced` is set only on
    // success.
    std::uint32_t length = capacity;
    if (codec.DecompressBlock(payload, header.payload_length, output, length) != BLOCK_OK ||
        length > capacity) {
        return KEST_DECOMPRESS_FAILED;
    }
    produced = length;
    return KEST_OK;
}

} // namespace kest::file_blocks
