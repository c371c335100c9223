/*
 * Walks an archive's descriptors and turns each listed entry into a ListingEntry, then renders
 * such data as fixed-width text. The walk reads the archive header first, hands the storage form
 * to the visitor's head, and then passes on entries one at a time while adding up totals in the
 * summary. Block payloads are not decoded: only their headers, and the magic of framed ones, are
 * read. The formatting functions work on the collected data alone and need no archive, so a caller
 * can print line by line during the walk or a whole listing afterwards.
 */
#include "ops/Listing.h"

#include "archive/CKestArchive.h"
#include "archive/LongFileData.h"
#include "archive/Records.h"
#include "compress/CBlockCodec.h"
#include "packager/CLongFileDescriptor.h"
#include "platform/Bytes.h"
#include "platform/FileSystem.h"
#include "platform/Status.h"
#include "platform/Text.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace kest {

namespace {

// The attributes that have a letter of their own; FormatAttributes prints whatever lies outside
// this mask in hex.
constexpr std::uint32_t kLetterBits = platform::kAttrReadOnly | platform::kAttrHidden |
                                      platform::kAttrSystem | platform::kAttrArchive;

// Judges the form by the file's first bytes, and the volume size decides only when they match
// neither signature. A file that cannot be opened or read here takes the same fallback and is not
// reported as an error.
StorageForm FormFromFile(const std::string& path, std::uint32_t volumeSize) {
    platform::File file;
    std::array<char, 4> head{};
    std::uint32_t done = 0;
    if (file.Open(path, platform::Access::Read, platform::Share::Read,
                  platform::Disposition::OpenExisting) &&
        file.Read(head.data(), static_cast<std::uint32_t>(head.size()), done)) {
        if (done >= 2 && head[0] == 'M' && head[1] == 'Z') {
            return StorageForm::SelfExtracting;
        }
        if (done == 4 && std::memcmp(head.data(), "ZNAF", 4) == 0) {
            return StorageForm::Container;
        }
    }
    return volumeSize != 0 ? StorageForm::Volumes : StorageForm::Plain;
}

// Walks the blocks of one entry's data area [start, end) by their headers, counting
// them by format; nothing is decoded. 0, or 7 at a header or payload outside the area.
int CountBlocks(CKestArchive& archive, std::int64_t start, std::int64_t end, ListingEntry& e) {
    std::int64_t at = start;
    while (at < end) {
        std::array<char, sizeof(FILE_BLOCK_HEADER)> raw{};
        // A tail too short for a header counts as damage; an area with no bytes at all never
        // enters the loop and is a valid entry with no blocks.
        if (end - at < static_cast<std::int64_t>(raw.size())) {
            return KEST_READ_FAILED;
        }
        int status = archive.RawRead(at, raw.data(), static_cast<std::uint32_t>(raw.size()));
        if (status != KEST_OK) {
            return status;
        }
        FILE_BLOCK_HEADER header{};
        LoadRecord(header, raw.data());
        const std::int64_t payloadAt = at + static_cast<std::int64_t>(raw.size());
        // Compared with the room left before the position moves, so the walk cannot step past the
        // area: with the payload at 80 and the end at 100, a length of 20 passes and 21 fails.
        if (header.payload_length > end - payloadAt) {
            return KEST_READ_FAILED;
        }
        if (header.flag == FILE_BLOCK_FRAMED) {
            std::array<char, BLOCK_MAGIC_SIZE> magic{};
            bool current = false;
            // A framed payload too short to hold the magic is counted as legacy without a read.
            if (header.payload_length >= BLOCK_MAGIC_SIZE) {
                status = archive.RawRead(payloadAt, magic.data(), BLOCK_MAGIC_SIZE);
                if (status != KEST_OK) {
                    return status;
                }
                current = LoadLE32(magic.data()) == BLOCK_MAGIC;
            }
            ++(current ? e.currentBlocks : e.legacyBlocks);
        } else {
            ++e.rawBlocks;
        }
        at = payloadAt + header.payload_length;
        // Includes the block headers, and is updated after each whole block, so an entry damaged
        // further on still shows the bytes that were walked.
        e.storedBytes = static_cast<std::uint64_t>(at - start);
    }
    return KEST_OK;
}

// Civil date of a day count from 1970-01-01 (proleptic Gregorian).
void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    // Moves day zero to 0000-03-01. With years starting in March the leap day comes last and does
    // not shift the other months. Day 0 becomes 719468, which is era 4 and day 135080 of that era.
    days += 719468;
    // An era is 400 years, 146097 days. Division truncates towards zero, so negative counts are
    // lowered first: -1 gives era -1, not 0.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    // The corrections take out the leap days before dividing by 365: day 135080 gives (135080 - 92
    // + 3 - 0) / 365 = 369, and the next line then gives day 306 of that year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and 153 days span five of them. Day 306 gives month 10, which
    // is January, and day 1.
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next civil year: 369 + 4 * 400 + 1 = 1970.
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

std::string BlockCounts(std::uint64_t current, std::uint64_t legacy, std::uint64_t raw) {
    // Room for three 20-digit numbers, two slashes and the terminator, 63 bytes.
    char text[80];
    std::snprintf(text, sizeof text, "%" PRIu64 "/%" PRIu64 "/%" PRIu64, current, legacy, raw);
    return text;
}

// The heading, the entries and the totals all pass through here, which keeps their columns
// aligned. The widths are minimums, so a longer value pushes the rest of its row to the right. The
// name is appended outside the buffer and so is not cut to its size.
std::string Columns(const std::string& size, const std::string& stored, const std::string& ratio,
                    const std::string& attributes, const std::string& modified,
                    const std::string& blocks, const std::string& name) {
    char text[256];
    std::snprintf(text, sizeof text, "%12s %12s %6s  %-8s  %-20s  %-13s ", size.c_str(),
                  stored.c_str(), ratio.c_str(), attributes.c_str(), modified.c_str(),
                  blocks.c_str());
    return text + name;
}

} // namespace

