// Arbitrary entry names walked and written below a target folder whose tree the input
// also builds (folders, files, and links to a folder outside and to places inside).
// Proves that the path facility never resolves anything outside the target: every
// folder it opens is a folder of the target's own tree, and the folder outside stays
// empty, whatever the names and whatever links are on the way.
#include "fuzz/FuzzHelpers.h"
#include "platform/SafeTree.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using kest::fuzz::Check;
namespace platform = kest::platform;

// The input as names separated by NUL bytes.
std::vector<std::string> Names(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> names(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            names.emplace_back();
        } else {
            names.back().push_back(static_cast<char>(data[i]));
        }
    }
    return names;
}

// Every folder of the tree below `root` (links not followed), by identity.
void Folders(const std::string& root, std::set<std::pair<std::uint64_t, std::uint64_t>>& out) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return;
    }
    out.insert({st.st_dev, st.st_ino});
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
        Folders(e.path().string(), out);
    }
}

// Whether every folder on the way to `local` below `target` that exists is a real
// folder: the tree is built without following its own links.
bool NoLinkOnTheWay(const std::string& target, const std::string& local) {
    std::string path = target;
    std::size_t start = 0;
    while (start < local.size()) {
        const std::size_t end = std::min(local.find('/', start), local.size());
        path += "/" + local.substr(start, end - start);
        struct stat st {};
        if (end < local.size() && ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kest::test::ScratchDir dir;
    if (size > 4096) {
        return 0;
    }
    const std::string target = dir / "target";
    const std::string outside = dir / "outside";
    std::error_code ec;
    std::filesystem::remove_all(target, ec);
    std::filesystem::remove_all(outside, ec);
    std::filesystem::create_directories(target);
    std::filesystem::create_directories(outside);

    // Names that start with a kind byte build the tree; the others are walked.
    std::vector<std::string> walked;
    for (std::string& name : Names(data, size)) {
        if (name.size() < 2 || name.size() > 200) {
            walked.push_back(name);
            continue;
        }
        const char kind = name[0];
        const std::string rest = name.substr(1);
        std::string local = rest;
        for (char& c : local) {
            c = c == '\\' ? '/' : c;
        }
        if (local.find("..") != std::string::npos || local.front() == '/' ||
            !NoLinkOnTheWay(target, local)) {
            walked.push_back(name);
            continue;
        }
        const std::string at = target + "/" + local;
        switch (kind) {
        case 'D':
            std::filesystem::create_directories(at, ec);
            break;
        case 'L': // a link to the folder outside
            std::filesystem::create_directory_symlink(outside, at, ec);
            break;
        case 'U': // a link up and out
            std::filesystem::create_directory_symlink("../../outside", at, ec);
            break;
        case 'I': // a link to the target itself
            std::filesystem::create_directory_symlink(target, at, ec);
            break;
        case 'F':
            (void)kest::test::WriteFileBytes(at, {1});
            break;
        default:
            walked.push_back(name);
        }
    }

    platform::SafeFolder root;
    Check(platform::SafeFolder::OpenRoot(target, false, root).Ok(), "the target cannot be opened");
    // The target's folders, scanned again only when a walk reaches one not yet seen (a walk
    // makes folders, and nothing moves one out): one scan per name made the run slow.
    std::set<std::pair<std::uint64_t, std::uint64_t>> folders;
    Folders(target, folders);
    for (const std::string& name : walked) {
        std::vector<std::string> parts = platform::SplitPathParts(name);
        const std::string leaf = parts.back();
        parts.pop_back();
        bool foldersPlain = true;
        for (const std::string& p : parts) {
            foldersPlain = foldersPlain && platform::IsPlainPart(p);
        }
        const bool plain = foldersPlain && platform::IsPlainPart(leaf);
        platform::SafeFolder folder;
        std::size_t createdFrom = 0;
        platform::ObjectKind blocker = platform::ObjectKind::Other;
        const platform::Result walk =
            platform::WalkFolders(root, parts, true, folder, &createdFrom, &blocker);
        Check(foldersPlain || !walk.Ok(), "a part that is not plain was walked");
        if (!walk.Ok()) {
            continue;
        }
        // The folder reached is one of the target's own folders.
        const platform::ObjectIdentity id = folder.Identity();
        if (id.valid && folders.count({id.device, id.file}) == 0) {
            Folders(target, folders);
        }
        Check(id.valid && folders.count({id.device, id.file}) == 1,
              "the walk reached a folder outside the target");
        if (!plain) {
            continue;
        }
        platform::ObjectInfo there;
        if (!folder.Inspect(leaf, there).Ok() || (there.kind != platform::ObjectKind::Missing &&
                                                  there.kind != platform::ObjectKind::Regular)) {
            continue;
        }
        platform::File file;
        std::string privateName;
        if (!folder.CreatePrivateFile(file, privateName).Ok()) {
            continue;
        }
        std::uint32_t done = 0;
        (void)file.Write(name.data(), static_cast<std::uint32_t>(name.size()), done);
        if (!folder.Publish(file, privateName, leaf, there.kind == platform::ObjectKind::Regular)
                 .Ok()) {
            folder.RemoveFile(privateName);
        }
    }
    Check(std::filesystem::is_empty(outside), "something was written outside the target");
    return 0;
}
