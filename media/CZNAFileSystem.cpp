/*
 * Stores named entries in one container file and serves them through small integer handles.
 * Attaching sets file_ and base_, and the entry calls are refused until that has succeeded. ReadAt
 * and WriteAt turn container offsets into file positions by adding base_, and report failures
 * through Fail. Names are looked up by walking the directory chain with ZNAfindfirst and
 * ZNAfindnext; opening copies the entry found into a handle, and reads, writes and seeks work on
 * that copy. A changed length lives only in the handle until ZNAclose writes it into the directory
 * block. WriteZNAHeader stands apart: it uses no object and opens the file itself.
 */
#include "media/CZNAFileSystem.h"

#include "media/NamePattern.h"
#include "platform/Bytes.h"
#include "platform/CrtFile.h"
#include "platform/Status.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace kest {

namespace {

using platform::CrtClose;
using platform::CrtErrno;
using platform::CrtFileLength;
using platform::CrtOpen;
using platform::CrtRead;
using platform::CrtSeek;
using platform::CrtWrite;
using platform::kCrtBinary;
using platform::kCrtReadWrite;
using platform::kCrtSeekEnd;
using platform::kCrtSeekSet;

constexpr char kHeaderMagic[4] = {'Z', 'N', 'A', 'F'};
constexpr char kBlockMagic[4] = {'Z', 'D', 'I', 'R'};
// What attach reads first: enough for the header and the stub's word at 18.
constexpr std::uint32_t kProbeSize = 28;

// The pattern syntax, and both path separators.
constexpr char kExcluded[] = {'?', '*', '[', ']', 0x1A, '!', '`', '\\', '/'};

// An exact lookup passes the name to the pattern search, so a wildcard in it would match other
// entries. Names with these characters are therefore refused both when looked up and when created.
bool HasExcludedCharacter(const char* name) {
    for (const char* p = name; *p != '\0'; ++p) {
        if (std::find(std::begin(kExcluded), std::end(kExcluded), *p) != std::end(kExcluded)) {
            return true;
        }
    }
    return false;
}

// A stored name is valid only with its terminator inside the 28 bytes.
bool HasTerminatedName(const ZNA_DIR_ENTRY& entry) {
    return std::memchr(entry.name, '\0', ZNA_NAME_SIZE) != nullptr;
}

// The C library's error number after a failed call; never 0, which would read
// as success.
int LastCrtError() {
    const int e = CrtErrno();
    return e != 0 ? e : EIO;
}

// The container's position is stored in ZNA_STUB_UNITs in 16 bits.
constexpr std::int64_t kMaxStubUnits = 0xFFFF;

} // namespace

CZNAFileSystem::CZNAFileSystem() = default;

CZNAFileSystem::~CZNAFileSystem() {
    if (file_ >= 0) {
        (void)ZNAcloseFileHandle(); // a destructor has nobody to tell
    }
}

// Records one failure in both forms, the plain error number and the Result, and returns the number
// so that a caller can write "return Fail(...)". Tags other than the three mapped here keep their
// own text as the action and get KEST_READ_FAILED.
int CZNAFileSystem::Fail(const char* tag, int error) {
    lastError_ = error;
    // Only the pointer is kept, so a tag must stay valid for as long as ZNAlastErrorTag may be
    // called. The class's own tags are string literals.
    lastErrorTag_ = tag;
    const std::string_view call(tag);
    std::string action = call == "ZNAopenFile" ? "open"
                         : call == "ZNAread"   ? "read"
                         : call == "ZNAwrite"  ? "write"
                                               : std::string(call);
    const int status = action == "open"    ? KEST_NOT_ARCHIVE
                       : action == "write" ? KEST_WRITE_FAILED
                                           : KEST_READ_FAILED;
    lastResult_ = platform::Result::Failure(status, error, fileName_, std::move(action));
    return error;
}

// Drops the handles without writing changed lengths to the directory; a caller that wants them
// kept must run ZNAclose on each handle first.
void CZNAFileSystem::FreeAllHandles() {
    for (Handle& handle : handles_) {
        handle.inUse = 0;
        handle.cacheStart = -1;
        handle.cacheFill = 0;
    }
}

