#include "media/CArchiveMedia.h"

#include "platform/Status.h"

namespace kest {

CArchiveMedia::CArchiveMedia() = default;
CArchiveMedia::~CArchiveMedia() = default;

int CArchiveMedia::OpenArchiveFile(const char*, int) {
    return KEST_NOT_ARCHIVE;
}
int CArchiveMedia::CreateBasic(const char* name, ARCHIVE_HEADER* header) {
    return CreateBasic(name, header, 3000);
}
int CArchiveMedia::CreateBasic(const char*, ARCHIVE_HEADER*, std::uint32_t) {
    return KEST_CREATE_FAILED;
}
int CArchiveMedia::RawRead(std::int64_t, char*, std::uint32_t) {
    return KEST_NOT_OPEN;
}
int CArchiveMedia::RawWrite(std::int64_t, const char*, std::uint32_t) {
    return KEST_NOT_OPEN;
}
int CArchiveMedia::ReadArchiveHeader(ARCHIVE_HEADER*) {
    return KEST_NOT_OPEN;
}
int CArchiveMedia::WriteArchiveHeader(ARCHIVE_HEADER*) {
    return KEST_NOT_OPEN;
}
int CArchiveMedia::Close() {
    return KEST_NOT_OPEN;
}
int CArchiveMedia::SetExeVersionInformation(const EXE_VERSION_INFO*) {
    return KEST_OK;
}

} // namespace kest
