/*
 * Parses, edits and serialises a PE version resource, held in memory as fixed numbers, a string
 * list and a translation list. Loading resets the object, walks the nested blocks and passes each
 * string through SetString, so loaded and edited strings follow the same path. BuildResource goes
 * the other way: it computes the sizes first, then fills one zeroed buffer, which SaveToFile hands
 * to the PE updater. Both directions rely on the same layout offsets, so a changed offset affects
 * reading and writing alike.
 */
#include "sfx/CVersionResource.h"

#include "platform/Bytes.h"
#include "platform/PeImage.h"
#include "platform/PeResources.h"
#include "platform/Resources.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace kest {

namespace {

// Offsets of the version-resource layout.
constexpr std::size_t kFixedInfoOffset = 40; // VS_FIXEDFILEINFO behind the root header
constexpr std::size_t kFixedInfoSize = 52;
constexpr std::size_t kStringInfoOffset = 92; // first child of the root
// Three 16-bit fields, then 15 UTF-16 units with the terminator: 6 + 30 = 36, already a multiple
// of 4.
constexpr std::size_t kStringTableSkip = 36;  // "StringFileInfo" header
constexpr std::size_t kStringSkip = 24;       // string-table header (8-digit key)
constexpr std::size_t kStringKeyOffset = 6;   // wLength, wValueLength, wType
// "Translation" starts 32 bytes into "VarFileInfo", and its value length is the second field
// there: 32 + 2 = 34.
constexpr std::size_t kVarValueLengthAt = 34; // "Translation".wValueLength inside "VarFileInfo"
constexpr std::size_t kVarValueOffset = 64;   // the pairs inside "VarFileInfo"
constexpr std::size_t kMaxBlockLength = 0xFFFF;

// Rounds up to a multiple of 4 by adding 3 and clearing the two low bits: 30 becomes 32, and 32
// stays 32.
constexpr std::size_t Align4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

char16_t FoldCase(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

// The sizes must be compared first: std::equal reads as many characters from `b` as `a` has.
bool KeyEquals(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char16_t x, char16_t y) { return FoldCase(x) == FoldCase(y); });
}

// UTF-16 text from `from` up to its terminator or the end of `block`, whichever
// comes first; `after` gets the offset behind what was read.
std::u16string ReadText(const platform::ByteView& block, std::size_t from,
                        std::size_t* after = nullptr) {
    std::u16string s;
    std::size_t p = from;
    while (auto c = block.U16(p)) {
        // Stepping before the test puts `after` behind the terminator: the key "AB" read from
        // offset 6 ends at 12.
        p += 2;
        if (*c == 0) {
            break;
        }
        s.push_back(static_cast<char16_t>(*c));
    }
    if (after != nullptr) {
        *after = p;
    }
    return s;
}

bool IsSpace(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// Four numbers "%d<sep>%d<sep>%d<sep>%d" from the start of `text`, as the C
// library's scanf reads them (leading white space before each number, an
// optional sign, then digits; the separators must follow directly).
std::optional<CVersionResource::Version> ParseVersion(std::u16string_view text, char16_t sep) {
    CVersionResource::Version v{};
    std::size_t p = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (p >= text.size() || text[p] != sep) {
                return std::nullopt;
            }
            ++p;
        }
        // White space is skipped only after the separator, so "1, 2, 3, 4" parses while "1 ,2,3,4"
        // does not.
        while (p < text.size() && IsSpace(text[p])) {
            ++p;
        }
        bool negative = false;
        if (p < text.size() && (text[p] == u'+' || text[p] == u'-')) {
            negative = text[p] == u'-';
            ++p;
        }
        if (p >= text.size() || text[p] < u'0' || text[p] > u'9') {
            return std::nullopt;
        }
        // Unsigned arithmetic wraps modulo 2^32, which leaves the low 16 bits exact however many
        // digits follow. 65537 is stored as 1, and "-1" as 65535.
        std::uint32_t n = 0;
        while (p < text.size() && text[p] >= u'0' && text[p] <= u'9') {
            n = n * 10 + static_cast<std::uint32_t>(text[p] - u'0');
            ++p;
        }
        if (negative) {
            n = 0u - n;
        }
        v[part] = static_cast<std::uint16_t>(n);
    }
    return v;
}

