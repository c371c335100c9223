// CLongFileDescriptor: the handle on one file entry of an archive.
//
// A file entry is a descriptor of type 1 whose data area holds a stored file: the
// 292-byte information record LONG_FILE_DATA (attributes, three FILETIME times, size,
// name), then the file's contents as a run of blocks without gaps, each a 16-byte
// FILE_BLOCK_HEADER followed by its payload, which is either the raw bytes (flag 0) or
// a framed block of CBlockCodec (flag 1). Nothing records the number of blocks: a reader
// takes blocks in order until the raw bytes add up to the recorded size. The handle
// creates a new entry under a name, opens an existing one by name or by its block index
// and slot, gets and sets the record, appends blocks while writing and hands them back
// one at a time while reading, and deletes entries. Positions of this class count from
// the end of the record (position 0 is the first block header) and are 32-bit: files of
// 4 GiB and more are outside the format. A handle is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/CKestDescriptor.h"
#include "archive/CKestFindFile.h"
#include "archive/LongFileData.h"
#include "compress/CBlockCodec.h"
#include "platform/Export.h"

namespace kest {

class CKestArchive;

// First word of every block header this system writes. Readers do not examine it.
inline constexpr std::uint32_t FILE_BLOCK_SIGNATURE = 0xA1B2AAAAu;
// Block header flags: a framed block (CBlockCodec) or the raw bytes. Readers take any
// flag other than FILE_BLOCK_FRAMED as raw bytes.
inline constexpr std::uint32_t FILE_BLOCK_RAW = 0;
inline constexpr std::uint32_t FILE_BLOCK_FRAMED = 1;

#pragma pack(push, 1)
struct FILE_BLOCK_HEADER {
    std::uint32_t signature;      // FILE_BLOCK_SIGNATURE when written; not read
    std::uint32_t flag;           // FILE_BLOCK_FRAMED or raw
    std::uint32_t payload_length; // bytes of payload behind this header
    std::uint32_t reserved;       // written as 0
};
#pragma pack(pop)

static_assert(sizeof(FILE_BLOCK_HEADER) == 16);
static_assert(offsetof(FILE_BLOCK_HEADER, signature) == 0);
static_assert(offsetof(FILE_BLOCK_HEADER, flag) == 4);
static_assert(offsetof(FILE_BLOCK_HEADER, payload_length) == 8);
static_assert(offsetof(FILE_BLOCK_HEADER, reserved) == 12);

inline constexpr std::uint32_t FILE_BLOCK_HEADER_SIZE = sizeof(FILE_BLOCK_HEADER);

// Room the scratch buffer keeps beyond a block: the encoder is offered length + 2048
// bytes and the buffer holds length + 4096, so a framed block always fits.
inline constexpr std::uint32_t SCRATCH_SLACK = 2048;

class KEST_API CLongFileDescriptor : public CKestDescriptor {
public:
    // Both constructors leave the handle closed, the record zeroed and no scratch buffer.
    CLongFileDescriptor();
    explicit CLongFileDescriptor(CKestArchive* archive);
    // Releases the scratch buffer; the base class then closes an open descriptor without
    // rewriting the record.
    virtual ~CLongFileDescriptor();

    CLongFileDescriptor(const CLongFileDescriptor&) = delete;
    CLongFileDescriptor& operator=(const CLongFileDescriptor&) = delete;

    // Allocates a new file entry at the archive's end and writes its record holding only
    // `name` (the rest zero); the position is then 0, where the first block goes. Call it
    // on a closed handle. 10 for a null name or one longer than 255 bytes (nothing is
    // allocated then); 8/4/9/12 and the media's statuses from the allocation. When the
    // record cannot be written the new descriptor is marked deleted again, the handle is
    // closed, and the write's status is returned.
    [[nodiscard]] int Create(const char* name);

    // Opens the descriptor at (blockIndex, slot) and loads its record. 20 when it is not
    // a file entry (the handle is closed again); 8, 4, 15, 27 and read failures from the
    // base class (after a failed record read the handle is closed).
    [[nodiscard]] int Open(std::uint32_t blockIndex, std::uint8_t slot);

    // Opens the first file entry whose name equals `name` without regard to the case of
    // A-Z (null, "" and "*.*" open the first file entry of all). 14 when the handle is
    // already open (it stays on its entry); 8 without an archive; 21 when no entry
    // matches (also for a name longer than 255 bytes, which no entry can carry).
    [[nodiscard]] int Open(const char* name);

    // Rewrites the record at position 0 (not on a read-only archive) and closes; the
    // base class stores the data size. 13 when not open; 16 when the record could not
    // be rewritten or the descriptor not stored; the handle is closed in every case.
    [[nodiscard]] int Close();

    // Rewrites the record (even on a read-only archive), marks the entry deleted and
    // closes. 13 when not open; 16 when the record could not be rewritten (the handle is
    // closed, and on a writable archive the entry deleted, all the same).
    [[nodiscard]] int Delete();

    // Copies the in-memory record out. 13 when not open, 10 for a null pointer.
    [[nodiscard]] int GetFileInfo(LONG_FILE_DATA* info);

    // Replaces the record in memory and writes it at position 0; the position is
    // restored afterwards (it stays at 0 when the write failed). 10 for a null pointer,
    // 13 when not open, the write's status otherwise.
    [[nodiscard]] int SetFileInfo(const LONG_FILE_DATA* info);

    // Appends one block of `length` bytes (at most 65535) at the current position: the
    // framed block when it is strictly shorter than `length`, else the raw bytes. 17 when
    // the scratch buffer cannot be had, 18 when compression fails (a null pointer or a
    // length above 65535), 13 when not open, the write's status otherwise. A block write
    // that fails part-way leaves what was written; the handle stays open.
    [[nodiscard]] int WriteCompressedBlock(const char* data, std::uint32_t length);

    // Reads the block at the current position into `output` (room for `capacity` bytes)
    // and reports the raw bytes in `produced`. 17 when the scratch buffer cannot be had;
    // 19 when a framed block does not decode into the capacity, when a raw payload is
    // longer than the capacity, or when a framed payload is longer than capacity + 4096
    // bytes (nothing is read past the header then); 10 for a null output area; 13 when
    // not open; read failures of the base class unchanged.
    [[nodiscard]] int ReadCompressedBlock(char* output, std::uint32_t capacity,
                                          std::uint32_t& produced);

    // Current position counted from the end of the record, modulo 2^32. 13 when not open.
    [[nodiscard]] int GetFilePointer(std::uint32_t& position);
    // Sets the position counted from the end of the record (computed in 32 bits).
    // 13 when not open.
    [[nodiscard]] int SetFilePointer(std::uint32_t position);
    // Bytes of the data area behind the record: every block header and payload written
    // or loaded so far (0 for a data area shorter than the record). 13 and 0 when not open.
    [[nodiscard]] int GetFileDataSize(std::uint32_t& size);

protected:
    // Makes the scratch buffer at least size + 2048 bytes. It only ever grows and is kept
    // across Close and Open. 1 on success, 0 when the size overflows or memory is short.
    [[nodiscard]] int InitScratchBuffer(std::uint32_t size);
    // Releases the scratch buffer.
    void FreeScratchBuffer();

    std::uint32_t ScratchSize() const { return scratchSize_; }

private:
    [[nodiscard]] int OpenAt(std::uint32_t blockIndex, std::uint8_t slot);

    LONG_FILE_DATA fileInfo_{};
    std::vector<char> scratch_;
    std::uint32_t scratchSize_ = 0;
    CBlockCodec codec_;
    CKestFindFile finder_;
};

} // namespace kest
