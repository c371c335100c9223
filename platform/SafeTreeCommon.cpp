// The parts of the path facility that are the same on every system: plain parts and
// the test seam's hook.
#include "platform/SafeTree.h"

#include "platform/Text.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace kest::platform {

namespace safe_tree_detail {

// Set only by the test seam (a source compiled into the test library alone); no
// shipped program can reach it.
std::atomic<Hook> g_hook{nullptr};
std::atomic<void*> g_hookContext{nullptr};

void CallHook(SafeTreeStep step, const std::string& path) {
    if (const Hook hook = g_hook.load(std::memory_order_acquire)) {
        hook(step, path, g_hookContext.load());
    }
}

bool HookInstalled() {
    return g_hook.load(std::memory_order_acquire) != nullptr;
}

} // namespace safe_tree_detail

bool IsPlainPart(std::string_view part) {
    if (part.empty() || part == "." || part == "..") {
        return false;
    }
    for (std::size_t i = 0; i < part.size();) {
        const std::size_t n = CharLength(part.substr(i));
        if (n == 1 && (part[i] == '\\' || part[i] == '/' || part[i] == '\0')) {
            return false;
        }
        i += n;
    }
    return true;
}

const char* DescribeObjectKind(ObjectKind kind) {
    switch (kind) {
    case ObjectKind::Missing:
        return "missing";
    case ObjectKind::Regular:
        return "a file";
    case ObjectKind::Directory:
        return "a folder";
    case ObjectKind::Link:
        return "a symbolic link";
    case ObjectKind::Pipe:
        return "a FIFO (named pipe)";
    case ObjectKind::Device:
        return "a device";
    case ObjectKind::Socket:
        return "a socket";
    case ObjectKind::Other:
        break;
    }
    return "not a regular file";
}

} // namespace kest::platform

// ---- records: what a run made, and the one rule for what a run that died left ----

