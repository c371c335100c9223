#include "sfx/StubWriter.h"

#include "media/CZNAFileSystem.h"
#include "platform/Bytes.h"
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
constexpr std::uint32_t kMaxContainerUnits = 0xFFFF;

// Closes a C runtime handle on every way out.
class CrtHandle {
public:
    explicit CrtHandle(int fd) : fd_(fd) {}
    ~CrtHandle() {
        if (fd_ >= 0) {
            platform::CrtClose(fd_);
        }
    }
    CrtHandle(const CrtHandle&) = delete;
    CrtHandle& operator=(const CrtHandle&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

bool WriteAll(int fd, const void* data, std::uint32_t size) {
    return platform::CrtWrite(fd, data, size) == static_cast<int>(size);
}

// The empty container header as first written: no directory block yet.
std::array<std::uint8_t, sizeof(ZNA_HEADER)> EmptyContainerHeader() {
    ZNA_HEADER header{};
    std::memcpy(header.magic, "ZNAF", 4);
    header.version = ZNA_VERSION;
    header.first_block = 0;
    header.reserved = 0;
    header.one = ZNA_HEADER_ONE;
    std::array<std::uint8_t, sizeof(ZNA_HEADER)> bytes{};
    StoreRecord(bytes.data(), header);
    return bytes;
}

// An 8-bit string of at most `limit` bytes (the record's fields need not hold
// a terminator).
std::string_view FieldText(const char* field, std::size_t limit) {
    return std::string_view(field, ::strnlen(field, limit));
}

} // namespace

int ExtractStubResource(const char* fileName, unsigned int resourceId) {
    if (fileName == nullptr) {
        return KEST_STUB_MISSING;
    }
    const std::span<const std::uint8_t> stub =
        platform::FindAppResource(platform::kResourceTypeRcData, resourceId & 0xFFFFu);
    if (stub.empty()) {
        return KEST_STUB_MISSING;
    }
    platform::RemoveFile(fileName);
    CrtHandle fd(platform::CrtOpen(fileName, platform::kCrtWriteOnly | platform::kCrtCreate |
                                                 platform::kCrtTruncate | platform::kCrtBinary));
    if (!fd.ok()) {
        return KEST_STUB_MISSING;
    }
    for (std::size_t done = 0; done < stub.size();) {
        const auto piece =
            static_cast<std::uint32_t>(std::min<std::size_t>(kStubWritePiece, stub.size() - done));
        if (!WriteAll(fd.get(), stub.data() + done, piece)) {
            return KEST_STUB_MISSING;
        }
        done += piece;
    }
    return KEST_OK;
}

int WriteZNAHeader(const char* fileName) {
    if (fileName == nullptr) {
        return KEST_INPUT_NOT_OPENED;
    }
    CrtHandle fd(platform::CrtOpen(fileName, platform::kCrtReadWrite | platform::kCrtBinary));
    if (!fd.ok()) {
        return KEST_INPUT_NOT_OPENED;
    }
    const std::int64_t length = platform::CrtFileLength(fd.get());
    if (length < 0) {
        return KEST_INPUT_NOT_OPENED;
    }
    const std::int64_t padded =
        (length + kContainerAlignment - 1) / kContainerAlignment * kContainerAlignment;
    if (padded / kContainerAlignment > kMaxContainerUnits) {
        // The position would not fit the 16-bit word: refuse before writing
        // anything rather than record a wrong one.
        return KEST_WRITE_FAILED;
    }
    if (padded != length) {
        if (platform::CrtSeek(fd.get(), padded - 1, platform::kCrtSeekSet) != padded - 1) {
            return KEST_INPUT_NOT_OPENED;
        }
        const std::uint8_t zero = 0;
        if (!WriteAll(fd.get(), &zero, 1)) {
            return KEST_WRITE_FAILED;
        }
    }
    if (platform::CrtSeek(fd.get(), kStubPositionOffset, platform::kCrtSeekSet) !=
        kStubPositionOffset) {
        return KEST_INPUT_NOT_OPENED;
    }
    std::array<std::uint8_t, 2> word{};
    StoreLE16(word.data(), static_cast<std::uint16_t>(padded / kContainerAlignment));
    if (!WriteAll(fd.get(), word.data(), 2)) {
        return KEST_WRITE_FAILED;
    }
    if (platform::CrtSeek(fd.get(), 0, platform::kCrtSeekEnd) < 0) {
        return KEST_INPUT_NOT_OPENED;
    }
    const auto header = EmptyContainerHeader();
    if (!WriteAll(fd.get(), header.data(), static_cast<std::uint32_t>(header.size()))) {
        return KEST_WRITE_FAILED;
    }
    return KEST_OK;
}

int StampVersionInformation(const char* fileName, const EXE_VERSION_INFO& info) {
    CVersionResource version;
    if (!version.LoadFromFile(fileName, static_cast<int>(kStubVersionResourceId))) {
        return 0;
    }
    version.ClearStrings();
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
        version.SetString(wideKey->c_str(), wideValue->c_str());
    }
    return version.SaveToFile(fileName, static_cast<int>(kStubVersionResourceId),
                              kStubVersionLanguage);
}

} // namespace kest::sfx
