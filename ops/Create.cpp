// The create workflow: the checks before anything is written, then the writing, and the
// removal of exactly what the run made when it fails or is interrupted.
#include "ops/Create.h"

#include "archive/CKestArchive.h"
#include "archive/LongFileData.h"
#include "archive/Records.h"
#include "media/CVolumeSet.h"
#include "ops/CreateInputs.h"
#include "packager/CFilePackager.h"
#include "platform/FileSystem.h"
#include "platform/Interrupt.h"
#include "platform/Resources.h"
#include "platform/Status.h"
#include "platform/Sync.h"
#include "sfx/CVersionResource.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace kest::ops {

bool IsRequestIssue(CreateIssue issue) {
    switch (issue) {
    case CreateIssue::FileOutsideBase:
    case CreateIssue::EntryNameTooLong:
    case CreateIssue::NameClashes:
    case CreateIssue::TooManyVolumes:
    case CreateIssue::NoBuiltInStub:
    case CreateIssue::TooManyVersionStrings:
    case CreateIssue::VersionStringNotKeyValue:
    case CreateIssue::VersionStringTooLong:
        return true;
    default:
        return false;
    }
}

namespace {

using create::Input;

// The embedded default stub of self-extracting archives, and the id under which a
// given stub is registered for this run.
constexpr std::uint32_t kDefaultStubId = 3000;
constexpr std::uint32_t kGivenStubId = 3001;

CreateNotice Notice(CreateIssue issue, std::string path = {}, int systemError = 0) {
    CreateNotice n;
    n.issue = issue;
    n.result = platform::Result::Failure(KEST_OK, systemError, path);
    n.path = std::move(path);
    return n;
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

CreateIssue ParseVersionStrings(const std::vector<std::string>& items, EXE_VERSION_INFO& info,
                                std::string& culprit) {
    std::memset(&info, 0, sizeof info);
    if (items.size() > kMaxVersionEntries) {
        return CreateIssue::TooManyVersionStrings;
    }
    for (const std::string& item : items) {
        const auto eq = item.find('=');
        if (eq == std::string::npos || eq == 0) {
            culprit = item;
            return CreateIssue::VersionStringNotKeyValue;
        }
        const std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        if (key.size() >= kVersionKeyBytes || value.size() >= kVersionValueBytes) {
            culprit = key;
            return CreateIssue::VersionStringTooLong;
        }
        EXE_VERSION_ENTRY& e = info.entries[info.count++];
        std::memcpy(e.key, key.data(), key.size());
        std::memcpy(e.value, value.data(), value.size());
    }
    return CreateIssue::None;
}

// The name of volume 0 of the numbered set that holds the data besides the archive
// file, or empty: the archive itself for a plain set, "<base>.0" beside a spanned
// self-extracting archive (named as the media names it).
std::string ExtraSetBase(const CreateRequest& r) {
    if (r.volumeSize == 0) {
        return {};
    }
    if (!r.sfx) {
        return r.archive;
    }
    const SplitPathParts parts = SplitPath(r.archive);
    std::string name = parts.directory;
    if (!name.empty()) {
        name += platform::kPathSeparator;
    }
    return name + parts.base + ".0";
}

// The private name the archive is written under: the same directory and base name (so
// the header's volume name and the numbered volumes are those of the final name), an
// extension of our own.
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
    // Removes every file made whose name still holds it; the paths where one could not
    // be removed.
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

class CreateRun {
public:
    CreateRun(const CreateRequest& request, const CreateObserver& observer, CreateReport& report)
        : r_(request), observer_(observer), report_(report), notices_(report, observer) {}

    void Execute() {
        if (!ScanInputs() || !CheckNames() || !PrepareArchive()) {
            return;
        }
        Write();
    }

private:
    bool ScanInputs();
    bool CheckNames();
    bool PrepareArchive();
    void Write();
    bool StoreInputs(CFilePackager& packager, platform::InterruptScope& interrupts,
                     CreatedFiles& created, CExclusiveVolumeCreation& exclusive);
    void Fail(CreateNotice failure, CreatedFiles& created, CExclusiveVolumeCreation& exclusive,
              platform::InterruptScope& interrupts);
    // The final name for a file of the set: the private archive's is the archive's.
    std::string FinalPath(const std::string& path) const {
        return path == staged_ ? r_.archive : path;
    }

    const CreateRequest& r_;
    const CreateObserver& observer_;
    CreateReport& report_;
    create::Notices notices_;
    std::vector<Input> inputs_;
    std::string staged_;
    ARCHIVE_HEADER header_{};
    std::uint32_t stubId_ = kDefaultStubId;
    std::vector<std::uint8_t> stubBytes_;
    CKestArchive archive_;
};

bool CreateRun::ScanInputs() {
    if (!r_.baseDirectory.empty() && !platform::IsDirectory(r_.baseDirectory)) {
        const bool missing =
            platform::GetPathKind(r_.baseDirectory, true) == platform::PathKind::Missing;
        notices_.Fail(Notice(missing ? CreateIssue::BaseMissing : CreateIssue::BaseNotFolder,
                             r_.baseDirectory));
        return false;
    }
    create::InputScan scan(notices_);
    for (const std::string& file : r_.files) {
        const auto entry = create::IsAbsolute(file) ? std::nullopt : create::EntryName(file);
        if (!entry.has_value()) {
            notices_.Fail(Notice(CreateIssue::FileOutsideBase, file));
            return false;
        }
        // The base folder itself ("." or "./") is read as its own name, not "DIR/.".
        std::string local =
            r_.baseDirectory.empty() ? file : create::JoinLocal(r_.baseDirectory, file);
        if (entry->empty() && !r_.baseDirectory.empty()) {
            local = r_.baseDirectory;
        }
        scan.Add(local, *entry);
    }
    if (scan.badName) {
        // Every input was told; the run ends for the name that cannot be stored.
        report_.failure = Notice(CreateIssue::EntryNameTooLong);
        for (const CreateNotice& n : report_.notices) {
            if (n.issue == CreateIssue::EntryNameTooLong) {
                report_.failure = n;
            }
        }
        return false;
    }
    if (scan.failed) {
        notices_.Fail(Notice(CreateIssue::NothingWritten));
        return false;
    }
    report_.clashes = create::FindClashes(scan.inputs);
    if (!report_.clashes.empty()) {
        notices_.Fail(Notice(CreateIssue::NameClashes));
        return false;
    }
    inputs_ = std::move(scan.inputs);
    report_.totalBytes = scan.total;
    return true;
}

bool CreateRun::CheckNames() {
    const std::string setBase = ExtraSetBase(r_);
    std::vector<std::string> names{r_.archive};
    if (!setBase.empty()) {
        // The external set of a self-extracting archive holds everything from the
        // sub-header on; a plain set holds the whole archive.
        const std::uint64_t bound = LogicalSizeBound(inputs_) -
                                    (r_.sfx ? static_cast<std::uint64_t>(SUB_HEADER_OFFSET) : 0);
        // The data's end falls in volume bound / size; a set whose data ends on a
        // volume boundary has one more volume that holds only its header.
        const std::uint64_t last = bound / r_.volumeSize;
        if (last >= VOLUME_INDEX_LIMIT) {
            report_.volumesNeeded = last + 1;
            report_.leastVolumeSize = bound / VOLUME_INDEX_LIMIT + 1;
            notices_.Fail(Notice(CreateIssue::TooManyVolumes));
            return false;
        }
        for (std::uint64_t i = r_.sfx ? 0 : 1; i <= last; ++i) {
            names.push_back(VolumeFileName(setBase, static_cast<std::uint32_t>(i)));
        }
    }
    for (const std::string& name : names) {
        if (platform::PathExists(name) || platform::IsSymbolicLink(name)) {
            report_.taken.push_back(name);
        }
    }
    if (!report_.taken.empty()) {
        notices_.Fail(Notice(CreateIssue::NamesTaken));
        return false;
    }
    staged_ = PrivateName(r_.archive);
    if (staged_.empty()) {
        notices_.Fail(Notice(CreateIssue::NoPrivateName, r_.archive));
        return false;
    }
    return true;
}

bool CreateRun::PrepareArchive() {
    if (r_.volumeSize != 0) {
        // A plain set keeps its volume size in the header (and in every volume header);
        // FLAG_SPANNED means "the data lies in a set beside the container" and belongs
        // to self-extracting archives only.
        header_.volume_size = r_.volumeSize;
        if (r_.sfx) {
            header_.flags |= FLAG_SPANNED;
        }
    }
    if (!r_.sfx) {
        return true;
    }
    header_.flags |= FLAG_SELF_EXTRACTING;
    if (!r_.stub.empty()) {
        if (!platform::ReadWholeFile(r_.stub, stubBytes_, 64u << 20) || stubBytes_.empty()) {
            const int error = stubBytes_.empty() ? platform::LastErrorNumber() : 0;
            notices_.Fail(Notice(CreateIssue::StubUnreadable, r_.stub, error));
            return false;
        }
        stubId_ = kGivenStubId;
    } else if (platform::FindAppResource(platform::kResourceTypeRcData, kDefaultStubId).empty()) {
        notices_.Fail(Notice(CreateIssue::NoBuiltInStub));
        return false;
    }
    EXE_VERSION_INFO info{};
    std::string culprit;
    if (const CreateIssue issue = ParseVersionStrings(r_.versionStrings, info, culprit);
        issue != CreateIssue::None) {
        notices_.Fail(Notice(issue, culprit));
        return false;
    }
    (void)archive_.SetExeVersionInformation(&info); // always 0: the strings are kept for the stub
    return true;
}

void CreateRun::Fail(CreateNotice failure, CreatedFiles& created,
                     CExclusiveVolumeCreation& exclusive, platform::InterruptScope& interrupts) {
    (void)archive_.Close(); // the failure reported is the one that brought us here
    if (!exclusive.FailedPath().empty()) {
        // A volume file failed: that is the failure, whatever the archive's call said.
        const std::string& path = exclusive.FailedPath();
        const bool made = std::any_of(exclusive.Created().begin(), exclusive.Created().end(),
                                      [&](const auto& f) { return f.path == path; });
        const int error = exclusive.FailedError();
        failure.issue = error != 0 ? CreateIssue::VolumeFailed : CreateIssue::VolumeTaken;
        failure.path = FinalPath(path);
        failure.result = platform::Result::Failure(failure.result.status, error, failure.path,
                                                   made ? "write" : "create");
    }
    for (const std::string& path : created.RemoveAll()) {
        report_.left.push_back(FinalPath(path));
    }
    if (interrupts.Interrupted()) {
        report_.interrupted = true;
        CreateNotice stop = Notice(CreateIssue::Interrupted, r_.archive);
        stop.result = failure.result.WithStatus(KEST_ABORTED);
        notices_.Fail(stop);
        if (observer_.onInterrupted) {
            observer_.onInterrupted(report_);
        }
        interrupts.Reraise();
    }
    notices_.Fail(std::move(failure));
}

void CreateRun::Write() {
    CExclusiveVolumeCreation exclusive;
    CreatedFiles created(exclusive);
    CFilePackager packager; // bound once the archive is open
    // Ctrl-C / SIGTERM / SIGHUP: the transfer stops at its next block, what this run
    // made is removed and the program ends by the signal.
    platform::InterruptScope interrupts([&packager] { packager.AbortOperation(); });
    auto failure = [](int status, int error, const std::string& path, const char* action) {
        CreateNotice n;
        n.issue = CreateIssue::WriteFailed;
        n.path = path;
        n.result = platform::Result::Failure(status, error, path, action);
        return n;
    };

    if (stubId_ == kGivenStubId) {
        platform::RegisterAppResource(platform::kResourceTypeRcData, kGivenStubId, stubBytes_);
    }
    platform::ClearLastErrorNumber();
    int s = archive_.CreateArchive(staged_.c_str(), &header_, stubId_);
    if (stubId_ == kGivenStubId) {
        platform::RegisterAppResource(platform::kResourceTypeRcData, kGivenStubId, {});
    }
    if (r_.sfx) {
        created.Add(staged_); // the container is written by the stub writer, not a volume set
    }
    if (s != 0) {
        const int error = exclusive.FailedPath().empty() ? platform::LastErrorNumber() : 0;
        return Fail(failure(s, error, r_.archive, "create"), created, exclusive, interrupts);
    }
    (void)packager.SetArchive(&archive_); // 0: the archive was just created and is open
    if (!StoreInputs(packager, interrupts, created, exclusive)) {
        return;
    }
    if (interrupts.Interrupted()) {
        return Fail(failure(KEST_ABORTED, 0, {}, ""), created, exclusive, interrupts);
    }
    if (s = archive_.Close(); s != 0) {
        return Fail(failure(s, 0, r_.archive, "finish"), created, exclusive, interrupts);
    }
    if (!platform::RenameNoReplace(staged_, r_.archive)) {
        const int error = platform::LastErrorNumber();
        return Fail(failure(KEST_CREATE_FAILED, error, r_.archive, "rename"), created, exclusive,
                    interrupts);
    }
    created.Renamed(staged_, r_.archive);
    if (interrupts.Interrupted()) {
        return Fail(failure(KEST_ABORTED, 0, {}, ""), created, exclusive, interrupts);
    }
    report_.created = true;
}

bool CreateRun::StoreInputs(CFilePackager& packager, platform::InterruptScope& interrupts,
                            CreatedFiles& created, CExclusiveVolumeCreation& exclusive) {
    if (observer_.onWriting) {
        observer_.onWriting(packager, report_.totalBytes);
    }
    for (const Input& in : inputs_) {
        platform::ClearLastErrorNumber();
        const int s = interrupts.Interrupted()
                          ? static_cast<int>(KEST_ABORTED)
                          : packager.WriteFileToArchive(in.local.c_str(), in.entry.c_str());
        if (s != 0) {
            if (observer_.onWritten) {
                observer_.onWritten();
            }
            const bool reading = s == KEST_INPUT_NOT_OPENED || s == KEST_READ_FAILED;
            CreateNotice n;
            n.issue = CreateIssue::WriteFailed;
            n.path = in.local;
            n.result = platform::Result::Failure(s, reading ? platform::LastErrorNumber() : 0,
                                                 in.local, reading ? "read" : "add");
            Fail(std::move(n), created, exclusive, interrupts);
            return false;
        }
        report_.stored.push_back({in.entry, in.local, in.size});
        if (observer_.onStored) {
            observer_.onStored(report_.stored.back(), report_.stored.size());
        }
    }
    if (observer_.onWritten) {
        observer_.onWritten();
    }
    return true;
}

} // namespace

CreateReport Create(const CreateRequest& request, const CreateObserver& observer) {
    CreateReport report;
    report.form = request.sfx               ? CreateForm::SelfExtracting
                  : request.volumeSize != 0 ? CreateForm::Volumes
                                            : CreateForm::Plain;
    CreateRun(request, observer, report).Execute();
    return report;
}

} // namespace kest::ops