// The one gate for handle numbers: the range test comes before handles_ is indexed, and a null
// result covers a detached object, a bad number and a free slot alike.
CZNAFileSystem::Handle* CZNAFileSystem::OpenHandle(int h) {
    if (file_ < 0 || h < 0 || h >= ZNA_MAX_HANDLES || handles_[h].inUse == 0) {
        return nullptr;
    }
    return &handles_[h];
}

// Reads at a container offset. Reaching the end of the file is not an error: the result is 0 and
// *got is smaller than count, so callers must look at *got or start from a zeroed buffer.
int CZNAFileSystem::ReadAt(const char* tag, std::int64_t offset, void* buffer, std::uint32_t count,
                           std::uint32_t* got) {
    *got = 0;
    if (CrtSeek(file_, base_ + offset, platform::kCrtSeekSet) < 0) {
        return Fail(tag, LastCrtError());
    }
    auto* out = static_cast<char*>(buffer);
    // One read may return fewer bytes than asked for before the end of the file, so reading goes
    // on until the count is met or a read returns 0.
    while (*got < count) {
        const int n = CrtRead(file_, out + *got, count - *got);
        if (n < 0) {
            return Fail(tag, LastCrtError());
        }
        if (n == 0) {
            break; // the file ends here; the caller sees the short count
        }
        *got += static_cast<std::uint32_t>(n);
    }
    return 0;
}

int CZNAFileSystem::WriteAt(const char* tag, std::int64_t offset, const void* buffer,
                            std::uint32_t count) {
    if (CrtSeek(file_, base_ + offset, platform::kCrtSeekSet) < 0) {
        return Fail(tag, LastCrtError());
    }
    const int n = CrtWrite(file_, buffer, count);
    if (n < 0) {
        return Fail(tag, LastCrtError());
    }
    // A short write (a full disk) lost data: never report it as done.
    if (static_cast<std::uint32_t>(n) != count) {
        return Fail(tag, ENOSPC);
    }
    return 0;
}

// Gives the number of bytes from the container's base to the end of the file: a 5000-byte file
// with base 3072 gives 1928. It is negative when the file ends before the base.
int CZNAFileSystem::ContainerLength(const char* tag, std::int64_t* length) {
    const std::int64_t fileLength = CrtFileLength(file_);
    if (fileLength < 0) {
        return Fail(tag, LastCrtError());
    }
    *length = fileLength - base_;
    return 0;
}

int CZNAFileSystem::ReadHeader(const char* tag, ZNA_HEADER* header) {
    // Zeroed first, so that whatever a short read does not fill stays 0 and fails the callers'
    // magic test. This is why the byte count is not looked at here.
    char bytes[ZNA_HEADER_SIZE] = {};
    std::uint32_t got = 0;
    if (const int r = ReadAt(tag, 0, bytes, ZNA_HEADER_SIZE, &got); r != 0) {
        return r;
    }
    LoadRecord(*header, bytes);
    return 0;
}

// Reads a whole directory block that lies inside the file. 0, -1 for a block
// outside the file or without its magic, or an error number.
int CZNAFileSystem::ReadBlock(const char* tag, std::uint32_t offset, ZNA_DIR_BLOCK* block) {
    std::int64_t length = 0;
    if (const int r = ContainerLength(tag, &length); r != 0) {
        return r;
    }
    // Added in 64 bits, as an offset close to the 32-bit limit would otherwise wrap round and pass
    // the test.
    if (static_cast<std::int64_t>(offset) + ZNA_DIR_BLOCK_SIZE > length) {
        return -1;
    }
    std::array<char, ZNA_DIR_BLOCK_SIZE> bytes{};
    std::uint32_t got = 0;
    if (const int r = ReadAt(tag, offset, bytes.data(), ZNA_DIR_BLOCK_SIZE, &got); r != 0) {
        return r;
    }
    LoadRecord(*block, bytes.data());
    return std::memcmp(block->magic, kBlockMagic, sizeof kBlockMagic) == 0 ? 0 : -1;
}

// Directory blocks are appended one after another, so a sound chain only runs
// forward and its blocks never overlap; that also bounds every walk by the
// file's length.
static bool ChainStepValid(std::int64_t previousEnd, std::uint32_t next) {
    // A block at 20 ends at 20 + 1548 = 1568, so a next offset of 1568 is accepted, while 20 or
    // 1000 is refused.
    return static_cast<std::int64_t>(next) >= previousEnd;
}

