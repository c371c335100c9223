// Windows backend: the application resources (platform/Resources.h).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/Resources.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace kest::platform {

namespace {
struct ResourceTable {
    std::mutex mutex;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::span<const std::uint8_t>> entries;
};
ResourceTable& Registered() {
    static ResourceTable table;
    return table;
}

// The module this code is linked into (travik.exe, or a DLL made of the
// library): its resource section holds the stub.
HMODULE OwnModule() {
    HMODULE module = nullptr;
    if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                 GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCSTR>(&OwnModule), &module) == 0) {
        return ::GetModuleHandleA(nullptr);
    }
    return module;
}
} // namespace

std::span<const std::uint8_t> FindAppResource(std::uint32_t type, std::uint32_t id) {
    {
        auto& t = Registered();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.entries.find({type, id});
        if (it != t.entries.end()) {
            return it->second;
        }
    }
    // Resource ids and types are 16-bit; anything larger names no resource.
    if (type > 0xFFFFu || id > 0xFFFFu) {
        return {};
    }
    HMODULE module = OwnModule();
    HRSRC info = ::FindResourceA(module, MAKEINTRESOURCEA(static_cast<WORD>(id)),
                                 MAKEINTRESOURCEA(static_cast<WORD>(type)));
    if (info == nullptr) {
        return {};
    }
    HGLOBAL loaded = ::LoadResource(module, info);
    const DWORD size = ::SizeofResource(module, info);
    const void* data = loaded != nullptr ? ::LockResource(loaded) : nullptr;
    if (data == nullptr || size == 0) {
        return {};
    }
    // Resources stay mapped for the life of the module.
    return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

void RegisterAppResource(std::uint32_t type, std::uint32_t id,
                         std::span<const std::uint8_t> bytes) {
    auto& t = Registered();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (bytes.empty()) {
        t.entries.erase({type, id});
    } else {
        t.entries[{type, id}] = bytes;
    }
}

} // namespace kest::platform