// Tries dots first, then commas. The separators cannot be mixed, because each attempt starts again
// at the beginning with a single separator.
std::optional<CVersionResource::Version> ParseVersion(std::u16string_view text) {
    if (auto v = ParseVersion(text, u'.')) {
        return v;
    }
    return ParseVersion(text, u',');
}

// Writes the three length and type fields and the key, but no terminator or padding: those bytes
// must already be zero, as they are in BuildResource's fresh buffer. The caller also guarantees
// that the header fits in `b`.
void PutHeader(std::vector<std::uint8_t>& b, std::size_t at, std::size_t length,
               std::size_t valueLength, std::uint16_t type, std::u16string_view key) {
    StoreLE16(&b[at], static_cast<std::uint16_t>(length));
    StoreLE16(&b[at + 2], static_cast<std::uint16_t>(valueLength));
    StoreLE16(&b[at + 4], type);
    std::size_t p = at + kStringKeyOffset;
    for (char16_t c : key) {
        StoreLE16(&b[p], c);
        p += 2;
    }
}

std::size_t HeaderSize(std::size_t keyLength) {
    return Align4(kStringKeyOffset + 2 * (keyLength + 1));
}

std::size_t StringSize(const std::u16string& key, const std::u16string& value) {
    return HeaderSize(key.size()) + (value.empty() ? 0 : 2 * (value.size() + 1));
}

std::uint32_t Join(std::uint16_t high, std::uint16_t low) {
    return (static_cast<std::uint32_t>(high) << 16) | low;
}

// Inverse of Join for both halves: 0x00010002 and 0x00030004 give {1, 2, 3, 4}. The casts drop the
// upper 16 bits.
CVersionResource::Version Split(std::uint32_t ms, std::uint32_t ls) {
    return {static_cast<std::uint16_t>(ms >> 16), static_cast<std::uint16_t>(ms),
            static_cast<std::uint16_t>(ls >> 16), static_cast<std::uint16_t>(ls)};
}

} // namespace

CVersionResource::CVersionResource() {
    InitData();
}

// Gives the numeric members their first values for the constructor, and clears earlier content
// before a load so that strings and translations do not pile up.
void CVersionResource::InitData() {
    fileVersion_ = {1, 0, 0, 1};
    productVersion_ = {1, 0, 0, 1};
    fileFlags_ = 0;
    fileFlagsMask_ = 0;
    fileOS_ = 4;
    fileType_ = 0;
    fileSubtype_ = 0;
    fileDateLS_ = 0;
    fileDateMS_ = 0;
    strings_.clear();
    translations_.clear();
}

// The object is reset only inside LoadFromResource, so the early returns here leave its content as
// it was.
int CVersionResource::LoadFromFile(const char* fileName, int resourceId) {
    if (fileName == nullptr) {
        return 0;
    }
    std::vector<std::uint8_t> bytes;
    if (!platform::ReadPeResource(fileName, platform::kResourceTypeVersion,
                                  static_cast<std::uint32_t>(resourceId),
                                  platform::kAnyResourceLanguage, bytes)) {
        return 0;
    }
    return LoadFromResource(bytes);
}