// Tells whether the entry's data runs exactly to the end of the file, the condition for growing
// it. The answer comes through ends because the return value carries the error number. Data at
// 1568 with length 100 ends the file when the container is 1668 bytes long.
int CZNAFileSystem::EndsFile(const Handle& handle, int* ends) {
    std::int64_t length = 0;
    if (const int r = ContainerLength("ZNAwrite", &length); r != 0) {
        return r;
    }
    *ends = length == static_cast<std::int64_t>(handle.entry.offset) + handle.length ? 1 : 0;
    return 0;
}

int CZNAFileSystem::ZNAopenFile(const char* name, unsigned char readOnly) {
    lastError_ = 0;
    // The other calls reset only lastError_, so a failure stays in lastResult_ through later calls
    // that succeed, until the next ZNAopenFile.
    lastResult_ = platform::Result::Success();
    if (name == nullptr) {
        return -1;
    }
    // Set before the open is tried, since Fail puts this name into the Result.
    fileName_ = name;
    int fd = -1;
    if (readOnly != 0) {
        fd = CrtOpen(name, platform::kCrtReadOnly | platform::kCrtBinary);
    } else {
        fd = CrtOpen(name, platform::kCrtReadWrite | platform::kCrtBinary);
        if (fd < 0) {
            fd = CrtOpen(name, platform::kCrtReadOnly | platform::kCrtBinary);
        }
    }
    // A container attached earlier is still untouched here: it is released only by
    // ZNAsetFileHandle, once the new file is open.
    if (fd < 0) {
        return Fail("ZNAopenFile", LastCrtError());
    }
    // On failure this leaves file_ at -1, so the descriptor closed below is not closed a second
    // time by the destructor.
    const int r = ZNAsetFileHandle(fd);
    if (r != 0) {
        (void)CrtClose(fd); // a handle it could not take: its own failure is the one reported
    }
    return r;
}

int CZNAFileSystem::ZNAsetFileHandle(int fd) {
    // Being given the descriptor it already holds must not close it, because the probe below is
    // about to read from it.
    if (file_ >= 0 && file_ != fd) {
        (void)ZNAcloseFileHandle(); // the new handle replaces the old one whatever its close says
    }
    lastError_ = 0;
    FreeAllHandles();
    // ReadAt works through file_ and base_, so both are set before the file is known to be a
    // container, and each failure path below has to undo them.
    file_ = fd;
    base_ = 0;
    if (fd < 0) {
        file_ = -1;
        return -1;
    }
    char probe[kProbeSize] = {};
    std::uint32_t got = 0;
    if (const int r = ReadAt("ZNAsetFileHandle", 0, probe, kProbeSize, &got); r != 0) {
        file_ = -1;
        return r;
    }
    // Bytes the file does not have never match.
    if (std::memcmp(probe, kHeaderMagic, sizeof kHeaderMagic) != 0 && probe[0] == 'M' &&
        probe[1] == 'Z' && got >= ZNA_STUB_WORD_OFFSET + 2) {
        // The word counts units of 1024 bytes: 3 puts the container at 3072. The largest, 65535,
        // gives 67107840, which fits an int.
        const std::uint16_t k = LoadLE16(probe + ZNA_STUB_WORD_OFFSET);
        // A base of 0 would point back at the stub itself, which has just been seen to lack the
        // container magic.
        if (k == 0) {
            file_ = -1;
            return -1;
        }
        base_ = static_cast<int>(k) * static_cast<int>(ZNA_STUB_UNIT);
        // Clears the stub's bytes, so that a short second read cannot leave any of them to be
        // taken for header fields.
        std::memset(probe, 0, sizeof probe);
        if (const int r = ReadAt("ZNAsetFileHandle", 0, probe, kProbeSize, &got); r != 0) {
            file_ = -1;
            base_ = 0;
            return r;
        }
    }
    ZNA_HEADER header{};
    LoadRecord(header, probe);
    if (got < ZNA_HEADER_SIZE ||
        std::memcmp(header.magic, kHeaderMagic, sizeof kHeaderMagic) != 0 ||
        header.version != ZNA_VERSION || header.one != ZNA_HEADER_ONE) {
        file_ = -1;
        base_ = 0;
        return -1;
    }
    return 0;
}

