#include "media/CArchiveMedia.h"

#include "platform/Bytes.h"
#include "platform/Status.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace kest {
namespace {

constexpr std::uint32_t kDefaultStubResourceId = 3000;
constexpr std::int64_t kOffsetLimit = std::int64_t{1} << 32;

// Archive offsets address a 32-bit space; anything outside it would be
// positioned by its low bits and land on other data.
bool InAddressRange(std::int64_t offset, std::uint32_t count) {
    return offset >= 0 && offset < kOffsetLimit && offset + count <= kOffsetLimit;
}

} // namespace

CArchiveMedia::CArchiveMedia() = default;

CArchiveMedia::~CArchiveMedia() {
    if (open_ != 0) {
        Close();
    }
}

int CArchiveMedia::OpenArchiveFile(const char* name, int readOnly) {
    if (open_ != 0) {
        return KEST_ALREADY_OPEN;
    }
    if (name == nullptr) {
        return KEST_NULL_ARGUMENT;
    }
    readOnly_ = readOnly != 0 ? 1 : 0;
    const int status = OpenPlain(name, readOnly_);
    if (status != KEST_OK) {
        return status;
    }
    return CheckHeaderAndAttachVolumes(readOnly_);
}

int CArchiveMedia::OpenPlain(const char* name, int readOnly) {
    if (volumes_.SetFileName(name, 0) == 0 ||
        volumes_.Open(0, static_cast<std::uint32_t>(readOnly)) == 0) {
        return KEST_NOT_ARCHIVE;
    }
    containerForm_ = 0;
    open_ = 1;
    externalVolumes_ = 1;
    return KEST_OK;
}

int CArchiveMedia::CheckHeaderAndAttachVolumes(int /*readOnly*/) {
    std::array<char, sizeof(ARCHIVE_HEADER)> bytes{};
    if (RawRead(ARCHIVE_HEADER_OFFSET, bytes.data(), sizeof(ARCHIVE_HEADER)) != KEST_OK) {
        Close();
        return KEST_READ_FAILED;
    }
    ARCHIVE_HEADER header;
    LoadRecord(header, bytes.data());
    if (header.magic != ARCHIVE_MAGIC) {
        Close();
        return KEST_NOT_ARCHIVE;
    }
    if (header.version != ARCHIVE_VERSION || header.revision != ARCHIVE_REVISION) {
        Close();
        return KEST_BAD_VERSION;
    }
    externalVolumes_ = (header.flags & FLAG_SPANNED) != 0 ? 1 : 0;
    // In the plain form the archive's own volume set already spans its numbered
    // volumes (each volume header carries the volume size), so a spanned plain
    // archive needs no second set: it is open as it is.
    return KEST_OK;
}

int CArchiveMedia::CreateBasic(const char* name, ARCHIVE_HEADER* header) {
    return CreateBasic(name, header, kDefaultStubResourceId);
}

int CArchiveMedia::CreateBasic(const char* name, ARCHIVE_HEADER* header,
                               std::uint32_t /*stubResourceId*/) {
    if (open_ != 0) {
        return KEST_ALREADY_OPEN;
    }
    if (name == nullptr || header == nullptr) {
        return KEST_NULL_ARGUMENT;
    }
    containerForm_ = (header->flags & FLAG_SELF_EXTRACTING) != 0 ? 1 : 0;
    externalVolumes_ = (header->flags & FLAG_SPANNED) != 0 ? 1 : 0;
    if (containerForm_ != 0) {
        // Self-extracting archives need the container file system and a stub.
        return KEST_CREATE_FAILED;
    }
    const int created = CreatePlain(name, header);
    if (created != KEST_OK) {
        return created;
    }

    open_ = 1;
    readOnly_ = 0;
    header->magic = ARCHIVE_MAGIC;
    header->version = ARCHIVE_VERSION;
    header->revision = ARCHIVE_REVISION;

    std::array<char, sizeof(ARCHIVE_HEADER)> bytes{};
    StoreRecord(bytes.data(), *header);
    if (RawWrite(ARCHIVE_HEADER_OFFSET, bytes.data(), sizeof(ARCHIVE_HEADER)) != KEST_OK) {
        Close();
        return KEST_WRITE_FAILED;
    }
    const std::array<char, sizeof(ARCHIVE_SUB_HEADER)> zeros{};
    if (RawWrite(SUB_HEADER_OFFSET, zeros.data(), sizeof(ARCHIVE_SUB_HEADER)) != KEST_OK) {
        Close();
        return KEST_WRITE_FAILED;
    }
    return KEST_OK;
}