int CVersionResource::LoadFromResource(std::span<const std::uint8_t> r) {
    InitData();
    // Every block is a window of its parent, cut short at the parent's end, so
    // no length stored in the resource reaches outside it.
    const platform::ByteView resource(r);
    // The date sits at 40 + 44 and 40 + 48. It is read before the size check, so a resource of
    // exactly 92 bytes still yields its date while the other fields keep their defaults.
    if (auto dateLS = resource.U32(88)) {
        fileDateLS_ = *dateLS;
        fileDateMS_ = resource.U32(84).value_or(0);
    }
    if (resource.size() <= kStringInfoOffset) {
        return 1;
    }

    // "StringFileInfo" and its string tables.
    const std::size_t infoLength = resource.U16(kStringInfoOffset).value_or(0);
    const platform::ByteView info = resource.Window(kStringInfoOffset, infoLength);
    std::size_t table = kStringTableSkip;
    while (auto tableLength = info.U16(table)) {
        if (*tableLength < kStringSkip) {
            break; // cannot hold its own header, so it cannot advance the walk
        }
        const platform::ByteView strings = info.Window(table, *tableLength);
        std::size_t str = kStringSkip;
        // A string block needs at least its three 16-bit fields to be read. A length below 6 ends
        // this table only; the outer loop goes on with the next one.
        while (strings.Has(str, kStringKeyOffset)) {
            const std::size_t strLength = strings.U16(str).value_or(0);
            const std::size_t valueLength = strings.U16(str + 2).value_or(0);
            if (strLength < kStringKeyOffset) {
                break;
            }
            const platform::ByteView entry = strings.Window(str, strLength);
            std::size_t keyEnd = 0;
            std::u16string key = ReadText(entry, kStringKeyOffset, &keyEnd);
            std::u16string value;
            if (valueLength != 0) {
                // The value starts at a 4-byte boundary of the resource.
                const std::size_t valueAt = Align4(entry.Origin() + keyEnd) - entry.Origin();
                value = ReadText(entry, valueAt);
            }
            SetString(key.c_str(), value.c_str());
            // Stored string lengths leave out the padding, so the step is rounded up: a block of
            // length 38 is followed by one 40 bytes on.
            str += Align4(strLength);
        }
        table += *tableLength;
    }

    // "VarFileInfo" follows "StringFileInfo".
    const platform::ByteView var = resource.Window(kStringInfoOffset + infoLength, resource.size());
    // Each pair is 4 bytes, language first. A remainder shorter than 4 bytes is dropped by the Has
    // test.
    if (auto pairsLength = var.U16(kVarValueLengthAt)) {
        const platform::ByteView pairs = var.Window(kVarValueOffset, *pairsLength);
        for (std::size_t p = 0; pairs.Has(p, 4); p += 4) {
            AddTranslation(pairs.U16(p).value_or(0), pairs.U16(p + 2).value_or(0));
        }
    }

    // The fixed information wins over what the strings set.
    const platform::ByteView f = resource.Window(kFixedInfoOffset, kFixedInfoSize);
    fileVersion_ = Split(f.U32(8).value_or(0), f.U32(12).value_or(0));
    productVersion_ = Split(f.U32(16).value_or(0), f.U32(20).value_or(0));
    fileFlagsMask_ = f.U32(24).value_or(0);
    fileFlags_ = f.U32(28).value_or(0);
    fileOS_ = f.U32(32).value_or(0);
    fileType_ = f.U32(36).value_or(0);
    fileSubtype_ = f.U32(40).value_or(0);
    return 1;
}

void CVersionResource::SetString(const char16_t* key, const char16_t* value) {
    if (key == nullptr) {
        return;
    }
    const std::u16string_view k(key);
    // The flag follows the pointer, not the text: an empty value sets it, and null clears it even
    // when the list has no such string.
    if (KeyEquals(k, u"PrivateBuild")) {
        fileFlags_ =
            value != nullptr ? (fileFlags_ | kFlagPrivateBuild) : (fileFlags_ & ~kFlagPrivateBuild);
    } else if (KeyEquals(k, u"SpecialBuild")) {
        fileFlags_ =
            value != nullptr ? (fileFlags_ | kFlagSpecialBuild) : (fileFlags_ & ~kFlagSpecialBuild);
    }
    auto it = std::find_if(strings_.begin(), strings_.end(),
                           [&](const auto& s) { return KeyEquals(s.first, k); });
    if (value == nullptr) {
        if (it != strings_.end()) {
            strings_.erase(it);
        }
        return;
    }
    // Removal has already returned, so deleting "FileVersion" leaves the fixed version alone. A
    // value that does not parse is still stored as text, with the fixed version unchanged.
    const std::u16string_view v(value);
    if (KeyEquals(k, u"FileVersion")) {
        if (auto parsed = ParseVersion(v)) {
            fileVersion_ = *parsed;
        }
    } else if (KeyEquals(k, u"ProductVersion")) {
        if (auto parsed = ParseVersion(v)) {
            productVersion_ = *parsed;
        }
    }
    if (it != strings_.end()) {
        it->second = std::u16string(v);
    } else {
        strings_.emplace_back(std::u16string(k), std::u16string(v));
    }
}

