#include "archive/CKestFindFile.h"

#include "archive/CKestArchive.h"
#include "platform/Bytes.h"
#include "platform/Status.h"

#include <cstring>

namespace kest {

namespace {

constexpr std::uint32_t kHeadSize = sizeof(DESCRIPTOR_BLOCK_HEADER);
constexpr std::uint32_t kDescriptorSize = sizeof(DESCRIPTOR);

char FoldAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whole-name comparison; only A to Z fold, every other byte compares as it is.
bool NamesEqual(const char* a, const char* b) {
    for (;; ++a, ++b) {
        if (FoldAsciiLetter(*a) != FoldAsciiLetter(*b)) {
            return false;
        }
        if (*a == '\0') {
            return true;
        }
    }
}

} // namespace

CKestFindFile::CKestFindFile() {
    InitData();
}

CKestFindFile::CKestFindFile(CKestArchive* archive) : m_archive(archive) {
    InitData();
}

CKestFindFile::~CKestFindFile() = default;

int CKestFindFile::InitData() {
    m_foundName.fill('\0');
    m_foundBlockIndex = 0;
    m_foundSlot = 0;
    m_foundFileSize = 0;
    m_pattern.fill('\0');
    m_blockIndex = 0;
    m_nextSlot = 0;
    m_blockOffset = FIRST_BLOCK_OFFSET;
    m_blockBuffer.fill('\0');
    m_fileData = LONG_FILE_DATA{};
    m_matchAll = 0;
    return KEST_OK;
}

int CKestFindFile::SetArchive(CKestArchive* archive) {
    if (archive == nullptr) {
        return KEST_NOT_ARCHIVE;
    }
    m_archive = archive;
    return KEST_OK;
}

int CKestFindFile::FindFirstFileA(const char* name) {
    if (m_archive == nullptr) {
        return KEST_NOT_ARCHIVE;
    }
    if (m_archive->IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    InitData();
    if (name == nullptr || name[0] == '\0' || std::strcmp(name, "*.*") == 0) {
        m_matchAll = 1;
    } else {
        std::size_t length = 0;
        while (length < m_pattern.size() && name[length] != '\0') {
            ++length;
        }
        if (length > MAX_FIND_PATTERN_LENGTH) {
            // No stored name is that long: the search is over before it starts.
            m_blockOffset = 0;
            return KEST_NO_MORE_ENTRIES;
        }
        std::memcpy(m_pattern.data(), name, length);
    }
    return Scan();
}

int CKestFindFile::FindNextFileA() {
    if (m_archive == nullptr) {
        return KEST_NOT_ARCHIVE;
    }
    if (m_archive->IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    return Scan();
}

int CKestFindFile::Scan() {
    // Ends: every round reads a whole block at an offset beyond the previous
    // block, and the media reads nothing at or beyond 2^32.
    for (;;) {
        if (m_blockOffset == 0) {
            return KEST_NO_MORE_ENTRIES;
        }
        int status = m_archive->RawRead(m_blockOffset, m_blockBuffer.data(), DESCRIPTOR_BLOCK_SIZE);
        if (status != KEST_OK) {
            return status;
        }
        DESCRIPTOR_BLOCK_HEADER head{};
        LoadRecord(head, m_blockBuffer.data());
        if (head.used_count > DESCRIPTORS_PER_BLOCK) {
            return KEST_READ_FAILED;
        }
        while (m_nextSlot < head.used_count) {
            DESCRIPTOR descriptor{};
            LoadRecord(descriptor, m_blockBuffer.data() + kHeadSize + m_nextSlot * kDescriptorSize);
            if (descriptor.type != DESCRIPTOR_TYPE_FILE) {
                ++m_nextSlot;
                continue;
            }
            if (descriptor.data_offset < 0) {
                return KEST_READ_FAILED;
            }
            std::array<char, LONG_FILE_DATA_SIZE> record{};
            status = m_archive->RawRead(descriptor.data_offset, record.data(), LONG_FILE_DATA_SIZE);
            if (status != KEST_OK) {
                return status;
            }
            LoadRecord(m_fileData, record.data());
            if (std::memchr(m_fileData.name, '\0', sizeof m_fileData.name) == nullptr) {
                return KEST_READ_FAILED;
            }
            if (m_matchAll != 0 || NamesEqual(m_pattern.data(), m_fileData.name)) {
                std::memcpy(m_foundName.data(), m_fileData.name, m_foundName.size());
                m_foundBlockIndex = m_blockIndex;
                m_foundSlot = static_cast<std::uint8_t>(m_nextSlot);
                m_foundFileSize = m_fileData.file_size;
                ++m_nextSlot;
                return KEST_OK;
            }
            ++m_nextSlot;
        }
        const std::int64_t next = head.next_block_offset;
        if (next != 0 && next < m_blockOffset + static_cast<std::int64_t>(DESCRIPTOR_BLOCK_SIZE)) {
            return KEST_READ_FAILED;
        }
        ++m_blockIndex;
        m_blockOffset = next;
        m_nextSlot = 0;
    }
}

} // namespace kest