int CArchiveMedia::CreatePlain(const char* name, ARCHIVE_HEADER* header) {
    // The header names the archive by its base name: "a" for ".../a.bin".
    const std::string base = SplitPath(name).base;
    const std::size_t length = std::min(base.size(), sizeof(header->volume_name) - 1);
    std::memcpy(header->volume_name, base.data(), length);
    header->volume_name[length] = '\0';

    if (volumes_.SetFileName(name, header->volume_size) == 0 || volumes_.Open(1, 0) == 0) {
        return KEST_CREATE_FAILED;
    }
    return KEST_OK;
}

int CArchiveMedia::RawRead(std::int64_t offset, char* buffer, std::uint32_t count) {
    if (open_ == 0) {
        return KEST_NOT_OPEN;
    }
    if (buffer == nullptr && count != 0) {
        return KEST_NULL_ARGUMENT;
    }
    if (!InAddressRange(offset, count)) {
        return KEST_READ_FAILED;
    }
    return ReadPlain(offset, buffer, count);
}

int CArchiveMedia::ReadPlain(std::int64_t offset, char* buffer, std::uint32_t count) {
    if (volumes_.Seek(static_cast<std::uint32_t>(offset)) == 0 ||
        volumes_.Read(buffer, count) == 0) {
        return KEST_READ_FAILED;
    }
    return KEST_OK;
}

int CArchiveMedia::RawWrite(std::int64_t offset, const char* buffer, std::uint32_t count) {
    if (open_ == 0) {
        return KEST_NOT_OPEN;
    }
    if (readOnly_ != 0) {
        return KEST_READ_ONLY;
    }
    if (buffer == nullptr && count != 0) {
        return KEST_NULL_ARGUMENT;
    }
    if (!InAddressRange(offset, count)) {
        return KEST_WRITE_FAILED;
    }
    const int status = WritePlain(offset, buffer, count);
    if (status != KEST_OK) {
        return status;
    }
    endPosition_ = std::max(endPosition_, offset + static_cast<std::int64_t>(count));
    return KEST_OK;
}

int CArchiveMedia::WritePlain(std::int64_t offset, const char* buffer, std::uint32_t count) {
    if (volumes_.Seek(static_cast<std::uint32_t>(offset)) == 0 ||
        volumes_.Write(buffer, count) == 0) {
        return KEST_WRITE_FAILED;
    }
    return KEST_OK;
}

int CArchiveMedia::ReadArchiveHeader(ARCHIVE_HEADER* header) {
    if (open_ == 0) {
        return KEST_NOT_OPEN;
    }
    if (header == nullptr) {
        return KEST_NULL_ARGUMENT;
    }
    // Start from the caller's bytes: a short container read leaves the rest as it was.
    std::array<char, sizeof(ARCHIVE_HEADER)> bytes{};
    StoreRecord(bytes.data(), *header);
    const int status = RawRead(ARCHIVE_HEADER_OFFSET, bytes.data(), sizeof(ARCHIVE_HEADER));
    LoadRecord(*header, bytes.data());
    return status;
}

int CArchiveMedia::WriteArchiveHeader(ARCHIVE_HEADER* header) {
    if (open_ == 0) {
        return KEST_NOT_OPEN;
    }
    if (header == nullptr) {
        return KEST_NULL_ARGUMENT;
    }
    std::array<char, sizeof(ARCHIVE_HEADER)> bytes{};
    StoreRecord(bytes.data(), *header);
    return RawWrite(ARCHIVE_HEADER_OFFSET, bytes.data(), sizeof(ARCHIVE_HEADER));
}

int CArchiveMedia::Close() {
    if (open_ == 0) {
        return KEST_NOT_OPEN;
    }
    if (externalVolumes_ != 0 || containerForm_ == 0) {
        volumes_.Close();
    }
    open_ = 0;
    return KEST_OK;
}

int CArchiveMedia::SetExeVersionInformation(const EXE_VERSION_INFO* /*info*/) {
    // The record is only read by the self-extracting creation.
    return KEST_OK;
}

} // namespace kest
