#include "ops/conversion/RunFolder.h"

#include "platform/PathParts.h"

#include <algorithm>

namespace kest::conversion {

namespace {

// Removes the regular file `name` of `folder` (looked at from the folder's handle, never
// followed) as it is. A read-only file, which the platform layer refuses to delete on every
// system, has read-only cleared first only when it has one link: then no other name of the
// file can see the change. A file with more names keeps its mode and stays.
void RemoveRegularFile(const platform::SafeFolder& folder, std::string_view name) {
    platform::ObjectInfo info;
    if (!folder.Inspect(name, info).Ok() || info.kind != platform::ObjectKind::Regular) {
        return;
    }
    const std::string path = folder.PathOf(name);
    if (platform::RemoveFile(path) || info.links != 1) {
        return;
    }
    const std::uint32_t attributes = platform::GetAttributes(path);
    if (attributes == platform::kInvalidAttributes || (attributes & platform::kAttrReadOnly) == 0) {
        return;
    }
    platform::ObjectInfo still;
    if (folder.Inspect(name, still).Ok() && still.kind == platform::ObjectKind::Regular &&
        still.identity == info.identity && still.links == 1 &&
        platform::SetAttributes(path, attributes & ~platform::kAttrReadOnly)) {
        (void)platform::RemoveFile(path);
    }
}

std::vector<std::string> RecordedNames(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::string> names;
    std::string line;
    for (const std::uint8_t b : bytes) {
        if (b == '\n') {
            names.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(b));
        }
    }
    return names; // an unfinished last line was being written: its file was not made
}

bool IsOwnName(std::string_view name) {
    return name == platform::kRunLockFileName || name == kRunRecordName;
}

// One leftover folder `name` of `parent`, removed when it is proven a run's.
bool RemoveLeftover(const platform::SafeFolder& parent, const std::string& name) {
    platform::SafeFolder folder;
    if (!parent.OpenChild(name, false, folder).Ok()) {
        return false; // a link or no folder: not ours
    }
    std::vector<std::string> names;
    if (!platform::ListDirectory(folder.Path(), names)) {
        return false;
    }
    const bool hasLock =
        std::find(names.begin(), names.end(), platform::kRunLockFileName) != names.end();
    const bool hasRecord = std::find(names.begin(), names.end(), kRunRecordName) != names.end();
    if (!hasLock) {
        // A run makes its folder, then takes the lock in it: a folder without one may be a
        // live run's in that moment (several conversions into one folder), or a user's.
        return false;
    }
    platform::RunLock lock;
    if (hasLock && lock.TryAcquire(folder.Path()) != platform::RunLock::Result::Acquired) {
        return false; // a live run's, or a lock that cannot be taken
    }
    platform::ObjectInfo lockInfo;
    if (hasLock && (!folder.Inspect(platform::kRunLockFileName, lockInfo).Ok() ||
                    lockInfo.kind != platform::ObjectKind::Regular)) {
        return false;
    }
    if (hasLock && hasRecord) {
        platform::ObjectInfo info;
        std::vector<std::uint8_t> bytes;
        if (!folder.Inspect(kRunRecordName, info).Ok() ||
            info.kind != platform::ObjectKind::Regular ||
            !platform::ReadWholeFile(folder.PathOf(kRunRecordName), bytes, 1u << 20)) {
            return false;
        }
        for (const std::string& made : RecordedNames(bytes)) {
            if (platform::IsPlainPart(made) && !IsOwnName(made)) {
                RemoveRegularFile(folder, made);
            }
        }
        RemoveRegularFile(folder, kRunRecordName);
    } else if (names.size() > (hasLock ? 1u : 0u)) {
        return false; // something the run did not note: not provably a run's
    }
    if (hasLock) {
        std::uint64_t size = 0;
        platform::File file;
        if (!hasRecord &&
            (!file.Open(folder.PathOf(platform::kRunLockFileName), platform::Access::Read,
                        platform::Share::ReadWrite, platform::Disposition::OpenExisting,
                        platform::kOpenNoFollow) ||
             !file.Size(size) || size != 0)) {
            return false; // a lock file does not hold anything: this one is not ours
        }
        file.Close();
        lock.Release();
        RemoveRegularFile(folder, platform::kRunLockFileName);
    }
    folder.Close();
    return parent.RemoveEmptyFolder(name);
}

} // namespace

