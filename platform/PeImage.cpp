// The checked PE view (see PeImage.h). Reads go through ByteView only; a value
// from the file is used as an offset or a count only after the bytes it leads to
// have been found inside the file.
#include "platform/PeImage.h"

#include <algorithm>
#include <array>

namespace kest::platform {

namespace {

// Marks two different things in a resource entry: in its first word that the key is a name, in its
// second that the target is a subdirectory. The other 31 bits are then an offset from the resource
// root.
constexpr std::uint32_t kHighBit = 0x80000000u;
constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kLfanewAt = 0x3C;
constexpr std::size_t kCoffHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kMaxDirectories = 16;
constexpr std::size_t kDebugEntrySize = 28;

// Walks one resource directory tree: the directory bytes are the resource
// section's raw data from the root on; leaves point anywhere in the file.
class TreeWalk {
public:
    // Keeps a reference to the image, which must therefore outlive the walk. `dir` has to begin at
    // the root directory, since the offsets stored in the tree count from there.
    TreeWalk(const PeImage& image, ByteView dir) : image_(image), dir_(dir) {}

    PeStatus Read(PeResourceTree& t) {
        if (!dir_.Has(0, 16)) {
            return PeStatus::ResourceEntryOutOfRange;
        }
        t.characteristics = dir_.U32(0).value_or(0);
        t.timeDateStamp = dir_.U32(4).value_or(0);
        t.majorVersion = dir_.U16(8).value_or(0);
        t.minorVersion = dir_.U16(10).value_or(0);
        // The nested walks follow type, name and language. A key that occurs twice shares one map
        // slot: repeated types and names merge, and a repeated language overwrites the earlier
        // leaf. After a failure `t` holds what was gathered so far.
        return Walk(0, 0, [&](const PeResourceKey& type, std::uint32_t sub) {
            PeNameMap& names = t.types[type];
            return Walk(sub, 1, [&](const PeResourceKey& name, std::uint32_t sub2) {
                PeLanguageMap& languages = names[name];
                return Walk(sub2, 2, [&](const PeResourceKey& language, std::uint32_t entry) {
                    return ReadLeaf(entry, languages[language]);
                });
            });
        });
    }

private:
    // Expects a fresh key, since it appends to the name and does not clear `named`. A raw value of
    // 0x80000120 leads to a 16-bit character count at 0x120 and UTF-16 units from 0x122; a count
    // of 3 needs 6 bytes there.
    PeStatus ReadKey(std::uint32_t raw, PeResourceKey& k) const {
        if ((raw & kHighBit) == 0) {
            k.id = raw;
            return PeStatus::Ok;
        }
        k.named = true;
        const std::uint32_t at = raw & ~kHighBit;
        const auto length = dir_.U16(at);
        if (!length || !dir_.Has(std::uint64_t{at} + 2, 2ull * *length)) {
            return PeStatus::ResourceEntryOutOfRange;
        }
        for (std::uint32_t i = 0; i < *length; ++i) {
            k.name.push_back(
                static_cast<char16_t>(dir_.U16(std::uint64_t{at} + 2 + 2ull * i).value_or(0)));
        }
        return PeStatus::Ok;
    }

