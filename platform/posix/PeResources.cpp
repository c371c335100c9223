// Our own rewriter of PE resource sections (see PeResources.h).
//
// Everything is read through the checked view of PeImage.h; this file only
// plans and writes. Rewriting rebuilds the whole resource section from the
// parsed tree and refuses layouts where moving bytes could break references it
// cannot see: a section that follows .rsrc is moved only when it is discardable
// and holds no code (.reloc, debug sections), and images with a certificate
// table, relocations into the moved range or debug data behind .rsrc are left
// alone.
#include "platform/PeResources.h"

#include "platform/Bytes.h"
#include "platform/FileSystem.h"
#include "platform/PeImage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kest::platform {

namespace {

constexpr std::size_t kMaxImageSize = 256u << 20; // larger files are not stubs
constexpr std::uint32_t kHighBit = 0x80000000u;

constexpr std::uint64_t AlignUp(std::uint64_t n, std::uint64_t a) {
    return (n + a - 1) / a * a;
}
constexpr bool IsPowerOfTwo(std::uint32_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

// The tree as it is rebuilt: the view's leaves with their bytes copied, so that
// changes can replace them.
using Key = PeResourceKey;

struct Leaf {
    std::vector<std::uint8_t> data;
    std::uint32_t codePage = 0;
};

using LanguageMap = std::map<Key, Leaf>;
using NameMap = std::map<Key, LanguageMap>;
using TypeMap = std::map<Key, NameMap>;

struct Tree {
    TypeMap types;
    std::uint32_t characteristics = 0;
    std::uint32_t timeDateStamp = 0;
    std::uint16_t majorVersion = 0;
    std::uint16_t minorVersion = 0;
};

std::optional<Tree> ReadTree(const PeImage& image) {
    PeResourceTree read;
    if (image.ReadResourceTree(read) != PeStatus::Ok) {
        return std::nullopt;
    }
    Tree t;
    t.characteristics = read.characteristics;
    t.timeDateStamp = read.timeDateStamp;
    t.majorVersion = read.majorVersion;
    t.minorVersion = read.minorVersion;
    for (const auto& [type, names] : read.types) {
        NameMap& outNames = t.types[type];
        for (const auto& [name, languages] : names) {
            LanguageMap& outLanguages = outNames[name];
            for (const auto& [language, leaf] : languages) {
                const auto bytes = image.LeafBytes(leaf);
                Leaf& out = outLanguages[language];
                out.data.assign(bytes.begin(), bytes.end());
                out.codePage = leaf.codePage;
            }
        }
    }
    return t;
}

class TreeWriter {
public:
    TreeWriter(const Tree& t, std::uint32_t sectionVa) : t_(t), va_(sectionVa) {}

    // The section bytes; empty when the tree does not fit 32-bit offsets.
    std::optional<std::vector<std::uint8_t>> Build() {
        // Sizes of the four areas: directories, data entries, names, data.
        std::uint64_t dirBytes = Directory(t_.types.size());
        std::uint64_t leaves = 0;
        std::uint64_t nameBytes = 0;
        std::uint64_t dataBytes = 0;
        bool fits = Countable(t_.types);
        auto addName = [&](const Key& k) {
            if (k.named) {
                nameBytes += AlignUp(2 + 2 * k.name.size(), 2);
            }
        };
        for (const auto& [type, names] : t_.types) {
            addName(type);
            dirBytes += Directory(names.size());
            fits = fits && Countable(names);
            for (const auto& [name, languages] : names) {
                addName(name);
                fits = fits && Countable(languages);
                dirBytes += Directory(languages.size());
                for (const auto& [language, leaf] : languages) {
                    addName(language);
                    ++leaves;
                    dataBytes += AlignUp(leaf.data.size(), 8);
                }
            }
        }
        const std::uint64_t entriesAt = dirBytes;
        const std::uint64_t namesAt = entriesAt + 16 * leaves;
        const std::uint64_t dataAt = AlignUp(namesAt + nameBytes, 8);
        const std::uint64_t total = dataAt + dataBytes;
        if (!fits || total > kMaxImageSize || total + va_ > 0xFFFFFFFFull) {
            return std::nullopt;
        }
        out_.assign(static_cast<std::size_t>(total), 0);
        nextDir_ = 0;
        nextEntry_ = entriesAt;
        nextName_ = namesAt;
        nextData_ = dataAt;

        // Directories breadth first: the root, every type's, every name's.
        const std::uint64_t root = NewDirectory(t_.types);
        std::vector<std::uint64_t> typeDirs;
        std::size_t i = 0;
        for (const auto& [type, names] : t_.types) {
            typeDirs.push_back(NewDirectory(names));
            SetEntry(root, i++, type, typeDirs.back() | kHighBit);
        }
        i = 0;
        for (const auto& [type, names] : t_.types) {
            std::size_t j = 0;
            for (const auto& [name, languages] : names) {
                const std::uint64_t nameDir = NewDirectory(languages);
                SetEntry(typeDirs[i], j++, name, nameDir | kHighBit);
                std::size_t k = 0;
                for (const auto& [language, leaf] : languages) {
                    SetEntry(nameDir, k++, language, NewDataEntry(leaf));
                }
            }
            ++i;
        }
        return std::move(out_);
    }

private:
    static std::uint64_t Directory(std::size_t entries) { return 16 + 8 * std::uint64_t{entries}; }

    // A directory counts its named and its integer entries in 16 bits each.
    template <class M> static bool Countable(const M& m) {
        std::size_t named = 0;
        for (const auto& item : m) {
            named += item.first.named ? 1 : 0;
        }
        return named <= 0xFFFF && m.size() - named <= 0xFFFF;
    }

    template <class M> std::uint64_t NewDirectory(const M& m) {
        const std::uint64_t at = nextDir_;
        nextDir_ += Directory(m.size());
        StoreLE32(&out_[at], t_.characteristics);
        StoreLE32(&out_[at + 4], t_.timeDateStamp);
        StoreLE16(&out_[at + 8], t_.majorVersion);
        StoreLE16(&out_[at + 10], t_.minorVersion);
        std::size_t named = 0;
        for (const auto& item : m) {
            named += item.first.named ? 1 : 0;
        }
        StoreLE16(&out_[at + 12], static_cast<std::uint16_t>(named));
        StoreLE16(&out_[at + 14], static_cast<std::uint16_t>(m.size() - named));
        return at;
    }

    void SetEntry(std::uint64_t dir, std::size_t index, const Key& key, std::uint64_t target) {
        const std::uint64_t e = dir + 16 + 8 * index;
        std::uint32_t name = key.id;
        if (key.named) {
            name = static_cast<std::uint32_t>(nextName_) | kHighBit;
            StoreLE16(&out_[nextName_], static_cast<std::uint16_t>(key.name.size()));
            for (std::size_t c = 0; c < key.name.size(); ++c) {
                StoreLE16(&out_[nextName_ + 2 + 2 * c], key.name[c]);
            }
            nextName_ += AlignUp(2 + 2 * key.name.size(), 2);
        }
        StoreLE32(&out_[e], name);
        StoreLE32(&out_[e + 4], static_cast<std::uint32_t>(target));
    }

    std::uint64_t NewDataEntry(const Leaf& leaf) {
        const std::uint64_t at = nextEntry_;
        nextEntry_ += 16;
        StoreLE32(&out_[at], static_cast<std::uint32_t>(va_ + nextData_));
        StoreLE32(&out_[at + 4], static_cast<std::uint32_t>(leaf.data.size()));
        StoreLE32(&out_[at + 8], leaf.codePage);
        if (!leaf.data.empty()) {
            std::memcpy(&out_[nextData_], leaf.data.data(), leaf.data.size());
        }
        nextData_ += AlignUp(leaf.data.size(), 8);
        return at;
    }

    const Tree& t_;
    std::uint64_t va_;
    std::vector<std::uint8_t> out_;
    std::uint64_t nextDir_ = 0, nextEntry_ = 0, nextName_ = 0, nextData_ = 0;
};

std::uint32_t PeChecksum(std::span<const std::uint8_t> file, std::size_t checksumAt) {
    // The checksum field itself counts as zero.
    auto byte = [&](std::size_t i) -> std::uint32_t {
        return (i >= file.size() || (i >= checksumAt && i < checksumAt + 4)) ? 0 : file[i];
    };
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < file.size(); i += 2) {
        sum += byte(i) | (byte(i + 1) << 8);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint32_t>(sum + file.size());
}

constexpr bool Overlaps(std::uint64_t at, std::uint64_t size, std::uint64_t lo, std::uint64_t hi) {
    return at < hi && at + size > lo;
}

// True when no base relocation patches an address in [lo, hi): those bytes are
// rebuilt or moved, and a relocation there would patch the wrong place.
bool RelocationsOutside(const PeImage& image, std::uint64_t lo, std::uint64_t hi) {
    bool inside = false;
    const PeStatus s = image.VisitBaseRelocations(
        [&](std::uint64_t rva) { inside = inside || Overlaps(rva, 8, lo, hi); });
    return s == PeStatus::Ok && !inside;
}

// True when the debug directory and the data it points at lie outside the
// address range [vaLo, vaHi) and the file range [rawLo, rawHi).
bool DebugDataOutside(const PeImage& image, std::uint64_t vaLo, std::uint64_t vaHi,
                      std::uint64_t rawLo, std::uint64_t rawHi) {
    const PeHeaders& h = image.Headers();
    const std::uint32_t rva = h.DirRva(kPeDirDebug);
    const std::uint32_t size = h.DirSize(kPeDirDebug);
    if (rva == 0 || size == 0) {
        return true;
    }
    auto at = image.FileOffset(rva, size);
    if (!at || Overlaps(rva, size, vaLo, vaHi) || Overlaps(*at, size, rawLo, rawHi)) {
        return false;
    }
    bool inside = false;
    const PeStatus s = image.VisitDebugEntries([&](const PeDebugEntry& e) {
        inside = inside || (e.dataRva != 0 && Overlaps(e.dataRva, e.dataSize, vaLo, vaHi)) ||
                 (e.dataRaw != 0 && Overlaps(e.dataRaw, e.dataSize, rawLo, rawHi));
    });
    return s == PeStatus::Ok && !inside;
}

void ApplyChange(Tree& t, const PeResourceChange& c) {
    const Key type{false, c.type, {}};
    const Key name{false, c.id, {}};
    const Key language{false, c.language, {}};
    if (c.data.empty()) {
        auto ti = t.types.find(type);
        if (ti == t.types.end()) {
            return;
        }
        auto ni = ti->second.find(name);
        if (ni == ti->second.end()) {
            return;
        }
        ni->second.erase(language);
        if (ni->second.empty()) {
            ti->second.erase(ni);
        }
        if (ti->second.empty()) {
            t.types.erase(ti);
        }
        return;
    }
    Leaf& leaf = t.types[type][name][language];
    leaf.data = c.data;
    leaf.codePage = 0;
}

// Where .rsrc lies, how it grows and what moves behind it.
struct Plan {
    std::size_t ri = 0;          // index of .rsrc in the section table
    PeSection rs;                // its header as read
    std::uint64_t oldRawEnd = 0; // end of its raw data in the old file
    bool last = false;           // .rsrc is the last section
    std::uint64_t rsrcVaEnd = 0; // the addresses .rsrc may come to use end here
    std::uint64_t newSize = 0;   // bytes of the rebuilt section
    std::uint64_t deltaRaw = 0;  // file bytes added behind the old .rsrc
    std::uint64_t deltaVa = 0;   // address shift of the sections behind it
};

// The refusals that depend on the layout alone: true when .rsrc can be rebuilt
// in place and the bytes behind it can move; `p` then says where it lies.
bool LayoutIsRewritable(const PeImage& pe, const PeResourceLocation& loc, Plan& p) {
    const PeHeaders& h = pe.Headers();
    const ByteView& file = pe.File();
    const std::size_t ri = loc.section;
    const PeSection& rs = h.sections[ri];
    const std::uint32_t fa = h.fileAlignment;
    const std::uint32_t sa = h.sectionAlignment;
    p.ri = ri;
    p.rs = rs;
    // The tree is rebuilt from the section start, so it must start there.
    if (h.DirRva(kPeDirResource) != rs.va || !IsPowerOfTwo(fa) || !IsPowerOfTwo(sa) || sa < fa ||
        fa > 0x10000) {
        return false;
    }
    // A signature would no longer match, and its table is addressed by file offset.
    if (h.DirSize(kPeDirSecurity) != 0 || h.DirRva(kPeDirSecurity) != 0) {
        return false;
    }
    // Sections in ascending, non-overlapping order, aligned, with their raw data
    // in the file; those before .rsrc end before it, those after start after it.
    const std::uint64_t oldRawEnd = std::uint64_t{rs.rawPtr} + rs.rawSize;
    p.oldRawEnd = oldRawEnd;
    if (rs.rawSize == 0 || oldRawEnd > file.size()) {
        return false;
    }
    // The headers we patch must lie in front of the rebuilt bytes.
    if (h.sections.back().headerAt + 40 > rs.rawPtr) {
        return false;
    }
    for (std::size_t i = 0; i < h.sections.size(); ++i) {
        const PeSection& s = h.sections[i];
        if (s.va % sa != 0 || std::uint64_t{s.rawPtr} + s.rawSize > file.size()) {
            return false;
        }
        if (i + 1 < h.sections.size() && std::uint64_t{s.va} + s.Span() > h.sections[i + 1].va) {
            return false;
        }
        // Raw data in whole FileAlignment units, and no more of it than the
        // section's addresses hold: the growth below adds whole units, so only
        // then does the rebuilt .rsrc keep within the addresses it gets, and an
        // address behind it never reads as .rsrc bytes (which would make the
        // result unreadable, or read wrongly, the next time).
        if (s.rawSize != 0 && (s.rawPtr % fa != 0 || s.rawSize % fa != 0)) {
            return false;
        }
        if (i + 1 < h.sections.size() && s.rawSize > h.sections[i + 1].va - s.va) {
            return false;
        }
        if (i < ri && s.rawSize != 0 && std::uint64_t{s.rawPtr} + s.rawSize > rs.rawPtr) {
            return false;
        }
        if (i > ri && s.rawSize != 0 && s.rawPtr < oldRawEnd) {
            return false;
        }
    }
    // The addresses .rsrc may come to use: up to the next section, or all
    // above it when it is the last one (nothing valid lies behind the image).
    p.last = ri + 1 == h.sections.size();
    const std::uint64_t rsrcVaEnd = p.last ? ~std::uint64_t{0} : h.sections[ri + 1].va;
    p.rsrcVaEnd = rsrcVaEnd;

    // Whatever else points into .rsrc would see rebuilt bytes.
    for (std::uint32_t d = 0; d < h.DirCount(); ++d) {
        if (d != kPeDirResource && d != kPeDirSecurity && h.DirSize(d) != 0 &&
            Overlaps(h.DirRva(d), h.DirSize(d), rs.va, rsrcVaEnd)) {
            return false;
        }
    }
    if (!RelocationsOutside(pe, rs.va, rsrcVaEnd) ||
        !DebugDataOutside(pe, rs.va, rsrcVaEnd, rs.rawPtr, oldRawEnd)) {
        return false;
    }
    // File pointers that move with the bytes behind .rsrc (the COFF symbol
    // table, old object-file line and relocation tables) must point into the
    // file and not into .rsrc; anything else could not be kept right.
    auto movable = [&](std::uint32_t at) {
        return at == 0 || (at < file.size() && (at < rs.rawPtr || at >= oldRawEnd));
    };
    if (!movable(h.symbolTablePtr)) {
        return false;
    }
    for (const PeSection& s : h.sections) {
        if (!movable(s.relocationsPtr) || !movable(s.lineNumbersPtr)) {
            return false;
        }
    }
    return true;
}

// The growth a rebuilt section of `newSize` bytes needs, and the refusals that
// come with moving what lies behind .rsrc.
bool PlanGrowth(const PeImage& pe, std::uint64_t newSize, Plan& p) {
    const PeHeaders& h = pe.Headers();
    const PeSection& rs = p.rs;
    const std::uint32_t fa = h.fileAlignment;
    const std::uint32_t sa = h.sectionAlignment;
    p.newSize = newSize;
    // Grow the raw and virtual space when the new tree does not fit; what
    // follows moves by whole alignment units.
    p.deltaRaw = newSize > rs.rawSize ? AlignUp(newSize - rs.rawSize, fa) : 0;
    if (!p.last) {
        const std::uint64_t needed = AlignUp(newSize, sa);
        const std::uint64_t room = p.rsrcVaEnd - rs.va;
        p.deltaVa = needed > room ? AlignUp(needed - room, sa) : 0;
    }
    if (p.deltaVa != 0) {
        // Sections that move to new addresses must be ones no code refers to:
        // discardable data such as .reloc, reached only through its directory.
        for (std::size_t i = p.ri + 1; i < h.sections.size(); ++i) {
            const std::uint32_t c = h.sections[i].characteristics;
            if ((c & kPeScnDiscardable) == 0 || (c & (kPeScnCode | kPeScnExecute)) != 0) {
                return false;
            }
        }
        for (std::uint32_t d = 0; d < h.DirCount(); ++d) {
            if (d != kPeDirResource && d != kPeDirSecurity && d != kPeDirBaseReloc &&
                h.DirSize(d) != 0 &&
                Overlaps(h.DirRva(d), h.DirSize(d), rs.va, ~std::uint64_t{0})) {
                return false;
            }
        }
        if (!RelocationsOutside(pe, rs.va, ~std::uint64_t{0}) ||
            !DebugDataOutside(pe, rs.va, ~std::uint64_t{0}, 0, 0)) {
            return false;
        }
    }
    if (p.deltaRaw != 0 && !DebugDataOutside(pe, 0, 0, rs.rawPtr, ~std::uint64_t{0})) {
        return false; // debug data addressed by file offset behind .rsrc
    }
    if (pe.File().size() + p.deltaRaw > kMaxImageSize) {
        return false;
    }
    return true;
}

// Builds the new file: the bytes in front of .rsrc, the rebuilt section padded
// to its grown raw size, then the rest moved behind it, with the headers fixed.
// False when the moved addresses no longer fit 32 bits.
bool WriteImage(std::span<const std::uint8_t> image, const PeImage& pe, const Plan& p,
                const std::vector<std::uint8_t>& section, std::vector<std::uint8_t>& out) {
    const PeHeaders& h = pe.Headers();
    const std::uint32_t sa = h.sectionAlignment;
    std::vector<std::uint8_t> o;
    o.reserve(static_cast<std::size_t>(image.size() + p.deltaRaw));
    o.insert(o.end(), image.begin(), image.begin() + p.rs.rawPtr);
    o.insert(o.end(), section.begin(), section.end());
    o.resize(static_cast<std::size_t>(std::uint64_t{p.rs.rawPtr} + p.rs.rawSize + p.deltaRaw), 0);
    o.insert(o.end(), image.begin() + static_cast<std::ptrdiff_t>(p.oldRawEnd), image.end());

    // Headers of the moved and resized sections.
    std::uint64_t imageEnd = 0;
    for (std::size_t i = 0; i < h.sections.size(); ++i) {
        PeSection s = h.sections[i];
        if (i == p.ri) {
            s.virtualSize = static_cast<std::uint32_t>(p.newSize);
            s.rawSize = static_cast<std::uint32_t>(p.rs.rawSize + p.deltaRaw);
        } else if (i > p.ri) {
            if (std::uint64_t{s.va} + p.deltaVa + s.Span() > 0xFFFFFFFFull) {
                return false;
            }
            s.va = static_cast<std::uint32_t>(s.va + p.deltaVa);
            if (s.rawSize != 0) {
                s.rawPtr = static_cast<std::uint32_t>(s.rawPtr + p.deltaRaw);
            }
        }
        // Object-file relocation and line-number pointers move with the bytes behind .rsrc.
        const std::pair<std::size_t, std::uint32_t> pointers[] = {{24, s.relocationsPtr},
                                                                  {28, s.lineNumbersPtr}};
        for (const auto& [field, at] : pointers) {
            if (at != 0 && at >= p.oldRawEnd) {
                StoreLE32(&o[s.headerAt + field], static_cast<std::uint32_t>(at + p.deltaRaw));
            }
        }
        StoreLE32(&o[s.headerAt + 8], s.virtualSize);
        StoreLE32(&o[s.headerAt + 12], s.va);
        StoreLE32(&o[s.headerAt + 16], s.rawSize);
        StoreLE32(&o[s.headerAt + 20], s.rawPtr);
        imageEnd = std::max<std::uint64_t>(imageEnd, std::uint64_t{s.va} + s.Span());
    }
    if (AlignUp(imageEnd, sa) > 0xFFFFFFFFull) {
        return false;
    }
    const std::uint32_t symbols = h.symbolTablePtr;
    if (symbols != 0 && symbols >= p.oldRawEnd) {
        StoreLE32(&o[h.coffAt + 8], static_cast<std::uint32_t>(symbols + p.deltaRaw));
    }
    const std::size_t opt = h.optAt;
    StoreLE32(&o[opt + PeHeaders::kSizeOfInitializedDataAt],
              static_cast<std::uint32_t>(h.sizeOfInitializedData + p.deltaRaw));
    StoreLE32(&o[opt + PeHeaders::kSizeOfImageAt],
              static_cast<std::uint32_t>(AlignUp(imageEnd, sa)));
    StoreLE32(&o[h.dirAt + 8 * kPeDirResource + 4], static_cast<std::uint32_t>(p.newSize));
    const std::uint32_t relocRva = h.DirRva(kPeDirBaseReloc);
    if (h.DirSize(kPeDirBaseReloc) != 0 && relocRva >= p.rsrcVaEnd) {
        StoreLE32(&o[h.dirAt + 8 * kPeDirBaseReloc],
                  static_cast<std::uint32_t>(relocRva + p.deltaVa));
    }
    if (h.checkSum != 0) {
        StoreLE32(&o[opt + PeHeaders::kCheckSumAt], PeChecksum(o, opt + PeHeaders::kCheckSumAt));
    }
    out = std::move(o);
    return true;
}

bool Rewrite(std::span<const std::uint8_t> image, std::span<const PeResourceChange> changes,
             std::vector<std::uint8_t>& out) {
    if (image.size() > kMaxImageSize) {
        return false;
    }
    PeImage pe;
    PeResourceLocation loc;
    Plan plan;
    if (pe.Parse(image) != PeStatus::Ok || pe.LocateResources(loc) != PeStatus::Ok ||
        !LayoutIsRewritable(pe, loc, plan)) {
        return false;
    }
    auto tree = ReadTree(pe);
    if (!tree) {
        return false;
    }
    for (const PeResourceChange& c : changes) {
        ApplyChange(*tree, c);
    }
    auto section = TreeWriter(*tree, plan.rs.va).Build();
    return section && PlanGrowth(pe, section->size(), plan) &&
           WriteImage(image, pe, plan, *section, out);
}

// Writes `bytes` to a new file beside `path` and renames it over `path`, so the
// old file stays whole until the new one is complete.
bool ReplaceFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::string temp = path + ".rsrc-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && CopyPermissions(path, temp) && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
    }
    return ok;
}

} // namespace

