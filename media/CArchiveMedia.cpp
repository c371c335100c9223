#include "media/CArchiveMedia.h"

#include "platform/Bytes.h"
#include "platform/FileSystem.h"
#include "platform/Status.h"
#include "sfx/StubWriter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace kest {
namespace {

constexpr std::uint32_t kDefaultStubResourceId = 3000;
constexpr std::int64_t kOffsetLimit = std::int64_t{1} << 32;
// Entry positions in a container are signed 32-bit.
constexpr std::uint64_t kEntryLimit = 0x7FFFFFFF;
constexpr const char* kArchiveEntryName = "KEDATA";

// A volume name read from a header names a file beside the archive, never a
// path: no separator, no drive, no "." or "..", and its zero byte in place.
bool IsBareFileName(const char* name, std::size_t capacity) {
    const void* end = std::memchr(name, '\0', capacity);
    if (end == nullptr) {
        return false;
    }
    const auto length = static_cast<std::size_t>(static_cast<const char*>(end) - name);
    if (length == 0) {
        return false;
    }
    const std::string_view view(name, length);
    if (view == "." || view == "..") {
        return false;
    }
    return view.find_first_of("/\\:") == std::string_view::npos;
}

// Archive offsets address a 32-bit space; anything outside it would be
// positioned by its low bits and land on other data.
bool InAddressRange(std::int64_t offset, std::uint32_t count) {
    return offset >= 0 && offset < kOffsetLimit && offset + count <= kOffsetLimit;
}

} // namespace

CArchiveMedia::CArchiveMedia() = default;

CArchiveMedia::~CArchiveMedia() {
    if (open_ != 0) {
        (void)Close(); // a destructor has nobody to tell
    }
}

int CArchiveMedia::Fail(int status, const char* action, bool viaVolumes) {
    const platform::Result& cause = viaVolumes ? volumes_.LastResult() : container_.LastResult();
    if (!cause.Ok()) {
        lastResult_ = cause.WithStatus(status);
    } else {
        lastResult_ = platform::Result::Failure(
            status, 0,
            viaVolumes && !volumes_.GetFileName().empty() ? volumes_.GetFileName() : name_, action);
    }
    return status;
}

int CArchiveMedia::OpenArchiveFile(const char* name, int readOnly) {
    if (open_ != 0) {
        return KEST_ALREADY_OPEN;
    }
    if (name == nullptr) {
        return KEST_NULL_ARGUMENT;
    }
    name_ = name;
    lastResult_ = platform::Result::Success();
    readOnly_ = readOnly != 0 ? 1 : 0;
    int status = OpenContainer(name, readOnly_);
    if (status < 0) {
        status = OpenPlain(name, readOnly_);
        if (status != KEST_OK) {
            return Fail(status, "open", true);
        }
    }
    if (status != KEST_OK) {
        return Fail(status, "open", false);
    }
    status = CheckHeaderAndAttachVolumes(name, readOnly_);
    if (status != KEST_OK && lastResult_.Ok()) {
        lastResult_ = platform::Result::Failure(status, 0, name_, "open");
    } else if (status != KEST_OK) {
        lastResult_ = lastResult_.WithStatus(status);
    }
    return status;
}