int ListArchive(CKestArchive& archive, const std::string& archivePath, bool includeDeleted,
                const ListingVisitor& visitor, ArchiveListing& summary) {
    // Cleared before any check, so that an early return leaves no totals from a previous listing.
    summary = ArchiveListing{};
    if (archive.IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    ARCHIVE_HEADER header{};
    int status = archive.ReadArchiveHeader(&header);
    if (status != KEST_OK) {
        return status;
    }
    summary.volumeSize = header.volume_size;
    summary.form = FormFromFile(archivePath, header.volume_size);
    summary.externalVolumes =
        (summary.form == StorageForm::Container || summary.form == StorageForm::SelfExtracting) &&
        (header.flags & FLAG_SPANNED) != 0;
    // The head is called before the walk: the form and volume size are set by now, but the totals
    // are still zero.
    if (visitor.head) {
        visitor.head(summary);
    }

    ListingEntry e; // reused: its name keeps its capacity from entry to entry
    for (std::uint32_t block = 0; block < archive.GetBlockCount(); ++block) {
        for (std::uint32_t slot = 0; slot < DESCRIPTORS_PER_BLOCK; ++slot) {
            std::int64_t offset = 0;
            if (archive.GetDescriptorOffset(block, static_cast<std::uint8_t>(slot), offset) !=
                KEST_OK) {
                // Leaves this block only; the walk goes on with the next one.
                break; // past the block's used slots
            }
            std::array<char, sizeof(DESCRIPTOR)> raw{};
            status = archive.RawRead(offset, raw.data(), static_cast<std::uint32_t>(raw.size()));
            // A descriptor or record that cannot be read ends the whole listing, while damage
            // among an entry's blocks is kept in that entry's status and the walk goes on.
            if (status != KEST_OK) {
                return status;
            }
            DESCRIPTOR d{};
            LoadRecord(d, raw.data());
            const bool deleted = d.type == DESCRIPTOR_TYPE_DELETED;
            if (d.type != DESCRIPTOR_TYPE_FILE && !(deleted && includeDeleted)) {
                continue;
            }
            if (deleted && d.data_size < LONG_FILE_DATA_SIZE) {
                continue; // a slot whose entry never got its record
            }
            std::array<char, LONG_FILE_DATA_SIZE> recordBytes{};
            if (d.data_offset < 0) {
                return KEST_READ_FAILED;
            }
            status = archive.RawRead(d.data_offset, recordBytes.data(), LONG_FILE_DATA_SIZE);
            if (status != KEST_OK) {
                return status;
            }
            LONG_FILE_DATA record{};
            LoadRecord(record, recordBytes.data());
            // The name is taken as a C string below, so it needs a terminator inside its field, or
            // the assignment would read beyond it.
            if (::memchr(record.name, 0, sizeof record.name) == nullptr) {
                return KEST_READ_FAILED;
            }
            e.name.assign(record.name);
            e.blockIndex = block;
            e.slot = static_cast<std::uint8_t>(slot);
            e.size = record.file_size;
            // CountBlocks adds to the counters and sets the stored size only after a first block,
            // so without these resets an entry would inherit figures from the one before it.
            e.storedBytes = 0;
            e.attributes = record.attributes;
            e.creationTime = record.creation_time;
            e.lastAccessTime = record.last_access_time;
            e.lastWriteTime = record.last_write_time;
            e.currentBlocks = 0;
            e.legacyBlocks = 0;
            e.rawBlocks = 0;
            e.deleted = deleted;
            // The data area starts with the record and the blocks follow it: with data_size 50
            // above the record's size, 50 bytes of blocks are walked. A live entry smaller than
            // its record is still listed, but marked as damaged.
            const std::int64_t start = d.data_offset + LONG_FILE_DATA_SIZE;
            const std::int64_t end = d.data_offset + std::int64_t{d.data_size};
            e.status = d.data_size < LONG_FILE_DATA_SIZE ? KEST_READ_FAILED
                                                         : CountBlocks(archive, start, end, e);
            ListingTotals& t = summary.totals;
            // Deleted entries are counted but add nothing to the sizes and blocks, so the totals
            // describe live files only.
            if (e.deleted) {
                ++t.deleted;
            } else {
                ++t.files;
                t.size += e.size;
                t.storedBytes += e.storedBytes;
                t.currentBlocks += e.currentBlocks;
                t.legacyBlocks += e.legacyBlocks;
                t.rawBlocks += e.rawBlocks;
            }
            if (visitor.entry) {
                // The visitor gets a reference to the reused entry and must copy what it wants to
                // keep.
                visitor.entry(e);
            }
        }
    }
    return KEST_OK;
}

// Collects the entries by copying each one. They are moved into the listing even when the walk
// fails, so after an error it holds those met up to that point; check the returned status before
// treating it as complete.
int ListArchive(CKestArchive& archive, const std::string& archivePath, bool includeDeleted,
                ArchiveListing& listing) {
    std::vector<ListingEntry> entries;
    ListingVisitor visitor;
    visitor.entry = [&entries](const ListingEntry& e) { entries.push_back(e); };
    const int status = ListArchive(archive, archivePath, includeDeleted, visitor, listing);
    listing.entries = std::move(entries);
    return status;
}

const char* StorageFormName(StorageForm form) {
    switch (form) {
    case StorageForm::Plain:
        return "plain";
    case StorageForm::Volumes:
        return "volumes";
    case StorageForm::Container:
        return "container";
    case StorageForm::SelfExtracting:
        return "sfx";
    }
    return "plain";
}

// Each letter has a fixed place, so read-only plus archive gives "R--A"; leftover bits of 0x800
// would make it "R--A+800".
std::string FormatAttributes(std::uint32_t attributes) {
    std::string text = "----";
    if ((attributes & platform::kAttrReadOnly) != 0) {
        text[0] = 'R';
    }
    if ((attributes & platform::kAttrHidden) != 0) {
        text[1] = 'H';
    }
    if ((attributes & platform::kAttrSystem) != 0) {
        text[2] = 'S';
    }
    if ((attributes & platform::kAttrArchive) != 0) {
        text[3] = 'A';
    }
    const std::uint32_t rest = attributes & ~kLetterBits;
    if (rest != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "+%x", static_cast<unsigned>(rest));
        text += hex;
    }
    return text;
}