platform::Result RunFolder::Make(const std::string& parent, const std::string& name, bool fixed) {
    if (auto r = platform::SafeFolder::OpenRoot(parent, false, parent_); !r.Ok()) {
        return r;
    }
    bool created = false;
    if (fixed) {
        (void)parent_.OpenChild(name, true, folder_, &created);
        if (created) {
            name_ = name;
        } else {
            folder_.Close();
        }
    }
    if (!created) {
        platform::ClearLastErrorNumber();
        const std::string made = platform::MakeRunDirectory(parent, fixed ? name + "-" : name);
        if (made.empty()) {
            return platform::Result::Failure(KEST_CREATE_FAILED, platform::LastErrorNumber(),
                                             parent, "create");
        }
        name_ = platform::NamePart(made);
        if (auto r = parent_.OpenChild(name_, false, folder_); !r.Ok()) {
            return r;
        }
    }
    path_ = folder_.Path();
    if (!lock_.Acquire(path_, {})) {
        const int err = lock_.LastError();
        Remove();
        return platform::Result::Failure(KEST_CREATE_FAILED, err, path_, "lock");
    }
    if (!record_.Open(PathOf(kRunRecordName), platform::Access::Write, platform::Share::Read,
                      platform::Disposition::CreateNew, platform::kOpenNoFollow)) {
        const int err = record_.LastError();
        Remove();
        return platform::Result::Failure(KEST_CREATE_FAILED, err, PathOf(kRunRecordName), "create");
    }
    return platform::Result::Success();
}

std::string RunFolder::PathOf(std::string_view name) const {
    return folder_.PathOf(name);
}

platform::Result RunFolder::Record(const std::vector<std::string>& names) {
    std::string lines;
    for (const std::string& name : names) {
        lines += name + "\n";
    }
    std::uint32_t done = 0;
    if (!record_.IsOpen() ||
        !record_.Write(lines.data(), static_cast<std::uint32_t>(lines.size()), done)) {
        return platform::Result::Failure(KEST_OUTPUT_NOT_CREATED, record_.LastError(),
                                         PathOf(kRunRecordName), "write");
    }
    made_.insert(made_.end(), names.begin(), names.end());
    return platform::Result::Success();
}

void RunFolder::RemoveMade(std::string_view name) {
    if (folder_.IsOpen()) {
        RemoveRegularFile(folder_, name);
    }
}

void RunFolder::Keep() {
    record_.Close();
    lock_.Release();
    folder_.Close();
    parent_.Close();
    made_.clear();
}

void RunFolder::Remove() {
    if (!folder_.IsOpen()) {
        return;
    }
    for (const std::string& name : made_) {
        RemoveRegularFile(folder_, name);
    }
    made_.clear();
    record_.Close();
    RemoveRegularFile(folder_, kRunRecordName);
    const bool locked = lock_.Held();
    lock_.Release();
    if (locked) {
        RemoveRegularFile(folder_, platform::kRunLockFileName);
    }
    folder_.Close();
    (void)parent_.RemoveEmptyFolder(name_);
    parent_.Close();
}

int RunFolder::RemoveLeftovers(const std::string& parent, const std::string& prefix) {
    std::vector<std::string> names;
    platform::SafeFolder root;
    if (!platform::ListDirectory(parent, names) ||
        !platform::SafeFolder::OpenRoot(parent, false, root).Ok()) {
        return 0;
    }
    int removed = 0;
    for (const std::string& name : names) {
        if (name.rfind(prefix, 0) == 0 && RemoveLeftover(root, name)) {
            ++removed;
        }
    }
    return removed;
}

} // namespace kest::conversion
