// A handle on one descriptor of an open archive and on its data area.
//
// Through a CKestDescriptor a caller allocates a new descriptor (Create), opens
// an existing one by block index and slot (Open), reads and writes the data
// area from a movable position relative to its start, and closes it (Close),
// which stores the size written (the highest position any write reached) into
// the descriptor's data_size; Delete marks the descriptor deleted (type 0). The
// handle knows nothing of what the data area holds; the file-entry layer
// derives from it. It refers to its archive without owning it. Several handles
// may be open on one archive, even on one descriptor; the last one closed
// decides the stored data_size.
//
// A data area holds at most 2^32 - 1 bytes (data_size is 32 bits): a write
// that would end beyond that, or start before the data area, is refused with 6.
// Every operation returns a status from platform/Status.h and throws nothing.
#pragma once

#include "archive/Records.h"
#include "platform/Export.h"

#include <cstdint>

namespace kest {

class CKestArchive;

// Largest size a data area can have.
inline constexpr std::uint32_t MAX_DATA_AREA_SIZE = 0xFFFFFFFFu;

class KEST_API CKestDescriptor {
public:
    // Closed; no archive bound.
    CKestDescriptor();
    // Closed; bound to `archive` (which may be null).
    explicit CKestDescriptor(CKestArchive* archive);
    // Closes an open handle as Close does, so its size is stored on a writable archive.
    virtual ~CKestDescriptor();
    CKestDescriptor(const CKestDescriptor&) = delete;
    CKestDescriptor& operator=(const CKestDescriptor&) = delete;

    // Binds the handle to an archive; 8 for a null pointer, else 0. Does not
    // look at the open state.
    [[nodiscard]] int SetArchive(CKestArchive* archive);

    // Allocates a new descriptor holding *descriptor (its data_offset is set to
    // the archive's end position, in the caller's record too) and opens the
    // handle on it. Call on a closed handle. Statuses: 8 no archive; 4 archive
    // not open; 10 null descriptor; the allocation's status otherwise (the
    // handle stays closed).
    [[nodiscard]] int Create(DESCRIPTOR* descriptor);

    // Opens the handle on an existing descriptor, whatever its type; the size
    // is its data_size and the position 0. Statuses: 8 no archive; 4 archive not
    // open; 27 already open (nothing changes); 15 no such block or allocated
    // slot; the media's read status (the handle stays closed).
    [[nodiscard]] int Open(std::uint32_t blockIndex, std::uint8_t slot);

    // Stores the size into data_size and writes the 32-byte image back (not on a
    // read-only archive), then closes the handle. 13 not open; 16 the write
    // failed (the handle is closed all the same); else 0.
    [[nodiscard]] int Close();

    // Reads `length` bytes of the data area at the position and advances it;
    // not limited by the size. 13 not open; 10 null buffer with a non-zero
    // length; 7 the offset cannot be formed; else the media's read status (the
    // position stays on failure).
    [[nodiscard]] int Read(char* buffer, std::uint32_t length);

    // Writes `length` bytes at the position, advances it and raises the size to
    // it. 13 not open; 10 null buffer with a non-zero length; 6 the write would
    // leave the data area (start below 0 or end beyond 2^32 - 1); else the
    // media's write status (12 read-only, 6 failed; position and size stay).
    [[nodiscard]] int Write(const char* buffer, std::uint32_t length);

    // Set or report the position (relative to the data area's start); any
    // value is accepted. 13 not open.
    [[nodiscard]] int SetDataPointer(std::int64_t position);
    [[nodiscard]] int GetDataPointer(std::int64_t& position);

    // Sets the image's type to 0 and closes as Close does (so nothing is
    // written on a read-only archive). 13 not open; 16 not written back.
    [[nodiscard]] int Delete();

    // The handle's state: 1 while open, and the descriptor it is open on (block
    // index, slot, where its 32 bytes and its data area lie, the size so far and
    // the image last read or created). Meaningful only while open.
    [[nodiscard]] int IsOpen() const { return open_; }
    std::uint32_t GetBlockIndex() const { return blockIndex_; }
    std::uint8_t GetSlot() const { return slot_; }
    std::int64_t GetDescriptorOffset() const { return descriptorOffset_; }
    std::int64_t GetDataStart() const { return dataStart_; }
    std::uint32_t GetSize() const { return size_; }
    const DESCRIPTOR& GetImage() const { return image_; }
    CKestArchive* GetArchive() const { return archive_; }

protected:
    // Resets open, block index, slot, descriptor offset, data start, position
    // and size to zero; leaves the archive and the image alone. Returns 0.
    int InitData();

    int open_ = 0;
    std::uint32_t blockIndex_ = 0;
    std::uint8_t slot_ = 0;
    std::int64_t descriptorOffset_ = 0;
    std::int64_t dataStart_ = 0;
    std::int64_t position_ = 0;
    std::uint32_t size_ = 0;
    CKestArchive* archive_ = nullptr;
    DESCRIPTOR image_{};
};

} // namespace kest
