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
#include "platform/PathParts.h"
#include "platform/Resources.h"
#include "platform/SafeTree.h"
#include "platform/Status.h"
#include "platform/Sync.h"
#include "sfx/CVersionResource.h"

#include <algorithm>
#include <cstring>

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
// The private folder the new archive is written in, inside its final folder.
constexpr std::string_view kPrivateFolderPrefix = ".kest-create-";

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

// A file of the new archive this run made: its name (the same in the private folder and
// in the final one) and its identity, by which it is removed should the run be stopped
// after it was published.
struct MadeFile {
    std::string name;
    platform::ObjectIdentity identity;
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
    bool StoreInputs(CFilePackager& packager, platform::InterruptScope& interrupts);
    void Fail(CreateNotice failure, platform::InterruptScope& interrupts);
    platform::Result OpenPrivateFolder();
    std::vector<MadeFile> Made() const;
    platform::Result Publish();
    std::vector<std::string> RemoveMade();
    // The path a file of the set has (or would have) in the final folder, as the user's
    // path forms it, for a path in the private folder.
    std::string FinalPath(const std::string& path) const;

    const CreateRequest& r_;
    const CreateObserver& observer_;
    CreateReport& report_;
    create::Notices notices_;
    std::vector<Input> inputs_;
    std::vector<std::string> finalNames_; // the archive and every volume it may take
    // The archive and its volumes are written under their final names in a private folder
    // made in the final folder, and renamed out together when complete.
    platform::SafeFolder finalFolder_;
    platform::PrivateFolder private_;
    std::string staged_; // the archive's path in the private folder
    CExclusiveVolumeCreation* exclusive_ = nullptr;
    std::vector<MadeFile> own_; // made outside the volume sets (the sfx container)
    bool published_ = false;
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
            r_.baseDirectory.empty() ? file : platform::JoinPath(r_.baseDirectory, file);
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
    finalNames_ = std::move(names);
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

std::string CreateRun::FinalPath(const std::string& path) const {
    const std::string name = platform::NamePart(path);
    for (const std::string& final : finalNames_) {
        if (platform::NamePart(final) == name) {
            return final;
        }
    }
    return path;
}

platform::Result CreateRun::OpenPrivateFolder() {
    platform::Result r =
        platform::SafeFolder::OpenRoot(platform::FolderPart(r_.archive), false, finalFolder_);
    if (r.Ok()) {
        r = finalFolder_.CreatePrivateFolder(kPrivateFolderPrefix, private_);
    }
    if (r.Ok()) {
        staged_ = private_.PathOf(platform::NamePart(r_.archive));
    }
    return r;
}

std::vector<MadeFile> CreateRun::Made() const {
    std::vector<MadeFile> made;
    if (exclusive_ != nullptr) {
        for (const auto& f : exclusive_->Created()) {
            made.push_back({platform::NamePart(f.path), f.identity});
        }
    }
    for (const MadeFile& f : own_) {
        made.push_back(f);
    }
    return made;
}

// Renames every file made out of the private folder, the archive itself last, so that
// the set is never seen without its volumes; nothing is replaced.
platform::Result CreateRun::Publish() {
    const std::string archiveName = platform::NamePart(r_.archive);
    std::vector<std::string> names;
    for (const MadeFile& f : Made()) {
        if (f.name != archiveName && std::find(names.begin(), names.end(), f.name) == names.end()) {
            names.push_back(f.name);
        }
    }
    names.push_back(archiveName);
    return private_.Publish(names, false);
}

// Removes what the run made: the private folder with everything in it, or after the
// files were published, each one whose name still holds it. The paths of what could not
// be removed.
std::vector<std::string> CreateRun::RemoveMade() {
    std::vector<std::string> left;
    if (!published_ && private_.IsOpen()) {
        const std::string name = private_.Name();
        const std::string path = private_.Path();
        private_.Discard();
        platform::ObjectInfo info;
        if (!finalFolder_.Inspect(name, info).Ok() || info.kind != platform::ObjectKind::Missing) {
            left.push_back(path);
        }
    } else if (published_) {
        const std::vector<MadeFile> made = Made();
        for (auto it = made.rbegin(); it != made.rend(); ++it) {
            const std::string path = FinalPath(it->name);
            if (!(platform::IdentityOfPath(path, platform::LinkRule::NoFollow) == it->identity)) {
                continue; // gone, or another file has the name now: not ours to remove
            }
            if (!platform::RemoveFile(path)) {
                left.push_back(path);
            }
        }
    }
    own_.clear();
    private_.Discard(); // and with it the record of what the run made here
    finalFolder_.Close();
    return left;
}

void CreateRun::Fail(CreateNotice failure, platform::InterruptScope& interrupts) {
    (void)archive_.Close(); // the failure reported is the one that brought us here
    if (exclusive_ != nullptr && !exclusive_->FailedPath().empty()) {
        // A volume file failed: that is the failure, whatever the archive's call said.
        const std::string& path = exclusive_->FailedPath();
        const bool made = std::any_of(exclusive_->Created().begin(), exclusive_->Created().end(),
                                      [&](const auto& f) { return f.path == path; });
        const int error = exclusive_->FailedError();
        failure.issue = error != 0 ? CreateIssue::VolumeFailed : CreateIssue::VolumeTaken;
        failure.path = FinalPath(path);
        failure.result = platform::Result::Failure(failure.result.status, error, failure.path,
                                                   made ? "write" : "create");
    }
    report_.left = RemoveMade();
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

// The notice of a failure to write.
CreateNotice WriteFailure(int status, int error, const std::string& path, const char* action) {
    CreateNotice n;
    n.issue = CreateIssue::WriteFailed;
    n.path = path;
    n.result = platform::Result::Failure(status, error, path, action);
    return n;
}

void CreateRun::Write() {
    CExclusiveVolumeCreation exclusive;
    exclusive_ = &exclusive;
    CFilePackager packager; // bound once the archive is open
    // Ctrl-C / SIGTERM / SIGHUP: the transfer stops at its next block, what this run
    // made is removed and the program ends by the signal.
    platform::InterruptScope interrupts([&packager] { packager.AbortOperation(); });

    if (const platform::Result r = OpenPrivateFolder(); !r.Ok()) {
        // Said as the archive's own creation would say it.
        CreateNotice n = WriteFailure(KEST_CREATE_FAILED, r.systemError, r_.archive, "create");
        if (r.systemError != 0) {
            n.issue = CreateIssue::VolumeFailed;
        }
        return Fail(std::move(n), interrupts);
    }
    if (stubId_ == kGivenStubId) {
        platform::RegisterAppResource(platform::kResourceTypeRcData, kGivenStubId, stubBytes_);
    }
    platform::ClearLastErrorNumber();
    int s = archive_.CreateArchive(staged_.c_str(), &header_, stubId_);
    if (stubId_ == kGivenStubId) {
        platform::RegisterAppResource(platform::kResourceTypeRcData, kGivenStubId, {});
    }
    if (const platform::ObjectIdentity id =
            platform::IdentityOfPath(staged_, platform::LinkRule::NoFollow);
        r_.sfx && id.valid) {
        // The container is written by the stub writer, not a volume set.
        own_.push_back({platform::NamePart(staged_), id});
    }
    if (s != 0) {
        const int error = exclusive.FailedPath().empty() ? platform::LastErrorNumber() : 0;
        return Fail(WriteFailure(s, error, r_.archive, "create"), interrupts);
    }
    (void)packager.SetArchive(&archive_); // 0: the archive was just created and is open
    if (!StoreInputs(packager, interrupts)) {
        return;
    }
    if (interrupts.Interrupted()) {
        return Fail(WriteFailure(KEST_ABORTED, 0, {}, ""), interrupts);
    }
    if (s = archive_.Close(); s != 0) {
        return Fail(WriteFailure(s, 0, r_.archive, "finish"), interrupts);
    }
    if (const platform::Result r = Publish(); !r.Ok()) {
        // A volume's name taken by another file meanwhile is said as such.
        const std::string name = platform::NamePart(r.path);
        platform::ObjectInfo there;
        if (name != platform::NamePart(r_.archive) && finalFolder_.Inspect(name, there).Ok() &&
            there.kind != platform::ObjectKind::Missing) {
            CreateNotice n = WriteFailure(KEST_CREATE_FAILED, 0, FinalPath(r.path), "rename");
            n.issue = CreateIssue::VolumeTaken;
            return Fail(std::move(n), interrupts);
        }
        return Fail(WriteFailure(KEST_CREATE_FAILED, r.systemError, r_.archive, "rename"),
                    interrupts);
    }
    published_ = true;
    if (interrupts.Interrupted()) {
        return Fail(WriteFailure(KEST_ABORTED, 0, {}, ""), interrupts);
    }
    finalFolder_.Close();
    report_.created = true;
}

bool CreateRun::StoreInputs(CFilePackager& packager, platform::InterruptScope& interrupts) {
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
            Fail(WriteFailure(s, reading ? platform::LastErrorNumber() : 0, in.local,
                              reading ? "read" : "add"),
                 interrupts);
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
