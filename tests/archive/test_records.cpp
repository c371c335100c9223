// Byte layout of the archive's on-disk records.
#include "archive/Records.h"
#include "platform/Bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kest {
namespace {

// Each field written through the record lands at its documented offset.
TEST(Records, FieldOffsetsAndSizes) {
    // A row names a field, its place and the size of its record. The lambdas capture nothing, so
    // they convert to the plain function pointer in write. Each starts from a zeroed record and
    // sets one field, so a nonzero byte in the result can come only from that field.
    struct Field {
        const char* name;
        std::size_t recordSize;
        std::size_t offset;
        std::size_t width;
        std::vector<std::uint8_t> (*write)();
    };
    const Field fields[] = {
        {"ARCHIVE_HEADER.magic", 2080, 0, 4,
         [] {
             ARCHIVE_HEADER h{};
             h.magic = ARCHIVE_MAGIC;
             std::vector<std::uint8_t> b(sizeof h);
             StoreRecord(b.data(), h);
             return b;
         }},
        {"ARCHIVE_HEADER.flags", 2080, 4, 4,
         [] {
             ARCHIVE_HEADER h{};
             // 0x81 is FLAG_SPANNED and FLAG_SELF_EXTRACTING together, 0x01 | 0x80, both in the
             // lowest byte.
             h.flags = 0x81;
             std::vector<std::uint8_t> b(sizeof h);
             StoreRecord(b.data(), h);
             return b;
         }},
        {"ARCHIVE_HEADER.version", 2080, 12, 4,
         [] {
             ARCHIVE_HEADER h{};
             h.version = 1;
             std::vector<std::uint8_t> b(sizeof h);
             StoreRecord(b.data(), h);
             return b;
         }},
        {"ARCHIVE_HEADER.revision", 2080, 16, 4,
         [] {
             ARCHIVE_HEADER h{};
             h.revision = 7;
             std::vector<std::uint8_t> b(sizeof h);
             StoreRecord(b.data(), h);
             return b;
         }},
        {"ARCHIVE_HEADER.volume_size", 2080, 788, 4,
         [] {
             ARCHIVE_HEADER h{};
             h.volume_size = 1000;
             std::vector<std::uint8_t> b(sizeof h);
             StoreRecord(b.data(), h);
             return b;
         }},
        {"ARCHIVE_HEADER.volume_name", 2080, 800, 3,
         [] {
             ARCHIVE_HEADER h{};
             // Copies the three letters without a zero byte, so the row's width is 3 and the rest
             // of the name has to stay zero.
             std::memcpy(h.volume_name, "job", 3);
             std::vector<std::uint8_t> b(sizeof h);
             StoreRecord(b.data(), h);
             return b;
         }},
        {"ARCHIVE_SUB_HEADER.block_count", 540, 512, 4,
         [] {
             ARCHIVE_SUB_HEADER s{};
             s.block_count = 2;
             std::vector<std::uint8_t> b(sizeof s);
             StoreRecord(b.data(), s);
             return b;
         }},
        {"ARCHIVE_SUB_HEADER.last_block_offset", 540, 516, 8,
         [] {
             ARCHIVE_SUB_HEADER s{};
             // All eight bytes are nonzero, so a field shifted by even one byte would leave a
             // nonzero byte outside 516 to 523 and fail.
             s.last_block_offset = 0x1122334455667788;
             std::vector<std::uint8_t> b(sizeof s);
             StoreRecord(b.data(), s);
             return b;
         }},
        {"ARCHIVE_SUB_HEADER.end_offset", 540, 524, 8,
         [] {
             ARCHIVE_SUB_HEADER s{};
             s.end_offset = 6765;
             std::vector<std::uint8_t> b(sizeof s);
             StoreRecord(b.data(), s);
             return b;
         }},
        {"ARCHIVE_SUB_HEADER.last_block_used", 540, 532, 4,
         [] {
             ARCHIVE_SUB_HEADER s{};
             s.last_block_used = 128;
             std::vector<std::uint8_t> b(sizeof s);
             StoreRecord(b.data(), s);
             return b;
         }},
        {"ARCHIVE_SUB_HEADER.last_block_index", 540, 536, 4,
         [] {
             ARCHIVE_SUB_HEADER s{};
             s.last_block_index = 1;
             std::vector<std::uint8_t> b(sizeof s);
             StoreRecord(b.data(), s);
             return b;
         }},
        {"DESCRIPTOR_BLOCK_HEADER.next_block_offset", 49, 40, 8,
         [] {
             DESCRIPTOR_BLOCK_HEADER h{};
             h.next_block_offset = 10910;
             std::vector<std::uint8_t> b(sizeof h);
             StoreRecord(b.data(), h);
             return b;
         }},
        {"DESCRIPTOR_BLOCK_HEADER.used_count", 49, 48, 1,
         [] {
             DESCRIPTOR_BLOCK_HEADER h{};
             // 128 marks a full block and still fits the single byte. That byte, at 48, is the
             // header's last, so the slots begin at 49.
             h.used_count = 128;
             std::vector<std::uint8_t> b(sizeof h);
             StoreRecord(b.data(), h);
             return b;
         }},
        {"DESCRIPTOR.type", 32, 16, 4,
         [] {
             DESCRIPTOR d{};
             d.type = 1;
             std::vector<std::uint8_t> b(sizeof d);
             StoreRecord(b.data(), d);
             return b;
         }},
        {"DESCRIPTOR.data_size", 32, 20, 4,
         [] {
             DESCRIPTOR d{};
             d.data_size = 0xABCDEF01;
             std::vector<std::uint8_t> b(sizeof d);
             StoreRecord(b.data(), d);
             return b;
         }},
        {"DESCRIPTOR.data_offset", 32, 24, 8,
         [] {
             DESCRIPTOR d{};
             d.data_offset = 6765;
             std::vector<std::uint8_t> b(sizeof d);
             StoreRecord(b.data(), d);
             return b;
         }},
        {"DESCRIPTOR_BLOCK.slots[1].type", 4145, 49 + 32 + 16, 4,
         [] {
             DESCRIPTOR_BLOCK blk{};
             // Slot 1 shows that slots follow each other without gaps: 49 header bytes, 32 for
             // slot 0, then 16 into the descriptor give offset 97. Padding for alignment would
             // move it.
             blk.slots[1].type = 1;
             std::vector<std::uint8_t> b(sizeof blk);
             StoreRecord(b.data(), blk);
             return b;
         }},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.name);
        const std::vector<std::uint8_t> bytes = f.write();
        // The stored size is sizeof the record, so padding added by the compiler shows here first.
        // Stopping on a mismatch also keeps the index loops below inside the buffer.
        ASSERT_EQ(bytes.size(), f.recordSize);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const bool inField = i >= f.offset && i < f.offset + f.width;
            if (!inField) {
                ASSERT_EQ(bytes[i], 0) << "byte " << i << " outside the field was written";
            }
        }
        bool any = false;
        // One nonzero byte is enough, because small values leave the upper bytes at zero: version
        // 1 is stored as 01 00 00 00.
        for (std::size_t i = f.offset; i < f.offset + f.width; ++i) {
            any = any || bytes[i] != 0;
        }
        EXPECT_TRUE(any) << "the field's bytes stayed zero";
    }
}