std::string FormatFileTime(std::uint64_t fileTime) {
    // Zero is shown as no time at all, not as a date in 1601.
    if (fileTime == 0) {
        return "-";
    }
    // FILETIME counts 100 ns from 1601-01-01; 11644473600 s lie between that and 1970.
    const std::int64_t seconds =
        static_cast<std::int64_t>(fileTime / 10000000u) - std::int64_t{11644473600};
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Times before 1970 leave a negative remainder, which is moved to the previous day: -1 second
    // becomes day -1 and 86399, printed as 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(days, year, month, day);
    char text[40];
    std::snprintf(text, sizeof text, "%04" PRId64 "-%02u-%02uT%02u:%02u:%02uZ", year, month, day,
                  static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
                  static_cast<unsigned>(rest % 60));
    return text;
}

std::string FormatRatio(std::uint64_t storedBytes, std::uint64_t size) {
    if (size == 0) {
        return "-";
    }
    // Tenths of a percent, rounded half up, in integers (no locale, no float).
    const std::uint64_t tenths = (storedBytes * 2000 / size + 1) / 2;
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%u%%", tenths / 10,
                  static_cast<unsigned>(tenths % 10));
    return text;
}

std::vector<std::string> FormatListingHead(const ArchiveListing& listing) {
    std::vector<std::string> lines;
    std::string storage = std::string("Storage: ") + StorageFormName(listing.form);
    // For a volume size of 1000 the line ends in "volumes (1000 bytes each)" or, for a container,
    // "container (external volumes, 1000 bytes each)". Other forms get no brackets.
    if (listing.externalVolumes || listing.form == StorageForm::Volumes) {
        storage += listing.externalVolumes ? " (external volumes" : " (";
        if (listing.volumeSize != 0) {
            storage += (listing.externalVolumes ? ", " : "") + std::to_string(listing.volumeSize) +
                       " bytes each";
        }
        storage += ")";
    }
    lines.push_back(storage);
    lines.push_back(
        Columns("Size", "Stored", "Ratio", "Attr", "Modified (UTC)", "Blocks c/l/r", "Name"));
    return lines;
}

