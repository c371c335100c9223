// One block of a file entry, in and out of its stored form, for every reader and writer.
//
// CLongFileDescriptor's own block calls and the packager's transfers (on the calling thread or
// on block workers) share these steps, so that every path stores and accepts exactly the same
// bytes. Encoding turns raw bytes into the 16-byte block header and its payload, contiguous, so
// a block goes to the archive in one write. Reading takes a block header and its payload and,
// where the entry's recorded data size says another block follows, the next block's header in
// the same read; the cursor keeps that header for the next block. Decoding turns a payload back
// into raw bytes. The codec is the caller's: one per thread.
#pragma once

#include <cstdint>

#include "compress/CBlockCodec.h"
#include "packager/CLongFileDescriptor.h"

namespace kest::file_blocks {

// Room Encode needs for a block of `length` raw bytes: header, and the encoder's capacity of
// length + 2048 plus the magic (within the length + 4096 of a scratch buffer).
constexpr std::uint32_t EncodeRoom(std::uint32_t length) {
    return length + 2 * SCRATCH_SLACK;
}

// Room ReadPayload needs for a capacity: the largest framed payload accepted (capacity + 4096)
// and the next block's header behind it.
constexpr std::uint32_t PayloadRoom(std::uint32_t capacity) {
    return capacity + 2 * SCRATCH_SLACK + FILE_BLOCK_HEADER_SIZE;
}

// Writes the stored form of `length` raw bytes into `out` (EncodeRoom(length) bytes): the
// header, then the framed block when it is strictly shorter than `length`, else a copy of the
// raw bytes. `blockLength` is then 16 + payload length. 18 when the codec refuses the input (a
// null pointer with a nonzero length, or more than 65535 bytes); else 0.
int Encode(CBlockCodec& codec, const char* data, std::uint32_t length, char* out,
           std::uint32_t& blockLength);

// Look-ahead of a reader that takes the blocks of one entry in order.
struct Cursor {
    FILE_BLOCK_HEADER next{}; // header of the block at the position, when pending
    bool pending = false;
};

// Reads the block at the entry's position: its header (from the cursor when pending) and its
// payload into `payload` (PayloadRoom(capacity) bytes). With `lookAhead`, when the entry's
// recorded data size holds another header behind the payload, that header comes in the same
// read and waits in the cursor (a read that fails then is made again without it, so a wrong
// data size costs nothing but the second read). `after` is the position a reader without
// look-ahead is left at: behind the payload on success, behind the header when the payload is
// refused or not read, unchanged when the header is not read. 19 when the payload is longer than
// the capacity (raw) or capacity + 4096 (framed), nothing read past the header; the entry's read
// failures unchanged.
int ReadPayload(CKestDescriptor& entry, Cursor& cursor, std::uint32_t capacity, bool lookAhead,
                char* payload, FILE_BLOCK_HEADER& header, std::int64_t& after);

// Whether a block's payload is a framed block that needs decoding (flag 1); any other flag
// means the payload is the raw bytes.
inline bool IsFramed(const FILE_BLOCK_HEADER& header) {
    return header.flag == FILE_BLOCK_FRAMED;
}

// Decodes a framed payload into `output` (room for `capacity` bytes); `produced` is the number
// of raw bytes. 19 when it does not decode into the capacity.
int Decode(CBlockCodec& codec, const FILE_BLOCK_HEADER& header, const char* payload, char* output,
           std::uint32_t capacity, std::uint32_t& produced);

} // namespace kest::file_blocks
