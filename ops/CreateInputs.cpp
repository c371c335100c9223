// The scan of a new archive's inputs and the check of their entry names.
#include "ops/CreateInputs.h"

#include "packager/CFilePackager.h"
#include "platform/FileSystem.h"
#include "platform/PathParts.h"
#include "platform/Status.h"
#include "platform/Text.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace kest::ops::create {

namespace {

// Walks the files and folders a request names into a flat list of inputs, each with its local
// path, entry name and size, and finds entry names that meet. Add picks a handler by the kind of
// path; AddDirectory calls back into Add for each child, so a tree is walked depth first. An
// input's issue does not stop the walk: it goes out through Notices and sets failed or badName, so
// both flags must be checked before inputs and total are taken as complete. EntryName and
// FindClashes work on strings alone.
const char* KindReason(platform::PathKind kind) {
    switch (kind) {
    case platform::PathKind::Device:
        return "device";
    case platform::PathKind::Pipe:
        return "pipe";
    case platform::PathKind::Socket:
        return "socket";
    default:
        return "other";
    }
}

// The status stays KEST_OK here: the issue and the system error carry the reason.
CreateNotice Notice(CreateIssue issue, const std::string& path, int systemError = 0) {
    CreateNotice n;
    n.issue = issue;
    n.path = path;
    n.result = platform::Result::Failure(KEST_OK, systemError, path);
    return n;
}

} // namespace

void Notices::Tell(CreateNotice notice) {
    // Stored before the observer runs, so the report it receives already holds this notice.
    report_.notices.push_back(notice);
    if (observer_.onNotice) {
        observer_.onNotice(report_.notices.back(), report_);
    }
}

void Notices::Fail(CreateNotice notice) {
    // Copied before the move below, and set before Tell so that the observer already sees the
    // failure in the report.
    report_.failure = notice;
    Tell(std::move(notice));
}

void InputScan::Add(const std::string& local, const std::string& entry) {
    // Asked separately because the kind is that of the link's target. Only the folder case uses
    // it: a link to a regular file is stored like the file.
    const bool link = platform::IsSymbolicLink(local);
    const platform::PathKind kind = platform::GetPathKind(local, true);
    switch (kind) {
    case platform::PathKind::Regular:
        AddFile(local, entry);
        return;
    case platform::PathKind::Directory:
        if (link) {
            // A notice, not a refusal, so failed stays unchanged. Following the link could recurse
            // without end if it led to a folder above it.
            notices_.Report().notFollowed.push_back(local);
            notices_.Tell(Notice(CreateIssue::LinkNotFollowed, local));
            return;
        }
        AddDirectory(local, entry);
        return;
    case platform::PathKind::Missing:
    case platform::PathKind::Error: {
        // If the open below succeeds after all, the error stays 0 and the input is still refused.
        int error = kind == platform::PathKind::Error ? platform::LastErrorNumber() : 0;
        if (error == 0) {
            // Opening tells the reason the system gives (a missing file, a dangling
            // link); nothing here can block, the path is no FIFO.
            platform::File f;
            if (!f.Open(local, platform::Access::Read, platform::Share::Read,
                        platform::Disposition::OpenExisting)) {
                error = f.LastError();
            }
        }
        notices_.Tell(Notice(CreateIssue::InputUnreadable, local, error));
        Refuse(local, "unreadable", error);
        return;
    }
    default: {
        CreateNotice n = Notice(CreateIssue::InputNotRegular, local);
        n.kind = kind;
        notices_.Tell(std::move(n));
        Refuse(local, KindReason(kind), 0);
        return;
    }
    }
}

void InputScan::Refuse(const std::string& local, const char* why, int error) {
    failed = true;
    notices_.Report().refused.push_back({local, why, error});
}

