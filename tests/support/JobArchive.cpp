/*
 * Writes job archives whose entries use a chosen block form, and reads archives back into plain
 * structures. An entry's data is one LONG_FILE_DATA record followed by blocks, each a 16-byte
 * header and its payload. No block count is stored, so the reader goes on until the decoded bytes
 * reach the record's file_size. Both directions stop at the first library status that is not 0;
 * the reader then keeps the entries it had finished and drops the one in progress.
 */
#include "support/JobArchive.h"

#include "archive/CKestArchive.h"
#include "archive/CKestDescriptor.h"
#include "archive/CKestFindFile.h"
#include "archive/LongFileData.h"
#include "archive/Records.h"
#include "compress/CBlockCodec.h"
#include "platform/Bytes.h"
#include "platform/Status.h"
#include "support/Lzs.h"

#include <algorithm>
#include <cstring>

namespace kest::test {

namespace {

constexpr std::uint32_t kBlockHeaderMagic = 0xA1B2AAAAu;
constexpr std::uint32_t kBlockMagic = 0xDC361721u;

// The length word holds the stored payload size, not the decoded size, so the raw length of a
// compressed block is known only after decoding it. An empty payload ends after the header.
int WriteBlock(CKestDescriptor& d, std::uint32_t flag, const std::vector<std::uint8_t>& payload) {
    std::uint8_t header[16];
    StoreLE32(header, kBlockHeaderMagic);
    StoreLE32(header + 4, flag);
    StoreLE32(header + 8, static_cast<std::uint32_t>(payload.size()));
    StoreLE32(header + 12, 0);
    if (int s = d.Write(reinterpret_cast<const char*>(header), 16); s != 0) {
        return s;
    }
    if (payload.empty()) {
        return 0;
    }
    return d.Write(reinterpret_cast<const char*>(payload.data()),
                   static_cast<std::uint32_t>(payload.size()));
}

// Order matters here: the record goes first, then the blocks, then Close. blockSize must be at
// least 1, because pos advances by the size of each piece, and at most 65536 for ReadJobArchive to
// accept the blocks.
int WriteEntry(CKestArchive& archive, CBlockCodec& codec, const JobEntry& e) {
    CKestDescriptor d(&archive);
    DESCRIPTOR desc{};
    desc.type = DESCRIPTOR_TYPE_FILE;
    if (int s = d.Create(&desc); s != 0) {
        return s;
    }
    LONG_FILE_DATA rec{};
    rec.attributes = e.attributes;
    rec.creation_time = e.creation;
    rec.last_access_time = e.lastAccess;
    rec.last_write_time = e.lastWrite;
    rec.file_size = static_cast<std::uint32_t>(e.contents.size());
    // Copying one byte less than the field keeps the last zero of the cleared record, so a longer
    // name is cut but still terminated.
    std::strncpy(rec.name, e.name.c_str(), sizeof rec.name - 1);
    char raw[sizeof rec];
    StoreRecord(raw, rec);
    if (int s = d.Write(raw, sizeof raw); s != 0) {
        return s;
    }
    std::size_t pos = 0;
    unsigned blockNo = 0;
    // Has to hold the capacity passed to CompressBlock, the piece plus 2048: a 65536-byte piece
    // needs 67584 of these 73728 bytes.
    std::vector<char> framed(65536 + 8192);
    while (pos < e.contents.size()) {
        const std::size_t n = std::min<std::size_t>(e.blockSize, e.contents.size() - pos);
        std::vector<std::uint8_t> piece(e.contents.begin() + static_cast<std::ptrdiff_t>(pos),
                                        e.contents.begin() + static_cast<std::ptrdiff_t>(pos + n));
        BlockForm form = e.form;
        if (form == BlockForm::Mixed) {
            // The cycle starts afresh for each entry. 40000 bytes in blocks of 16384 become a
            // legacy block, a raw block and a current block of 7232 bytes.
            const BlockForm cycle[] = {BlockForm::Legacy, BlockForm::Raw, BlockForm::Current};
            form = cycle[blockNo % 3];
        }
        int s = 0;
        if (form == BlockForm::Legacy) {
            // Stored even when it grew. A 16384-byte piece without any copy takes 9 bits per byte,
            // 18432 bytes, plus 2 for the end marker and its fill.
            s = WriteBlock(d, 1, EncodeLzs(piece));
        } else if (form == BlockForm::Current) {
            // Goes in as the room available and comes back as the compressed length.
            std::uint32_t len = static_cast<std::uint32_t>(n) + 2048;
            s = codec.CompressBlock(reinterpret_cast<const char*>(piece.data()),
                                    static_cast<std::uint32_t>(n), framed.data(), len);
            // Compression must save at least one byte. If it does not, or the codec fails, the
            // piece is stored raw and that write's status replaces the codec's.
            if (s == 0 && len < n) {
                s = WriteBlock(d, 1,
                               std::vector<std::uint8_t>(framed.begin(), framed.begin() + len));
            } else {
                s = WriteBlock(d, 0, piece);
            }
        } else {
            s = WriteBlock(d, 0, piece);
        }
        if (s != 0) {
            return s;
        }
        pos += n;
        ++blockNo;
    }
    // Block index and slot are the entry's address, noted before Close so that a deleted entry can
    // be opened again.
    const std::uint32_t blockIndex = d.GetBlockIndex();
    const std::uint8_t slot = d.GetSlot();
    if (int s = d.Close(); s != 0) {
        return s;
    }
    if (e.deleted) {
        // Deletion works on a finished, closed entry through a second descriptor.
        CKestDescriptor again(&archive);
        if (int s = again.Open(blockIndex, slot); s != 0) {
            return s;
        }
        return again.Delete();
    }
    return 0;
}

} // namespace

int WriteJobArchive(const std::string& path, const std::vector<JobEntry>& entries) {
    CKestArchive archive;
    ARCHIVE_HEADER header{};
    if (int s = archive.CreateArchive(path.c_str(), &header); s != 0) {
        return s;
    }
    CBlockCodec codec;
    for (const JobEntry& e : entries) {
        if (int s = WriteEntry(archive, codec, e); s != 0) {
            return s;
        }
    }
    return archive.Close();
}

ReadArchive ReadJobArchive(const std::string& path) {
    ReadArchive result;
    CKestArchive archive;
    if (int s = archive.OpenArchiveFile(path.c_str(), 1); s != 0) {
        result.status = s;
        return result;
    }
    CKestFindFile finder(&archive);
    CBlockCodec codec;
    std::vector<char> out(65536);
    // KEST_NO_MORE_ENTRIES is the normal end, also for an archive without entries; any other
    // status but 0 is a failure.
    for (int s = finder.FindFirstFileA(nullptr); s != kest::KEST_NO_MORE_ENTRIES;
         s = finder.FindNextFileA()) {
        if (s != 0) {
            result.status = s;
            return result;
        }
        ReadEntry e;
        e.blockIndex = finder.GetFoundBlockIndex();
        e.slot = finder.GetFoundSlot();
        CKestDescriptor d(&archive);
        if (int st = d.Open(e.blockIndex, e.slot); st != 0) {
            result.status = st;
            return result;
        }
        char raw[sizeof(LONG_FILE_DATA)];
        if (int st = d.Read(raw, sizeof raw); st != 0) {
            result.status = st;
            return result;
        }
        LONG_FILE_DATA rec;
        LoadRecord(rec, raw);
        // The length is bounded by the field, so a name that fills it without a terminator is read
        // correctly.
        e.name.assign(rec.name, strnlen(rec.name, sizeof rec.name));
        e.attributes = rec.attributes;
        e.reserved = rec.reserved;
        e.creation = rec.creation_time;
        e.lastAccess = rec.last_access_time;
        e.lastWrite = rec.last_write_time;
        // An entry with file_size 0 reads no block header at all.
        while (e.contents.size() < rec.file_size) {
            std::uint8_t header[16];
            if (int st = d.Read(reinterpret_cast<char*>(header), 16); st != 0) {
                result.status = st;
                return result;
            }
            const std::uint32_t flag = LoadLE32(header + 4);
            const std::uint32_t len = LoadLE32(header + 8);
            // Checked before the buffer is allocated, so a damaged length cannot ask for
            // gigabytes.
            if (len > 65536) {
                result.status = kest::KEST_READ_FAILED;
                return result;
            }
            std::vector<std::uint8_t> payload(len);
            if (len > 0) {
                if (int st = d.Read(reinterpret_cast<char*>(payload.data()), len); st != 0) {
                    result.status = st;
                    return result;
                }
            }
            std::uint32_t produced = 0;
            if (flag == 1) {
                // The length test comes first because a payload under 4 bytes has no whole magic
                // word to load.
                if (len < 4 || LoadLE32(payload.data()) != kBlockMagic) {
                    e.allFramedAreCurrent = false;
                }
                // Holds the output capacity, 65536, before the call and the decoded byte count
                // after it.
                std::uint32_t cap = static_cast<std::uint32_t>(out.size());
                if (codec.DecompressBlock(reinterpret_cast<const char*>(payload.data()), len,
                                          out.data(), cap) != 0) {
                    result.status = kest::KEST_DECOMPRESS_FAILED;
                    return result;
                }
                produced = cap;
                e.contents.insert(e.contents.end(), out.begin(), out.begin() + cap);
            } else {
                // A flag other than 1 means stored bytes, and is reported as 0 in blockFlags.
                produced = len;
                e.contents.insert(e.contents.end(), payload.begin(), payload.end());
            }
            // An empty block would not bring contents any closer to file_size, so it is refused
            // and each pass makes progress.
            if (produced == 0) {
                result.status = kest::KEST_READ_FAILED;
                return result;
            }
            e.blockFlags.push_back(flag == 1 ? 1u : 0u);
            e.blockLengths.push_back(produced);
            e.payloadLengths.push_back(len);
            // Moved last, since decoding and the raw copy above still read it.
            e.payloads.push_back(std::move(payload));
        }
        // The last block may overshoot: a file_size of 20000 with two 16384-byte blocks gives
        // 32768 bytes and is refused.
        if (e.contents.size() != rec.file_size) {
            result.status = kest::KEST_TOO_MUCH_DATA;
            return result;
        }
        result.entries.push_back(std::move(e));
    }
    return result;
}

} // namespace kest::test
