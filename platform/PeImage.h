// A checked, read-only view of a Windows executable (PE) file and its resource tree.
//
// ByteView is a bounded reader on bytes: every read names an offset and a length
// and yields nothing (an empty optional or span) when they do not lie inside the
// bytes, so no value read from a file can lead outside it. PeImage parses, through
// such a view, the DOS and PE headers (PE32 and PE32+), the optional header's
// fields that the resource code needs, the data directories and the section table;
// it maps RVAs to file offsets and walks the resource tree (type / name / language)
// into leaves that say where each resource's bytes are. Whatever is wrong is
// reported as a PeStatus naming the first fault found; nothing is copied out of the
// file and nothing is trusted before it has been checked. The POSIX resource
// rewriter and the version-resource loader read through this view; it is common
// code, built for every system.
#pragma once

#include "platform/Bytes.h"
#include "platform/PeResources.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kest::platform {

// A bounds-checked window on bytes. Offsets are relative to the window; Origin()
// tells where the window starts in the outermost buffer it was cut from, for
// formats that align to offsets of the whole buffer.
class ByteView {
public:
    ByteView() = default;
    explicit ByteView(std::span<const std::uint8_t> bytes, std::uint64_t origin = 0)
        : b_(bytes), origin_(origin) {}

    std::size_t size() const { return b_.size(); }
    std::uint64_t Origin() const { return origin_; }

    // True when the `n` bytes at `at` lie inside the view.
    bool Has(std::uint64_t at, std::uint64_t n) const {
        return at <= b_.size() && n <= b_.size() - at;
    }
    std::optional<std::uint16_t> U16(std::uint64_t at) const {
        if (!Has(at, 2)) {
            return std::nullopt;
        }
        return LoadLE16(b_.data() + at);
    }
    std::optional<std::uint32_t> U32(std::uint64_t at) const {
        if (!Has(at, 4)) {
            return std::nullopt;
        }
        return LoadLE32(b_.data() + at);
    }
    // The `n` bytes at `at`; empty when they do not all lie inside the view.
    std::span<const std::uint8_t> Bytes(std::uint64_t at, std::uint64_t n) const {
        return Has(at, n) ? b_.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(n))
                          : std::span<const std::uint8_t>{};
    }
    // The window of at most `n` bytes at `at`, cut short at the end of this view
    // (empty when `at` lies behind it).
    ByteView Window(std::uint64_t at, std::uint64_t n) const {
        if (at > b_.size()) {
            return ByteView({}, origin_ + b_.size());
        }
        const std::uint64_t left = b_.size() - at;
        return ByteView(
            b_.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(n < left ? n : left)),
            origin_ + at);
    }

private:
    std::span<const std::uint8_t> b_;
    std::uint64_t origin_ = 0;
};

// What is wrong with an image, or Ok. The first fault found is reported.
enum class PeStatus : std::uint8_t {
    Ok,
    TruncatedDosHeader,            // fewer than the 64 bytes of the DOS header
    BadDosSignature,               // no "MZ"
    PeHeaderOutsideFile,           // e_lfanew leaves no room for "PE\0\0" and the COFF header
    BadPeSignature,                // no "PE\0\0" where e_lfanew points
    BadSectionCount,               // no section, or more than kMaxPeSections
    OptionalHeaderOutsideFile,     // SizeOfOptionalHeader runs past the end of the file
    BadOptionalHeaderMagic,        // neither PE32 (0x10b) nor PE32+ (0x20b)
    OptionalHeaderTooShort,        // too short for its fields or its data directories
    SectionTableOutsideFile,       // the section headers run past the end of the file
    NoResourceDirectory,           // the resource data directory is empty
    ResourceDirectoryNotInSection, // its RVA lies in no section's raw data
    ResourceSectionOutsideFile,    // that section's raw data lies behind the end of the file
    ResourceEntryOutOfRange,       // a directory, entry, name or data entry runs past the section
    ResourceTreeTooDeep,           // a directory where the language level needs data
    ResourceTreeTooShallow,        // data where a type or name directory belongs
    ResourceDirectoryLoop,         // a directory that contains itself
    ResourceTreeTooLarge,          // more entries, leaves or data than the limits below
    ResourceDataOutsideFile, // a leaf's bytes do not lie in one section's raw data in the file
    ResourceNotFound,        // no such type, id or language
    DirectoryOutsideFile,    // a relocation or debug directory not in one section's raw data
    BadRelocationBlock,      // a relocation block shorter than its header or than its size says
};