    // Calls `each(key, target)` for every entry of the directory at `at`. The
    // first two levels must point at subdirectories and the last at data.
    template <class F> PeStatus Walk(std::uint32_t at, int level, F&& each) {
        // The three levels bound the depth; a directory met again on its own
        // path would make the tree infinite.
        if (std::find(path_.begin(), path_.begin() + level, at) != path_.begin() + level) {
            // Only the directories above this one are compared, so two entries may share a
            // subdirectory without being a loop. Its entries then count again towards `visited_`.
            return PeStatus::ResourceDirectoryLoop;
        }
        if (!dir_.Has(at, 16)) {
            return PeStatus::ResourceEntryOutOfRange;
        }
        // Set before the entries are walked, so that the deeper levels can compare against it. The
        // next directory on this level overwrites the slot.
        path_[static_cast<std::size_t>(level)] = at;
        // The format counts named and numbered entries separately, but they stand in one array.
        // ReadKey tells them apart by the high bit, so their order does not matter here.
        const std::uint64_t count = std::uint64_t{dir_.U16(std::uint64_t{at} + 12).value_or(0)} +
                                    dir_.U16(std::uint64_t{at} + 14).value_or(0);
        if (!dir_.Has(std::uint64_t{at} + 16, 8 * count)) {
            return PeStatus::ResourceEntryOutOfRange;
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            // Counts over the whole tree, not per directory, so that many small directories or
            // shared ones are bounded as well.
            if (++visited_ > kMaxPeVisitedEntries) {
                return PeStatus::ResourceTreeTooLarge;
            }
            const std::uint64_t e = std::uint64_t{at} + 16 + 8 * i;
            PeResourceKey key;
            if (PeStatus s = ReadKey(dir_.U32(e).value_or(0), key); s != PeStatus::Ok) {
                return s;
            }
            const std::uint32_t target = dir_.U32(e + 4).value_or(0);
            // A target of 0x80000030 leads to the directory at 0x30 on the first two levels and is
            // refused on the third; 0x30 without the high bit is accepted only on the third.
            const bool isDirectory = (target & kHighBit) != 0;
            if (isDirectory && level == 2) {
                return PeStatus::ResourceTreeTooDeep;
            }
            if (!isDirectory && level < 2) {
                return PeStatus::ResourceTreeTooShallow;
            }
            // A failure in the callback, which may itself be a deeper walk, ends the walk on every
            // level with the same status.
            if (PeStatus s = each(key, target & ~kHighBit); s != PeStatus::Ok) {
                return s;
            }
        }
        return PeStatus::Ok;
    }

    // `at` counts from the resource root, but the address stored in the data entry is relative to
    // the image, so it has to go through FileOffset to become a position in the file.
    PeStatus ReadLeaf(std::uint32_t at, PeResourceLeaf& leaf) {
        if (!dir_.Has(at, 16)) {
            return PeStatus::ResourceEntryOutOfRange;
        }
        if (++leaves_ > kMaxPeResourceCount) {
            return PeStatus::ResourceTreeTooLarge;
        }
        leaf.rva = dir_.U32(at).value_or(0);
        leaf.size = dir_.U32(std::uint64_t{at} + 4).value_or(0);
        leaf.codePage = dir_.U32(std::uint64_t{at} + 8).value_or(0);
        // Adds the stated sizes, so leaves that share bytes count each time. The sum is tested
        // after each addition and kept in 64 bits, so it cannot wrap before the limit stops it.
        total_ += leaf.size;
        if (total_ > kMaxPeResourceData) {
            return PeStatus::ResourceTreeTooLarge;
        }
        const auto offset = image_.FileOffset(leaf.rva, leaf.size);
        if (!offset) {
            return PeStatus::ResourceDataOutsideFile;
        }
        leaf.fileOffset = *offset;
        return PeStatus::Ok;
    }

