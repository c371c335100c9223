// Our own reader and rewriter of PE resource sections (see PeResources.h).
//
// Every read goes through View, which checks offset and length against the
// buffer, so no header value can lead outside the file. Rewriting rebuilds the
// whole resource section from a parsed tree and refuses layouts where moving
// bytes could break references it cannot see: a section that follows .rsrc is
// moved only when it is discardable and holds no code (.reloc, debug sections),
// and images with a certificate table, relocations into the moved range or
// debug data behind .rsrc are left alone.
#include "platform/PeResources.h"

#include "platform/Bytes.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace kest::platform {

namespace {

constexpr std::size_t kMaxImageSize = 256u << 20;    // larger files are not stubs
constexpr std::size_t kMaxResourceData = 64u << 20;  // bytes copied out of one tree
constexpr std::size_t kMaxResourceCount = 16384;     // leaves of one tree
constexpr std::size_t kMaxVisitedEntries = 1u << 20; // directory entries read while parsing
constexpr std::uint32_t kMaxSections = 96;

constexpr std::uint32_t kDirResource = 2;
constexpr std::uint32_t kDirSecurity = 4;
constexpr std::uint32_t kDirBaseReloc = 5;
constexpr std::uint32_t kDirDebug = 6;

constexpr std::uint32_t kScnCode = 0x00000020;
constexpr std::uint32_t kScnDiscardable = 0x02000000;
constexpr std::uint32_t kScnExecute = 0x20000000;

constexpr std::uint32_t kHighBit = 0x80000000u;

// A bounds-checked window on bytes.
class View {
public:
    explicit View(std::span<const std::uint8_t> bytes) : b_(bytes) {}
    std::size_t size() const { return b_.size(); }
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
    std::span<const std::uint8_t> Bytes(std::uint64_t at, std::uint64_t n) const {
        return Has(at, n) ? b_.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(n))
                          : std::span<const std::uint8_t>{};
    }

private:
    std::span<const std::uint8_t> b_;
};

