// PE resources through the system's own calls (see PeResources.h). The file is
// mapped as a data file only, never as an executable module.
#include "platform/PeResources.h"

#include <windows.h>

namespace kest::platform {

namespace {

LPCSTR IntResource(std::uint32_t id) {
    return MAKEINTRESOURCEA(static_cast<WORD>(id));
}

HMODULE LoadAsData(const std::string& path) {
    HMODULE m = ::LoadLibraryExA(path.c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (m == nullptr) {
        // Systems before Vista know only the plain data-file form.
        m = ::LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    }
    return m;
}

} // namespace

bool ReadPeResource(const std::string& path, std::uint32_t type, std::uint32_t id,
                    std::uint32_t language, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (type > 0xFFFF || id > 0xFFFF) {
        return false; // integer resource names have 16 bits
    }
    HMODULE m = LoadAsData(path);
    if (m == nullptr) {
        return false;
    }
    HRSRC info =
        language == kAnyResourceLanguage
            ? ::FindResourceA(m, IntResource(id), IntResource(type))
            : ::FindResourceExA(m, IntResource(type), IntResource(id), static_cast<WORD>(language));
    bool ok = false;
    if (info != nullptr) {
        HGLOBAL loaded = ::LoadResource(m, info);
        const DWORD size = ::SizeofResource(m, info);
        const void* data = loaded != nullptr ? ::LockResource(loaded) : nullptr;
        if (data != nullptr) {
            const auto* p = static_cast<const std::uint8_t*>(data);
            bytes.assign(p, p + size);
            ok = true;
        }
    }
    ::FreeLibrary(m);
    return ok;
}

struct PeResourceUpdater::State {
    HANDLE update = nullptr;
};

PeResourceUpdater::PeResourceUpdater() = default;

PeResourceUpdater::~PeResourceUpdater() {
    Discard();
}

bool PeResourceUpdater::Begin(const std::string& path) {
    Discard();
    HANDLE h = ::BeginUpdateResourceA(path.c_str(), FALSE);
    if (h == nullptr) {
        return false;
    }
    state_ = std::make_unique<State>();
    state_->update = h;
    return true;
}

bool PeResourceUpdater::Update(std::uint32_t type, std::uint32_t id, std::uint16_t language,
                               std::span<const std::uint8_t> data) {
    if (!state_ || type > 0xFFFF || id > 0xFFFF || data.size() > 0x7FFFFFFF) {
        return false;
    }
    void* bytes = data.empty() ? nullptr : const_cast<std::uint8_t*>(data.data());
    return ::UpdateResourceA(state_->update, IntResource(type), IntResource(id), language, bytes,
                             static_cast<DWORD>(data.size())) != FALSE;
}

bool PeResourceUpdater::Commit() {
    if (!state_) {
        return false;
    }
    HANDLE h = state_->update;
    state_.reset();
    return ::EndUpdateResourceA(h, FALSE) != FALSE;
}

void PeResourceUpdater::Discard() {
    if (state_) {
        ::EndUpdateResourceA(state_->update, TRUE);
        state_.reset();
    }
}

} // namespace kest::platform
