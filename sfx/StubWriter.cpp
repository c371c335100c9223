/*
 * Creates the stub of a self-extracting archive from an application resource and rewrites the
 * strings in its version resource. The two functions share only the file on disk, so extraction
 * has to come before stamping.
 */
#include "sfx/StubWriter.h"

#include "platform/CrtFile.h"
#include "platform/FileSystem.h"
#include "platform/Resources.h"
#include "platform/Status.h"
#include "platform/Text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace kest::sfx {

namespace {

constexpr std::uint32_t kStubWritePiece = 16384;

// An 8-bit string of at most `limit` bytes (the record's fields need not hold
// a terminator).
std::string_view FieldText(const char* field, std::size_t limit) {
    // Reads at most `limit` bytes: a key filling all 64 bytes without a NUL is returned whole.
    return std::string_view(field, ::strnlen(field, limit));
}

} // namespace

int ExtractStubResource(const char* fileName, unsigned int resourceId) {
    if (fileName == nullptr) {
        return KEST_STUB_MISSING;
    }
    // Looked up before the old file is removed, so a missing resource leaves that file in place.
    const std::span<const std::uint8_t> stub =
        platform::FindAppResource(platform::kResourceTypeRcData, resourceId & 0xFFFFu);
    if (stub.empty()) {
        return KEST_STUB_MISSING;
    }
    (void)platform::RemoveFile(fileName); // if it stays, creating it below fails and says so
    platform::CrtHandle fd(
        platform::CrtOpen(fileName, platform::kCrtWriteOnly | platform::kCrtCreate |
                                        platform::kCrtTruncate | platform::kCrtBinary));
    if (!fd.ok()) {
        return KEST_STUB_MISSING;
    }
    for (std::size_t done = 0; done < stub.size();) {
        // The last piece is whatever remains: 40000 bytes go out as 16384, 16384 and 7232.
        const auto piece =
            static_cast<std::uint32_t>(std::min<std::size_t>(kStubWritePiece, stub.size() - done));
        if (!platform::CrtWriteAll(fd.get(), stub.data() + done, piece)) {
            return KEST_STUB_MISSING;
        }
        done += piece;
    }
    return KEST_OK;
}

int StampVersionInformation(const char* fileName, const EXE_VERSION_INFO& info) {
    CVersionResource version;
    if (!version.LoadFromFile(fileName, static_cast<int>(kStubVersionResourceId))) {
        return 0;
    }
    // Must follow the load, which fills the list again. Versions, flags and translations survive
    // this call.
    version.ClearStrings();
    // Caps the caller's count at the array size, so the loop stays inside `entries`.
    const std::uint32_t count = std::min(info.count, kMaxVersionEntries);
    for (std::uint32_t i = 0; i < count; ++i) {
        const EXE_VERSION_ENTRY& e = info.entries[i];
        const std::string_view key = FieldText(e.key, sizeof e.key);
        if (key.empty()) {
            continue;
        }
        auto wideKey = platform::MultiByteToUtf16(key);
        auto wideValue = platform::MultiByteToUtf16(FieldText(e.value, sizeof e.value));
        if (!wideKey || !wideValue) {
            continue; // not text in the process code page: left out
        }
        // Repeated keys keep the last value. A "FileVersion" or "ProductVersion" entry that parses
        // also changes the fixed version.
        version.SetString(wideKey->c_str(), wideValue->c_str());
    }
    return version.SaveToFile(fileName, static_cast<int>(kStubVersionResourceId),
                              kStubVersionLanguage);
}

} // namespace kest::sfx