constexpr std::uint64_t AlignUp(std::uint64_t n, std::uint64_t a) {
    return (n + a - 1) / a * a;
}
constexpr bool IsPowerOfTwo(std::uint32_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

struct Section {
    std::size_t headerAt = 0;
    std::uint32_t virtualSize = 0;
    std::uint32_t va = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t rawPtr = 0;
    std::uint32_t characteristics = 0;
    std::uint32_t Span() const { return virtualSize != 0 ? virtualSize : rawSize; }
};

struct Headers {
    std::size_t coffAt = 0;
    std::size_t optAt = 0;
    bool pe32plus = false;
    std::uint32_t sectionAlignment = 0;
    std::uint32_t fileAlignment = 0;
    std::uint32_t sizeOfHeaders = 0;
    std::size_t dirAt = 0;
    std::uint32_t dirCount = 0;
    std::vector<Section> sections;

    std::uint32_t DirRva(std::uint32_t i) const { return i < dirCount ? dirs[i].first : 0; }
    std::uint32_t DirSize(std::uint32_t i) const { return i < dirCount ? dirs[i].second : 0; }
    std::vector<std::pair<std::uint32_t, std::uint32_t>> dirs;
};

std::optional<Headers> ParseHeaders(const View& v) {
    Headers h;
    if (v.size() < 64 || v.U16(0) != 0x5A4D) { // "MZ"
        return std::nullopt;
    }
    const std::uint32_t peAt = *v.U32(0x3C);
    if (v.U32(peAt) != 0x00004550u) { // "PE\0\0"
        return std::nullopt;
    }
    h.coffAt = std::size_t{peAt} + 4;
    auto sectionCount = v.U16(h.coffAt + 2);
    auto optSize = v.U16(h.coffAt + 16);
    if (!sectionCount || !optSize || *sectionCount == 0 || *sectionCount > kMaxSections) {
        return std::nullopt;
    }
    h.optAt = h.coffAt + 20;
    if (!v.Has(h.optAt, *optSize)) {
        return std::nullopt;
    }
    auto magic = v.U16(h.optAt);
    std::size_t dirCountAt = 0;
    if (magic == 0x10b) {
        dirCountAt = 92;
    } else if (magic == 0x20b) {
        dirCountAt = 108;
        h.pe32plus = true;
    } else {
        return std::nullopt;
    }
    if (*optSize < dirCountAt + 4) {
        return std::nullopt;
    }
    h.sectionAlignment = *v.U32(h.optAt + 32);
    h.fileAlignment = *v.U32(h.optAt + 36);
    h.sizeOfHeaders = *v.U32(h.optAt + 60);
    h.dirCount = std::min<std::uint32_t>(*v.U32(h.optAt + dirCountAt), 16);
    h.dirAt = h.optAt + dirCountAt + 4;
    if (h.dirAt + 8ull * h.dirCount > h.optAt + *optSize) {
        return std::nullopt;
    }
    for (std::uint32_t i = 0; i < h.dirCount; ++i) {
        h.dirs.emplace_back(*v.U32(h.dirAt + 8 * i), *v.U32(h.dirAt + 8 * i + 4));
    }
    const std::size_t tableAt = h.optAt + *optSize;
    if (!v.Has(tableAt, 40ull * *sectionCount)) {
        return std::nullopt;
    }
    for (std::uint32_t i = 0; i < *sectionCount; ++i) {
        Section s;
        s.headerAt = tableAt + 40 * i;
        s.virtualSize = *v.U32(s.headerAt + 8);
        s.va = *v.U32(s.headerAt + 12);
        s.rawSize = *v.U32(s.headerAt + 16);
        s.rawPtr = *v.U32(s.headerAt + 20);
        s.characteristics = *v.U32(s.headerAt + 36);
        h.sections.push_back(s);
    }
    return h;
}

// File offset of `size` bytes at `rva`, when they lie in one section's raw data
// inside the file.
std::optional<std::uint64_t> RvaToOffset(const Headers& h, const View& v, std::uint32_t rva,
                                         std::uint32_t size) {
    for (const Section& s : h.sections) {
        if (rva >= s.va && std::uint64_t{rva} - s.va + size <= s.rawSize) {
            const std::uint64_t at = std::uint64_t{s.rawPtr} + (rva - s.va);
            if (v.Has(at, size)) {
                return at;
            }
        }
    }
    return std::nullopt;
}

// ---- the resource tree ----

struct Key {
    bool named = false;
    std::uint32_t id = 0;
    std::u16string name;
    // Named entries come first, then integer ids in ascending order.
    bool operator<(const Key& o) const {
        if (named != o.named) {
            return named;
        }
        return named ? name < o.name : id < o.id;
    }
};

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

class TreeReader {
public:
    TreeReader(const Headers& h, const View& file, std::uint64_t base, std::uint64_t limit)
        : h_(h), file_(file), dir_(file.Bytes(base, limit)) {}

    std::optional<Tree> Read() {
        Tree t;
        if (!dir_.Has(0, 16)) {
            return std::nullopt;
        }
        t.characteristics = *dir_.U32(0);
        t.timeDateStamp = *dir_.U32(4);
        t.majorVersion = *dir_.U16(8);
        t.minorVersion = *dir_.U16(10);
        bool ok = Walk(0, 0, [&](const Key& type, std::uint32_t sub) {
            NameMap& names = t.types[type];
            return Walk(sub, 1, [&](const Key& name, std::uint32_t sub2) {
                LanguageMap& languages = names[name];
                return Walk(sub2, 2, [&](const Key& language, std::uint32_t entry) {
                    return ReadLeaf(entry, languages[language]);
                });
            });
        });
        if (!ok) {
            return std::nullopt;
        }
        return t;
    }

private:
    std::optional<Key> ReadKey(std::uint32_t raw) {
        Key k;
        if ((raw & kHighBit) == 0) {
            k.id = raw;
            return k;
        }
        k.named = true;
        const std::uint32_t at = raw & ~kHighBit;
        auto length = dir_.U16(at);
        if (!length || !dir_.Has(std::uint64_t{at} + 2, 2ull * *length)) {
            return std::nullopt;
        }
        for (std::uint32_t i = 0; i < *length; ++i) {
            k.name.push_back(static_cast<char16_t>(*dir_.U16(std::uint64_t{at} + 2 + 2ull * i)));
        }
        return k;
    }

    // Calls `each(key, target)` for every entry of the directory at `at`. The
    // first two levels must point at subdirectories and the last at data.
    template <class F> bool Walk(std::uint32_t at, int level, F&& each) {
        if (!dir_.Has(at, 16)) {
            return false;
        }
        const std::uint64_t count = std::uint64_t{*dir_.U16(at + 12)} + *dir_.U16(at + 14);
        if (!dir_.Has(std::uint64_t{at} + 16, 8 * count)) {
            return false;
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            if (++visited_ > kMaxVisitedEntries) {
                return false;
            }
            const std::uint64_t e = std::uint64_t{at} + 16 + 8 * i;
            auto key = ReadKey(*dir_.U32(e));
            const std::uint32_t target = *dir_.U32(e + 4);
            const bool isDirectory = (target & kHighBit) != 0;
            if (!key || isDirectory != (level < 2) || !each(*key, target & ~kHighBit)) {
                return false;
            }
        }
        return true;
    }

    bool ReadLeaf(std::uint32_t at, Leaf& leaf) {
        if (!dir_.Has(at, 16) || ++leaves_ > kMaxResourceCount) {
            return false;
        }
        const std::uint32_t rva = *dir_.U32(at);
        const std::uint32_t size = *dir_.U32(at + 4);
        leaf.codePage = *dir_.U32(at + 8);
        total_ += size;
        if (total_ > kMaxResourceData) {
            return false;
        }
        auto offset = RvaToOffset(h_, file_, rva, size);
        if (!offset) {
            return false;
        }
        auto bytes = file_.Bytes(*offset, size);
        leaf.data.assign(bytes.begin(), bytes.end());
        return true;
    }

    const Headers& h_;
    const View& file_;
    View dir_;
    std::size_t visited_ = 0;
    std::size_t leaves_ = 0;
    std::size_t total_ = 0;
};

// The section that holds the resource directory and the directory's file offset.
struct ResourceLocation {
    std::size_t section = 0;
    std::uint64_t offset = 0; // file offset of the root directory
    std::uint64_t limit = 0;  // bytes from there to the end of the section's raw data
};

std::optional<ResourceLocation> LocateResources(const Headers& h, const View& v) {
    const std::uint32_t rva = h.DirRva(kDirResource);
    if (rva == 0 || h.DirSize(kDirResource) == 0) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < h.sections.size(); ++i) {
        const Section& s = h.sections[i];
        if (rva >= s.va && rva - s.va < s.rawSize) {
            const std::uint64_t offset = std::uint64_t{s.rawPtr} + (rva - s.va);
            const std::uint64_t end =
                std::min<std::uint64_t>(std::uint64_t{s.rawPtr} + s.rawSize, v.size());
            if (offset >= end) {
                return std::nullopt;
            }
            return ResourceLocation{i, offset, end - offset};
        }
    }
    return std::nullopt;
}