// The two marks are independent, so a deleted entry with damaged blocks carries both; the number
// in the second is the entry's status.
std::string FormatListingEntry(const ListingEntry& e) {
    std::string line = Columns(
        std::to_string(e.size), std::to_string(e.storedBytes), FormatRatio(e.storedBytes, e.size),
        FormatAttributes(e.attributes), FormatFileTime(e.lastWriteTime),
        BlockCounts(e.currentBlocks, e.legacyBlocks, e.rawBlocks), platform::PrintableText(e.name));
    if (e.deleted) {
        line += "  (deleted)";
    }
    if (e.status != 0) {
        line += "  (damaged: " + std::to_string(e.status) + ")";
    }
    return line;
}

// The count stands in the name column, as in "1 file, 2 deleted", with the attribute and time
// columns blank. The ratio comes from the summed sizes, so large files weigh more than small ones.
std::string FormatListingTotals(const ListingTotals& t) {
    std::string count = std::to_string(t.files) + (t.files == 1 ? " file" : " files");
    if (t.deleted != 0) {
        count += ", " + std::to_string(t.deleted) + " deleted";
    }
    return Columns(std::to_string(t.size), std::to_string(t.storedBytes),
                   FormatRatio(t.storedBytes, t.size), "", "",
                   BlockCounts(t.currentBlocks, t.legacyBlocks, t.rawBlocks), count);
}

// Needs a listing filled by the collecting ListArchive. A summary from the visitor form has no
// entries, and would give just the heading and the totals.
std::vector<std::string> FormatListing(const ArchiveListing& listing) {
    std::vector<std::string> lines = FormatListingHead(listing);
    for (const ListingEntry& e : listing.entries) {
        lines.push_back(FormatListingEntry(e));
    }
    lines.push_back(FormatListingTotals(listing.totals));
    return lines;
}

} // namespace kest
