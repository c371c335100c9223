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
#include "platform/PathParts.h"
#include "platform/PeResources.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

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
    const std::string folder = FolderPart(path);
    return folder.empty() ? std::string(".") : folder;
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

namespace {

struct Change {
    std::uint32_t type;
    std::uint32_t id;
    std::uint16_t language;
    std::vector<std::uint8_t> data;
};

// Removes the file when it goes out of scope, unless released.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() { RemoveQuietly(path_); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const { return path_; }
    void Release() { path_.clear(); }

private:
    std::string path_;
};

// Applies `changes` to the file at `path` through the system's calls.
bool ApplyChanges(const std::string& path, const std::vector<Change>& changes) {
    // FALSE: the other resources are kept.
    HANDLE update = ::BeginUpdateResourceA(path.c_str(), FALSE);
    if (update == nullptr) {
        return false;
    }
    for (const auto& c : changes) {
        // No data deletes the resource.
        void* bytes = c.data.empty() ? nullptr : const_cast<std::uint8_t*>(c.data.data());
        if (::UpdateResourceA(update, IntResource(c.type), IntResource(c.id), c.language, bytes,
                              static_cast<DWORD>(c.data.size())) == 0) {
            (void)::EndUpdateResourceA(update, TRUE);
            return false;
        }
    }
    return ::EndUpdateResourceA(update, FALSE) != 0;
}

// The rewritten file must load as an image and hold what was written (the
// last change of each resource wins): a resource writer that damaged a file
// it did not understand is caught before the file is replaced.
bool HoldsChanges(const std::string& path, const std::vector<Change>& changes) {
    if (Module check(path); check.get() == nullptr) {
        return false;
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const auto& c = changes[i];
        bool later = false;
        for (std::size_t j = i + 1; j < changes.size(); ++j) {
            later = later || (changes[j].type == c.type && changes[j].id == c.id &&
                              changes[j].language == c.language);
        }
        if (later) {
            continue;
        }
        std::vector<std::uint8_t> back;
        const bool found = ReadPeResource(path, c.type, c.id, c.language, back);
        if (c.data.empty() ? found : (!found || back != c.data)) {
            return false;
        }
    }
    return true;
}

} // namespace

struct PeResourceUpdater::State {
    std::string path;
    std::vector<Change> changes;
};

PeResourceUpdater::PeResourceUpdater() = default;
PeResourceUpdater::~PeResourceUpdater() = default;

bool PeResourceUpdater::Begin(const std::string& path) {
    state_.reset();
    // Only a file the system can update is accepted; the update itself is
    // made on a copy at Commit, so nothing is left beside the file meanwhile.
    HANDLE probe = ::BeginUpdateResourceA(path.c_str(), FALSE);
    if (probe == nullptr) {
        return false;
    }
    (void)::EndUpdateResourceA(probe, TRUE);
    state_ = std::make_unique<State>();
    state_->path = path;
    return true;
}

bool PeResourceUpdater::Update(std::uint32_t type, std::uint32_t id, std::uint16_t language,
                               std::span<const std::uint8_t> data) {
    if (!state_ || !IsIntegerId(type) || !IsIntegerId(id) || data.size() > kMaxResourceData) {
        return false;
    }
    state_->changes.push_back({type, id, language, {data.begin(), data.end()}});
    return true;
}

bool PeResourceUpdater::Commit() {
    if (!state_) {
        return false;
    }
    const std::unique_ptr<State> s = std::move(state_);
    // The update is made on a copy beside the file, which replaces the file
    // only once it is complete, checked and on disk.
    TemporaryFile copy(UniqueFileIn(DirectoryOf(s->path)));
    if (copy.path().empty() || ::CopyFileA(s->path.c_str(), copy.path().c_str(), FALSE) == 0 ||
        !ApplyChanges(copy.path(), s->changes) || !HoldsChanges(copy.path(), s->changes) ||
        !FlushFileToDisk(copy.path()) || !MoveFileReplacing(copy.path(), s->path)) {
        return false;
    }
    copy.Release();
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
        ok = ok && update.Commit() && ReadWholeFile(file, out, kMaxImageSize);
    }
    RemoveQuietly(file);
    if (!ok) {
        out.clear();
    }
    return ok;
}

} // namespace kest::platform