void CVersionResource::AddTranslation(std::uint16_t language, std::uint16_t codePage) {
    translations_.push_back({language, codePage});
}

void CVersionResource::ClearStrings() {
    strings_.clear();
}

std::vector<std::uint8_t> CVersionResource::BuildResource() const {
    std::size_t t = kStringSkip;
    for (const auto& [key, value] : strings_) {
        t += Align4(StringSize(key, value));
        if (t > kMaxBlockLength) {
            return {};
        }
    }
    const std::size_t n = translations_.size();
    const std::size_t v = n > 0 ? kVarValueOffset + 4 * n : 0;
    const std::size_t total = 128 + t + v;
    if (total > kMaxBlockLength) {
        return {};
    }
    std::vector<std::uint8_t> b(total, 0);

    PutHeader(b, 0, total, 52, 0, u"VS_VERSION_INFO");
    // `f` stays valid because `b` already has its final size and is never resized.
    std::uint8_t* f = &b[kFixedInfoOffset];
    StoreLE32(f + 0, 0xFEEF04BDu);
    StoreLE32(f + 4, 0x00010000u);
    StoreLE32(f + 8, Join(fileVersion_[0], fileVersion_[1]));
    StoreLE32(f + 12, Join(fileVersion_[2], fileVersion_[3]));
    StoreLE32(f + 16, Join(productVersion_[0], productVersion_[1]));
    StoreLE32(f + 20, Join(productVersion_[2], productVersion_[3]));
    StoreLE32(f + 24, fileFlagsMask_);
    StoreLE32(f + 28, fileFlags_);
    StoreLE32(f + 32, fileOS_);
    StoreLE32(f + 36, fileType_);
    StoreLE32(f + 40, fileSubtype_);
    StoreLE32(f + 44, fileDateMS_);
    StoreLE32(f + 48, fileDateLS_);

    PutHeader(b, kStringInfoOffset, t + kStringTableSkip, 0, 1, u"StringFileInfo");
    // The first translation alone names the string table, language in the high half. Without
    // translations the key is "040904b0".
    const std::uint32_t tableId =
        n > 0 ? Join(translations_[0].language, translations_[0].codePage) : 0x040904B0u;
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", tableId);
    // Only the eight digits are copied; the ninth element of `hex` is snprintf's terminator.
    const std::u16string tableKey(hex, hex + 8);
    PutHeader(b, 128, t, 0, 1, tableKey);

    std::size_t p = 128 + kStringSkip;
    for (const auto& [key, value] : strings_) {
        const std::size_t size = StringSize(key, value);
        PutHeader(b, p, size, value.empty() ? 0 : value.size() + 1, 1, key);
        std::size_t q = p + HeaderSize(key.size());
        if (!value.empty()) {
            for (char16_t c : value) {
                StoreLE16(&b[q], c);
                q += 2;
            }
        }
        p += Align4(size);
    }

    if (n > 0) {
        const std::size_t var = 128 + t;
        PutHeader(b, var, v, 0, 1, u"VarFileInfo");
        // The inner block starts behind the 32-byte "VarFileInfo" header and runs to the end of
        // the resource, hence v - 32.
        PutHeader(b, var + 32, v - 32, 4 * n, 0, u"Translation");
        std::size_t q = var + kVarValueOffset;
        for (const auto& tr : translations_) {
            StoreLE16(&b[q], tr.language);
            StoreLE16(&b[q + 2], tr.codePage);
            q += 4;
        }
    }
    return b;
}

int CVersionResource::SaveToFile(const char* fileName, int resourceId, std::uint16_t language) {
    if (fileName == nullptr) {
        return 0;
    }
    // Built before the file is opened for updating, so a resource that is too large fails without
    // touching it.
    const std::vector<std::uint8_t> resource = BuildResource();
    if (resource.empty()) {
        return 0;
    }
    platform::PeResourceUpdater update;
    if (!update.Begin(fileName)) {
        return 0;
    }
    if (!update.Update(platform::kResourceTypeVersion, static_cast<std::uint32_t>(resourceId),
                       language, resource)) {
        // A failed update is abandoned explicitly, so Commit is reached only with the new resource
        // in place.
        update.Discard();
        return 0;
    }
    return update.Commit() ? 1 : 0;
}

} // namespace kest
