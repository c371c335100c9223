#include "archive/CKestDescriptor.h"

#include "archive/CKestArchive.h"
#include "platform/Bytes.h"
#include "platform/Status.h"

#include <array>
#include <limits>

namespace kest {

namespace {

constexpr std::uint32_t kDescriptorSize = sizeof(DESCRIPTOR);

// start + position without signed overflow; false when the sum does not exist.
bool AddOffsets(std::int64_t start, std::int64_t position, std::int64_t& sum) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    if ((position > 0 && start > kMax - position) || (position < 0 && start < kMin - position)) {
        return false;
    }
    sum = start + position;
    return true;
}

} // namespace

CKestDescriptor::CKestDescriptor() {
    InitData();
}

CKestDescriptor::CKestDescriptor(CKestArchive* archive) : m_archive(archive) {
    InitData();
}

CKestDescriptor::~CKestDescriptor() {
    if (m_open != 0) {
        (void)CKestDescriptor::Close();
    }
}

int CKestDescriptor::InitData() {
    m_open = 0;
    m_blockIndex = 0;
    m_slot = 0;
    m_descriptorOffset = 0;
    m_dataStart = 0;
    m_position = 0;
    m_size = 0;
    return KEST_OK;
}

int CKestDescriptor::SetArchive(CKestArchive* archive) {
    if (archive == nullptr) {
        return KEST_NOT_ARCHIVE;
    }
    m_archive = archive;
    return KEST_OK;
}

int CKestDescriptor::Create(DESCRIPTOR* descriptor) {
    if (m_archive == nullptr) {
        return KEST_NOT_ARCHIVE;
    }
    if (m_archive->IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    if (descriptor == nullptr) {
        return KEST_NULL_ARGUMENT;
    }
    std::uint32_t blockIndex = 0;
    std::uint8_t slot = 0;
    std::int64_t descriptorOffset = 0;
    const int status =
        m_archive->CreateNewDescriptor(blockIndex, slot, descriptorOffset, *descriptor);
    if (status != KEST_OK) {
        return status;
    }
    m_blockIndex = blockIndex;
    m_slot = slot;
    m_descriptorOffset = descriptorOffset;
    m_dataStart = descriptor->data_offset;
    m_image = *descriptor;
    m_open = 1;
    return KEST_OK;
}

int CKestDescriptor::Open(std::uint32_t blockIndex, std::uint8_t slot) {
    if (m_archive == nullptr) {
        return KEST_NOT_ARCHIVE;
    }
    if (m_archive->IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    if (m_open != 0) {
        return KEST_DESCRIPTOR_OPEN;
    }
    InitData();
    std::int64_t descriptorOffset = 0;
    int status = m_archive->GetDescriptorOffset(blockIndex, slot, descriptorOffset);
    if (status != KEST_OK) {
        return status;
    }
    std::array<char, kDescriptorSize> bytes{};
    status = m_archive->RawRead(descriptorOffset, bytes.data(), kDescriptorSize);
    if (status != KEST_OK) {
        return status;
    }
    LoadRecord(m_image, bytes.data());
    m_open = 1;
    m_blockIndex = blockIndex;
    m_slot = slot;
    m_descriptorOffset = descriptorOffset;
    m_dataStart = m_image.data_offset;
    m_size = m_image.data_size;
    m_position = 0;
    return KEST_OK;
}

int CKestDescriptor::Close() {
    if (m_open == 0) {
        return KEST_HANDLE_NOT_OPEN;
    }
    int status = KEST_OK;
    if (m_archive->IsReadOnly() == 0) {
        m_image.data_size = m_size;
        std::array<char, kDescriptorSize> bytes{};
        StoreRecord(bytes.data(), m_image);
        status = m_archive->RawWrite(m_descriptorOffset, bytes.data(), kDescriptorSize);
    }
    InitData();
    return status != KEST_OK ? KEST_NOT_REWRITTEN : KEST_OK;
}

int CKestDescriptor::Read(char* buffer, std::uint32_t length) {
    if (m_open == 0) {
        return KEST_HANDLE_NOT_OPEN;
    }
    if (buffer == nullptr && length != 0) {
        return KEST_NULL_ARGUMENT;
    }
    std::int64_t offset = 0;
    if (!AddOffsets(m_dataStart, m_position, offset) ||
        m_position > std::numeric_limits<std::int64_t>::max() - length) {
        return KEST_READ_FAILED;
    }
    const int status = m_archive->RawRead(offset, buffer, length);
    if (status != KEST_OK) {
        return status;
    }
    m_position += length;
    return KEST_OK;
}

int CKestDescriptor::Write(const char* buffer, std::uint32_t length) {
    if (m_open == 0) {
        return KEST_HANDLE_NOT_OPEN;
    }
    if (buffer == nullptr && length != 0) {
        return KEST_NULL_ARGUMENT;
    }
    // The size is recorded in 32 bits: the data area ends at 2^32 - 1 bytes, and
    // a write before its start would land on the entry or block stored there.
    if (m_position < 0 || m_position > static_cast<std::int64_t>(MAX_DATA_AREA_SIZE) - length) {
        return KEST_WRITE_FAILED;
    }
    std::int64_t offset = 0;
    if (!AddOffsets(m_dataStart, m_position, offset)) {
        return KEST_WRITE_FAILED;
    }
    const int status = m_archive->RawWrite(offset, buffer, length);
    if (status != KEST_OK) {
        return status;
    }
    m_position += length;
    if (m_position > m_size) {
        m_size = static_cast<std::uint32_t>(m_position);
    }
    return KEST_OK;
}

int CKestDescriptor::SetDataPointer(std::int64_t position) {
    if (m_open == 0) {
        return KEST_HANDLE_NOT_OPEN;
    }
    m_position = position;
    return KEST_OK;
}

int CKestDescriptor::GetDataPointer(std::int64_t& position) {
    if (m_open == 0) {
        return KEST_HANDLE_NOT_OPEN;
    }
    position = m_position;
    return KEST_OK;
}

int CKestDescriptor::Delete() {
    if (m_open == 0) {
        return KEST_HANDLE_NOT_OPEN;
    }
    m_image.type = DESCRIPTOR_TYPE_DELETED;
    return CKestDescriptor::Close();
}

} // namespace kest