// Handles are closed while file_ is still set, because ZNAclose may have to write a length into
// the directory.
int CZNAFileSystem::ZNAcloseFileHandle() {
    lastError_ = 0;
    if (file_ < 0) {
        return -1;
    }
    for (int h = 0; h < ZNA_MAX_HANDLES; ++h) {
        if (handles_[h].inUse != 0) {
            (void)ZNAclose(h); // only the close of the file itself is reported
        }
    }
    FreeAllHandles();
    const int r = CrtClose(file_);
    if (r != 0) {
        Fail("ZNAcloseFileHandle", LastCrtError());
    }
    // Detaches even when the close failed, so the same descriptor is not closed again later.
    file_ = -1;
    base_ = 0;
    return r;
}

int CZNAFileSystem::ZNAfindfirst(const char* pattern, ZNA_FIND_DATA* find,
                                 std::uint16_t typeFilter) {
    lastError_ = 0;
    if (file_ < 0 || find == nullptr || pattern == nullptr ||
        std::strlen(pattern) >= ZNA_NAME_SIZE) {
        return -1;
    }
    // The header is read afresh for each search, so a first block that ZNAcreat has just linked is
    // found.
    ZNA_HEADER header{};
    if (const int r = ReadHeader("ZNAfindfirst", &header); r != 0) {
        return r;
    }
    if (std::memcmp(header.magic, kHeaderMagic, sizeof kHeaderMagic) != 0) {
        return -1;
    }
    find->type_filter = typeFilter;
    std::memset(find->pattern, 0, sizeof find->pattern);
    std::memcpy(find->pattern, pattern, std::strlen(pattern));
    // ZNAfindnext starts at index + 1, so -1 makes it begin with entry 0. An empty container has
    // first_block 0, which ZNAfindnext reports as no match.
    find->index = -1;
    find->block = header.first_block;
    // The first block must start behind the header. Setting block to 0 marks the search as
    // exhausted, so going on with it also gives -1.
    if (find->block != 0 && !ChainStepValid(ZNA_HEADER_SIZE, find->block)) {
        find->block = 0;
        return -1;
    }
    return ZNAfindnext(find);
}

// Rereads the current block and goes on behind the last entry reported: after index 5 it starts at
// 6, and after index 31 the loop finds nothing left and moves to the next block.
int CZNAFileSystem::ZNAfindnext(ZNA_FIND_DATA* find) {
    lastError_ = 0;
    if (file_ < 0 || find == nullptr) {
        return -1;
    }
    // The caller owns the state: never rely on its terminator.
    char pattern[ZNA_NAME_SIZE + 1] = {};
    std::memcpy(pattern, find->pattern, ZNA_NAME_SIZE);
    for (;;) {
        if (find->block == 0) {
            return -1;
        }
        ZNA_DIR_BLOCK block{};
        if (const int r = ReadBlock("ZNAfindnext", find->block, &block); r != 0) {
            // A bad block ends the search for good. After a read error the state is left alone, so
            // the same step can be tried again.
            if (r == -1) {
                find->block = 0;
            }
            return r;
        }
        // The lower bound of 0 keeps a negative index in the caller's state from reaching in front
        // of the array.
        for (int i = std::max(find->index + 1, 0); i < static_cast<int>(ZNA_ENTRIES_PER_BLOCK);
             ++i) {
            const ZNA_DIR_ENTRY& entry = block.entries[i];
            // The terminator test has to come before MatchName and strlen, which would otherwise
            // run on past the name field.
            if (entry.name[0] == '\0' || !HasTerminatedName(entry)) {
                continue;
            }
            if (find->type_filter != 0 && entry.type != find->type_filter) {
                continue;
            }
            if (MatchName(pattern, entry.name) == 0) {
                continue;
            }
            // Block and index together locate the entry; CheckNameAndReadDirBlock takes its
            // results from these two fields.
            find->index = i;
            std::memset(find->name, 0, sizeof find->name);
            std::memcpy(find->name, entry.name, std::strlen(entry.name));
            find->length = entry.length;
            find->value = entry.value;
            find->type = entry.type;
            return 0;
        }
        const std::uint32_t next = block.next_block;
        const std::int64_t blockEnd = static_cast<std::int64_t>(find->block) + ZNA_DIR_BLOCK_SIZE;
        // Entry numbers start again in each block, so the index is reset before moving on.
        find->index = -1;
        if (next == 0) {
            find->block = 0;
            return -1;
        }
        if (!ChainStepValid(blockEnd, next)) {
            find->block = 0;
            return -1;
        }
        find->block = next;
    }
}