    const PeImage& image_;
    ByteView dir_;
    // Offsets of the directories now being walked, one per level; slots below the current level's
    // index are the ones that are valid.
    std::array<std::uint32_t, 3> path_{};
    // The counters run on for the life of the object and are not reset by Read, so each tree needs
    // a TreeWalk of its own.
    std::size_t visited_ = 0;
    std::size_t leaves_ = 0;
    std::uint64_t total_ = 0;
};

} // namespace

const char* PeStatusName(PeStatus status) {
    // Without a default case, a compiler that checks enum switches can point out a new status that
    // has no name yet.
    switch (status) {
    case PeStatus::Ok:
        return "Ok";
    case PeStatus::TruncatedDosHeader:
        return "TruncatedDosHeader";
    case PeStatus::BadDosSignature:
        return "BadDosSignature";
    case PeStatus::PeHeaderOutsideFile:
        return "PeHeaderOutsideFile";
    case PeStatus::BadPeSignature:
        return "BadPeSignature";
    case PeStatus::BadSectionCount:
        return "BadSectionCount";
    case PeStatus::OptionalHeaderOutsideFile:
        return "OptionalHeaderOutsideFile";
    case PeStatus::BadOptionalHeaderMagic:
        return "BadOptionalHeaderMagic";
    case PeStatus::OptionalHeaderTooShort:
        return "OptionalHeaderTooShort";
    case PeStatus::SectionTableOutsideFile:
        return "SectionTableOutsideFile";
    case PeStatus::NoResourceDirectory:
        return "NoResourceDirectory";
    case PeStatus::ResourceDirectoryNotInSection:
        return "ResourceDirectoryNotInSection";
    case PeStatus::ResourceSectionOutsideFile:
        return "ResourceSectionOutsideFile";
    case PeStatus::ResourceEntryOutOfRange:
        return "ResourceEntryOutOfRange";
    case PeStatus::ResourceTreeTooDeep:
        return "ResourceTreeTooDeep";
    case PeStatus::ResourceTreeTooShallow:
        return "ResourceTreeTooShallow";
    case PeStatus::ResourceDirectoryLoop:
        return "ResourceDirectoryLoop";
    case PeStatus::ResourceTreeTooLarge:
        return "ResourceTreeTooLarge";
    case PeStatus::ResourceDataOutsideFile:
        return "ResourceDataOutsideFile";
    case PeStatus::ResourceNotFound:
        return "ResourceNotFound";
    case PeStatus::DirectoryOutsideFile:
        return "DirectoryOutsideFile";
    case PeStatus::BadRelocationBlock:
        return "BadRelocationBlock";
    }
    return "?";
}

// Headers are collected in a local and moved into `h_` only at the end, so after a failure `h_` is
// empty rather than half filled. The checks run front to back because each header tells where the
// next one lies.
PeStatus PeImage::Parse(std::span<const std::uint8_t> bytes) {
    file_ = ByteView(bytes);
    h_ = PeHeaders{};
    PeHeaders h;
    const ByteView& v = file_;
    if (v.size() < kDosHeaderSize) {
        return PeStatus::TruncatedDosHeader;
    }
    if (v.U16(0) != 0x5A4D) { // "MZ"
        return PeStatus::BadDosSignature;
    }
    // The field ends at 0x3C + 4 = 64, exactly the size required above, so this read cannot fall
    // back to 0.
    const std::uint32_t peAt = v.U32(kLfanewAt).value_or(0);
    if (!v.Has(peAt, 4)) {
        return PeStatus::PeHeaderOutsideFile;
    }
    // The read gives an optional, and an empty one is unequal to any number, so a failed read is
    // refused as well.
    if (v.U32(peAt) != 0x00004550u) { // "PE\0\0"
        return PeStatus::BadPeSignature;
    }
    h.coffAt = std::size_t{peAt} + 4;
    if (!v.Has(h.coffAt, kCoffHeaderSize)) {
        return PeStatus::PeHeaderOutsideFile;
    }
    const std::uint16_t sectionCount = v.U16(h.coffAt + 2).value_or(0);
    h.symbolTablePtr = v.U32(h.coffAt + 8).value_or(0);
    h.optSize = v.U16(h.coffAt + 16).value_or(0);
    if (sectionCount == 0 || sectionCount > kMaxPeSections) {
        return PeStatus::BadSectionCount;
    }
    h.optAt = h.coffAt + kCoffHeaderSize;
    if (!v.Has(h.optAt, h.optSize)) {
        return PeStatus::OptionalHeaderOutsideFile;
    }
    const auto magic = v.U16(h.optAt);
    std::size_t dirCountAt = 0;
    // 0x10b is PE32 and 0x20b is PE32+, where four stack and heap sizes grow from 4 to 8 bytes;
    // that moves the directory count from 92 to 108. The offsets 32, 36 and 60 read below lie
    // before those fields and hold for both.
    if (magic == 0x10b) {
        dirCountAt = 92;
    } else if (magic == 0x20b) {
        dirCountAt = 108;
        h.pe32plus = true;
    } else {
        return PeStatus::BadOptionalHeaderMagic;
    }
    if (h.optSize < dirCountAt + 4) {
        return PeStatus::OptionalHeaderTooShort;
    }
    const ByteView opt = v.Window(h.optAt, h.optSize);
    h.sizeOfInitializedData = opt.U32(PeHeaders::kSizeOfInitializedDataAt).value_or(0);
    h.sectionAlignment = opt.U32(32).value_or(0);
    h.fileAlignment = opt.U32(36).value_or(0);
    h.sizeOfImage = opt.U32(PeHeaders::kSizeOfImageAt).value_or(0);
    h.sizeOfHeaders = opt.U32(60).value_or(0);
    h.checkSum = opt.U32(PeHeaders::kCheckSumAt).value_or(0);
    // A stated count above 16 is cut to 16, and a smaller one gives a shorter list. With 16
    // directories a PE32 optional header needs at least 96 + 128 = 224 bytes.
    const std::size_t dirCount =
        std::min<std::size_t>(opt.U32(dirCountAt).value_or(0), kMaxDirectories);
    const std::size_t dirRel = dirCountAt + 4;
    if (!opt.Has(dirRel, 8 * dirCount)) {
        return PeStatus::OptionalHeaderTooShort;
    }
    h.dirAt = h.optAt + dirRel;
    for (std::size_t i = 0; i < dirCount; ++i) {
        h.directories.push_back(
            {opt.U32(dirRel + 8 * i).value_or(0), opt.U32(dirRel + 8 * i + 4).value_or(0)});
    }
    // The section table follows the stated size of the optional header, not the last directory, so
    // extra bytes between the two are skipped.
    const std::size_t tableAt = h.optAt + h.optSize;
    if (!v.Has(tableAt, std::uint64_t{kSectionHeaderSize} * sectionCount)) {
        return PeStatus::SectionTableOutsideFile;
    }
    for (std::size_t i = 0; i < sectionCount; ++i) {
        const ByteView s = v.Window(tableAt + kSectionHeaderSize * i, kSectionHeaderSize);
        PeSection section;
        section.headerAt = tableAt + kSectionHeaderSize * i;
        section.virtualSize = s.U32(8).value_or(0);
        section.va = s.U32(12).value_or(0);
        section.rawSize = s.U32(16).value_or(0);
        section.rawPtr = s.U32(20).value_or(0);
        section.relocationsPtr = s.U32(24).value_or(0);
        section.lineNumbersPtr = s.U32(28).value_or(0);
        section.characteristics = s.U32(36).value_or(0);
        h.sections.push_back(section);
    }
    h_ = std::move(h);
    return PeStatus::Ok;
}

// Maps a range only if it lies wholly in one section's raw data. With va 0x1000, rawSize 0x200 and
// rawPtr 0x400, address 0x1010 with size 0x20 gives 0x410; size 0x1F1 would end one byte too far
// and give nothing.
std::optional<std::uint64_t> PeImage::FileOffset(std::uint32_t rva, std::uint32_t size) const {
    for (const PeSection& s : h_.sections) {
        // The sum is made in 64 bits, because a size near the 32-bit limit would otherwise wrap to
        // a small number and pass.
        if (rva >= s.va && std::uint64_t{rva} - s.va + size <= s.rawSize) {
            const std::uint64_t at = std::uint64_t{s.rawPtr} + (rva - s.va);
            if (file_.Has(at, size)) {
                return at;
            }
        }
    }
    return std::nullopt;
}

// The directory's stated size is tested only for zero. The range reported runs from the root to
// the end of the section's raw data, and `location` is written only on success.
PeStatus PeImage::LocateResources(PeResourceLocation& location) const {
    const std::uint32_t rva = h_.DirRva(kPeDirResource);
    if (rva == 0 || h_.DirSize(kPeDirResource) == 0) {
        return PeStatus::NoResourceDirectory;
    }
    for (std::size_t i = 0; i < h_.sections.size(); ++i) {
        const PeSection& s = h_.sections[i];
        if (rva >= s.va && rva - s.va < s.rawSize) {
            const std::uint64_t offset = std::uint64_t{s.rawPtr} + (rva - s.va);
            // Raw data that runs past the end of the file is cut there, not refused. With rawPtr
            // 0x400, rawSize 0x600 and a file of 0x900 bytes, a root at 0x500 gets a length of
            // 0x400.
            const std::uint64_t end =
                std::min<std::uint64_t>(std::uint64_t{s.rawPtr} + s.rawSize, file_.size());
            if (offset >= end) {
                return PeStatus::ResourceSectionOutsideFile;
            }
            location = PeResourceLocation{i, offset, end - offset};
            return PeStatus::Ok;
        }
    }
    return PeStatus::ResourceDirectoryNotInSection;
}

PeStatus PeImage::ReadResourceTree(PeResourceTree& tree) const {
    // Cleared first and filled only after a complete walk, so the caller gets a whole tree or an
    // empty one.
    tree = PeResourceTree{};
    PeResourceLocation loc;
    if (PeStatus s = LocateResources(loc); s != PeStatus::Ok) {
        return s;
    }
    PeResourceTree t;
    const PeStatus s = TreeWalk(*this, file_.Window(loc.offset, loc.limit)).Read(t);
    if (s == PeStatus::Ok) {
        tree = std::move(t);
    }
    return s;
}

// A specific language is matched exactly or gives null. For any language the order is neutral (0),
// US English (0x409), then the first in map order. The result points into `languages` and is valid
// only as long as that map is.
const PeResourceLeaf* PickResourceLanguage(const PeLanguageMap& languages, std::uint32_t language) {
    auto find = [&](std::uint32_t id) -> const PeResourceLeaf* {
        auto it = languages.find(PeResourceKey{false, id, {}});
        return it == languages.end() ? nullptr : &it->second;
    };
    if (language != kAnyResourceLanguage) {
        return find(language);
    }
    if (const PeResourceLeaf* l = find(0)) {
        return l;
    }
    if (const PeResourceLeaf* l = find(0x409)) {
        return l;
    }
    return languages.empty() ? nullptr : &languages.begin()->second;
}

// Reads the whole tree on each call, so damage in an unrelated resource fails the lookup too. For
// several lookups, ReadResourceTree once and search the result. Only numbered types and ids can be
// found.
PeStatus PeImage::FindResource(std::uint32_t type, std::uint32_t id, std::uint32_t language,
                               PeResourceLeaf& leaf) const {
    PeResourceTree tree;
    if (PeStatus s = ReadResourceTree(tree); s != PeStatus::Ok) {
        return s;
    }
    const auto ti = tree.types.find(PeResourceKey{false, type, {}});
    if (ti == tree.types.end()) {
        return PeStatus::ResourceNotFound;
    }
    const auto ni = ti->second.find(PeResourceKey{false, id, {}});
    if (ni == ti->second.end()) {
        return PeStatus::ResourceNotFound;
    }
    const PeResourceLeaf* found = PickResourceLanguage(ni->second, language);
    if (found == nullptr) {
        return PeStatus::ResourceNotFound;
    }
    // Copied because `found` points into the local tree, which ends with this call.
    leaf = *found;
    return PeStatus::Ok;
}

// An absent table is not an error. Entries are reported as they are read, so `each` may already
// have run for earlier blocks when a bad block ends the visit.
PeStatus PeImage::VisitBaseRelocations(const std::function<void(std::uint64_t)>& each) const {
    const std::uint32_t rva = h_.DirRva(kPeDirBaseReloc);
    const std::uint32_t size = h_.DirSize(kPeDirBaseReloc);
    if (rva == 0 || size == 0) {
        return PeStatus::Ok;
    }
    const auto at = FileOffset(rva, size);
    if (!at) {
        return PeStatus::DirectoryOutsideFile;
    }
    const ByteView r = file_.Window(*at, size);
    std::uint64_t p = 0;
    while (r.Has(p, 8)) {
        const std::uint32_t page = r.U32(p).value_or(0);
        const std::uint32_t blockSize = r.U32(p + 4).value_or(0);
        // The block size includes its 8-byte header. A size of 0 would keep `p` in place for ever,
        // and one past the table would read beyond it.
        if (blockSize < 8 || !r.Has(p, blockSize)) {
            return PeStatus::BadRelocationBlock;
        }
        for (std::uint64_t e = p + 8; e + 2 <= p + blockSize; e += 2) {
            const std::uint16_t item = r.U16(e).value_or(0);
            // The top four bits are the type, and type 0 is padding. In page 0x2000 the item
            // 0x3010 has type 3 and offset 0x10, so 0x2010 is reported, an address relative to the
            // image and not a file position.
            if ((item >> 12) != 0) {
                each(std::uint64_t{page} + (item & 0xFFFu));
            }
        }
        p += blockSize;
    }
    return PeStatus::Ok;
}

PeStatus PeImage::VisitDebugEntries(const std::function<void(const PeDebugEntry&)>& each) const {
    const std::uint32_t rva = h_.DirRva(kPeDirDebug);
    const std::uint32_t size = h_.DirSize(kPeDirDebug);
    if (rva == 0 || size == 0) {
        return PeStatus::Ok;
    }
    const auto at = FileOffset(rva, size);
    if (!at) {
        return PeStatus::DirectoryOutsideFile;
    }
    const ByteView d = file_.Window(*at, size);
    // A remainder shorter than 28 bytes is ignored. The three values are the data's size, its
    // address in the image and its file position, passed on as stored, so a callback must check
    // them against the file before it reads there.
    for (std::uint64_t e = 0; d.Has(e, kDebugEntrySize); e += kDebugEntrySize) {
        each(PeDebugEntry{d.U32(e + 16).value_or(0), d.U32(e + 20).value_or(0),
                          d.U32(e + 24).value_or(0)});
    }
    return PeStatus::Ok;
}

} // namespace kest::platform
