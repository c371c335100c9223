// The archive's on-disk records and constants.
//
// An archive is one linear space of logical bytes: a 2080-byte header at 0, a
// 540-byte sub-header at 2080, the first descriptor block (4145 bytes) at 2620,
// then entry data areas and further descriptor blocks in the order they were
// allocated. Records are packed little-endian structures; their sizes and every
// field offset are checked below at compile time. Read them from bytes with
// LoadRecord and write them with StoreRecord (platform/Bytes.h): never cast a
// file buffer to a record pointer. The header and the sub-header, which the
// media layer reads and writes, are defined in media/ArchiveHeader.h; include
// this file for all of them.
#pragma once

#include "media/ArchiveHeader.h"

#include <cstddef>
#include <cstdint>

namespace kest {

inline constexpr std::int64_t FIRST_BLOCK_OFFSET = 2620;

inline constexpr std::uint32_t DESCRIPTORS_PER_BLOCK = 128;

inline constexpr std::uint32_t DESCRIPTOR_TYPE_DELETED = 0;
inline constexpr std::uint32_t DESCRIPTOR_TYPE_FILE = 1;

#pragma pack(push, 1)

struct DESCRIPTOR_BLOCK_HEADER {
    std::uint8_t reserved[40];
    std::int64_t next_block_offset;
    std::uint8_t used_count;
};

struct DESCRIPTOR {
    std::uint8_t reserved[16];
    std::uint32_t type;
    std::uint32_t data_size;
    std::int64_t data_offset;
};

struct DESCRIPTOR_BLOCK {
    DESCRIPTOR_BLOCK_HEADER header;
    DESCRIPTOR slots[DESCRIPTORS_PER_BLOCK];
};

#pragma pack(pop)

static_assert(sizeof(DESCRIPTOR_BLOCK_HEADER) == 49);
static_assert(offsetof(DESCRIPTOR_BLOCK_HEADER, next_block_offset) == 40);
static_assert(offsetof(DESCRIPTOR_BLOCK_HEADER, used_count) == 48);

static_assert(sizeof(DESCRIPTOR) == 32);
static_assert(offsetof(DESCRIPTOR, type) == 16);
static_assert(offsetof(DESCRIPTOR, data_size) == 20);
static_assert(offsetof(DESCRIPTOR, data_offset) == 24);

static_assert(sizeof(DESCRIPTOR_BLOCK) == 4145);
static_assert(offsetof(DESCRIPTOR_BLOCK, slots) == 49);

inline constexpr std::uint32_t DESCRIPTOR_BLOCK_SIZE = sizeof(DESCRIPTOR_BLOCK);
inline constexpr std::int64_t FIRST_DATA_OFFSET = FIRST_BLOCK_OFFSET + DESCRIPTOR_BLOCK_SIZE;

// Logical offset of slot `slot` of the block at `blockOffset`.
constexpr std::int64_t SlotOffset(std::int64_t blockOffset, std::uint32_t slot) {
    return blockOffset + static_cast<std::int64_t>(sizeof(DESCRIPTOR_BLOCK_HEADER)) +
           static_cast<std::int64_t>(sizeof(DESCRIPTOR)) * slot;
}
static_assert(SlotOffset(FIRST_BLOCK_OFFSET, 0) == 2669);

} // namespace kest