int CZNAFileSystem::CheckNameAndReadDirBlock(const char* tag, const char* name, char* blockBuffer,
                                             std::uint32_t* blockOffset, int* entryIndex) {
    lastError_ = 0;
    if (file_ < 0 || name == nullptr || blockBuffer == nullptr || blockOffset == nullptr ||
        entryIndex == nullptr || HasExcludedCharacter(name)) {
        return -1;
    }
    ZNA_FIND_DATA find{};
    // A read error during the search also becomes -1 here; lastError_ still holds its number.
    if (ZNAfindfirst(name, &find, 0) != 0) {
        return -1;
    }
    *blockOffset = find.block;
    *entryIndex = find.index;
    // The search reports only some fields of the entry, so its block is read again to hand over
    // the whole of it.
    ZNA_DIR_BLOCK block{};
    const int r = ReadBlock(tag != nullptr ? tag : "CheckNameAndReadDirBlock", find.block, &block);
    if (r != 0) {
        return r;
    }
    StoreRecord(blockBuffer, block);
    return 0;
}

// Takes the lowest free slot and fills it from the directory block that the lookup returned.
int CZNAFileSystem::ZNAopen(const char* name, int mode) {
    lastError_ = 0;
    if (file_ < 0) {
        return -1;
    }
    std::array<char, ZNA_DIR_BLOCK_SIZE> bytes{};
    std::uint32_t blockOffset = 0;
    int index = 0;
    if (CheckNameAndReadDirBlock("ZNAopen", name, bytes.data(), &blockOffset, &index) != 0) {
        return -1;
    }
    for (int h = 0; h < ZNA_MAX_HANDLES; ++h) {
        Handle& handle = handles_[h];
        if (handle.inUse != 0) {
            continue;
        }
        ZNA_DIR_BLOCK block{};
        LoadRecord(block, bytes.data());
        handle.inUse = 1;
        handle.blockOffset = blockOffset;
        handle.entryIndex = index;
        handle.entry = block.entries[index];
        handle.position = 0;
        // handle.entry keeps the length as the directory has it, while handle.length follows
        // writes. ZNAclose compares the two to decide whether the directory needs an update.
        handle.length = handle.entry.length;
        handle.mode = mode;
        // The slot's cache may still hold data of the entry that used it before.
        handle.cacheStart = -1;
        handle.cacheFill = 0;
        return h;
    }
    return -1;
}

