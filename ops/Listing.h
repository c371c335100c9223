// The table of contents of an archive, as a tool shows it.
//
// ListArchive walks the descriptor chain of an open archive once and describes every
// file entry (and, when asked, every deleted one whose record is still readable): its
// stored name, recorded size, the bytes it occupies in the archive, attributes, the
// three times, and how many of its blocks are framed blocks of the current format,
// legacy LZS blocks or raw bytes (read from the 16-byte block headers and the first
// bytes of each payload; nothing is decoded). It also tells the archive's storage
// form. FormatListing turns a listing into the text lines that both the kest tool and
// the self-extracting stub print, so the two show the same columns; names are shown
// with their control bytes as escapes, so a name cannot drive the terminal it is
// printed on. Nothing throws, except that a visitor's own exceptions pass through.
//
// The streaming form hands each entry to a visitor as the walk meets it and keeps only
// the totals, so the memory a listing needs does not grow with the number of entries.
#pragma once

#include "platform/Export.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kest {

class CKestArchive;

enum class StorageForm {
    Plain,          // one archive file behind its volume header
    Volumes,        // a volume set of numbered files (a volume size other than 0)
    Container,      // the entry "KEDATA" of a container file that starts with "ZNAF"
    SelfExtracting, // a container behind an executable stub ("MZ")
};

struct ListingEntry {
    std::string name; // the stored name (backslashes), as recorded
    std::uint32_t blockIndex = 0;
    std::uint8_t slot = 0;
    std::uint32_t size = 0;           // recorded size of the file
    std::uint64_t storedBytes = 0;    // block headers and payloads behind the 292-byte record
    std::uint32_t attributes = 0;     // Win32 attribute word
    std::uint64_t creationTime = 0;   // FILETIME (100 ns since 1601-01-01 UTC)
    std::uint64_t lastAccessTime = 0; // FILETIME
    std::uint64_t lastWriteTime = 0;  // FILETIME
    std::uint32_t currentBlocks = 0;  // framed, beginning with BLOCK_MAGIC
    std::uint32_t legacyBlocks = 0;   // framed, any other start (legacy LZS)
    std::uint32_t rawBlocks = 0;      // stored as the raw bytes
    bool deleted = false;
    // 0, or the status that ended the walk of this entry's blocks (7: a block header
    // or payload outside the data area; the counts are those before the damage).
    int status = 0;
};

struct ListingTotals {
    std::uint32_t files = 0;   // entries that are not deleted
    std::uint32_t deleted = 0; // deleted entries listed
    std::uint64_t size = 0;    // sum of the recorded sizes (not deleted)
    std::uint64_t storedBytes = 0;
    std::uint64_t currentBlocks = 0;
    std::uint64_t legacyBlocks = 0;
    std::uint64_t rawBlocks = 0;
};

struct ArchiveListing {
    StorageForm form = StorageForm::Plain;
    // Container forms: everything behind the header lives in an external volume set.
    bool externalVolumes = false;
    std::uint32_t volumeSize = 0;      // the header's volume size
    std::vector<ListingEntry> entries; // storage order
    ListingTotals totals;              // not deleted entries (deleted ones only counted)
};

// Lists `archive` (open), which was opened from `archivePath` (read to tell the storage
// form from the file's first bytes). Deleted entries are listed only with
// `includeDeleted`. Returns 0; 4 not open; 7 or the media's status when the descriptor
// chain or a record cannot be read (the listing then holds the entries before the
// damage). A damaged block chain of one entry is recorded in that entry's status and
// does not end the listing.
[[nodiscard]] KEST_API int ListArchive(CKestArchive& archive, const std::string& archivePath,
                                       bool includeDeleted, ArchiveListing& listing);

struct ListingVisitor {
    // Once, before the first entry, when the storage form is known (`head` has no
    // entries and zero totals). Not called when the header cannot be read.
    std::function<void(const ArchiveListing& head)> head;
    // Each entry in storage order; the reference is valid during the call only.
    std::function<void(const ListingEntry& entry)> entry;
};

// The same walk and statuses, streamed: `summary` gets the storage form and the totals
// and no entries; each entry goes to `visitor` instead.
[[nodiscard]] KEST_API int ListArchive(CKestArchive& archive, const std::string& archivePath,
                                       bool includeDeleted, const ListingVisitor& visitor,
                                       ArchiveListing& summary);

// The name of a storage form: "plain", "volumes", "container" or "sfx".
KEST_API const char* StorageFormName(StorageForm form);

// Attributes as text: R H S A for read-only, hidden, system and archive ('-' where the
// bit is clear), then, when any other bit is set, '+' and those bits in lower-case hex
// ("R--A", "---A+80", "----+2010").
KEST_API std::string FormatAttributes(std::uint32_t attributes);

// A FILETIME as ISO 8601 UTC to the second: "2024-05-17T08:30:00Z"; "-" for 0.
KEST_API std::string FormatFileTime(std::uint64_t fileTime);

// The stored bytes as a share of the size, one decimal: "31.2%"; "-" for size 0.
KEST_API std::string FormatRatio(std::uint64_t storedBytes, std::uint64_t size);

// The listing as text lines without line ends: the storage line ("Storage: plain",
// "Storage: volumes (1000 bytes each)", "Storage: sfx (external volumes, 1000 bytes
// each)"), the column heads, one line per entry, then the totals line:
//           Size       Stored  Ratio  Attr      Modified (UTC)        Blocks c/l/r  Name
//          40000        12345  30.9%  ---A      2024-05-17T08:30:00Z  3/0/0         SUB\a.txt
//          80000        24690  30.9%                                  6/0/0         2 files
// Modified is the last-write time. A deleted entry's line ends in "  (deleted)", one
// whose blocks could not be walked in "  (damaged: 7)"; the totals line counts deleted
// entries as ", 1 deleted" behind the files. Control bytes of a name (C0 and DEL) are
// shown as "\x1b"-style escapes (platform::PrintableText).
KEST_API std::vector<std::string> FormatListing(const ArchiveListing& listing);

// The pieces of FormatListing, for a listing that is streamed: the storage line and the
// column heads; one entry's line; the totals line.
KEST_API std::vector<std::string> FormatListingHead(const ArchiveListing& listing);
KEST_API std::string FormatListingEntry(const ListingEntry& entry);
KEST_API std::string FormatListingTotals(const ListingTotals& totals);

} // namespace kest