namespace kest::platform {

namespace safe_tree_detail {

// The record of one SafeFolder's run: its open (locked) file, and the private things it
// made that are still there under their private names.
struct Record {
    struct Item {
        char kind = 'F'; // 'F' a private file, 'D' a private folder
        ObjectIdentity identity;
        std::string name;
    };
    File file;
    std::string name;
    std::uint64_t headerSize = 0;
    std::uint64_t size = 0;
    std::vector<Item> outstanding;
};

void RecordDeleter::operator()(Record* record) const {
    delete record;
}

} // namespace safe_tree_detail

namespace {

using safe_tree_detail::Record;

constexpr std::string_view kRecordMagic = "kest-record 1";
// A record is read whole; one larger than this is not ours.
constexpr std::uint64_t kMaxRecordSize = std::uint64_t{64} << 20;
// Lines of things that are gone are dropped once none is outstanding and the record has
// grown past this, or whenever it has grown past the larger size.
constexpr std::uint64_t kTrimSize = 16 * 1024;
constexpr std::uint64_t kCompactSize = 1024 * 1024;

// Records of one process are written under one lock: a line per private thing, rare
// enough that no two writers wait on each other for long.
std::mutex g_recordMutex;

std::string RecordLine(char kind, const ObjectIdentity& id, std::string_view name) {
    char numbers[48];
    std::snprintf(numbers, sizeof numbers, " %llx %llx ",
                  static_cast<unsigned long long>(id.device),
                  static_cast<unsigned long long>(id.file));
    std::string line(1, kind);
    line += numbers;
    line += name;
    line += '\n';
    return line;
}

// "<kind> <device> <file> <name>"; false for anything else.
bool ParseLine(std::string_view line, char& kind, ObjectIdentity& id, std::string& name) {
    if (line.size() < 7 || (line[0] != 'F' && line[0] != 'D') || line[1] != ' ') {
        return false;
    }
    kind = line[0];
    const std::string text(line.substr(2));
    unsigned long long device = 0;
    unsigned long long file = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%llx %llx %n", &device, &file, &used) != 2 || used <= 0) {
        return false;
    }
    name = text.substr(static_cast<std::size_t>(used));
    id = ObjectIdentity{device, file, true};
    // Only a name inside this folder.
    return IsPlainPart(name);
}

bool IsPlainPrefix(std::string_view prefix) {
    if (prefix.empty() || !IsPlainPart(prefix)) {
        return false;
    }
    return std::none_of(prefix.begin(), prefix.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

} // namespace

Result SafeFolder::Note(char kind, const ObjectIdentity& id, std::string_view name) const {
    std::lock_guard<std::mutex> guard(g_recordMutex);
    if (!record_) {
        auto record = std::unique_ptr<Record, safe_tree_detail::RecordDeleter>(new Record);
        Result made = MakeExclusiveFile(kRecordPrefix, record->file, record->name, false);
        if (!made.Ok()) {
            return made;
        }
        const std::string header = RecordLine('R', IdentityOfFile(record->file), {});
        const std::string first = std::string(kRecordMagic) + header.substr(1);
        int error = 0;
        if (!WriteRecordAt(record->file, 0, first, error)) {
            RemoveRecordFile(record->file, record->name);
            return Result::Failure(KEST_OUTPUT_NOT_CREATED, error, PathOf(record->name));
        }
        record->headerSize = record->size = first.size();
        record_ = std::move(record);
    }
    Record& record = *record_;
    const std::string line = RecordLine(kind, id, name);
    int error = 0;
    if (!WriteRecordAt(record.file, record.size, line, error)) {
        return Result::Failure(KEST_OUTPUT_NOT_CREATED, error, PathOf(record.name));
    }
    record.size += line.size();
    record.outstanding.push_back(Record::Item{kind, id, std::string(name)});
    return Result::Success();
}

void SafeFolder::Release(std::string_view name) const {
    std::lock_guard<std::mutex> guard(g_recordMutex);
    if (!record_) {
        return;
    }
    Record& record = *record_;
    const auto at = std::find_if(record.outstanding.begin(), record.outstanding.end(),
                                 [&](const Record::Item& item) { return item.name == name; });
    if (at == record.outstanding.end()) {
        return;
    }
    record.outstanding.erase(at);
    const bool trim =
        record.outstanding.empty() ? record.size > kTrimSize : record.size > kCompactSize;
    if (!trim) {
        return;
    }
    // What is outstanding is written first and the rest cut off: a run killed meanwhile
    // leaves lines that are whole or that name nothing any more.
    std::uint64_t size = record.headerSize;
    int error = 0;
    for (const Record::Item& item : record.outstanding) {
        const std::string line = RecordLine(item.kind, item.identity, item.name);
        if (!WriteRecordAt(record.file, size, line, error)) {
            return;
        }
        size += line.size();
    }
    if (CutRecord(record.file, size)) {
        record.size = size;
    }
}

void SafeFolder::EndRecord() {
    std::unique_ptr<Record, safe_tree_detail::RecordDeleter> record;
    {
        std::lock_guard<std::mutex> guard(g_recordMutex);
        record = std::move(record_);
    }
    if (!record) {
        return;
    }
    // The run's own private things that were neither published nor removed.
    bool allGone = true;
    for (const Record::Item& item : record->outstanding) {
        const bool gone = item.kind == 'D' ? RemoveOwnTree(item.name, item.identity)
                                           : RemoveOwnFile(item.name, item.identity);
        allGone = allGone && gone;
    }
    if (allGone) {
        RemoveRecordFile(record->file, record->name);
    }
    // Otherwise the record stays, its lock freed, for a later run to try again.
}

Result SafeFolder::CreatePrivateFile(File& file, std::string& privateName) const {
    safe_tree_detail::CallHook(SafeTreeStep::CreateFile, path_);
    std::string name;
    Result r = MakeExclusiveFile(kPrivateFilePrefix, file, name, true);
    if (!r.Ok()) {
        return r;
    }
    r = Note('F', IdentityOfFile(file), name);
    if (!r.Ok()) {
        file.Close();
        (void)RemoveName(name);
        return r;
    }
    privateName = std::move(name);
    return Result::Success();
}

Result SafeFolder::Publish(File& file, const std::string& privateName, std::string_view finalName,
                           bool replace) const {
    Result r = PublishHere(file, privateName, finalName, replace);
    if (r.Ok()) {
        Release(privateName);
    }
    return r;
}

void SafeFolder::RemoveFile(std::string_view name) const {
    // The caller names what it made; the name itself is removed, never followed.
    (void)RemoveName(name);
    Release(name);
}

int SafeFolder::RemoveLeftovers() const {
    std::string own;
    {
        std::lock_guard<std::mutex> guard(g_recordMutex);
        if (record_) {
            own = record_->name;
        }
    }
    int removed = 0;
    for (const std::string& name : NamesStartingWith(kRecordPrefix)) {
        File record;
        if (name == own || !OpenFreeRecord(name, record)) {
            continue;
        }
        std::string text;
        if (!ReadRecord(record, text, kMaxRecordSize)) {
            continue;
        }
        // The first line names the record itself: a copy, or a file of someone else's
        // that merely has such a name, proves nothing.
        const std::size_t end = text.find('\n');
        const ObjectIdentity self = IdentityOfFile(record);
        if (end == std::string::npos || !text.starts_with(kRecordMagic) ||
            text.substr(0, end + 1) !=
                std::string(kRecordMagic) + RecordLine('R', self, {}).substr(1)) {
            continue;
        }
        bool allGone = true;
        for (std::size_t at = end + 1; at < text.size();) {
            std::size_t next = text.find('\n', at);
            if (next == std::string::npos) {
                break; // a line cut short by the kill
            }
            char kind = 0;
            ObjectIdentity id;
            std::string item;
            if (ParseLine(std::string_view(text).substr(at, next - at), kind, id, item)) {
                ObjectInfo info;
                const ObjectKind expected =
                    kind == 'D' ? ObjectKind::Directory : ObjectKind::Regular;
                if (Inspect(item, info).Ok() && info.kind == expected && info.identity == id) {
                    const bool gone =
                        kind == 'D' ? RemoveOwnTree(item, id) : RemoveOwnFile(item, id);
                    removed += gone ? 1 : 0;
                    allGone = allGone && gone;
                }
            }
            at = next + 1;
        }
        if (allGone) {
            RemoveRecordFile(record, name);
        }
    }
    return removed;
}

Result SafeFolder::CreatePrivateFolder(std::string_view prefix, PrivateFolder& folder) const {
    folder.Discard();
    if (!IsPlainPrefix(prefix)) {
        return Result::Failure(KEST_OUTPUT_NOT_CREATED, 0, PathOf(prefix));
    }
    (void)RemoveLeftovers();
    SafeFolder final;
    Result r = WalkFolders(*this, {}, false, final, nullptr, nullptr);
    if (!r.Ok()) {
        return r;
    }
    safe_tree_detail::CallHook(SafeTreeStep::CreateFolder, path_);
    SafeFolder inner;
    std::string name;
    r = final.MakePrivateFolder(prefix, inner, name);
    if (!r.Ok()) {
        return r;
    }
    const ObjectIdentity id = inner.Identity();
    r = final.Note('D', id, name);
    if (!r.Ok()) {
        inner.Close();
        (void) final.RemoveOwnTree(name, id);
        return r;
    }
    folder.final_ = std::move(final);
    folder.inner_ = std::move(inner);
    folder.name_ = std::move(name);
    folder.identity_ = id;
    return Result::Success();
}

PrivateFolder::~PrivateFolder() {
    Discard();
}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
    if (this != &other) {
        Discard();
        final_ = std::move(other.final_);
        inner_ = std::move(other.inner_);
        name_ = std::move(other.name_);
        identity_ = other.identity_;
        other.identity_ = {};
    }
    return *this;
}

Result PrivateFolder::Flush(std::span<const std::string> names) const {
    for (const std::string& name : names) {
        Result r = inner_.FlushHere(name);
        if (!r.Ok()) {
            return r;
        }
    }
    return Result::Success();
}

Result PrivateFolder::Publish(std::span<const std::string> names, bool replace) {
    if (!inner_.IsOpen()) {
        return Result::Failure(KEST_OUTPUT_NOT_CREATED, 0, final_.Path());
    }
    std::vector<ObjectIdentity> moved;
    for (const std::string& name : names) {
        ObjectInfo info;
        Result r = inner_.Inspect(name, info);
        if (r.Ok() && info.kind != ObjectKind::Regular) {
            r = Result::Failure(KEST_OUTPUT_NOT_CREATED, 0, inner_.PathOf(name));
        }
        if (r.Ok()) {
            r = SafeFolder::RenameBetween(inner_, name, final_, name, replace);
        }
        if (!r.Ok()) {
            // Where nothing was replaced, the ones already moved go back.
            for (std::size_t i = replace ? 0 : moved.size(); i > 0; --i) {
                ObjectInfo there;
                const std::string& back = names[i - 1];
                if (final_.Inspect(back, there).Ok() && there.identity == moved[i - 1]) {
                    (void)SafeFolder::RenameBetween(final_, back, inner_, back, false);
                }
            }
            return r;
        }
        moved.push_back(info.identity);
    }
    inner_.Close();
    if (final_.RemoveOwnTree(name_, identity_)) {
        final_.Release(name_);
    }
    name_.clear();
    identity_ = {};
    // The renames are in place: make them survive a power cut. A failure here cannot be
    // undone any more and fails nothing.
    (void)final_.FlushFolder();
    final_.Close();
    return Result::Success();
}

void PrivateFolder::Discard() {
    inner_.Close();
    if (!name_.empty() && final_.RemoveOwnTree(name_, identity_)) {
        final_.Release(name_);
    }
    name_.clear();
    identity_ = {};
    final_.Close();
}

} // namespace kest::platform