// Works in a fixed order: refuse an existing name, find or append a free directory slot, place the
// data at the end of the file, store the entry, then open it by name.
int CZNAFileSystem::ZNAcreat(const char* name, std::uint16_t value, std::uint16_t type) {
    lastError_ = 0;
    // An empty name would be stored as a free entry.
    if (file_ < 0 || type == 0 || name == nullptr || name[0] == '\0' ||
        HasExcludedCharacter(name) || std::strlen(name) >= ZNA_NAME_SIZE) {
        return -1;
    }
    {
        std::array<char, ZNA_DIR_BLOCK_SIZE> bytes{};
        std::uint32_t offset = 0;
        int index = 0;
        if (CheckNameAndReadDirBlock("ZNAcreat", name, bytes.data(), &offset, &index) == 0) {
            return -1;
        }
        lastError_ = 0; // a lookup that failed otherwise counts as a missing entry
    }
    ZNA_HEADER header{};
    if (ReadHeader("ZNAcreat", &header) != 0 ||
        std::memcmp(header.magic, kHeaderMagic, sizeof kHeaderMagic) != 0) {
        return -1;
    }

    // Find the first free entry along the chain.
    ZNA_DIR_BLOCK block{};
    std::uint32_t blockOffset = 0;
    bool haveBlock = false;
    int index = -1;
    std::int64_t previousEnd = ZNA_HEADER_SIZE;
    // When no slot is free, the walk ends with block and blockOffset at the last block of the
    // chain, which is the one to be linked to a new block.
    for (std::uint32_t offset = header.first_block; offset != 0; offset = block.next_block) {
        if (!ChainStepValid(previousEnd, offset)) {
            return -1;
        }
        if (ReadBlock("ZNAcreat", offset, &block) != 0) {
            return -1;
        }
        haveBlock = true;
        blockOffset = offset;
        for (int i = 0; i < static_cast<int>(ZNA_ENTRIES_PER_BLOCK); ++i) {
            if (block.entries[i].name[0] == '\0') {
                index = i;
                break;
            }
        }
        if (index >= 0) {
            break;
        }
        previousEnd = static_cast<std::int64_t>(offset) + ZNA_DIR_BLOCK_SIZE;
    }

    if (index < 0) {
        // Every entry is in use (or there is no block): append a block.
        const std::int64_t end = CrtSeek(file_, 0, platform::kCrtSeekEnd);
        if (end < 0) {
            Fail("ZNAcreat", LastCrtError());
            return -1;
        }
        const std::int64_t newOffset = end - base_;
        if (newOffset < ZNA_HEADER_SIZE || newOffset + ZNA_DIR_BLOCK_SIZE > UINT32_MAX) {
            return -1;
        }
        // The new block is written before anything points to it, so a failure here leaves the old
        // chain as it was.
        ZNA_DIR_BLOCK fresh{};
        std::memcpy(fresh.magic, kBlockMagic, sizeof kBlockMagic);
        if (WriteAt("ZNAcreat", newOffset, &fresh, ZNA_DIR_BLOCK_SIZE) != 0) {
            return -1;
        }
        // With no block yet the header takes the link, otherwise the last block does. In a bare
        // 20-byte container the first block goes to 20 and first_block becomes 20.
        if (!haveBlock) {
            header.first_block = static_cast<std::uint32_t>(newOffset);
            if (WriteAt("ZNAcreat", 0, &header, ZNA_HEADER_SIZE) != 0) {
                return -1;
            }
        } else {
            block.next_block = static_cast<std::uint32_t>(newOffset);
            if (WriteAt("ZNAcreat", blockOffset, &block, ZNA_DIR_BLOCK_SIZE) != 0) {
                return -1;
            }
        }
        block = fresh;
        blockOffset = static_cast<std::uint32_t>(newOffset);
        index = 0;
    }

    // Measured only now, since a block appended above moves the end. In that bare container the
    // first entry's data starts at 20 + 1548 = 1568.
    std::int64_t dataOffset = 0;
    if (ContainerLength("ZNAcreat", &dataOffset) != 0 || dataOffset < 0 ||
        dataOffset > UINT32_MAX) {
        return -1;
    }
    ZNA_DIR_ENTRY entry{};
    std::memcpy(entry.name, name, std::strlen(name));
    entry.length = 0;
    entry.value = value;
    entry.type = type;
    entry.offset = static_cast<std::uint32_t>(dataOffset);
    block.entries[index] = entry;
    // Writes the whole block back, including the other entries and the link read from it during
    // the walk.
    if (WriteAt("ZNAcreat", blockOffset, &block, ZNA_DIR_BLOCK_SIZE) != 0) {
        return -1;
    }
    return ZNAopen(name, 2);
}

int CZNAFileSystem::ZNAclose(int h) {
    lastError_ = 0;
    Handle* handle = OpenHandle(h);
    if (handle == nullptr) {
        return -1;
    }
    if (handle->length != handle->entry.length) {
        // The block is read again because other entries in it may have been created or resized
        // since this handle was opened; only this entry's length is replaced.
        ZNA_DIR_BLOCK block{};
        if (const int r = ReadBlock("ZNAclose", handle->blockOffset, &block); r != 0) {
            return r;
        }
        block.entries[handle->entryIndex].length = handle->length;
        if (const int r = WriteAt("ZNAclose", handle->blockOffset, &block, ZNA_DIR_BLOCK_SIZE);
            r != 0) {
            return r;
        }
    }
    handle->inUse = 0;
    handle->cacheStart = -1;
    handle->cacheFill = 0;
    return 0;
}

