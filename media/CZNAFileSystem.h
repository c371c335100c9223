// A small flat file system inside one file: the container.
//
// A container is a 20-byte ZNA_HEADER, a chain of 1548-byte ZNA_DIR_BLOCKs of
// 32 ZNA_DIR_ENTRYs each, and the data of each entry, all appended one after
// another. It starts at offset 0 of its file, or, behind an executable stub
// ("MZ" at 0), at 1024 x the 16-bit word at file offset 18. Every offset stored
// in the format or passed to these calls is relative to that base. New entry
// data starts at the end of the file; an entry grows only while its data ends
// the file. Nothing is ever deleted or renamed.
//
// CZNAFileSystem attaches to one container file at a time and serves up to 20
// open entries through handles 0..19, each with its own 8192-byte read cache,
// all held inside the object (opening allocates nothing). The calls imitate
// the C runtime's low-level file calls: they return a handle, count or 0, -1
// for a refused call or a format error, and the C library's error number (a
// positive value) when a positioned read or write of the container file fails.
// ZNAcreat is the exception: its every failure is -1, so that no error number
// can pass for a handle; ZNAlastError() tells the error number behind any
// failed call. Names are found through MatchName (media/NamePattern.h), so they
// compare without regard to the case of A to Z.
//
// Everything read from the file is checked: names are bounded by their 28
// bytes, a directory chain must run forward through whole blocks inside the
// file (a chain that loops or leaves the file ends with -1), and reads never
// deliver bytes the file does not hold.
//
// One object serves one thread. The directory is not cached: each open,
// create and search rereads the header and blocks from the file.
#pragma once

#include "platform/Export.h"
#include "platform/Result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kest {

inline constexpr std::uint32_t ZNA_VERSION = 0x00010000;
inline constexpr std::uint32_t ZNA_HEADER_ONE = 1;
inline constexpr std::uint32_t ZNA_ENTRIES_PER_BLOCK = 32;
inline constexpr std::size_t ZNA_NAME_SIZE = 28; // 27 bytes and the NUL
inline constexpr int ZNA_MAX_HANDLES = 20;
inline constexpr std::uint32_t ZNA_CACHE_SIZE = 8192;
inline constexpr std::uint32_t ZNA_DIRECT_READ = 4096; // reads this long bypass the cache
inline constexpr std::uint32_t ZNA_STUB_UNIT = 1024;   // container base = unit x word at 18
inline constexpr std::size_t ZNA_STUB_WORD_OFFSET = 18;

#pragma pack(push, 1)

struct ZNA_HEADER {
    char magic[4];             // "ZNAF"
    std::uint32_t version;     // ZNA_VERSION
    std::uint32_t first_block; // offset of the first directory block, 0 while none
    std::uint32_t reserved;    // 0
    std::uint32_t one;         // ZNA_HEADER_ONE
};

struct ZNA_DIR_ENTRY {
    char name[ZNA_NAME_SIZE]; // NUL-terminated; first byte 0 marks a free entry
    std::uint32_t length;     // data length in bytes
    std::uint32_t reserved1;
    std::uint16_t value;  // given at creation, reported by searches
    std::uint16_t type;   // non-zero, given at creation; searches filter on it
    std::uint32_t offset; // offset of the entry's data
    std::uint32_t reserved2;
};

struct ZNA_DIR_BLOCK {
    char magic[4];            // "ZDIR"
    std::uint32_t next_block; // 0 for the last block
    std::uint32_t reserved;
    ZNA_DIR_ENTRY entries[ZNA_ENTRIES_PER_BLOCK];
};

#pragma pack(pop)

static_assert(sizeof(ZNA_HEADER) == 20);
static_assert(offsetof(ZNA_HEADER, version) == 4);
static_assert(offsetof(ZNA_HEADER, first_block) == 8);
static_assert(offsetof(ZNA_HEADER, reserved) == 12);
static_assert(offsetof(ZNA_HEADER, one) == 16);

static_assert(sizeof(ZNA_DIR_ENTRY) == 48);
static_assert(offsetof(ZNA_DIR_ENTRY, length) == 28);
static_assert(offsetof(ZNA_DIR_ENTRY, reserved1) == 32);
static_assert(offsetof(ZNA_DIR_ENTRY, value) == 36);
static_assert(offsetof(ZNA_DIR_ENTRY, type) == 38);
static_assert(offsetof(ZNA_DIR_ENTRY, offset) == 40);
static_assert(offsetof(ZNA_DIR_ENTRY, reserved2) == 44);

static_assert(sizeof(ZNA_DIR_BLOCK) == 1548);
static_assert(offsetof(ZNA_DIR_BLOCK, next_block) == 4);
static_assert(offsetof(ZNA_DIR_BLOCK, reserved) == 8);
static_assert(offsetof(ZNA_DIR_BLOCK, entries) == 12);