std::optional<Tree> ReadTree(const Headers& h, const View& v, const ResourceLocation& loc) {
    return TreeReader(h, v, loc.offset, loc.limit).Read();
}

const Leaf* PickLanguage(const LanguageMap& languages, std::uint32_t language) {
    auto find = [&](std::uint32_t id) -> const Leaf* {
        auto it = languages.find(Key{false, id, {}});
        return it == languages.end() ? nullptr : &it->second;
    };
    if (language != kAnyResourceLanguage) {
        return find(language);
    }
    if (const Leaf* l = find(0)) {
        return l;
    }
    if (const Leaf* l = find(0x409)) {
        return l;
    }
    return languages.empty() ? nullptr : &languages.begin()->second;
}

// ---- writing the tree ----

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
bool RelocationsOutside(const Headers& h, const View& v, std::uint64_t lo, std::uint64_t hi) {
    const std::uint32_t rva = h.DirRva(kDirBaseReloc);
    const std::uint32_t size = h.DirSize(kDirBaseReloc);
    if (rva == 0 || size == 0) {
        return true;
    }
    auto at = RvaToOffset(h, v, rva, size);
    if (!at) {
        return false;
    }
    const View r(v.Bytes(*at, size));
    std::uint64_t p = 0;
    while (p + 8 <= r.size()) {
        const std::uint32_t page = *r.U32(p);
        const std::uint32_t blockSize = *r.U32(p + 4);
        if (blockSize < 8 || !r.Has(p, blockSize)) {
            return false;
        }
        for (std::uint64_t e = p + 8; e + 2 <= p + blockSize; e += 2) {
            const std::uint16_t item = *r.U16(e);
            if ((item >> 12) != 0 && Overlaps(std::uint64_t{page} + (item & 0xFFF), 8, lo, hi)) {
                return false;
            }
        }
        p += blockSize;
    }
    return true;
}