bool FindPeImageResource(std::span<const std::uint8_t> image, std::uint32_t type, std::uint32_t id,
                         std::uint32_t language, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    PeImage pe;
    PeResourceLeaf leaf;
    if (pe.Parse(image) != PeStatus::Ok ||
        pe.FindResource(type, id, language, leaf) != PeStatus::Ok) {
        return false;
    }
    const auto found = pe.LeafBytes(leaf);
    bytes.assign(found.begin(), found.end());
    return true;
}

bool RewritePeImageResources(std::span<const std::uint8_t> image,
                             std::span<const PeResourceChange> changes,
                             std::vector<std::uint8_t>& out) {
    out.clear();
    return Rewrite(image, changes, out);
}

bool ReadPeResource(const std::string& path, std::uint32_t type, std::uint32_t id,
                    std::uint32_t language, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    std::vector<std::uint8_t> image;
    if (!ReadWholeFile(path, image, kMaxImageSize)) {
        return false;
    }
    return FindPeImageResource(image, type, id, language, bytes);
}

struct PeResourceUpdater::State {
    std::string path;
    std::vector<std::uint8_t> image;
    std::vector<PeResourceChange> changes;
};

PeResourceUpdater::PeResourceUpdater() = default;
PeResourceUpdater::~PeResourceUpdater() = default;

bool PeResourceUpdater::Begin(const std::string& path) {
    state_.reset();
    auto s = std::make_unique<State>();
    s->path = path;
    std::vector<std::uint8_t> check;
    if (!ReadWholeFile(path, s->image, kMaxImageSize) || !Rewrite(s->image, {}, check)) {
        return false;
    }
    state_ = std::move(s);
    return true;
}

bool PeResourceUpdater::Update(std::uint32_t type, std::uint32_t id, std::uint16_t language,
                               std::span<const std::uint8_t> data) {
    if (!state_ || data.size() > kMaxPeResourceData) {
        return false;
    }
    state_->changes.push_back({type, id, language, {data.begin(), data.end()}});
    return true;
}

bool PeResourceUpdater::Commit() {
    if (!state_) {
        return false;
    }
    std::unique_ptr<State> s = std::move(state_);
    std::vector<std::uint8_t> out;
    return Rewrite(s->image, s->changes, out) && ReplaceFile(s->path, out);
}

void PeResourceUpdater::Discard() {
    state_.reset();
}

} // namespace kest::platform
