#include "media/CVolumeSet.h"

namespace kest {

SplitPathParts SplitPath(std::string_view) {
    return {};
}
std::string VolumeFileName(std::string_view, std::uint32_t) {
    return {};
}
std::string FindMediaText(std::string_view) {
    return {};
}

CVolumeSet::CVolumeSet() = default;
CVolumeSet::~CVolumeSet() = default;
int CVolumeSet::SetFileName(const std::string&, std::uint32_t) {
    return 0;
}
int CVolumeSet::Open(int, std::uint32_t) {
    return 0;
}
int CVolumeSet::Seek(std::uint32_t) {
    return 0;
}
int CVolumeSet::Read(char*, std::uint32_t) {
    return 0;
}
int CVolumeSet::Write(const char*, std::uint32_t) {
    return 0;
}
int CVolumeSet::Close() {
    return 0;
}

} // namespace kest