inline constexpr std::uint32_t ZNA_HEADER_SIZE = sizeof(ZNA_HEADER);
inline constexpr std::uint32_t ZNA_DIR_BLOCK_SIZE = sizeof(ZNA_DIR_BLOCK);

// The header of a container that has no directory block yet.
constexpr ZNA_HEADER MakeEmptyZnaHeader() {
    return ZNA_HEADER{{'Z', 'N', 'A', 'F'}, ZNA_VERSION, 0, 0, ZNA_HEADER_ONE};
}

// Makes `fileName`, an executable stub, the front of a container: pads it with
// zero bytes to P, its length rounded up to a multiple of ZNA_STUB_UNIT, stores
// P / ZNA_STUB_UNIT as a little-endian 16-bit word at ZNA_STUB_WORD_OFFSET and
// appends the empty container header (MakeEmptyZnaHeader) at P. Returns 0; 22
// when the file cannot be opened or a seek fails; 6 when a write is short, or
// when P would be 64 MiB or more (the position does not fit the word; the file
// is then left as it was). The file is closed whatever happens; what was
// already written stays.
[[nodiscard]] KEST_API int WriteZNAHeader(const char* fileName);

// Search state and result; owned by the caller, filled by ZNAfindfirst and
// advanced by ZNAfindnext.
struct ZNA_FIND_DATA {
    std::uint32_t block; // directory block being searched; 0 when exhausted
    int index;           // last entry reported from it; -1 before the first
    char pattern[ZNA_NAME_SIZE];
    std::uint16_t type_filter; // 0: any type word
    char name[ZNA_NAME_SIZE];  // name of the entry found
    std::uint32_t length;      // its data length
    std::uint16_t value;       // its value word
    std::uint16_t type;        // its type word
};

static_assert(offsetof(ZNA_FIND_DATA, index) == 4);
static_assert(offsetof(ZNA_FIND_DATA, pattern) == 8);
static_assert(offsetof(ZNA_FIND_DATA, type_filter) == 36);
static_assert(offsetof(ZNA_FIND_DATA, name) == 38);
static_assert(offsetof(ZNA_FIND_DATA, length) == 68);
static_assert(offsetof(ZNA_FIND_DATA, value) == 72);
static_assert(offsetof(ZNA_FIND_DATA, type) == 74);
static_assert(sizeof(ZNA_FIND_DATA) == 76);

class KEST_API CZNAFileSystem {
public:
    // Detached.
    CZNAFileSystem();
    // Closes every open handle and the container file, as ZNAcloseFileHandle.
    ~CZNAFileSystem();
    CZNAFileSystem(const CZNAFileSystem&) = delete;
    CZNAFileSystem& operator=(const CZNAFileSystem&) = delete;

    // Opens `name` (read-only when readOnly is non-zero; otherwise read-write,
    // falling back to read-only) and attaches to it. 0 on success; otherwise the
    // open's error number or ZNAsetFileHandle's result, and nothing stays open.
    [[nodiscard]] int ZNAopenFile(const char* name, unsigned char readOnly);

    // Attaches to the open descriptor `fd`, which the object then owns. 0 when
    // the file holds a container (at 0, or behind an "MZ" stub), -1 when it
    // does not, or a read's error number. On failure the object is detached and
    // the caller still owns (and closes) fd. A container attached before is
    // released first, as by ZNAcloseFileHandle.
    [[nodiscard]] int ZNAsetFileHandle(int fd);

    // Closes every open handle (ignoring their results), closes the container
    // file and detaches. The close's result; -1 when nothing was attached.
    [[nodiscard]] int ZNAcloseFileHandle();

    // Starts a search for entries whose names match `pattern` (shorter than 28
    // bytes) and whose type word is typeFilter (any when 0), and reports the
    // first one in `find`. 0 when found; -1 when none, when detached, for a
    // null argument, a long pattern, a bad header or a bad directory chain; or
    // a read's error number.
    [[nodiscard]] int ZNAfindfirst(const char* pattern, ZNA_FIND_DATA* find,
                                   std::uint16_t typeFilter);

    // Reports the next match of the search in `find`; results as ZNAfindfirst.
    // Results come in chain order, then entry order within each block.
    [[nodiscard]] int ZNAfindnext(ZNA_FIND_DATA* find);

    // Opens the entry `name` (a name without wildcards, matched ignoring case)
    // on the lowest free handle. The handle 0..19, or -1 when detached, when the
    // entry is missing or the name is not allowed, or when all 20 are in use.
    // The mode is stored only; any handle may be written.
    [[nodiscard]] int ZNAopen(const char* name, int mode);

