// kest create: a plain archive, a volume set or a self-extracting archive from files
// and folders.
//
// Nothing the user has is ever replaced or damaged. Every input is examined and every
// file name the new archive will take is checked before the first byte is written; the
// archive itself is written under a private name beside its final one and given that
// name only when it is complete, and never over a file that appeared meanwhile; the
// numbered volume files are created exclusively (CExclusiveVolumeCreation). A failed or
// interrupted run removes exactly the files it created, compared by identity, so a file
// of the same name that someone else made is never touched.
#include "Kest.h"
#include "Progress.h"

#include "archive/CKestArchive.h"
#include "archive/LongFileData.h"
#include "archive/Records.h"
#include "media/CVolumeSet.h"
#include "packager/CFilePackager.h"
#include "packager/CLongFileDescriptor.h"
#include "platform/FileSystem.h"
#include "platform/Interrupt.h"
#include "platform/LibraryInfo.h"
#include "platform/Resources.h"
#include "platform/Status.h"
#include "platform/Sync.h"
#include "platform/Text.h"
#include "sfx/CVersionResource.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <thread>

#if defined(KEST_CLI_TEST_SEAMS)
#include "platform/FaultInjection.h" // the test seam; not part of the installed surface
#endif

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

// What --json reports: the files stored, what was refused or passed over, and the
// failure that ended the run. Every message is also written to standard error.
struct CreateReport {
    Json stored = Json::array();
    Json notFollowed = Json::array();
    Json refused = Json::array();
    Json clashes = Json::array();
    std::string message; // the last message said
    int status = 0;      // the library's status of the failure, if it had one
    int systemError = 0; // the system's error number of the failure, if any
    bool printed = false;
};
CreateReport* g_report = nullptr; // the report of the running command

// An error message on standard error, remembered for the report.
void Say(const std::string& text) {
    Error(text);
    if (g_report != nullptr) {
        g_report->message = text;
    }
}

Json NameJson(const std::string& systemText) {
    return Json{{"name", Display(systemText)}, {"name_hex", Hex(systemText)}};
}

// A name or path as shown on the terminal: UTF-8, control bytes escaped.
std::string Shown(std::string_view systemText) {
    return platform::PrintableText(Display(systemText));
}

// A local path as shown: as Shown, with the doubled separator of numbered volume
// names ("dir//job.2", the form the format names them by) shown once.
std::string ShownPath(std::string_view path) {
    std::string single;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const bool separator = platform::IsPathSeparator(path[i]);
        // A leading pair is a network path on Windows; keep it there.
        const bool leading = platform::kPathSeparator == '\\' && i == 1;
        if (separator && !single.empty() && platform::IsPathSeparator(single.back()) && !leading) {
            continue;
        }
        single += path[i];
    }
    return Shown(single);
}

std::string Quoted(std::string_view systemText) {
    return "'" + Shown(systemText) + "'";
}

bool IsAbsolute(const std::string& p) {
    if (!p.empty() && (platform::IsPathSeparator(p[0]) || p[0] == '\\')) {
        return true;
    }
    return p.size() >= 2 && p[1] == ':'; // a drive letter
}

// "a/./b" -> "a\b"; "." and "./" -> "" (the base directory itself); nothing when the
// name leaves the base directory ("..").
std::optional<std::string> EntryName(const std::string& file) {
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
    if (bad) {
        return std::nullopt;
    }
    return name;
}

