// The Windows version resource of a self-extracting stub.
//
// CVersionResource holds one version resource in edited form: the fixed
// information (file and product version, flags, OS, type, date), one ordered
// list of UTF-16 strings and the list of translations. It is read from a PE file
// (LoadFromFile) or from the raw resource bytes (LoadFromResource), edited, and
// serialised in the Windows layout (VS_VERSION_INFO with VS_FIXEDFILEINFO, one
// "StringFileInfo" table and "VarFileInfo"\"Translation") by BuildResource;
// SaveToFile writes it back into the PE file. EXE_VERSION_INFO is the record in
// which an application hands over the strings to stamp into the stubs it
// creates. Keys are compared without regard to the case of A to Z; the list
// keeps each key once, under the spelling with which it was first added.
#pragma once

#include "platform/Export.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kest {

inline constexpr std::uint32_t kVersionKeyBytes = 64;
inline constexpr std::uint32_t kVersionValueBytes = 260;
inline constexpr std::uint32_t kMaxVersionEntries = 32;

#pragma pack(push, 1)
// One version string: NUL-terminated 8-bit strings in the system code page.
struct EXE_VERSION_ENTRY {
    char key[kVersionKeyBytes];
    char value[kVersionValueBytes];
};

// The strings an application stamps into the stubs of the self-extracting
// archives it creates. `count` entries from the first are used (at most 32).
struct EXE_VERSION_INFO {
    EXE_VERSION_ENTRY entries[kMaxVersionEntries];
    std::uint32_t count;
    std::uint32_t reserved; // not used
};
#pragma pack(pop)
static_assert(sizeof(EXE_VERSION_ENTRY) == 324);
static_assert(offsetof(EXE_VERSION_ENTRY, value) == 64);
static_assert(sizeof(EXE_VERSION_INFO) == 32 * 324 + 8);
static_assert(offsetof(EXE_VERSION_INFO, count) == 10368);

// Resource type and the identifier and language used for stubs.
inline constexpr std::uint32_t kStubVersionResourceId = 1;
inline constexpr std::uint16_t kStubVersionLanguage = 0x409;

class KEST_API CVersionResource {
public:
    // Four 16-bit parts, most significant first ("1.0.0.1" is {1, 0, 0, 1}).
    using Version = std::array<std::uint16_t, 4>;
    struct Translation {
        std::uint16_t language;
        std::uint16_t codePage;
        bool operator==(const Translation&) const = default;
    };
    using StringList = std::vector<std::pair<std::u16string, std::u16string>>;

    static constexpr std::uint32_t kFlagPrivateBuild = 0x08; // VS_FF_PRIVATEBUILD
    static constexpr std::uint32_t kFlagSpecialBuild = 0x20; // VS_FF_SPECIALBUILD

    // Versions 1.0.0.1, flags 0, OS 4 (VOS__WINDOWS32), type, subtype and date 0,
    // no strings, no translations.
    CVersionResource();

    // Reads the version resource `resourceId` (any language, as FindResourceA
    // picks it) of the PE file `fileName` into this object. The file is read as
    // data, never run. 1 on success; 0 when the file is not a readable PE file
    // or has no such resource (the object is then unchanged).
    int LoadFromFile(const char* fileName, int resourceId);

    // Reads raw version-resource bytes (the LoadFromFile walk). The fixed
    // information is taken from the resource when it is longer than 92 bytes;
    // strings of every string table go into the one list, translations from
    // "VarFileInfo". Reads no byte outside `resource`; a block length of 0, or
    // one too small to hold its own header, ends that walk. Always succeeds (1).
    int LoadFromResource(std::span<const std::uint8_t> resource);

    // Sets, replaces (keeping the first spelling of the key) or, for a null
    // value, removes one string. "PrivateBuild" and "SpecialBuild" also set
    // (value) or clear (null) their file flag; "FileVersion" and
    // "ProductVersion" also set the fixed version when the value reads as four
    // numbers "a.b.c.d" or "a,b,c,d" (each cut to 16 bits).
    void SetString(const char16_t* key, const char16_t* value);

    // Appends a translation; duplicates are kept.
    void AddTranslation(std::uint16_t language, std::uint16_t codePage);

    // Empties the strings list; everything else stays.
    void ClearStrings();

    // The serialised resource (128 + strings + translations bytes, see
    // docs/sfx.md). Empty when the result would not fit the 16-bit block
    // lengths of the format (over 65535 bytes).
    std::vector<std::uint8_t> BuildResource() const;

    // Replaces the version resource (`resourceId`, `language`) of the PE file
    // `fileName` with BuildResource(), keeping its other resources. 1 only when
    // the file was really rewritten; 0 otherwise (the file is then unchanged).
    int SaveToFile(const char* fileName, int resourceId, std::uint16_t language);

    // Read access, for callers and tests.
    const Version& FileVersion() const { return fileVersion_; }
    const Version& ProductVersion() const { return productVersion_; }
    std::uint32_t FileFlags() const { return fileFlags_; }
    std::uint32_t FileFlagsMask() const { return fileFlagsMask_; }
    std::uint32_t FileOS() const { return fileOS_; }
    std::uint32_t FileType() const { return fileType_; }
    std::uint32_t FileSubtype() const { return fileSubtype_; }
    std::uint32_t FileDateLS() const { return fileDateLS_; }
    std::uint32_t FileDateMS() const { return fileDateMS_; }
    const StringList& Strings() const { return strings_; }
    const std::vector<Translation>& Translations() const { return translations_; }

private:
    void InitData();

    Version fileVersion_;
    Version productVersion_;
    std::uint32_t fileFlags_;
    std::uint32_t fileFlagsMask_;
    std::uint32_t fileOS_;
    std::uint32_t fileType_;
    std::uint32_t fileSubtype_;
    std::uint32_t fileDateLS_;
    std::uint32_t fileDateMS_;
    StringList strings_;
    std::vector<Translation> translations_;
};

} // namespace kest