int CZNAFileSystem::ZNAread(int h, char* buffer, unsigned int count) {
    lastError_ = 0;
    Handle* handle = OpenHandle(h);
    if (handle == nullptr || (buffer == nullptr && count != 0)) {
        return -1;
    }
    // Also covers a position moved past the length, for which the subtraction below would wrap
    // round to a huge count.
    if (handle->position >= handle->length) {
        return 0;
    }
    // Cut to what the entry still holds and to what the int result can express. With length 10000,
    // position 9000 and count 5000, n is 1000, so the cache path is taken although 5000 were asked
    // for.
    const std::uint32_t n = std::min<std::uint32_t>(
        {count, handle->length - handle->position, static_cast<std::uint32_t>(INT_MAX)});
    const std::int64_t dataOffset = handle->entry.offset;

    if (n >= ZNA_DIRECT_READ) {
        std::uint32_t got = 0;
        if (ReadAt("ZNAread", dataOffset + handle->position, buffer, n, &got) != 0) {
            return -1;
        }
        handle->position += got;
        return static_cast<int>(got);
    }

    std::uint32_t delivered = 0;
    // Each pass either copies from the cache or refills it at the current position. With bytes 0
    // to 8191 cached, a read of 500 at 8000 copies 192, refills at 8192 and copies the other 308.
    while (delivered < n) {
        const std::int64_t pos = handle->position;
        if (handle->cacheStart >= 0 && pos >= handle->cacheStart &&
            pos < handle->cacheStart + handle->cacheFill) {
            const auto skip = static_cast<std::size_t>(pos - handle->cacheStart);
            const std::uint32_t take = std::min<std::uint32_t>(
                handle->cacheFill - static_cast<std::uint32_t>(skip), n - delivered);
            std::memcpy(buffer + delivered, handle->cache.data() + skip, take);
            delivered += take;
            handle->position += take;
            continue;
        }
        // Stops at the entry's own length, so the cache does not pick up bytes stored behind its
        // data.
        const std::uint32_t want =
            std::min<std::uint32_t>(handle->length - handle->position, ZNA_CACHE_SIZE);
        std::uint32_t got = 0;
        if (ReadAt("ZNAread", dataOffset + pos, handle->cache.data(), want, &got) != 0) {
            handle->cacheStart = -1;
            handle->cacheFill = 0;
            return -1;
        }
        if (got == 0) {
            // The file holds less than the entry claims: deliver only real bytes.
            handle->cacheStart = -1;
            handle->cacheFill = 0;
            break;
        }
        handle->cacheStart = pos;
        handle->cacheFill = got;
    }
    return static_cast<int>(delivered);
}

int CZNAFileSystem::ZNAwrite(int h, const char* buffer, unsigned int count) {
    lastError_ = 0;
    Handle* handle = OpenHandle(h);
    if (handle == nullptr || (buffer == nullptr && count != 0) || count > INT_MAX) {
        return -1;
    }
    // The write may change bytes that the cache holds, so the next small read has to fetch them
    // again.
    handle->cacheStart = -1;
    handle->cacheFill = 0;

    int ends = 0;
    // Asked before writing, because a write that extends the file moves the very end it is
    // compared with.
    if (EndsFile(*handle, &ends) != 0) {
        return -1;
    }
    // Summed in 64 bits so that an end beyond the 32-bit length field is refused below and does
    // not wrap.
    const std::uint64_t newEnd = static_cast<std::uint64_t>(handle->position) + count;
    std::uint32_t newLength = handle->length;
    // Overwriting within the length is allowed anywhere. With length 100 and position 80, writing
    // 50 bytes needs length 130 and so requires the entry to end the file.
    if (newEnd > handle->length) {
        if (ends == 0 || newEnd > UINT32_MAX) {
            return -1;
        }
        newLength = static_cast<std::uint32_t>(newEnd);
    }
    if (count == 0 && ends == 0) {
        return 0;
    }
    if (count != 0) {
        if (WriteAt("ZNAwrite", static_cast<std::int64_t>(handle->entry.offset) + handle->position,
                    buffer, count) != 0) {
            return -1;
        }
    }
    // Length and position change only after the data is written, so a failed write leaves both as
    // they were.
    handle->length = newLength;
    handle->position += count;
    // A zero-byte write at position 40 of a 100-byte entry makes its length 40; ZNAclose then
    // stores that.
    if (count == 0) {
        handle->length = handle->position;
    }
    return static_cast<int>(count);
}

