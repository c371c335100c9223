// The extraction workflow: the selected entries, one at a time, into one folder reached
// through its handle (platform/SafeTree.h), each entry placed by its own short steps.
#include "ops/Extraction.h"

#include "archive/CKestArchive.h"
#include "archive/CKestFindFile.h"
#include "archive/EntryPattern.h"
#include "media/CVolumeSet.h"
#include "packager/CFilePackager.h"
#include "packager/EntryWrite.h"
#include "packager/PackagerPaths.h"
#include "platform/FileSystem.h"
#include "platform/PathParts.h"
#include "platform/SafeTree.h"
#include "platform/Status.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

namespace kest {

namespace {

// The parts of a stored name as the folders and the file they lead to: a doubled
// separator and a "." part name no folder of their own ("a\\\\.\\b" is "a\\b"), as
// the local path the name once became read them.
std::vector<std::string> NameParts(const std::string& storedName) {
    std::vector<std::string> parts = platform::SplitPathParts(storedName);
    std::vector<std::string> kept;
    kept.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i + 1 == parts.size() || (!parts[i].empty() && parts[i] != ".")) {
            kept.push_back(std::move(parts[i]));
        }
    }
    return kept;
}

} // namespace

bool IsSafeEntryName(const std::string& storedName) {
    if (storedName.empty() || storedName.back() == '\\' || storedName.back() == '/' ||
        !packager_paths::IsContainedEntryName(storedName)) {
        return false;
    }
    for (const std::string& part : NameParts(storedName)) {
        if (!platform::IsPlainPart(part)) {
            return false; // a file named "." or ""
        }
#if defined(_WIN32)
        // A colon is a drive or an alternate data stream, never part of a file name.
        if (part.find(':') != std::string::npos || IsWindowsDeviceName(part)) {
            return false;
        }
#endif
    }
    return true;
}

} // namespace kest

namespace kest::ops {

namespace {

// The files of the archive being read: its own file and the volume files of its set
// (plain: NAME.1, NAME.2, ...; a self-extracting file's external set beside it), as
// far as they exist. Gathered once, compared by identity with each existing target.
std::vector<platform::ObjectIdentity> ArchiveFiles(CKestArchive& archive,
                                                   const std::string& archivePath) {
    std::vector<platform::ObjectIdentity> files;
    if (archivePath.empty()) {
        return files;
    }
    auto addSet = [&files](const std::string& volume0) {
        for (std::uint32_t i = 0; i <= 65536; ++i) {
            const platform::ObjectIdentity id =
                platform::IdentityOfPath(VolumeFileName(volume0, i));
            if (!id.valid) {
                if (i == 0) {
                    continue; // a set may lack its header-only volume 0 on disk
                }
                break;
            }
            files.push_back(id);
        }
    };
    addSet(archivePath);
    ARCHIVE_HEADER header{};
    if (archive.ReadArchiveHeader(&header) == KEST_OK) {
        const std::size_t length =
            packager_paths::BoundedLength(header.volume_name, sizeof(header.volume_name) - 1);
        if (length > 0 && length < sizeof(header.volume_name)) {
            const std::string stored(header.volume_name, length);
            if (stored.find_first_of("\\/:") == std::string::npos) {
                // Beside the file, the way the archive's media finds that set.
                addSet(SplitPath(archivePath).directory + stored);
            }
        }
    }
    return files;
}

// Where the entries' folders are reached: the target folder, opened once, and the last
// folder walked to (entries of one folder usually follow each other).
class Tree {
public:
    platform::Result Open(const std::string& directory) {
        return platform::SafeFolder::OpenRoot(directory, true, root_);
    }

    // The folder of `folders` (below the root); created as needed. `createdFrom` as
    // WalkFolders gives it.
    platform::Result Folder(const std::vector<std::string>& folders,
                            const platform::SafeFolder*& folder, std::size_t& createdFrom,
                            platform::ObjectKind& blocker) {
        createdFrom = folders.size();
        if (folders.empty()) {
            folder = &root_;
            CleanOnce(root_);
            return platform::Result::Success();
        }
        if (!cached_.IsOpen() || cachedParts_ != folders) {
            cached_.Close();
            cachedParts_.clear();
            platform::Result r =
                platform::WalkFolders(root_, folders, true, cached_, &createdFrom, &blocker);
            if (!r.Ok()) {
                return r;
            }
            cachedParts_ = folders;
        }
        folder = &cached_;
        CleanOnce(cached_);
        return platform::Result::Success();
    }