// True when the debug directory and the data it points at lie outside the
// address range [vaLo, vaHi) and the file range [rawLo, rawHi).
bool DebugDataOutside(const Headers& h, const View& v, std::uint64_t vaLo, std::uint64_t vaHi,
                      std::uint64_t rawLo, std::uint64_t rawHi) {
    const std::uint32_t rva = h.DirRva(kDirDebug);
    const std::uint32_t size = h.DirSize(kDirDebug);
    if (rva == 0 || size == 0) {
        return true;
    }
    auto at = RvaToOffset(h, v, rva, size);
    if (!at || Overlaps(rva, size, vaLo, vaHi) || Overlaps(*at, size, rawLo, rawHi)) {
        return false;
    }
    for (std::uint64_t e = 0; e + 28 <= size; e += 28) {
        const std::uint32_t dataSize = *v.U32(*at + e + 16);
        const std::uint32_t dataVa = *v.U32(*at + e + 20);
        const std::uint32_t dataRaw = *v.U32(*at + e + 24);
        if ((dataVa != 0 && Overlaps(dataVa, dataSize, vaLo, vaHi)) ||
            (dataRaw != 0 && Overlaps(dataRaw, dataSize, rawLo, rawHi))) {
            return false;
        }
    }
    return true;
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

bool Rewrite(std::span<const std::uint8_t> image, std::span<const PeResourceChange> changes,
             std::vector<std::uint8_t>& out) {
    const View v(image);
    if (image.size() > kMaxImageSize) {
        return false;
    }
    auto h = ParseHeaders(v);
    if (!h) {
        return false;
    }
    auto loc = LocateResources(*h, v);
    if (!loc) {
        return false;
    }
    const std::size_t ri = loc->section;
    const Section& rs = h->sections[ri];
    const std::uint32_t fa = h->fileAlignment;
    const std::uint32_t sa = h->sectionAlignment;
    // The tree is rebuilt from the section start, so it must start there.
    if (h->DirRva(kDirResource) != rs.va || !IsPowerOfTwo(fa) || !IsPowerOfTwo(sa) || sa < fa ||
        fa > 0x10000) {
        return false;
    }
    // A signature would no longer match, and its table is addressed by file offset.
    if (h->DirSize(kDirSecurity) != 0 || h->DirRva(kDirSecurity) != 0) {
        return false;
    }
    // Sections in ascending, non-overlapping order, aligned, with their raw data
    // in the file; those before .rsrc end before it, those after start after it.
    const std::uint64_t oldRawEnd = std::uint64_t{rs.rawPtr} + rs.rawSize;
    if (rs.rawSize == 0 || oldRawEnd > image.size()) {
        return false;
    }
    // The headers we patch must lie in front of the rebuilt bytes.
    if (h->sections.back().headerAt + 40 > rs.rawPtr) {
        return false;
    }
    for (std::size_t i = 0; i < h->sections.size(); ++i) {
        const Section& s = h->sections[i];
        if (s.va % sa != 0 || std::uint64_t{s.rawPtr} + s.rawSize > image.size()) {
            return false;
        }
        if (i + 1 < h->sections.size() && std::uint64_t{s.va} + s.Span() > h->sections[i + 1].va) {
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
        if (i + 1 < h->sections.size() && s.rawSize > h->sections[i + 1].va - s.va) {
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
    const bool last = ri + 1 == h->sections.size();
    const std::uint64_t rsrcVaEnd = last ? ~std::uint64_t{0} : h->sections[ri + 1].va;
    const std::uint32_t symbols = *v.U32(h->coffAt + 8);

    // Whatever else points into .rsrc would see rebuilt bytes.
    for (std::uint32_t d = 0; d < h->dirCount; ++d) {
        if (d != kDirResource && d != kDirSecurity && h->DirSize(d) != 0 &&
            Overlaps(h->DirRva(d), h->DirSize(d), rs.va, rsrcVaEnd)) {
            return false;
        }
    }
    if (!RelocationsOutside(*h, v, rs.va, rsrcVaEnd) ||
        !DebugDataOutside(*h, v, rs.va, rsrcVaEnd, rs.rawPtr, oldRawEnd)) {
        return false;
    }
    // File pointers that move with the bytes behind .rsrc (the COFF symbol
    // table, old object-file line and relocation tables) must point into the
    // file and not into .rsrc; anything else could not be kept right.
    auto movable = [&](std::uint32_t p) {
        return p == 0 || (p < image.size() && (p < rs.rawPtr || p >= oldRawEnd));
    };
    if (!movable(symbols)) {
        return false;
    }
    for (const Section& s : h->sections) {
        if (!movable(*v.U32(s.headerAt + 24)) || !movable(*v.U32(s.headerAt + 28))) {
            return false;
        }
    }

    auto tree = ReadTree(*h, v, *loc);
    if (!tree) {
        return false;
    }
    for (const PeResourceChange& c : changes) {
        ApplyChange(*tree, c);
    }
    auto section = TreeWriter(*tree, rs.va).Build();
    if (!section) {
        return false;
    }
    const std::uint64_t newSize = section->size();

    // Grow the raw and virtual space when the new tree does not fit; what
    // follows moves by whole alignment units.
    const std::uint64_t deltaRaw = newSize > rs.rawSize ? AlignUp(newSize - rs.rawSize, fa) : 0;
    std::uint64_t deltaVa = 0;
    if (!last) {
        const std::uint64_t needed = AlignUp(newSize, sa);
        const std::uint64_t room = rsrcVaEnd - rs.va;
        deltaVa = needed > room ? AlignUp(needed - room, sa) : 0;
    }
    if (deltaVa != 0) {
        // Sections that move to new addresses must be ones no code refers to:
        // discardable data such as .reloc, reached only through its directory.
        for (std::size_t i = ri + 1; i < h->sections.size(); ++i) {
            const std::uint32_t c = h->sections[i].characteristics;
            if ((c & kScnDiscardable) == 0 || (c & (kScnCode | kScnExecute)) != 0) {
                return false;
            }
        }
        for (std::uint32_t d = 0; d < h->dirCount; ++d) {
            if (d != kDirResource && d != kDirSecurity && d != kDirBaseReloc &&
                h->DirSize(d) != 0 &&
                Overlaps(h->DirRva(d), h->DirSize(d), rs.va, ~std::uint64_t{0})) {
                return false;
            }
        }
        if (!RelocationsOutside(*h, v, rs.va, ~std::uint64_t{0}) ||
            !DebugDataOutside(*h, v, rs.va, ~std::uint64_t{0}, 0, 0)) {
            return false;
        }
    }
    if (deltaRaw != 0 && !DebugDataOutside(*h, v, 0, 0, rs.rawPtr, ~std::uint64_t{0})) {
        return false; // debug data addressed by file offset behind .rsrc
    }
    const std::uint64_t newFileSize = image.size() + deltaRaw;
    if (newFileSize > kMaxImageSize) {
        return false;
    }

    std::vector<std::uint8_t> o;
    o.reserve(static_cast<std::size_t>(newFileSize));
    o.insert(o.end(), image.begin(), image.begin() + rs.rawPtr);
    o.insert(o.end(), section->begin(), section->end());
    o.resize(static_cast<std::size_t>(std::uint64_t{rs.rawPtr} + rs.rawSize + deltaRaw), 0);
    o.insert(o.end(), image.begin() + static_cast<std::ptrdiff_t>(oldRawEnd), image.end());

    // Headers of the moved and resized sections.
    std::uint64_t imageEnd = 0;
    for (std::size_t i = 0; i < h->sections.size(); ++i) {
        Section s = h->sections[i];
        if (i == ri) {
            s.virtualSize = static_cast<std::uint32_t>(newSize);
            s.rawSize = static_cast<std::uint32_t>(rs.rawSize + deltaRaw);
        } else if (i > ri) {
            if (std::uint64_t{s.va} + deltaVa + s.Span() > 0xFFFFFFFFull) {
                return false;
            }
            s.va = static_cast<std::uint32_t>(s.va + deltaVa);
            if (s.rawSize != 0) {
                s.rawPtr = static_cast<std::uint32_t>(s.rawPtr + deltaRaw);
            }
        }
        for (std::size_t field : {std::size_t{24}, std::size_t{28}}) {
            const std::uint32_t p = LoadLE32(&o[s.headerAt + field]);
            if (p != 0 && p >= oldRawEnd) {
                StoreLE32(&o[s.headerAt + field], static_cast<std::uint32_t>(p + deltaRaw));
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
    if (symbols != 0 && symbols >= oldRawEnd) {
        StoreLE32(&o[h->coffAt + 8], static_cast<std::uint32_t>(symbols + deltaRaw));
    }
    const std::size_t opt = h->optAt;
    StoreLE32(&o[opt + 8], static_cast<std::uint32_t>(LoadLE32(&o[opt + 8]) +
                                                      deltaRaw)); // SizeOfInitializedData
    StoreLE32(&o[opt + 56], static_cast<std::uint32_t>(AlignUp(imageEnd, sa))); // SizeOfImage
    StoreLE32(&o[h->dirAt + 8 * kDirResource + 4], static_cast<std::uint32_t>(newSize));
    const std::uint32_t relocRva = h->DirRva(kDirBaseReloc);
    if (h->DirSize(kDirBaseReloc) != 0 && relocRva >= rsrcVaEnd) {
        StoreLE32(&o[h->dirAt + 8 * kDirBaseReloc], static_cast<std::uint32_t>(relocRva + deltaVa));
    }
    if (LoadLE32(&o[opt + 64]) != 0) {
        StoreLE32(&o[opt + 64], PeChecksum(o, opt + 64));
    }
    out = std::move(o);
    return true;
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
    const View v(image);
    auto h = ParseHeaders(v);
    if (!h) {
        return false;
    }
    auto loc = LocateResources(*h, v);
    if (!loc) {
        return false;
    }
    auto tree = ReadTree(*h, v, *loc);
    if (!tree) {
        return false;
    }
    auto ti = tree->types.find(Key{false, type, {}});
    if (ti == tree->types.end()) {
        return false;
    }
    auto ni = ti->second.find(Key{false, id, {}});
    if (ni == ti->second.end()) {
        return false;
    }
    const Leaf* leaf = PickLanguage(ni->second, language);
    if (leaf == nullptr) {
        return false;
    }
    bytes = leaf->data;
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
    if (!state_ || data.size() > kMaxResourceData) {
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
