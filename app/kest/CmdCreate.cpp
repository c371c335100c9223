// kest create: a plain archive, a volume set or a self-extracting archive from files.
#include "Kest.h"
#include "Progress.h"

#include "archive/CKestArchive.h"
#include "archive/Records.h"
#include "media/CVolumeSet.h"
#include "packager/CFilePackager.h"
#include "platform/FileSystem.h"
#include "platform/Interrupt.h"
#include "platform/Resources.h"
#include "platform/Status.h"
#include "sfx/CVersionResource.h"

#include <algorithm>
#include <cstring>

namespace kest::cli {

namespace {

// The embedded default stub of self-extracting archives, and the id under which a
// --stub file is registered for this run.
constexpr std::uint32_t kDefaultStubId = 3000;
constexpr std::uint32_t kGivenStubId = 3001;

struct Input {
    std::string local; // path to read
    std::string entry; // name in the archive, backslash-separated
    std::uint64_t size = 0;
};

bool IsAbsolute(const std::string& p) {
    if (!p.empty() && platform::IsPathSeparator(p[0])) {
        return true;
    }
    return p.size() >= 2 && p[1] == ':'; // a drive letter
}

// "a/./b" -> "a\b"; empty when the name leaves the base directory ("..") or names nothing.
std::string EntryName(const std::string& file) {
    std::string name;
    std::string part;
    bool bad = false;
    auto flush = [&] {
        if (part == "..") {
            bad = true;
        } else if (!part.empty() && part != ".") {
            if (!name.empty()) {
                name += '\\';
            }
            name += part;
        }
        part.clear();
    };
    for (char c : file) {
        if (platform::IsPathSeparator(c) || c == '\\') {
            flush();
        } else {
            part += c;
        }
    }
    flush();
    return bad ? std::string() : name;
}

bool SameNameAZ(const std::string& a, const std::string& b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

int ParseVersionStrings(const std::vector<std::string>& items, EXE_VERSION_INFO& info) {
    std::memset(&info, 0, sizeof info);
    if (items.size() > kMaxVersionEntries) {
        Error("create: at most " + std::to_string(kMaxVersionEntries) + " --version-string items");
        return kExitUsage;
    }
    for (const std::string& item : items) {
        const auto eq = item.find('=');
        if (eq == std::string::npos || eq == 0) {
            Error("create: --version-string wants KEY=VALUE, not \"" + Display(item) + "\"");
            return kExitUsage;
        }
        const std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        if (key.size() >= kVersionKeyBytes || value.size() >= kVersionValueBytes) {
            Error("create: --version-string \"" + Display(key) + "\": key or value too long (" +
                  std::to_string(kVersionKeyBytes - 1) + " and " +
                  std::to_string(kVersionValueBytes - 1) + " bytes at most)");
            return kExitUsage;
        }
        EXE_VERSION_ENTRY& e = info.entries[info.count++];
        std::memcpy(e.key, key.data(), key.size());
        std::memcpy(e.value, value.data(), value.size());
    }
    return kExitOk;
}

// The first file of the volume set that holds the data besides `archive`, if any:
// volume 1 of a plain set, or volume 0 of the external set of a spanned
// self-extracting archive ("<base>.0" beside it).
std::string FirstExtraVolume(const CreateOptions& o) {
    if (!o.volumeSizeGiven) {
        return {};
    }
    if (!o.sfx) {
        return VolumeFileName(o.archive, 1);
    }
    const SplitPathParts parts = SplitPath(o.archive);
    return parts.directory + parts.base + ".0";
}

// Removes what a failed or interrupted creation wrote: the archive and its volumes.
// Best effort: the creation's own failure is the one reported.
void RemoveCreated(const CreateOptions& o) {
    (void)platform::RemoveFile(o.archive);
    const std::string first = FirstExtraVolume(o);
    if (first.empty()) {
        return;
    }
    const std::string base = o.sfx ? first : o.archive;
    for (std::uint32_t i = o.sfx ? 0 : 1; i < VOLUME_INDEX_LIMIT; ++i) {
        const std::string name = VolumeFileName(base, i);
        if (!platform::PathExists(name)) {
            break;
        }
        (void)platform::RemoveFile(name);
    }
}

} // namespace

int RunCreate(const Context& ctx, const CreateOptions& o) {
    if (!o.versionStrings.empty() && !o.sfx) {
        Error("create: --version-string needs --sfx");
        return kExitUsage;
    }
    if (!o.baseDirectory.empty() && !platform::IsDirectory(o.baseDirectory)) {
        Error("create: " + Display(o.baseDirectory) + " is not a directory");
        return kExitFileError;
    }
    std::vector<Input> inputs;
    std::uint64_t total = 0;
    for (const std::string& file : o.files) {
        const std::string entry = IsAbsolute(file) ? std::string() : EntryName(file);
        if (entry.empty()) {
            Error("create: " + Display(file) +
                  ": give files by paths inside the base directory (no absolute path, no \"..\")");
            return kExitUsage;
        }
        if (entry.size() > PACKAGER_MAX_PATH) {
            Error("create: " + Display(file) + ": entry names are at most 255 bytes");
            return kExitUsage;
        }
        std::string local = o.baseDirectory.empty()
                                ? file
                                : o.baseDirectory + std::string(1, platform::kPathSeparator) + file;
        if (platform::IsDirectory(local)) {
            Error("create: " + Display(local) + " is a directory; give the files inside it");
            return kExitUsage;
        }
        platform::File f;
        std::uint64_t size = 0;
        if (!f.Open(local, platform::Access::Read, platform::Share::Read,
                    platform::Disposition::OpenExisting) ||
            !f.Size(size)) {
            Error("create: cannot read " + Display(local));
            return kExitFileError;
        }
        for (const Input& in : inputs) {
            if (SameNameAZ(in.entry, entry)) {
                Error("create: " + Display(file) + " is given twice (entry " + Display(entry) +
                      ")");
                return kExitUsage;
            }
        }
        inputs.push_back({local, entry, size});
        total += size;
    }
    for (const std::string& existing : {o.archive, FirstExtraVolume(o)}) {
        if (!existing.empty() && platform::PathExists(existing)) {
            Error("create: " + Display(existing) + " exists; remove it or choose another name");
            return kExitFileError;
        }
    }

    ARCHIVE_HEADER header{};
    if (o.volumeSizeGiven) {
        header.flags |= FLAG_SPANNED;
        header.volume_size = static_cast<std::uint32_t>(o.volumeSize);
    }
    std::uint32_t stubId = kDefaultStubId;
    std::vector<std::uint8_t> stubBytes;
    CKestArchive archive;
    if (o.sfx) {
        header.flags |= FLAG_SELF_EXTRACTING;
        if (!o.stub.empty()) {
            if (!platform::ReadWholeFile(o.stub, stubBytes, 64u << 20) || stubBytes.empty()) {
                Error("create: cannot read the stub " + Display(o.stub));
                return kExitFileError;
            }
            platform::RegisterAppResource(platform::kResourceTypeRcData, kGivenStubId, stubBytes);
            stubId = kGivenStubId;
        } else if (platform::FindAppResource(platform::kResourceTypeRcData, kDefaultStubId)
                       .empty()) {
            Error("create: this kest has no built-in stub; give one with --stub FILE");
            return kExitUsage;
        }
        EXE_VERSION_INFO info{};
        if (int rc = ParseVersionStrings(o.versionStrings, info); rc != kExitOk) {
            return rc;
        }
        (void)archive.SetExeVersionInformation(
            &info); // always 0: the strings are kept for the stub
    }

    int s = archive.CreateArchive(o.archive.c_str(), &header, stubId);
    if (stubId == kGivenStubId) {
        platform::RegisterAppResource(platform::kResourceTypeRcData, kGivenStubId, {});
    }
    if (s != 0) {
        (void)archive.Close(); // the failure reported is the one above; the file is removed
        RemoveCreated(o);
        StatusError("create: cannot create " + Display(o.archive), s);
        return kExitFileError;
    }
    CFilePackager packager(&archive);
    // Ctrl-C / SIGTERM: the transfer stops at its next block and nothing half-made stays.
    platform::InterruptScope interrupts([&packager] { packager.AbortOperation(); });
    {
        Progress progress(ctx, total);
        progress.Attach(&packager);
        for (const Input& in : inputs) {
            s = interrupts.Interrupted()
                    ? static_cast<int>(KEST_ABORTED)
                    : packager.WriteFileToArchive(in.local.c_str(), in.entry.c_str());
            if (s != 0) {
                progress.Detach();
                (void)archive.Close(); // the failure reported is the one above; the file is removed
                RemoveCreated(o);
                if (interrupts.Interrupted()) {
                    Error("create: interrupted; " + Display(o.archive) + " was not made");
                    interrupts.Reraise();
                }
                StatusError("create: cannot add " + Display(in.local) + " (nothing was kept)", s);
                return kExitFileError;
            }
            progress.Add(in.size);
        }
    }
    if (s = archive.Close(); s != 0) {
        RemoveCreated(o);
        StatusError("create: cannot finish " + Display(o.archive), s);
        return kExitFileError;
    }
    return kExitOk;
}

} // namespace kest::cli