// The name of a status ("ResourceDirectoryLoop"), for messages.
const char* PeStatusName(PeStatus status);

inline constexpr std::uint32_t kMaxPeSections = 96;
inline constexpr std::size_t kMaxPeResourceCount = 16384;     // leaves of one tree
inline constexpr std::size_t kMaxPeResourceData = 64u << 20;  // bytes of all leaves together
inline constexpr std::size_t kMaxPeVisitedEntries = 1u << 20; // directory entries read

// Data-directory indices the resource code looks at.
inline constexpr std::uint32_t kPeDirResource = 2;
inline constexpr std::uint32_t kPeDirSecurity = 4;
inline constexpr std::uint32_t kPeDirBaseReloc = 5;
inline constexpr std::uint32_t kPeDirDebug = 6;

// Section characteristics.
inline constexpr std::uint32_t kPeScnCode = 0x00000020;
inline constexpr std::uint32_t kPeScnDiscardable = 0x02000000;
inline constexpr std::uint32_t kPeScnExecute = 0x20000000;

struct PeSection {
    std::size_t headerAt = 0; // file offset of its 40-byte header
    std::uint32_t virtualSize = 0;
    std::uint32_t va = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t rawPtr = 0;
    std::uint32_t relocationsPtr = 0; // object-file relocations (a file offset)
    std::uint32_t lineNumbersPtr = 0; // old line-number table (a file offset)
    std::uint32_t characteristics = 0;
    // The addresses the section takes: VirtualSize, or the raw size when that is 0.
    std::uint32_t Span() const { return virtualSize != 0 ? virtualSize : rawSize; }
};

struct PeDataDirectory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
};

// The headers, as far as they were checked by PeImage::Parse: every offset here
// lies inside the file, and every field listed was read from it.
struct PeHeaders {
    std::size_t coffAt = 0; // file offset of the COFF header (behind "PE\0\0")
    std::size_t optAt = 0;  // file offset of the optional header
    std::uint16_t optSize = 0;
    bool pe32plus = false;
    std::uint32_t symbolTablePtr = 0; // COFF PointerToSymbolTable (a file offset)
    std::uint32_t sizeOfInitializedData = 0;
    std::uint32_t sectionAlignment = 0;
    std::uint32_t fileAlignment = 0;
    std::uint32_t sizeOfImage = 0;
    std::uint32_t sizeOfHeaders = 0;
    std::uint32_t checkSum = 0;
    std::size_t dirAt = 0;                    // file offset of the first data directory
    std::vector<PeDataDirectory> directories; // at most 16
    std::vector<PeSection> sections;          // in table order, 1 to kMaxPeSections

    // Optional-header field offsets, the same for PE32 and PE32+.
    static constexpr std::size_t kSizeOfInitializedDataAt = 8;
    static constexpr std::size_t kSizeOfImageAt = 56;
    static constexpr std::size_t kCheckSumAt = 64;

    std::uint32_t DirCount() const { return static_cast<std::uint32_t>(directories.size()); }
    // An absent directory reads as 0, 0.
    std::uint32_t DirRva(std::uint32_t i) const { return i < DirCount() ? directories[i].rva : 0; }
    std::uint32_t DirSize(std::uint32_t i) const {
        return i < DirCount() ? directories[i].size : 0;
    }
};