void InputScan::AddFile(const std::string& local, const std::string& entry) {
    // A name of exactly PACKAGER_MAX_PATH bytes passes. A longer one sets badName, not failed, and
    // is not listed in refused.
    if (entry.size() > PACKAGER_MAX_PATH) {
        notices_.Tell(Notice(CreateIssue::EntryNameTooLong, local));
        badName = true;
        return;
    }
    platform::File f;
    std::uint64_t size = 0;
    if (!f.Open(local, platform::Access::Read, platform::Share::Read,
                platform::Disposition::OpenExisting) ||
        !f.Size(size)) {
        notices_.Tell(Notice(CreateIssue::InputNotOpened, local, f.LastError()));
        failed = true;
        return;
    }
    // 4294967295 bytes is the largest size accepted; total is 64 bits wide, so the sum may go
    // beyond it.
    if (size > 0xFFFFFFFFu) {
        notices_.Tell(Notice(CreateIssue::InputTooLarge, local));
        Refuse(local, "too_large", 0);
        return;
    }
    inputs.push_back({local, entry, size});
    total += size;
}

// The folder itself adds no input, so an empty one leaves no trace in the list.
void InputScan::AddDirectory(const std::string& local, const std::string& entry) {
    std::vector<std::string> names;
    if (!platform::ListDirectory(local, names)) {
        // Read before Tell, since the observer's own system calls could change it.
        const int error = platform::LastErrorNumber();
        notices_.Tell(Notice(CreateIssue::FolderUnreadable, local, error));
        Refuse(local, "unreadable", error);
        return;
    }
    // A stable order: the same tree gives the same archive.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // In the base folder, whose entry is "", child "a" becomes "a" with no leading backslash;
        // under "docs" it becomes "docs\a".
        Add(platform::JoinPath(local, name), entry.empty() ? name : entry + "\\" + name);
    }
}

// The rules are the same on every platform: "\x" counts as absolute, and so does "c:x", which has
// no separator after the colon.
bool IsAbsolute(const std::string& p) {
    if (!p.empty() && (platform::IsPathSeparator(p[0]) || p[0] == '\\')) {
        return true;
    }
    return p.size() >= 2 && p[1] == ':'; // a drive letter
}

std::optional<std::string> EntryName(const std::string& file) {
    std::string name;
    std::string part;
    bool bad = false;
    // Ends one part. Empty and "." parts vanish, so "a//./b/" gives "a\b". A leading separator
    // vanishes too: "/a" gives "a", so only IsAbsolute can tell such a path apart.
    auto flush = [&] {
        // Parts are not resolved against each other: "a/../b" is turned down as well.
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
    // The last part has no separator after it; without this call "a/b" would give "a" and a final
    // ".." would go unnoticed.
    flush();
    if (bad) {
        return std::nullopt;
    }
    return name;
}

std::vector<NameClash> FindClashes(const std::vector<Input>& inputs) {
    // Maps each folded name to the index of the first input that has it. Later inputs are compared
    // with that one only: "A", "a", "B", "b" gives the pairs A/a and B/b.
    std::map<std::string, std::size_t> first;
    std::vector<NameClash> clashes;
    // A clash is told once: a name given twice by its two paths, two names that differ
    // only in case by the names.
    auto same = [](const NameClash& a, const NameClash& b) {
        if (a.Twice() != b.Twice()) {
            return false;
        }
        if (a.Twice()) {
            // Twice makes both entry names equal, so one of them is enough here. A file listed
            // three times yields two identical clashes, of which one is kept.
            return std::tie(a.laterEntry, a.earlierLocal, a.laterLocal) ==
                   std::tie(b.laterEntry, b.earlierLocal, b.laterLocal);
        }
        return std::tie(a.earlierEntry, a.laterEntry) == std::tie(b.earlierEntry, b.laterEntry);
    };
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto [it, added] = first.emplace(platform::FoldAZ(inputs[i].entry), i);
        if (added) {
            continue;
        }
        const Input& earlier = inputs[it->second];
        const Input& later = inputs[i];
        NameClash clash{earlier.entry, later.entry, earlier.local, later.local};
        if (std::none_of(clashes.begin(), clashes.end(),
                         [&](const NameClash& c) { return same(c, clash); })) {
            clashes.push_back(std::move(clash));
        }
    }
    return clashes;
}

} // namespace kest::ops::create