int CArchiveMedia::OpenContainer(const char* name, int readOnly) {
    if (container_.ZNAopenFile(name, static_cast<unsigned char>(readOnly != 0 ? 1 : 0)) != 0) {
        return -1;
    }
    const int entry = container_.ZNAopen(kArchiveEntryName, readOnly != 0 ? 1 : 0);
    if (entry < 0) {
        (void)container_.ZNAcloseFileHandle(); // the failure above is the one reported
        return KEST_NOT_ARCHIVE;
    }
    entry_ = entry;
    containerForm_ = 1;
    externalVolumes_ = 0; // known only once the header is read
    open_ = 1;
    return KEST_OK;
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

int CArchiveMedia::CheckHeaderAndAttachVolumes(const char* name, int readOnly) {
    std::array<char, sizeof(ARCHIVE_HEADER)> bytes{};
    if (RawRead(ARCHIVE_HEADER_OFFSET, bytes.data(), sizeof(ARCHIVE_HEADER)) != KEST_OK) {
        (void)Close(); // the failure above is the one reported
        return KEST_READ_FAILED;
    }
    ARCHIVE_HEADER header;
    LoadRecord(header, bytes.data());
    if (header.magic != ARCHIVE_MAGIC) {
        (void)Close(); // the failure above is the one reported
        return KEST_NOT_ARCHIVE;
    }
    if (header.version != ARCHIVE_VERSION || header.revision != ARCHIVE_REVISION) {
        (void)Close(); // the failure above is the one reported
        return KEST_BAD_VERSION;
    }
    externalVolumes_ = (header.flags & FLAG_SPANNED) != 0 ? 1 : 0;
    if (externalVolumes_ == 0 || containerForm_ == 0) {
        // In the plain form the archive's own volume set already spans its
        // numbered volumes (each volume header carries the volume size), so a
        // spanned plain archive needs no second set: it is open as it is.
        return KEST_OK;
    }
    // The external volumes were created beside the archive file, so that is
    // where they are looked for, whatever the current directory.
    if (!IsBareFileName(header.volume_name, sizeof(header.volume_name))) {
        (void)Close(); // the failure above is the one reported
        return KEST_READ_FAILED;
    }
    const std::string volume0 = SplitPath(name).directory + header.volume_name;
    if (volumes_.SetFileName(volume0, header.volume_size) == 0 ||
        volumes_.Open(0, static_cast<std::uint32_t>(readOnly)) == 0) {
        (void)Fail(KEST_READ_FAILED, "open", true);
        (void)Close(); // the failure above is the one reported
        return KEST_READ_FAILED;
    }
    return KEST_OK;
}

int CArchiveMedia::CreateBasic(const char* name, ARCHIVE_HEADER* header) {
    return CreateBasic(name, header, kDefaultStubResourceId);
}

int CArchiveMedia::CreateBasic(const char* name, ARCHIVE_HEADER* header,
                               std::uint32_t stubResourceId) {
    if (open_ != 0) {
        return KEST_ALREADY_OPEN;
    }
    if (name == nullptr || header == nullptr) {
        return KEST_NULL_ARGUMENT;
    }
    containerForm_ = (header->flags & FLAG_SELF_EXTRACTING) != 0 ? 1 : 0;
    externalVolumes_ = (header->flags & FLAG_SPANNED) != 0 ? 1 : 0;
    const int created = containerForm_ != 0 ? CreateContainer(name, header, stubResourceId)
                                            : CreatePlain(name, header);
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
        (void)Close(); // the failure above is the one reported
        return KEST_WRITE_FAILED;
    }
    const std::array<char, sizeof(ARCHIVE_SUB_HEADER)> zeros{};
    if (RawWrite(SUB_HEADER_OFFSET, zeros.data(), sizeof(ARCHIVE_SUB_HEADER)) != KEST_OK) {
        (void)Close(); // the failure above is the one reported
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

int CArchiveMedia::CreateContainer(const char* name, ARCHIVE_HEADER* header,
                                   std::uint32_t stubResourceId) {
    (void)platform::SetAttributes(name, platform::kAttrNormal);
    (void)platform::RemoveFile(name);
    const int extracted = ExtractStubResource(name, stubResourceId);
    if (extracted != KEST_OK) {
        return extracted;
    }
    // Without a rewritten version resource no container header is appended,
    // and the attach below refuses the file.
    if (sfx::StampVersionInformation(name, versionInfo_) != 0) {
        const int placed = WriteZNAHeader(name);
        if (placed != KEST_OK) {
            return placed;
        }
    }
    if (container_.ZNAopenFile(name, 0) != 0) {
        return KEST_CREATE_FAILED;
    }
    const int entry = container_.ZNAcreat(kArchiveEntryName, 0, 1);
    if (entry < 0) {
        (void)container_.ZNAcloseFileHandle(); // the failure above is the one reported
        return KEST_CREATE_FAILED;
    }
    entry_ = entry;
    if (externalVolumes_ == 0) {
        return KEST_OK;
    }

    // The external volumes sit beside the executable as "<base>.0", ".1", ...
    const SplitPathParts parts = SplitPath(name);
    const std::string volumeName = parts.base + ".0";
    std::string volume0 = volumeName;
    if (!parts.directory.empty()) {
        volume0 = parts.directory + platform::kPathSeparator + volumeName;
    }
    const std::size_t length = std::min(volumeName.size(), sizeof(header->volume_name) - 1);
    std::memcpy(header->volume_name, volumeName.data(), length);
    header->volume_name[length] = '\0';
    if (volumes_.SetFileName(volume0, header->volume_size) == 0 || volumes_.Open(1, 0) == 0) {
        ReleaseContainer();
        return KEST_CREATE_FAILED;
    }
    return KEST_OK;
}

int CArchiveMedia::ExtractStubResource(const char* name) {
    return ExtractStubResource(name, kDefaultStubResourceId);
}

int CArchiveMedia::ExtractStubResource(const char* name, std::uint32_t stubResourceId) {
    return sfx::ExtractStubResource(name, stubResourceId);
}

int CArchiveMedia::WriteZNAHeader(const char* name) {
    return ::kest::WriteZNAHeader(name);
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
    if (!Transfer(offset, buffer, nullptr, count)) {
        return Fail(KEST_READ_FAILED, "read", lastViaVolumes_);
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
    if (!Transfer(offset, nullptr, buffer, count)) {
        return Fail(KEST_WRITE_FAILED, "write", lastViaVolumes_);
    }
    endPosition_ = std::max(endPosition_, offset + static_cast<std::int64_t>(count));
    return KEST_OK;
}

bool CArchiveMedia::Transfer(std::int64_t offset, char* readBuffer, const char* writeBuffer,
                             std::uint32_t count) {
    // InAddressRange has kept offset inside 0 .. 2^32 - 1.
    const auto position = static_cast<std::uint32_t>(offset);
    if (containerForm_ == 0) {
        return VolumeTransfer(position, readBuffer, writeBuffer, count);
    }
    // With external volumes only the header lives in the entry; a transfer is
    // never split at 2080, it goes where it starts.
    if (externalVolumes_ != 0 && offset >= SUB_HEADER_OFFSET) {
        return VolumeTransfer(position - static_cast<std::uint32_t>(SUB_HEADER_OFFSET), readBuffer,
                              writeBuffer, count);
    }
    return EntryTransfer(position, readBuffer, writeBuffer, count);
}

bool CArchiveMedia::VolumeTransfer(std::uint32_t position, char* readBuffer,
                                   const char* writeBuffer, std::uint32_t count) {
    lastViaVolumes_ = true;
    if (volumes_.Seek(position) == 0) {
        return false;
    }
    return readBuffer == nullptr ? volumes_.Write(writeBuffer, count) != 0
                                 : volumes_.Read(readBuffer, count) != 0;
}

bool CArchiveMedia::EntryTransfer(std::uint32_t position, char* readBuffer, const char* writeBuffer,
                                  std::uint32_t count) {
    lastViaVolumes_ = false;
    if (std::uint64_t{position} + count > kEntryLimit) {
        return false;
    }
    if (container_.ZNAlseek(entry_, position, 0) != static_cast<int>(position)) {
        return false;
    }
    if (readBuffer == nullptr) {
        const int written = container_.ZNAwrite(entry_, writeBuffer, count);
        return written >= 0 && static_cast<std::uint32_t>(written) == count;
    }
    // Every structure of an archive is written whole, so a read that runs past
    // the end of the entry is damage, not a short record.
    std::uint32_t done = 0;
    while (done < count) {
        const int got = container_.ZNAread(entry_, readBuffer + done, count - done);
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::uint32_t>(got);
    }
    return true;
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

int CArchiveMedia::GetStorageSize(std::int64_t& size) {
    if (open_ == 0) {
        return KEST_NOT_OPEN;
    }
    std::uint64_t stored = 0;
    if (containerForm_ == 0) {
        if (volumes_.GetStoredSize(stored) == 0) {
            return KEST_READ_FAILED;
        }
        size = static_cast<std::int64_t>(stored);
        return KEST_OK;
    }
    if (externalVolumes_ != 0) {
        if (volumes_.GetStoredSize(stored) == 0) {
            return KEST_READ_FAILED;
        }
        size = SUB_HEADER_OFFSET + static_cast<std::int64_t>(stored);
        return KEST_OK;
    }
    const int length = container_.ZNAlseek(entry_, 0, 2);
    if (length < 0) {
        return KEST_READ_FAILED;
    }
    size = length;
    return KEST_OK;
}

int CArchiveMedia::Close() {
    if (open_ == 0) {
        return KEST_NOT_OPEN;
    }
    if (externalVolumes_ != 0 || containerForm_ == 0) {
        (void)volumes_.Close(); // Close reports success once the media is closed
    }
    if (containerForm_ != 0) {
        ReleaseContainer();
    }
    open_ = 0;
    return KEST_OK;
}

void CArchiveMedia::ReleaseContainer() {
    if (entry_ >= 0) {
        // Closing the entry writes its final length into the directory.
        (void)container_.ZNAclose(entry_); // as Close: releasing the container reports nothing
        entry_ = -1;
    }
    (void)container_.ZNAcloseFileHandle(); // as Close: releasing the container reports nothing
}

int CArchiveMedia::SetExeVersionInformation(const EXE_VERSION_INFO* info) {
    if (info != nullptr) {
        versionInfo_ = *info;
    }
    return KEST_OK;
}

} // namespace kest