TEST(Records, MagicIsLittleEndianAndConstantsHold) {
    ARCHIVE_HEADER h{};
    h.magic = ARCHIVE_MAGIC;
    std::uint8_t b[sizeof h];
    StoreRecord(b, h);
    EXPECT_EQ(b[0], 0x4d);
    EXPECT_EQ(b[1], 0x3c);
    EXPECT_EQ(b[2], 0x2b);
    EXPECT_EQ(b[3], 0x1a);
    EXPECT_EQ(FLAG_SPANNED, 1u);
    EXPECT_EQ(FLAG_SELF_EXTRACTING, 0x80u);
    // The records lie back to back, so each offset is the one before plus a record size: 0 + 2080,
    // 2080 + 540 = 2620, 2620 + 4145 = 6765. A change to one record's size moves what follows it.
    EXPECT_EQ(SUB_HEADER_OFFSET, 2080);
    EXPECT_EQ(FIRST_BLOCK_OFFSET, 2620);
    EXPECT_EQ(FIRST_DATA_OFFSET, 6765);
    // Slot 127 is the last of 128. It starts at 6733 and its 32 bytes end at 6765, exactly where
    // the data begins.
    EXPECT_EQ(SlotOffset(FIRST_BLOCK_OFFSET, 127), 2620 + 49 + 127 * 32);
}

} // namespace
} // namespace kest