    // Removes the folders this entry made (from `createdFrom` on) when they are still
    // empty: a failed entry leaves nothing of its own.
    void RemoveCreated(const std::vector<std::string>& folders, std::size_t createdFrom) {
        cached_.Close();
        cachedParts_.clear();
        for (std::size_t k = folders.size(); k > createdFrom; --k) {
            platform::SafeFolder parent;
            const std::span<const std::string> above(folders.data(), k - 1);
            if (!platform::WalkFolders(root_, above, false, parent, nullptr, nullptr).Ok() ||
                !parent.RemoveEmptyFolder(folders[k - 1])) {
                return;
            }
        }
    }

private:
    // What runs that died here left (only what their records prove), once per folder
    // and run.
    void CleanOnce(const platform::SafeFolder& folder) {
        const platform::ObjectIdentity id = folder.Identity();
        const std::pair<std::uint64_t, std::uint64_t> key{id.device, id.file};
        const auto at = std::lower_bound(cleaned_.begin(), cleaned_.end(), key);
        if (!id.valid || at == cleaned_.end() || *at != key) {
            if (id.valid) {
                cleaned_.insert(at, key);
            }
            (void)folder.RemoveLeftovers();
        }
    }

    platform::SafeFolder root_;
    platform::SafeFolder cached_;
    std::vector<std::string> cachedParts_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> cleaned_; // sorted
};

struct Candidate {
    std::string name;
    std::uint32_t blockIndex = 0;
    std::uint8_t slot = 0;
    std::uint32_t size = 0;
    LONG_FILE_DATA record{};
};

void Refuse(ExtractEntryResult& r, ExtractProblem problem, std::string path,
            std::string blocker = {}) {
    r.outcome = ExtractOutcome::Refused;
    r.problem = problem;
    r.result = platform::Result::Failure(KEST_OUTPUT_NOT_CREATED, 0, std::move(path));
    r.blocker = std::move(blocker);
}

// A failure at one of the steps: the reason as the step's call gave it, and the path and
// action the message names.
void Fail(ExtractEntryResult& r, ExtractProblem problem, const platform::Result& why,
          std::string path, std::string action) {
    r.outcome = ExtractOutcome::Failed;
    r.problem = problem;
    r.result =
        platform::Result::Failure(why.status, why.systemError, std::move(path), std::move(action));
}

// One run: the request, its observer, the report it fills and what lives across entries.
class Run {
public:
    Run(const ExtractRequest& request, ExtractObserver& observer, ExtractReport& report)
        : request_(request), observer_(observer), report_(report) {
        if (request.overwrite == OverwritePolicy::Always) {
            replaceAll_ = true;
        } else if (request.overwrite == OverwritePolicy::Never) {
            replaceAll_ = false;
        }
    }
    ~Run() {
        // Told on every way out, while the packager still exists.
        if (packager_) {
            observer_.OnPackagerDone(*packager_);
        }
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    platform::Result Execute();

private:
    bool Selected(const std::string& name);
    platform::Result Start();
    bool Entry(const Candidate& c, platform::Result& stop);
    void Place(const Candidate& c, ExtractEntryResult& r);
    bool ShouldReplace(const std::string& outputPath, const LONG_FILE_DATA& record);
    void Write(const Candidate& c, const platform::SafeFolder& folder, const std::string& leaf,
               ExtractEntryResult& r);
    void Count(const ExtractEntryResult& r);

    const ExtractRequest& request_;
    ExtractObserver& observer_;
    ExtractReport& report_;
    std::vector<platform::ObjectIdentity> archiveFiles_;
    std::vector<bool> patternUsed_;
    Tree tree_;
    bool started_ = false;
    std::optional<CFilePackager> packager_;
    platform::Result firstProblem_;
    std::optional<bool> replaceAll_; // a standing answer of All (replace) or None (keep)
};

bool Run::Selected(const std::string& name) {
    bool any = request_.patterns.empty();
    for (std::size_t i = 0; i < request_.patterns.size(); ++i) {
        if (MatchEntryName(request_.patterns[i].c_str(), name.c_str()) != 0) {
            patternUsed_[i] = true;
            any = true;
        }
    }
    return any;
}

// The folder is made and opened only when the first entry is selected: a run that
// selects nothing leaves no trace.
platform::Result Run::Start() {
    if (started_) {
        return platform::Result::Success();
    }
    platform::Result opened = tree_.Open(request_.targetDirectory);
    if (!opened.Ok()) {
        if (opened.action.empty()) {
            opened.action = "open the folder";
        }
        return opened;
    }
    started_ = true;
    packager_.emplace(request_.archive);
    observer_.OnPackager(*packager_);
    return platform::Result::Success();
}

platform::Result Run::Execute() {
    for (const std::string& pattern : request_.patterns) {
        if (IsValidEntryPattern(pattern.c_str()) == 0) {
            return platform::Result::Failure(KEST_NULL_ARGUMENT, 0, {}, "match the pattern");
        }
    }
    if (request_.archive == nullptr || request_.archive->IsOpen() == 0) {
        return platform::Result::Failure(KEST_NOT_OPEN, 0, request_.archivePath);
    }
    archiveFiles_ = ArchiveFiles(*request_.archive, request_.archivePath);
    patternUsed_.assign(request_.patterns.size(), false);
    auto reportUnmatched = [this] {
        for (std::size_t i = 0; i < request_.patterns.size(); ++i) {
            if (!patternUsed_[i]) {
                report_.unmatchedPatterns.push_back(request_.patterns[i]);
            }
        }
    };

    CKestFindFile finder(request_.archive);
    int status = finder.FindFirstFileA(nullptr);
    for (; status == KEST_OK; status = finder.FindNextFileA()) {
        Candidate c;
        c.name = finder.GetFoundName();
        if (!Selected(c.name)) {
            continue;
        }
        if (platform::Result started = Start(); !started.Ok()) {
            return started;
        }
        c.blockIndex = finder.GetFoundBlockIndex();
        c.slot = finder.GetFoundSlot();
        c.size = finder.GetFoundFileSize();
        c.record = finder.GetFileData();
        platform::Result stop;
        if (!Entry(c, stop)) {
            reportUnmatched();
            return stop;
        }
    }
    reportUnmatched();
    if (!firstProblem_.Ok()) {
        return firstProblem_;
    }
    if (status != KEST_NO_MORE_ENTRIES) {
        return platform::Result::Failure(status, 0, request_.archivePath, "read the entries of");
    }
    return platform::Result::Success();
}

// One entry: refused, kept, failed or extracted, told to the observer. False to stop.
bool Run::Entry(const Candidate& c, platform::Result& stop) {
    ExtractEntryResult r;
    r.name = c.name;
    r.blockIndex = c.blockIndex;
    r.slot = c.slot;
    r.size = c.size;
    r.outputPath =
        platform::JoinPath(request_.targetDirectory, packager_paths::EntryNameToLocal(c.name));
    Place(c, r);
    Count(r);
    observer_.OnEntry(r);
    const ExtractOutcome outcome = r.outcome;
    const platform::Result result = r.result;
    if (request_.recordEntries) {
        report_.entries.push_back(std::move(r));
    }
    if (result.status == KEST_ABORTED ||
        (outcome == ExtractOutcome::Failed && request_.stopOnFailure)) {
        stop = result;
        return false;
    }
    return true;
}

void Run::Count(const ExtractEntryResult& r) {
    switch (r.outcome) {
    case ExtractOutcome::Extracted:
        ++report_.extracted;
        report_.bytesExtracted += r.size;
        break;
    case ExtractOutcome::Kept:
        ++report_.kept;
        break;
    case ExtractOutcome::Refused:
        ++report_.refused;
        break;
    case ExtractOutcome::Failed:
        ++report_.failed;
        break;
    }
    if (!r.result.Ok() && firstProblem_.Ok()) {
        firstProblem_ = r.result;
    }
}

// The checks before anything is written: the name, the folders on the way, what is at
// the name, and the overwrite policy; then the write.
void Run::Place(const Candidate& c, ExtractEntryResult& r) {
    if (!IsSafeEntryName(c.name)) {
        Refuse(r, ExtractProblem::UnsafeName, {});
        return;
    }
    std::vector<std::string> parts = NameParts(c.name);
    const std::string leaf = parts.back();
    parts.pop_back();
    const platform::SafeFolder* folder = nullptr;
    std::size_t createdFrom = parts.size();
    platform::ObjectKind blocker = platform::ObjectKind::Other;
    platform::ObjectInfo there;
    if (const platform::Result walk = tree_.Folder(parts, folder, createdFrom, blocker);
        !walk.Ok()) {
        if (blocker == platform::ObjectKind::Link) {
            Refuse(r, ExtractProblem::Link, walk.path);
        } else if (blocker != platform::ObjectKind::Other &&
                   blocker != platform::ObjectKind::Missing) {
            Refuse(r, ExtractProblem::NotAFolder, walk.path, platform::DescribeObjectKind(blocker));
        } else {
            Fail(r, ExtractProblem::Folder, walk, walk.path, "make or open the folder");
        }
    } else if (const platform::Result inspect = folder->Inspect(leaf, there); !inspect.Ok()) {
        Fail(r, ExtractProblem::Examine, inspect, inspect.path, "examine");
    } else if (there.kind == platform::ObjectKind::Link) {
        Refuse(r, ExtractProblem::Link, r.outputPath);
    } else if (there.kind != platform::ObjectKind::Missing &&
               there.kind != platform::ObjectKind::Regular) {
        Refuse(r, ExtractProblem::NotReplaceable, r.outputPath,
               platform::DescribeObjectKind(there.kind));
    } else if (there.kind == platform::ObjectKind::Regular &&
               std::find(archiveFiles_.begin(), archiveFiles_.end(), there.identity) !=
                   archiveFiles_.end()) {
        Refuse(r, ExtractProblem::ArchiveItself, r.outputPath);
    } else {
        r.existed = there.kind == platform::ObjectKind::Regular;
        if (r.existed && !ShouldReplace(r.outputPath, c.record)) {
            r.outcome = ExtractOutcome::Kept;
        } else {
            Write(c, *folder, leaf, r);
        }
    }
    if (r.outcome == ExtractOutcome::Failed) {
        tree_.RemoveCreated(parts, createdFrom);
    }
}

bool Run::ShouldReplace(const std::string& outputPath, const LONG_FILE_DATA& record) {
    if (replaceAll_) {
        return *replaceAll_;
    }
    switch (observer_.AskOverwrite(outputPath, record)) {
    case OverwriteAnswer::Yes:
        return true;
    case OverwriteAnswer::No:
        return false;
    case OverwriteAnswer::All:
        replaceAll_ = true;
        return true;
    case OverwriteAnswer::None:
        replaceAll_ = false;
        return false;
    }
    return false;
}

// The entry's bytes into a new private file in `folder`, its attributes through the
// handle, flushed when it replaces a file, then renamed over `leaf`; on any failure the
// private file goes and what was at the name stays.
void Run::Write(const Candidate& c, const platform::SafeFolder& folder, const std::string& leaf,
                ExtractEntryResult& r) {
    platform::File file;
    std::string privateName;
    if (const platform::Result made = folder.CreatePrivateFile(file, privateName); !made.Ok()) {
        Fail(r, ExtractProblem::Create, made, folder.Path(), "create a file in");
        return;
    }
    LONG_FILE_DATA record{};
    EntryWriteFailure failure;
    const int status =
        WriteEntryToFile(*packager_, c.blockIndex, c.slot, file, r.outputPath, record, failure);
    platform::Result finished;
    if (status == KEST_OK) {
        finished = folder.SetFinalAttributes(file, record.attributes);
    }
    if (status == KEST_OK && finished.Ok() && r.existed && !file.Flush()) {
        finished = platform::Result::Failure(KEST_WRITE_FAILED, file.LastError(), r.outputPath);
    }
    if (status == KEST_OK && finished.Ok()) {
        finished = folder.Publish(file, privateName, leaf, r.existed);
    }
    if (status != KEST_OK || !finished.Ok()) {
        file.Close();
        folder.RemoveFile(privateName);
    }
    if (status == KEST_ABORTED) {
        r.outcome = ExtractOutcome::Failed;
        r.problem = ExtractProblem::Aborted;
        r.result = platform::Result::Failure(KEST_ABORTED, 0, r.outputPath, "extract");
    } else if (status != KEST_OK) {
        r.outcome = ExtractOutcome::Failed;
        r.problem = ExtractProblem::Transfer;
        r.result = failure.result.WithStatus(status);
        r.failedBlock = failure.block;
    } else if (!finished.Ok()) {
        Fail(r, ExtractProblem::Place, finished, r.outputPath, "put the file in place at");
    } else {
        r.outcome = ExtractOutcome::Extracted;
        r.replaced = r.existed;
    }
}

} // namespace

ExtractObserver::~ExtractObserver() = default;
void ExtractObserver::OnPackager(CFilePackager&) {}
void ExtractObserver::OnPackagerDone(CFilePackager&) {}
OverwriteAnswer ExtractObserver::AskOverwrite(const std::string&, const LONG_FILE_DATA&) {
    return OverwriteAnswer::None; // nobody to ask: existing files are kept
}
void ExtractObserver::OnEntry(const ExtractEntryResult&) {}

ExtractReport Extract(const ExtractRequest& request, ExtractObserver& observer) {
    ExtractReport report;
    {
        Run run(request, observer, report);
        report.result = run.Execute();
    }
    return report;
}

} // namespace kest::ops
