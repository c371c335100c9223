// Win32 backend of the PE resource services: the system's own resource calls.
// A file is read as an image resource (never loaded as code) and rewritten by
// BeginUpdateResourceA / UpdateResourceA / EndUpdateResourceA on a copy beside
// it, which replaces the file only once the update has succeeded, so a failed
// update leaves the file as it was. The image-level forms go through the same
// calls on a temporary file.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/FileSystem.h"
#include "platform/PeResources.h"

#include <algorithm>
#include <limits>
#include <string>

namespace kest::platform {
namespace {

// What one resource may hold: the size field of a resource entry is 32 bits;
// far below that, 64 MiB is more than any version resource or stub needs.
constexpr std::size_t kMaxResourceData = 64u << 20;
constexpr std::size_t kMaxImageSize = 256u << 20;

bool IsIntegerId(std::uint32_t v) {
    return v <= 0xFFFFu;
}

LPCSTR IntResource(std::uint32_t v) {
    return MAKEINTRESOURCEA(static_cast<WORD>(v));
}

class Module {
public:
    explicit Module(const std::string& path)
        : module_(::LoadLibraryExA(path.c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
    ~Module() {
        if (module_ != nullptr) {
            ::FreeLibrary(module_);
        }
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    HMODULE get() const { return module_; }

private:
    HMODULE module_;
};

bool ReadWhole(const std::string& path, std::vector<std::uint8_t>& bytes) {
    File f;
    std::uint64_t size = 0;
    if (!f.Open(path, Access::Read, Share::Read, Disposition::OpenExisting) || !f.Size(size) ||
        size > kMaxImageSize) {
        return false;
    }
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::uint32_t got = 0;
        if (!f.Read(bytes.data() + done, static_cast<std::uint32_t>(bytes.size() - done), got) ||
            got == 0) {
            return false;
        }
        done += got;
    }
    return true;
}

bool WriteWhole(const std::string& path, std::span<const std::uint8_t> bytes) {
    File f;
    if (!f.Open(path, Access::Write, Share::None, Disposition::CreateAlways)) {
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1u << 20);
        std::uint32_t wrote = 0;
        if (!f.Write(bytes.data() + done, static_cast<std::uint32_t>(chunk), wrote)) {
            return false;
        }
        done += wrote;
    }
    return f.Flush();
}

// A new, empty file of a unique name in `dir` (GetTempFileNameA creates it).
std::string UniqueFileIn(const std::string& dir) {
    char name[MAX_PATH + 1] = {};
    if (::GetTempFileNameA(dir.c_str(), "krs", 0, name) == 0) {
        return {};
    }
    return name;
}

std::string DirectoryOf(const std::string& path) {
    // The last separator that is a character of its own (0x5C may be the
    // second byte of a double-byte character).
    std::size_t cut = std::string::npos;
    for (std::size_t i = 0; i < path.size();) {
        const char* p = path.c_str() + i;
        const char* next = ::CharNextA(p);
        const std::size_t len = next > p ? static_cast<std::size_t>(next - p) : 1;
        if (len == 1 && IsPathSeparator(path[i])) {
            cut = i;
        }
        i += len;
    }
    if (cut == std::string::npos) {
        return ".";
    }
    return cut == 0 || (cut == 2 && path[1] == ':') ? path.substr(0, cut + 1) : path.substr(0, cut);
}

void RemoveQuietly(const std::string& path) {
    if (!path.empty()) {
        (void)::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        (void)::DeleteFileA(path.c_str());
    }
}

} // namespace

bool ReadPeResource(const std::string& path, std::uint32_t type, std::uint32_t id,
                    std::uint32_t language, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (!IsIntegerId(type) || !IsIntegerId(id) ||
        (language != kAnyResourceLanguage && language > 0xFFFFu)) {
        return false;
    }
    Module module(path);
    if (module.get() == nullptr) {
        return false;
    }
    // FindResourceA picks the language as the system does for a running
    // program; an explicit language must match exactly.
    HRSRC info = language == kAnyResourceLanguage
                     ? ::FindResourceA(module.get(), IntResource(id), IntResource(type))
                     : ::FindResourceExA(module.get(), IntResource(type), IntResource(id),
                                         static_cast<WORD>(language));
    if (info == nullptr) {
        return false;
    }
    const DWORD size = ::SizeofResource(module.get(), info);
    HGLOBAL loaded = ::LoadResource(module.get(), info);
    const void* data = loaded != nullptr ? ::LockResource(loaded) : nullptr;
    if (data == nullptr || size > kMaxResourceData) {
        return false;
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes.assign(p, p + size);
    return true;
}

struct PeResourceUpdater::State {
    struct Change {
        std::uint32_t type;
        std::uint32_t id;
        std::uint16_t language;
        std::vector<std::uint8_t> data;
    };
    std::string path;
    std::string copy; // the file being updated, beside `path`
    HANDLE update = nullptr;
    std::vector<Change> changes;

    ~State() {
        if (update != nullptr) {
            (void)::EndUpdateResourceA(update, TRUE);
        }
        RemoveQuietly(copy);
    }
};

PeResourceUpdater::PeResourceUpdater() = default;
PeResourceUpdater::~PeResourceUpdater() = default;

bool PeResourceUpdater::Begin(const std::string& path) {
    state_.reset();
    auto s = std::make_unique<State>();
    s->path = path;
    if (::GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    s->copy = UniqueFileIn(DirectoryOf(path));
    if (s->copy.empty() || ::CopyFileA(path.c_str(), s->copy.c_str(), FALSE) == 0) {
        return false;
    }
    // FALSE: the other resources are kept.
    s->update = ::BeginUpdateResourceA(s->copy.c_str(), FALSE);
    if (s->update == nullptr) {
        return false;
    }
    state_ = std::move(s);
    return true;
}

bool PeResourceUpdater::Update(std::uint32_t type, std::uint32_t id, std::uint16_t language,
                               std::span<const std::uint8_t> data) {
    if (!state_ || !IsIntegerId(type) || !IsIntegerId(id) || data.size() > kMaxResourceData) {
        return false;
    }
    // No data deletes the resource.
    void* bytes = data.empty() ? nullptr : const_cast<std::uint8_t*>(data.data());
    if (::UpdateResourceA(state_->update, IntResource(type), IntResource(id), language, bytes,
                          static_cast<DWORD>(data.size())) == 0) {
        return false;
    }
    state_->changes.push_back({type, id, language, {data.begin(), data.end()}});
    return true;
}

bool PeResourceUpdater::Commit() {
    if (!state_) {
        return false;
    }
    std::unique_ptr<State> s = std::move(state_);
    HANDLE update = s->update;
    s->update = nullptr;
    if (::EndUpdateResourceA(update, FALSE) == 0) {
        return false; // the copy goes with `s`
    }
    // The rewritten copy must load as an image and hold what was written
    // (the last change of each resource wins) before it may replace the file:
    // a resource writer that damages a file it did not understand is caught
    // here, and the file stays as it was.
    for (std::size_t i = 0; i < s->changes.size(); ++i) {
        const State::Change& c = s->changes[i];
        bool later = false;
        for (std::size_t j = i + 1; j < s->changes.size(); ++j) {
            later = later || (s->changes[j].type == c.type && s->changes[j].id == c.id &&
                              s->changes[j].language == c.language);
        }
        if (later) {
            continue;
        }
        std::vector<std::uint8_t> back;
        const bool found = ReadPeResource(s->copy, c.type, c.id, c.language, back);
        if (c.data.empty() ? found : (!found || back != c.data)) {
            return false;
        }
    }
    if (Module check(s->copy); check.get() == nullptr) {
        return false;
    }
    if (!FlushFileToDisk(s->copy) || !MoveFileReplacing(s->copy, s->path)) {
        return false;
    }
    s->copy.clear();
    return true;
}

void PeResourceUpdater::Discard() {
    state_.reset();
}

bool FindPeImageResource(std::span<const std::uint8_t> image, std::uint32_t type, std::uint32_t id,
                         std::uint32_t language, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    const TempDirectory temp = GetTempDirectory();
    const std::string file = temp.path.empty() ? std::string() : UniqueFileIn(temp.path);
    if (file.empty()) {
        return false;
    }
    const bool ok = WriteWhole(file, image) && ReadPeResource(file, type, id, language, bytes);
    RemoveQuietly(file);
    return ok;
}

bool RewritePeImageResources(std::span<const std::uint8_t> image,
                             std::span<const PeResourceChange> changes,
                             std::vector<std::uint8_t>& out) {
    out.clear();
    const TempDirectory temp = GetTempDirectory();
    const std::string file = temp.path.empty() ? std::string() : UniqueFileIn(temp.path);
    if (file.empty()) {
        return false;
    }
    bool ok = WriteWhole(file, image);
    if (ok) {
        PeResourceUpdater update;
        ok = update.Begin(file);
        for (const PeResourceChange& c : changes) {
            ok = ok && update.Update(c.type, c.id, c.language, c.data);
        }
        ok = ok && update.Commit() && ReadWhole(file, out);
    }
    RemoveQuietly(file);
    if (!ok) {
        out.clear();
    }
    return ok;
}

} // namespace kest::platform