int CZNAFileSystem::ZNAlseek(int h, unsigned int offset, int origin) {
    lastError_ = 0;
    Handle* handle = OpenHandle(h);
    if (handle == nullptr) {
        return -1;
    }
    // Counts up from handle 1 and never looks at handle 0. With 1 and 2 in use and 3 free the tail
    // is 2, even if 5 is open.
    int tail = 0;
    while (tail + 1 < ZNA_MAX_HANDLES && handles_[tail + 1].inUse != 0) {
        ++tail;
    }
    // Unsigned arithmetic lets a caller step back: offset 0xFFFFFFFF with origin 1 turns position
    // 10 into 9.
    std::uint32_t position = 0;
    switch (origin) {
    case 0:
        position = offset;
        break;
    case 1:
        position = handle->position + offset;
        break;
    case 2:
        position = handle->length + offset;
        break;
    default:
        return -1;
    }
    // Tested before the sign check below, so another handle that is sent past its length keeps its
    // old position.
    if (position > handle->length && h != tail) {
        return -1;
    }
    if (position > static_cast<std::uint32_t>(INT_MAX)) {
        handle->position = 0;
        return -1;
    }
    handle->position = position;
    return static_cast<int>(position);
}

int WriteZNAHeader(const char* fileName) {
    if (fileName == nullptr) {
        return KEST_INPUT_NOT_OPENED;
    }
    // The wrapper closes the descriptor on every return below.
    platform::CrtHandle fd(CrtOpen(fileName, kCrtReadWrite | kCrtBinary));
    if (!fd.ok()) {
        return KEST_INPUT_NOT_OPENED;
    }
    const std::int64_t length = CrtFileLength(fd.get());
    if (length < 0) {
        return KEST_INPUT_NOT_OPENED;
    }
    // Rounds up to a whole unit: 5000 becomes 5120, stored as 5, and 5120 stays 5120.
    const std::int64_t padded = (length + ZNA_STUB_UNIT - 1) / ZNA_STUB_UNIT * ZNA_STUB_UNIT;
    if (padded / ZNA_STUB_UNIT > kMaxStubUnits) {
        // The position would not fit the 16-bit word: refuse before writing
        // anything rather than record a wrong one.
        return KEST_WRITE_FAILED;
    }
    if (padded != length) {
        // Writing just the last padding byte extends the file to the full size; for 5000 that is
        // the byte at 5119.
        if (CrtSeek(fd.get(), padded - 1, kCrtSeekSet) != padded - 1) {
            return KEST_INPUT_NOT_OPENED;
        }
        const std::uint8_t zero = 0;
        if (!platform::CrtWriteAll(fd.get(), &zero, 1)) {
            return KEST_WRITE_FAILED;
        }
    }
    if (CrtSeek(fd.get(), static_cast<std::int64_t>(ZNA_STUB_WORD_OFFSET), kCrtSeekSet) !=
        static_cast<std::int64_t>(ZNA_STUB_WORD_OFFSET)) {
        return KEST_INPUT_NOT_OPENED;
    }
    std::array<std::uint8_t, 2> word{};
    StoreLE16(word.data(), static_cast<std::uint16_t>(padded / ZNA_STUB_UNIT));
    if (!platform::CrtWriteAll(fd.get(), word.data(), 2)) {
        return KEST_WRITE_FAILED;
    }
    // After the padding the end of the file is exactly the padded length, so the header lands
    // where the word at 18 says it is.
    if (CrtSeek(fd.get(), 0, kCrtSeekEnd) < 0) {
        return KEST_INPUT_NOT_OPENED;
    }
    std::array<std::uint8_t, ZNA_HEADER_SIZE> header{};
    StoreRecord(header.data(), MakeEmptyZnaHeader());
    if (!platform::CrtWriteAll(fd.get(), header.data(), ZNA_HEADER_SIZE)) {
        return KEST_WRITE_FAILED;
    }
    return KEST_OK;
}

} // namespace kest
