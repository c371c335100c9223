// The archive's header records, the part of the archive that the media layer
// reads and writes itself.
//
// The 2080-byte ARCHIVE_HEADER sits at logical offset 0 and the 540-byte
// ARCHIVE_SUB_HEADER at 2080. Both are packed little-endian structures whose
// sizes and field offsets are checked below at compile time; read and write
// them with LoadRecord / StoreRecord (platform/Bytes.h). Users include
// archive/Records.h, which includes this file with the descriptor records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kest {

inline constexpr std::uint32_t ARCHIVE_MAGIC = 0x1a2b3c4d;
inline constexpr std::uint32_t ARCHIVE_VERSION = 1;
inline constexpr std::uint32_t ARCHIVE_REVISION = 0;

inline constexpr std::uint32_t FLAG_SPANNED = 0x00000001;
inline constexpr std::uint32_t FLAG_SELF_EXTRACTING = 0x00000080;

inline constexpr std::int64_t ARCHIVE_HEADER_OFFSET = 0;
inline constexpr std::int64_t SUB_HEADER_OFFSET = 2080;
// Offset of the volume name inside the header and the room it has (to 2079).
inline constexpr std::size_t VOLUME_NAME_OFFSET = 800;
inline constexpr std::size_t VOLUME_NAME_CAPACITY = 1280;

#pragma pack(push, 1)

struct ARCHIVE_HEADER {
    std::uint32_t magic;
    std::uint32_t flags;
    std::uint8_t reserved1[4];
    std::uint32_t version;
    std::uint32_t revision;
    std::uint8_t reserved2[768];
    std::uint32_t volume_size;
    std::uint8_t reserved3[8];
    char volume_name[VOLUME_NAME_CAPACITY]; // NUL-terminated; reserved after the terminator
};

struct ARCHIVE_SUB_HEADER {
    std::uint8_t reserved[512];
    std::uint32_t block_count;
    std::int64_t last_block_offset;
    std::int64_t end_offset;
    std::uint32_t last_block_used;
    std::uint32_t last_block_index;
};

#pragma pack(pop)

static_assert(sizeof(ARCHIVE_HEADER) == 2080);
static_assert(offsetof(ARCHIVE_HEADER, magic) == 0);
static_assert(offsetof(ARCHIVE_HEADER, flags) == 4);
static_assert(offsetof(ARCHIVE_HEADER, version) == 12);
static_assert(offsetof(ARCHIVE_HEADER, revision) == 16);
static_assert(offsetof(ARCHIVE_HEADER, volume_size) == 788);
static_assert(offsetof(ARCHIVE_HEADER, volume_name) == VOLUME_NAME_OFFSET);

static_assert(sizeof(ARCHIVE_SUB_HEADER) == 540);
static_assert(offsetof(ARCHIVE_SUB_HEADER, block_count) == 512);
static_assert(offsetof(ARCHIVE_SUB_HEADER, last_block_offset) == 516);
static_assert(offsetof(ARCHIVE_SUB_HEADER, end_offset) == 524);
static_assert(offsetof(ARCHIVE_SUB_HEADER, last_block_used) == 532);
static_assert(offsetof(ARCHIVE_SUB_HEADER, last_block_index) == 536);

} // namespace kest
