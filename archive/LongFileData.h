// The information record at the start of every file entry's data area.
//
// A file entry is a descriptor of type 1 whose data area begins with this
// 292-byte record: the file's attributes, its three FILETIME times (100 ns
// ticks since 1601-01-01 UTC, low 32 bits first), its size and its name, then
// the file's blocks. The enumeration reads the name and size from it; the
// file-entry layer reads and writes the whole record. Like every on-disk record
// it is a packed little-endian structure, loaded and stored with
// LoadRecord/StoreRecord (platform/Bytes.h), never cast from a file buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kest {

// Room for the entry name including its terminating zero byte: a stored name
// has at most 255 characters.
inline constexpr std::size_t LONG_FILE_NAME_CAPACITY = 256;

#pragma pack(push, 1)

struct LONG_FILE_DATA {
    std::uint32_t attributes;           // Win32 attribute word
    std::uint32_t reserved;             // written as 0, never read
    std::uint64_t creation_time;        // FILETIME
    std::uint64_t last_access_time;     // FILETIME
    std::uint64_t last_write_time;      // FILETIME
    std::uint32_t file_size;            // bytes of the stored file
    char name[LONG_FILE_NAME_CAPACITY]; // NUL-terminated; zero after the terminator when written
};

#pragma pack(pop)

static_assert(sizeof(LONG_FILE_DATA) == 292);
static_assert(offsetof(LONG_FILE_DATA, attributes) == 0);
static_assert(offsetof(LONG_FILE_DATA, reserved) == 4);
static_assert(offsetof(LONG_FILE_DATA, creation_time) == 8);
static_assert(offsetof(LONG_FILE_DATA, last_access_time) == 16);
static_assert(offsetof(LONG_FILE_DATA, last_write_time) == 24);
static_assert(offsetof(LONG_FILE_DATA, file_size) == 32);
static_assert(offsetof(LONG_FILE_DATA, name) == 36);

inline constexpr std::uint32_t LONG_FILE_DATA_SIZE = sizeof(LONG_FILE_DATA);

} // namespace kest