    // Creates an empty entry `name` (1 to 27 bytes, none of the characters
    // ?*[]!`\/ and 0x1A) with the given value word and non-zero type word at the
    // end of the file, appending a directory block when every entry is in use,
    // and opens it. The handle 0..19, or -1 on any failure (refusal, existing
    // entry, format error, or a failed read or write: see ZNAlastError). A
    // directory block appended before a later failure stays in the file.
    [[nodiscard]] int ZNAcreat(const char* name, std::uint16_t value, std::uint16_t type);

    // Closes handle h, first writing its length into the directory when it
    // changed. 0; -1 when detached or h is not open; or a read's or write's
    // error number, in which case the handle stays open.
    [[nodiscard]] int ZNAclose(int h);

    // Reads up to `count` bytes at the handle's position into `buffer`. Reads of
    // 4096 bytes or more go straight to the file; smaller ones are served from
    // the handle's cache. The number of bytes delivered (0 at the end of the
    // data, fewer than asked where the data ends or the file holds less than
    // the entry claims), or -1 when detached, h is not open or a read fails.
    [[nodiscard]] int ZNAread(int h, char* buffer, unsigned int count);

    // Writes `count` bytes (at most 0x7FFFFFFF) at the handle's position. Data
    // may grow only while it ends the container file. A zero-byte write on an
    // entry that ends the file sets its length to the position (truncation).
    // The count; 0 for a zero-byte write that changed nothing; -1 when refused
    // or when the write fails or is short.
    [[nodiscard]] int ZNAwrite(int h, const char* buffer, unsigned int count);

    // Positions handle h (origin 0: from the start, 1: from the position, 2:
    // from the length; 32-bit wrap-around). Only the tail handle (the highest t
    // with handles 1..t all in use, 0 when handle 1 is free) may go past its
    // length. The new position; -1 for a bad handle or origin, a position past
    // the length on another handle (position unchanged), or a negative 32-bit
    // position (position set to 0).
    [[nodiscard]] int ZNAlseek(int h, unsigned int offset, int origin);

    // Finds the entry `name` (exact name, ignoring case), stores its block's
    // offset and its index in the outputs and reads that block (1548 bytes)
    // into `blockBuffer`. 0 when found; -1 when detached, for a null argument, a
    // name with an excluded character, a missing entry or a bad block; or the
    // block read's error number.
    [[nodiscard]] int CheckNameAndReadDirBlock(const char* tag, const char* name, char* blockBuffer,
                                               std::uint32_t* blockOffset, int* entryIndex);

    // The C library error number behind the last call's failure; 0 when that
    // call succeeded or was refused without a failing file call.
    [[nodiscard]] int ZNAlastError() const { return lastError_; }
    // The tag of the operation whose file call failed last (for diagnostics).
    const char* ZNAlastErrorTag() const { return lastErrorTag_; }
    // The last failure with a system reason as the one result: the container file's
    // path (the name ZNAopenFile was last given, for a handle set directly too), the
    // error number, and the action ("open", "read", "write", or the call's name);
    // the status says which way the transfer went (7 reading, 6 writing, 8 opening).
    // A success until a call fails with an error number.
    [[nodiscard]] const platform::Result& LastResult() const { return lastResult_; }
    // 1 while attached to a container, else 0.
    [[nodiscard]] int IsAttached() const { return file_ >= 0 ? 1 : 0; }

private:
    struct Handle {
        // The cache is left uncleared: cacheFill bounds every read of it.
        Handle() noexcept {} // NOLINT(modernize-use-equals-default)
        int inUse = 0;
        std::uint32_t blockOffset = 0;
        int entryIndex = 0;
        ZNA_DIR_ENTRY entry{};
        std::uint32_t position = 0;
        std::uint32_t length = 0;
        int mode = 0;
        std::int64_t cacheStart = -1; // -1: empty
        std::uint32_t cacheFill = 0;  // bytes of the cache the file really held
        std::array<char, ZNA_CACHE_SIZE> cache;
    };

    [[nodiscard]] int ReadAt(const char* tag, std::int64_t offset, void* buffer,
                             std::uint32_t count, std::uint32_t* got);
    [[nodiscard]] int WriteAt(const char* tag, std::int64_t offset, const void* buffer,
                              std::uint32_t count);
    int Fail(const char* tag, int error);
    [[nodiscard]] int ContainerLength(const char* tag, std::int64_t* length);
    [[nodiscard]] int ReadHeader(const char* tag, ZNA_HEADER* header);
    [[nodiscard]] int ReadBlock(const char* tag, std::uint32_t offset, ZNA_DIR_BLOCK* block);
    [[nodiscard]] int EndsFile(const Handle& handle, int* ends);
    Handle* OpenHandle(int h);
    void FreeAllHandles();

    int file_ = -1;
    int base_ = 0;
    std::array<Handle, ZNA_MAX_HANDLES> handles_{};
    int lastError_ = 0;
    const char* lastErrorTag_ = "";
    std::string fileName_;
    platform::Result lastResult_;
};

} // namespace kest