// ---- the resource tree ----

// A directory entry's name: an integer id or a counted UTF-16 name. Named entries
// sort first, then ids in ascending order, as the format stores them.
struct PeResourceKey {
    bool named = false;
    std::uint32_t id = 0;
    std::u16string name;
    bool operator<(const PeResourceKey& o) const {
        if (named != o.named) {
            return named;
        }
        return named ? name < o.name : id < o.id;
    }
};

// Where one resource's bytes are. fileOffset + size lies inside the file.
struct PeResourceLeaf {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
    std::uint32_t codePage = 0;
    std::uint64_t fileOffset = 0;
};

using PeLanguageMap = std::map<PeResourceKey, PeResourceLeaf>;
using PeNameMap = std::map<PeResourceKey, PeLanguageMap>;
using PeTypeMap = std::map<PeResourceKey, PeNameMap>;

struct PeResourceTree {
    PeTypeMap types;
    // The root directory's header fields, which a rewriter keeps.
    std::uint32_t characteristics = 0;
    std::uint32_t timeDateStamp = 0;
    std::uint16_t majorVersion = 0;
    std::uint16_t minorVersion = 0;
};

// The section that holds the resource directory.
struct PeResourceLocation {
    std::size_t section = 0;  // index into PeHeaders::sections
    std::uint64_t offset = 0; // file offset of the root directory
    std::uint64_t limit = 0;  // bytes from there to the end of the section's raw data in the file
};

// One entry of the debug directory.
struct PeDebugEntry {
    std::uint32_t dataSize = 0;
    std::uint32_t dataRva = 0; // 0 when the data is not mapped
    std::uint32_t dataRaw = 0; // file offset, 0 when the data is not in the file
};

// The language the system's resource lookup would choose from `languages`:
// `language` itself, or for kAnyResourceLanguage the language-neutral one (0),
// else US English (0x409), else the first in order. Null when there is none.
const PeResourceLeaf* PickResourceLanguage(const PeLanguageMap& languages, std::uint32_t language);

class PeImage {
public:
    // Parses the headers and the section table of `file`, which must outlive
    // the image. Ok, or the first fault; on a fault the image holds no headers.
    PeStatus Parse(std::span<const std::uint8_t> file);

    const ByteView& File() const { return file_; }
    const PeHeaders& Headers() const { return h_; }

    // File offset of the `size` bytes at `rva`, when they lie in one section's
    // raw data inside the file (the first such section in table order).
    std::optional<std::uint64_t> FileOffset(std::uint32_t rva, std::uint32_t size) const;

    // The section holding the resource directory and where the directory is.
    PeStatus LocateResources(PeResourceLocation& location) const;

    // Reads the whole resource tree: three levels (type, name, language), every
    // directory, entry and name inside the resource section's raw data, every
    // leaf's bytes inside the file. Within the limits kMaxPe*.
    PeStatus ReadResourceTree(PeResourceTree& tree) const;

    // The leaf (type, id, language picked by PickResourceLanguage) of the tree.
    PeStatus FindResource(std::uint32_t type, std::uint32_t id, std::uint32_t language,
                          PeResourceLeaf& leaf) const;

    // The bytes of a leaf of this image's tree.
    std::span<const std::uint8_t> LeafBytes(const PeResourceLeaf& leaf) const {
        return file_.Bytes(leaf.fileOffset, leaf.size);
    }

    // Calls `each(rva)` for every base relocation that patches something (type
    // other than 0). Ok also when there is no relocation directory.
    PeStatus VisitBaseRelocations(const std::function<void(std::uint64_t rva)>& each) const;

    // Calls `each` for every whole entry of the debug directory. Ok also when
    // there is none.
    PeStatus VisitDebugEntries(const std::function<void(const PeDebugEntry&)>& each) const;

private:
    ByteView file_;
    PeHeaders h_;
};

} // namespace kest::platform