std::string FoldAZ(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string JoinLocal(const std::string& directory, const std::string& name) {
    if (directory.empty()) {
        return name;
    }
    if (platform::IsPathSeparator(directory.back())) {
        return directory + name;
    }
    return directory + std::string(1, platform::kPathSeparator) + name;
}

std::string SystemReason(int error) {
    return error != 0 ? platform::ErrorText(error) : std::string();
}

const char* KindText(platform::PathKind kind) {
    switch (kind) {
    case platform::PathKind::Device:
        return "a device";
    case platform::PathKind::Pipe:
        return "a pipe (FIFO)";
    case platform::PathKind::Socket:
        return "a socket";
    default:
        return "not a regular file";
    }
}

// Everything the command line names, examined before anything is written.
class InputScan {
public:
    std::vector<Input> inputs;
    std::uint64_t total = 0;
    bool failed = false;  // an input was refused or could not be read (exit 4)
    bool badName = false; // an input name cannot be stored (exit 1)

    // One command-line argument: `local` is what to read, `entry` its entry name
    // ("" for the base directory itself).
    void Add(const std::string& local, const std::string& entry) {
        const bool link = platform::IsSymbolicLink(local);
        const platform::PathKind kind = platform::GetPathKind(local, true);
        switch (kind) {
        case platform::PathKind::Regular:
            AddFile(local, entry);
            return;
        case platform::PathKind::Directory:
            if (link) {
                Say("create: " + Quoted(local) +
                    " is a link to a folder; links to folders are not followed");
                if (g_report != nullptr) {
                    g_report->notFollowed.push_back(Display(local));
                }
                return;
            }
            AddDirectory(local, entry);
            return;
        case platform::PathKind::Missing:
        case platform::PathKind::Error: {
            int error = kind == platform::PathKind::Error ? platform::LastErrorNumber() : 0;
            if (error == 0) {
                // Opening tells the reason the system gives (a missing file, a
                // dangling link); nothing here can block, the path is no FIFO.
                platform::File f;
                if (!f.Open(local, platform::Access::Read, platform::Share::Read,
                            platform::Disposition::OpenExisting)) {
                    error = f.LastError();
                }
            }
            Say("create: cannot read " + Shown(local) +
                (error != 0 ? ": " + SystemReason(error) : std::string()));
            Refuse(local, "unreadable", error);
            return;
        }
        default:
            Say("create: " + Quoted(local) + " is " + KindText(kind) +
                ", not a regular file or folder; it cannot be stored");
            Refuse(local,
                   kind == platform::PathKind::Device   ? "device"
                   : kind == platform::PathKind::Pipe   ? "pipe"
                   : kind == platform::PathKind::Socket ? "socket"
                                                        : "other",
                   0);
            return;
        }
    }

private:
    void Refuse(const std::string& local, const char* why, int error) {
        failed = true;
        if (g_report != nullptr) {
            Json r{{"path", Display(local)}, {"reason", why}};
            r["system_error"] = error != 0 ? Json(error) : Json(nullptr);
            g_report->refused.push_back(std::move(r));
        }
    }

    void AddFile(const std::string& local, const std::string& entry) {
        if (entry.size() > PACKAGER_MAX_PATH) {
            Say("create: " + Quoted(local) + ": entry names are at most " +
                std::to_string(PACKAGER_MAX_PATH) + " bytes");
            badName = true;
            return;
        }
        platform::File f;
        std::uint64_t size = 0;
        if (!f.Open(local, platform::Access::Read, platform::Share::Read,
                    platform::Disposition::OpenExisting) ||
            !f.Size(size)) {
            Say("create: cannot read " + Shown(local) + ": " + SystemReason(f.LastError()));
            failed = true;
            return;
        }
        if (size > 0xFFFFFFFFu) {
            Say("create: " + Quoted(local) + " is larger than an entry can hold (4 GiB - 1)");
            Refuse(local, "too_large", 0);
            return;
        }
        inputs.push_back({local, entry, size});
        total += size;
    }

    void AddDirectory(const std::string& local, const std::string& entry) {
        std::vector<std::string> names;
        if (!platform::ListDirectory(local, names)) {
            const int error = platform::LastErrorNumber();
            Say("create: cannot read the folder " + Shown(local) + ": " + SystemReason(error));
            Refuse(local, "unreadable", error);
            return;
        }
        // A stable order: the same tree gives the same archive.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            Add(JoinLocal(local, name), entry.empty() ? name : entry + "\\" + name);
        }
    }
};

