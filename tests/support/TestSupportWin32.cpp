// Windows parts of the test helpers.
#if defined(_WIN32)

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "support/HostFileSystem.h"
#include "support/TestSupport.h"

#include <string>

namespace kest::test::detail {
namespace {

// Through "\\?\" names nothing is normalised (trailing dots and spaces stay),
// so whatever name a test managed to create can be removed again.
void RemoveTree(const std::string& dir, int depth) {
    if (depth > 64) {
        return;
    }
    WIN32_FIND_DATAA data{};
    HANDLE h = ::FindFirstFileA((dir + "\\*").c_str(), &data);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = data.cFileName;
            if (name == "." || name == "..") {
                continue;
            }
            const std::string path = dir + "\\" + name;
            (void)::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                RemoveTree(path, depth + 1);
            } else if (::DeleteFileA(path.c_str()) == 0) {
                (void)::RemoveDirectoryA(path.c_str()); // a directory link
            }
        } while (::FindNextFileA(h, &data) != 0);
        ::FindClose(h);
    }
    (void)::RemoveDirectoryA(dir.c_str());
}

} // namespace

void RemoveScratchTree(const std::string& path) {
    std::string full = path;
    for (char& c : full) {
        if (c == '/') {
            c = '\\';
        }
    }
    RemoveTree(full.rfind("\\\\", 0) == 0 ? full : "\\\\?\\" + full, 0);
}

} // namespace kest::test::detail

namespace kest::test {

bool UnderWine() {
    HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace kest::test

#endif // _WIN32