// Entry names meet without regard to A-Z case: every clash of the run, in one message.
bool ReportClashes(const std::vector<Input>& inputs) {
    std::map<std::string, std::size_t> first;
    std::vector<std::string> clashes;
    std::size_t a = 0;
    std::size_t b = 0;
    auto add = [&](std::string text) {
        if (std::find(clashes.begin(), clashes.end(), text) != clashes.end()) {
            return;
        }
        clashes.push_back(std::move(text));
        if (g_report != nullptr) {
            g_report->clashes.push_back(Json{
                {"entries", Json::array({NameJson(inputs[a].entry), NameJson(inputs[b].entry)})},
                {"paths", Json::array({Display(inputs[a].local), Display(inputs[b].local)})}});
        }
    };
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto [it, added] = first.emplace(FoldAZ(inputs[i].entry), i);
        if (added) {
            continue;
        }
        a = it->second;
        b = i;
        const Input& earlier = inputs[a];
        const Input& later = inputs[b];
        if (earlier.entry == later.entry) {
            add(Quoted(later.entry) + " is given twice (" + Quoted(earlier.local) + " and " +
                Quoted(later.local) + ")");
        } else {
            add(Quoted(earlier.entry) + " and " + Quoted(later.entry) + " differ only in case");
        }
    }
    if (clashes.empty()) {
        return false;
    }
    std::string text = "create: entry names are compared without regard to A-Z case, so these "
                       "cannot all be stored; nothing was written:";
    for (const std::string& c : clashes) {
        text += "\n  " + c;
    }
    Say(text);
    return true;
}

// The most logical bytes the archive can take: every block stored raw (a compressed
// block is kept only when it is smaller), behind its header, after each entry's record,
// with a descriptor block for every 128 entries.
std::uint64_t LogicalSizeBound(const std::vector<Input>& inputs) {
    std::uint64_t bytes = static_cast<std::uint64_t>(FIRST_BLOCK_OFFSET);
    const std::uint64_t blocks =
        inputs.empty() ? 1 : (inputs.size() + DESCRIPTORS_PER_BLOCK - 1) / DESCRIPTORS_PER_BLOCK;
    bytes += blocks * DESCRIPTOR_BLOCK_SIZE;
    for (const Input& in : inputs) {
        const std::uint64_t pieces = (in.size + PACKAGER_BLOCK_SIZE - 1) / PACKAGER_BLOCK_SIZE;
        bytes += LONG_FILE_DATA_SIZE + pieces * FILE_BLOCK_HEADER_SIZE + in.size;
    }
    return bytes;
}

std::string Thousands(std::uint64_t n) {
    std::string digits = std::to_string(n);
    for (std::size_t i = digits.size(); i > 3; i -= 3) {
        digits.insert(i - 3, ",");
    }
    return digits;
}

int ParseVersionStrings(const std::vector<std::string>& items, EXE_VERSION_INFO& info) {
    std::memset(&info, 0, sizeof info);
    if (items.size() > kMaxVersionEntries) {
        Say("create: at most " + std::to_string(kMaxVersionEntries) + " --version-string items");
        return kExitUsage;
    }
    for (const std::string& item : items) {
        const auto eq = item.find('=');
        if (eq == std::string::npos || eq == 0) {
            Say("create: --version-string wants KEY=VALUE, not \"" + Shown(item) + "\"");
            return kExitUsage;
        }
        const std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        if (key.size() >= kVersionKeyBytes || value.size() >= kVersionValueBytes) {
            Say("create: --version-string \"" + Shown(key) + "\": key or value too long (" +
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

// The name of volume 0 of the numbered set that holds the data besides the archive
// file, or empty: the archive itself for a plain set, "<base>.0" beside a spanned
// self-extracting archive (named as the media names it).
std::string ExtraSetBase(const CreateOptions& o) {
    if (!o.volumeSizeGiven) {
        return {};
    }
    if (!o.sfx) {
        return o.archive;
    }
    const SplitPathParts parts = SplitPath(o.archive);
    std::string name = parts.directory;
    if (!name.empty()) {
        name += platform::kPathSeparator;
    }
    return name + parts.base + ".0";
}

// The private name the archive is written under: the same directory and base name
// (so the header's volume name and the numbered volumes are those of the final
// name), an extension of our own.
std::string PrivateName(const std::string& archive) {
    const SplitPathParts parts = SplitPath(archive);
    std::random_device seed;
    std::mt19937 rng(seed() ^ platform::TickCount());
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = parts.directory + parts.base + ".kest-new-";
        for (int i = 0; i < 8; ++i) {
            name += kChars[rng() % (sizeof kChars - 1)];
        }
        if (!platform::PathExists(name)) {
            return name;
        }
    }
    return {};
}

// What this run created, removed by identity after a failure or an interruption.
class CreatedFiles {
public:
    explicit CreatedFiles(CExclusiveVolumeCreation& volumes) : volumes_(volumes) {}
    // A file made outside the volume sets (the self-extracting archive's container).
    void Add(const std::string& path) {
        platform::FileIdentity id;
        if (platform::GetPathIdentity(path, id)) {
            own_.push_back({path, id});
        }
    }
    // The private archive got its final name.
    void Renamed(const std::string& from, const std::string& to) {
        renamedFrom_ = from;
        renamedTo_ = to;
    }
    // Removes every file made whose name still holds it; the paths where one could
    // not be removed.
    std::vector<std::string> RemoveAll() {
        std::vector<CExclusiveVolumeCreation::CreatedFile> all = volumes_.Created();
        all.insert(all.end(), own_.begin(), own_.end());
        for (auto& f : all) {
            if (!renamedTo_.empty() && f.path == renamedFrom_) {
                f.path = renamedTo_;
            }
        }
        std::vector<std::string> left;
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            platform::FileIdentity now;
            if (!platform::GetPathIdentity(it->path, now) || now != it->identity) {
                continue; // gone, or another file has the name now: not ours to remove
            }
            if (!platform::RemoveFile(it->path)) {
                left.push_back(it->path);
            }
        }
        own_.clear();
        return left;
    }

private:
    CExclusiveVolumeCreation& volumes_;
    std::vector<CExclusiveVolumeCreation::CreatedFile> own_;
    std::string renamedFrom_;
    std::string renamedTo_;
};

#if defined(KEST_CLI_TEST_SEAMS)
// Test builds only (never installed): KEST_TEST_FAIL_WRITE=N fails the Nth file write
// of the run; KEST_TEST_PAUSE_AFTER=N writes "<archive>.paused" after the Nth stored
// file and waits there (up to 30 s) for a signal or for "<archive>.resume".
void ArmTestSeams() {
    if (const char* n = std::getenv("KEST_TEST_FAIL_WRITE")) {
        platform::ArmFault(platform::FaultOp::Write, std::strtoull(n, nullptr, 10));
    }
}
void PauseForTest(const std::string& archive, std::size_t stored,
                  const platform::InterruptScope& interrupts) {
    const char* n = std::getenv("KEST_TEST_PAUSE_AFTER");
    if (n == nullptr || std::strtoull(n, nullptr, 10) != stored) {
        return;
    }
    platform::File marker;
    (void)marker.Open(archive + ".paused", platform::Access::Write, platform::Share::Read,
                      platform::Disposition::CreateNew);
    marker.Close();
    for (int i = 0;
         i < 3000 && !interrupts.Interrupted() && !platform::PathExists(archive + ".resume"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
#else
void ArmTestSeams() {}
void PauseForTest(const std::string&, std::size_t, const platform::InterruptScope&) {}
#endif

bool ParseByteSize(std::string_view text, std::uint64_t& bytes) {
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value > (UINT64_MAX - 9) / 10) {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    if (i == 0) {
        return false;
    }
    std::uint64_t unit = 1;
    if (i < text.size()) {
        switch (text[i]) {
        case 'k':
        case 'K':
            unit = 1024;
            break;
        case 'm':
        case 'M':
            unit = 1024 * 1024;
            break;
        case 'g':
        case 'G':
            unit = 1024 * 1024 * 1024;
            break;
        default:
            return false;
        }
        ++i;
    }
    if (i != text.size() || value > UINT64_MAX / unit) {
        return false;
    }
    bytes = value * unit;
    return true;
}

int CreateFromInputs(const Context& ctx, const CreateOptions& o, CreateReport& report);

void PrintReport(const CreateOptions& o, const CreateReport& report, int exitCode) {
    Json doc;
    doc["schema"] = 1;
    doc["archive"] = Display(o.archive);
    doc["form"] = o.sfx ? "sfx" : o.volumeSizeGiven ? "volumes" : "plain";
    doc["created"] = exitCode == kExitOk;
    doc["files"] = exitCode == kExitOk ? report.stored : Json::array();
    doc["links_not_followed"] = report.notFollowed;
    doc["refused"] = report.refused;
    doc["clashes"] = report.clashes;
    if (exitCode == kExitOk) {
        doc["error"] = nullptr;
    } else {
        Json error;
        error["status"] = report.status != 0 ? Json(report.status) : Json(nullptr);
        error["message"] = Display(report.message);
        error["system_error"] = report.systemError != 0 ? Json(report.systemError) : Json(nullptr);
        error["exit_code"] = exitCode;
        doc["error"] = std::move(error);
    }
    PrintJson(doc);
}

} // namespace

int RunCreate(const Context& ctx, const CreateOptions& o) {
    CreateReport report;
    g_report = &report;
    const int rc = CreateFromInputs(ctx, o, report);
    if (o.json && !report.printed) {
        PrintReport(o, report, rc);
    }
    g_report = nullptr;
    return rc;
}

namespace {

int CreateFromInputs(const Context& ctx, const CreateOptions& o, CreateReport& report) {
    if (!o.versionStrings.empty() && !o.sfx) {
        Say("create: --version-string needs --sfx");
        return kExitUsage;
    }
    std::uint64_t volumeSize = 0;
    if (o.volumeSizeGiven) {
        if (!ParseByteSize(o.volumeSizeText, volumeSize) || volumeSize == 0 ||
            volumeSize > 0xFFFFFFFFu) {
            Say("create: --volume-size " + Shown(o.volumeSizeText) +
                ": give 1 to 4294967295 bytes, optionally with k, M or G (times 1024, "
                "1024^2, 1024^3), at most 4G - 1");
            return kExitUsage;
        }
    }
    if (!o.baseDirectory.empty() && !platform::IsDirectory(o.baseDirectory)) {
        const bool missing =
            platform::GetPathKind(o.baseDirectory, true) == platform::PathKind::Missing;
        Say("create: -C " + Shown(o.baseDirectory) + ": " +
            (missing ? "no such directory" : "is not a directory"));
        return kExitFileError;
    }

    // ---- every input, before anything is written ----
    InputScan scan;
    for (const std::string& file : o.files) {
        const auto entry = IsAbsolute(file) ? std::nullopt : EntryName(file);
        if (!entry.has_value()) {
            Say("create: " + Shown(file) +
                ": give files by paths inside the base directory (no absolute path, no \"..\")");
            return kExitUsage;
        }
        // The base directory itself ("." or "./") is read as its own name, not "DIR/.".
        std::string local = o.baseDirectory.empty() ? file : JoinLocal(o.baseDirectory, file);
        if (entry->empty() && !o.baseDirectory.empty()) {
            local = o.baseDirectory;
        }
        scan.Add(local, *entry);
    }
    if (scan.badName) {
        return kExitUsage;
    }
    if (scan.failed) {
        Say("create: nothing was written");
        return kExitFileError;
    }
    if (ReportClashes(scan.inputs)) {
        return kExitUsage;
    }
    const std::vector<Input>& inputs = scan.inputs;

    // ---- every file the new archive will take ----
    const std::string setBase = ExtraSetBase(o);
    std::vector<std::string> names{o.archive};
    if (!setBase.empty()) {
        // The external set of a self-extracting archive holds everything from the
        // sub-header on; a plain set holds the whole archive.
        const std::uint64_t bound =
            LogicalSizeBound(inputs) - (o.sfx ? static_cast<std::uint64_t>(SUB_HEADER_OFFSET) : 0);
        // The data's end falls in volume bound / size; a set whose data ends on a
        // volume boundary has one more volume that holds only its header.
        const std::uint64_t last = bound / volumeSize;
        if (last >= VOLUME_INDEX_LIMIT) {
            Say("create: --volume-size " + Thousands(volumeSize) + " would need up to " +
                Thousands(last + 1) + " volume files for these " + Thousands(scan.total) +
                " bytes; the format numbers at most " + Thousands(VOLUME_INDEX_LIMIT) +
                ": give at least " + Thousands(bound / VOLUME_INDEX_LIMIT + 1) + " bytes");
            return kExitUsage;
        }
        for (std::uint64_t i = o.sfx ? 0 : 1; i <= last; ++i) {
            names.push_back(VolumeFileName(setBase, static_cast<std::uint32_t>(i)));
        }
    }
    std::vector<std::string> taken;
    for (const std::string& name : names) {
        if (platform::PathExists(name) || platform::IsSymbolicLink(name)) {
            taken.push_back(ShownPath(name));
        }
    }
    if (!taken.empty()) {
        std::string text = "create: ";
        if (taken.size() == 1) {
            text += taken[0] + " exists";
        } else {
            text += "these files of the new archive exist:";
            for (const std::string& t : taken) {
                text += " " + t;
            }
        }
        Say(text +
            std::string(taken.size() == 1 ? "; nothing was replaced (remove it"
                                          : "; nothing was replaced (remove them") +
            " or choose another name)");
        return kExitFileError;
    }
    const std::string staged = PrivateName(o.archive);
    if (staged.empty()) {
        Say("create: no free private name beside " + Shown(o.archive));
        return kExitFileError;
    }

    // ---- the header and the stub ----
    ARCHIVE_HEADER header{};
    if (o.volumeSizeGiven) {
        // A plain set keeps its volume size in the header (and in every volume header);
        // FLAG_SPANNED means "the data lies in a set beside the container" and belongs
        // to self-extracting archives only.
        header.volume_size = static_cast<std::uint32_t>(volumeSize);
        if (o.sfx) {
            header.flags |= FLAG_SPANNED;
        }
    }
    std::uint32_t stubId = kDefaultStubId;
    std::vector<std::uint8_t> stubBytes;
    CKestArchive archive;
    if (o.sfx) {
        header.flags |= FLAG_SELF_EXTRACTING;
        if (!o.stub.empty()) {
            if (!platform::ReadWholeFile(o.stub, stubBytes, 64u << 20) || stubBytes.empty()) {
                const int error = stubBytes.empty() ? platform::LastErrorNumber() : 0;
                Say("create: cannot read the stub " + Shown(o.stub) +
                    (error != 0 ? ": " + SystemReason(error) : std::string(": empty file")));
                return kExitFileError;
            }
            platform::RegisterAppResource(platform::kResourceTypeRcData, kGivenStubId, stubBytes);
            stubId = kGivenStubId;
        } else if (platform::FindAppResource(platform::kResourceTypeRcData, kDefaultStubId)
                       .empty()) {
            Say("create: this kest has no built-in stub; give one with --stub FILE");
            return kExitUsage;
        }
        EXE_VERSION_INFO info{};
        if (int rc = ParseVersionStrings(o.versionStrings, info); rc != kExitOk) {
            return rc;
        }
        (void)archive.SetExeVersionInformation(
            &info); // always 0: the strings are kept for the stub
    }

    // ---- writing ----
    ArmTestSeams();
    CExclusiveVolumeCreation exclusive;
    CreatedFiles created(exclusive);
    CFilePackager packager; // bound once the archive is open
    // Ctrl-C / SIGTERM / SIGHUP: the transfer stops at its next block, what this run
    // made is removed and the program ends by the signal.
    platform::InterruptScope interrupts([&packager] { packager.AbortOperation(); });
    // The path shown for a failure in a file of the set: the final name, not the private one.
    auto shownPath = [&](const std::string& path) {
        return path == staged ? ShownPath(o.archive) : ShownPath(path);
    };
    auto fail = [&](const std::string& what, int error, int status) {
        (void)archive.Close(); // the failure reported is the one that brought us here
        std::string text;
        if (!exclusive.FailedPath().empty()) {
            const std::string path = shownPath(exclusive.FailedPath());
            const bool made =
                std::any_of(exclusive.Created().begin(), exclusive.Created().end(),
                            [&](const auto& f) { return f.path == exclusive.FailedPath(); });
            text = exclusive.FailedError() != 0
                       ? (made ? "create: cannot write " : "create: cannot create ") + path + ": " +
                             SystemReason(exclusive.FailedError())
                       : "create: " + path + " was taken by another file while it was written";
        } else if (error != 0) {
            text = what + ": " + SystemReason(error);
        } else {
            text = what + ": " + StatusText(status);
        }
        report.status = status;
        report.systemError = !exclusive.FailedPath().empty() ? exclusive.FailedError() : error;
        const std::vector<std::string> left = created.RemoveAll();
        std::string outcome = "nothing was kept";
        if (!left.empty()) {
            outcome = "these files it made could not be removed:";
            for (const std::string& path : left) {
                outcome += " " + shownPath(path);
            }
        }
        if (interrupts.Interrupted()) {
            Say("create: interrupted; " + Shown(o.archive) + " was not made" +
                (left.empty() ? std::string() : "; " + outcome));
            if (o.json) {
                report.status = KEST_ABORTED;
                PrintReport(o, report, kExitFileError);
                report.printed = true;
            }
            interrupts.Reraise();
        }
        Say(text + "; " + outcome);
        return kExitFileError;
    };

    platform::ClearLastErrorNumber();
    int s = archive.CreateArchive(staged.c_str(), &header, stubId);
    if (stubId == kGivenStubId) {
        platform::RegisterAppResource(platform::kResourceTypeRcData, kGivenStubId, {});
    }
    if (o.sfx) {
        created.Add(staged); // the container is written by the stub writer, not a volume set
    }
    if (s != 0) {
        return fail("create: cannot create " + Shown(o.archive),
                    exclusive.FailedPath().empty() ? platform::LastErrorNumber() : 0, s);
    }
    (void)packager.SetArchive(&archive); // 0: the archive was just created and is open
    {
        Progress progress(ctx, scan.total);
        progress.Attach(&packager);
        std::size_t stored = 0;
        for (const Input& in : inputs) {
            platform::ClearLastErrorNumber();
            s = interrupts.Interrupted()
                    ? static_cast<int>(KEST_ABORTED)
                    : packager.WriteFileToArchive(in.local.c_str(), in.entry.c_str());
            if (s != 0) {
                progress.Detach();
                const bool reading = s == KEST_INPUT_NOT_OPENED || s == KEST_READ_FAILED;
                return fail((reading ? "create: cannot read " : "create: cannot add ") +
                                Shown(in.local),
                            reading ? platform::LastErrorNumber() : 0, s);
            }
            progress.Add(in.size);
            if (o.verbose && !o.json) {
                Out(Shown(in.entry) + "\n");
            }
            Json file = NameJson(in.entry);
            file["path"] = Display(in.local);
            file["size"] = in.size;
            report.stored.push_back(std::move(file));
            PauseForTest(o.archive, ++stored, interrupts);
        }
    }
    if (interrupts.Interrupted()) {
        return fail("create: interrupted", 0, KEST_ABORTED);
    }
    if (s = archive.Close(); s != 0) {
        return fail("create: cannot finish " + Shown(o.archive), 0, s);
    }
    if (!platform::RenameNoReplace(staged, o.archive)) {
        const int error = platform::LastErrorNumber();
        return fail("create: cannot give the archive its name " + Shown(o.archive), error,
                    KEST_CREATE_FAILED);
    }
    created.Renamed(staged, o.archive);
    if (interrupts.Interrupted()) {
        return fail("create: interrupted", 0, KEST_ABORTED);
    }
    return kExitOk;
}

} // namespace

} // namespace kest::cli

// ---- options ----
// What the command line gives this command (Command.h); the command-line library
// itself stays in Options.cpp.

#include "Command.h"
#include "Open.h"

namespace kest::cli {

const Command kCreateCommand{
    "create", "Create an archive from files and folders (recursively)", [](OptionSet& set) -> Run {
        auto o = std::make_shared<CreateOptions>();
        set.Value("ARCHIVE", o->archive, "The archive to create").Required();
        set.Values("PATH", o->files,
                   "Files and folders, relative to the base directory (folders recursively)")
            .Required();
        set.Value("-C,--directory", o->baseDirectory,
                  "Base directory of the PATH arguments (default: the current one)");
        set.Call(
               "--volume-size",
               [o](const std::string& v) {
                   o->volumeSizeText = v;
                   o->volumeSizeGiven = true;
               },
               "Split the archive into volumes of at most SIZE bytes (suffix k, M, G: times 1024, "
               "1024^2, 1024^3)")
            .TypeName("SIZE");
        set.Flag("--sfx", o->sfx, "Create a self-extracting archive");
        set.Value("--stub", o->stub, "The stub program of --sfx").ExistingFile();
        set.Values("--version-string", o->versionStrings,
                   "KEY=VALUE stamped into the stub's version resource (one per option; "
                   "repeat the option for more)")
            .TypeName("KEY=VALUE")
            .OneValuePerOption();
        set.Flag("-v,--verbose", o->verbose, "Name each file as it is stored");
        set.Flag("--json", o->json,
                 "One JSON document of the result on standard output (schema 1)");
        return [o](const Context& ctx) {
            if (!o->stub.empty() && !o->sfx) {
                Error("create: --stub needs --sfx");
                return static_cast<int>(kExitUsage);
            }
            if (!o->stub.empty()) {
                if (const std::optional<std::string> why = StubProblem(o->stub)) {
                    Error("create: --stub " + PrintablePath(o->stub) + ": " + *why);
                    return static_cast<int>(kExitFileError);
                }
            }
            return RunCreate(ctx, *o);
        };
    }};

} // namespace kest::cli
