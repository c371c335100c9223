#include "ops/Extraction.h"

#include "archive/CKestArchive.h"
#include "archive/CKestFindFile.h"
#include "archive/EntryPattern.h"
#include "packager/CFilePackager.h"
#include "packager/EntryWrite.h"
#include "packager/PackagerPaths.h"
#include "platform/FileSystem.h"
#include "platform/LibraryInfo.h"
#include "platform/SafeTree.h"
#include "platform/Status.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace kest {

namespace {

bool IsNameSeparator(char c) {
    return c == '\\' || c == '/';
}

char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The files of the archive being read: its own file and the volume files of its set
// (plain: NAME.1, NAME.2, ...; a self-extracting file's external set beside it), as
// far as they exist. Gathered once, compared by identity with each existing target.
std::vector<platform::ObjectIdentity> ArchiveFiles(CKestArchive& archive,
                                                   const std::string& archivePath) {
    std::vector<platform::ObjectIdentity> files;
    if (archivePath.empty()) {
        return files;
    }
    // The volume set's names: volume 0 is the file itself, volume N the file without
    // its extension and ".N" (the separators between do not matter to an identity).
    auto folderOf = [](const std::string& path) {
        std::size_t cut = 0;
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (IsNameSeparator(path[i]) || platform::IsPathSeparator(path[i])) {
                cut = i + 1;
            }
        }
        return path.substr(0, cut);
    };
    auto volumeName = [&folderOf](const std::string& volume0, std::uint32_t index) {
        const std::size_t nameStart = folderOf(volume0).size();
        const std::size_t dot = volume0.rfind('.');
        const std::string base =
            dot != std::string::npos && dot >= nameStart ? volume0.substr(0, dot) : volume0;
        return base + "." + std::to_string(index);
    };
    auto addSet = [&files, &volumeName](const std::string& volume0) {
        for (std::uint32_t i = 0; i <= 65536; ++i) {
            const std::string name = i == 0 ? volume0 : volumeName(volume0, i);
            const platform::ObjectIdentity id = platform::IdentityOfPath(name);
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
                addSet(folderOf(archivePath) + stored);
            }
        }
    }
    return files;
}

std::string SystemReason(int error) {
    return error != 0 ? platform::ErrorText(error) : std::string();
}

// Where the entries' folders are reached: the target folder, opened once, and the last
// folder walked to (entries of one folder usually follow each other).
class Tree {
public:
    platform::Result Open(const std::string& directory) {
        return platform::SafeFolder::OpenRoot(directory, true, root_);
    }
    const platform::SafeFolder& Root() const { return root_; }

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
    // The private files a killed run left, once per folder and run.
    void CleanOnce(const platform::SafeFolder& folder) {
        const platform::ObjectIdentity id = folder.Identity();
        const std::pair<std::uint64_t, std::uint64_t> key{id.device, id.file};
        const auto at = std::lower_bound(cleaned_.begin(), cleaned_.end(), key);
        if (!id.valid || at == cleaned_.end() || *at != key) {
            if (id.valid) {
                cleaned_.insert(at, key);
            }
            (void)folder.RemoveStalePrivateFiles();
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

} // namespace

bool IsWindowsDeviceName(std::string_view part) {
    const std::size_t dot = part.find('.');
    std::string_view stem = part.substr(0, dot);
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) {
        stem.remove_suffix(1);
    }
    std::string upper;
    for (char c : stem) {
        upper.push_back(UpperAscii(c));
    }
    static constexpr std::array<std::string_view, 6> kFixed = {"CON", "PRN",    "AUX",
                                                               "NUL", "CONIN$", "CONOUT$"};
    if (std::find(kFixed.begin(), kFixed.end(), upper) != kFixed.end()) {
        return true;
    }
    if (upper.size() != 4 || !(upper.starts_with("COM") || upper.starts_with("LPT"))) {
        return false;
    }
    const auto digit = static_cast<unsigned char>(upper[3]);
    // 1-9, and the superscript one, two and three of the ANSI code page.
    return (digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}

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
    if (storedName.empty() || IsNameSeparator(storedName.back()) ||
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

std::string OutputPathFor(const std::string& targetDirectory, const std::string& storedName) {
    // The same path the packager forms for its extraction by place.
    std::string path = targetDirectory;
    if (!path.empty() && !packager_paths::EndsWithSeparator(path)) {
        path.push_back(platform::kPathSeparator);
    }
    return path + packager_paths::EntryNameToLocal(storedName);
}

std::string DescribeExtractProblem(const ExtractEntryResult& result) {
    return result.detail.empty() ? StatusText(result.status) : result.detail;
}

int ExtractEntries(CKestArchive& archive, const std::string& targetDirectory,
                   const ExtractOptions& options, ExtractSummary& summary) {
    summary = ExtractSummary{};
    for (const std::string& pattern : options.patterns) {
        if (IsValidEntryPattern(pattern.c_str()) == 0) {
            return KEST_NULL_ARGUMENT;
        }
    }
    if (archive.IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    const std::vector<platform::ObjectIdentity> archiveFiles =
        ArchiveFiles(archive, options.archivePath);

    std::vector<bool> patternUsed(options.patterns.size(), false);
    auto reportUnmatched = [&] {
        for (std::size_t i = 0; i < options.patterns.size(); ++i) {
            if (!patternUsed[i]) {
                summary.unmatchedPatterns.push_back(options.patterns[i]);
            }
        }
    };

    Tree tree;
    bool treeOpen = false;
    std::optional<CFilePackager> packager;
    // Told on every way out, while the packager still exists.
    struct DoneGuard {
        const ExtractOptions& options;
        std::optional<CFilePackager>& packager;
        ~DoneGuard() {
            if (packager && options.onPackagerDone) {
                options.onPackagerDone(*packager);
            }
        }
    } done{options, packager};

    int firstProblem = KEST_OK;
    // A standing answer of All (replace) or None (keep).
    std::optional<bool> replaceAll;
    if (options.overwrite == OverwritePolicy::Always) {
        replaceAll = true;
    } else if (options.overwrite == OverwritePolicy::Never) {
        replaceAll = false;
    }

    // One entry: refused, kept, failed or extracted. Returns false to stop.
    auto extractOne = [&](const Candidate& c, int& stopStatus) -> bool {
        ExtractEntryResult r;
        r.name = c.name;
        r.blockIndex = c.blockIndex;
        r.slot = c.slot;
        r.size = c.size;
        r.outputPath =
            platform::JoinPath(targetDirectory, packager_paths::EntryNameToLocal(c.name));
        auto refuse = [&](std::string detail) {
            r.outcome = ExtractOutcome::Refused;
            r.status = KEST_OUTPUT_NOT_CREATED;
            r.detail = std::move(detail);
        };
        auto failWith = [&](const platform::Result& why, std::string what) {
            r.outcome = ExtractOutcome::Failed;
            r.status = why.status;
            r.systemError = why.systemError;
            r.detail = std::move(what);
            if (why.systemError != 0) {
                r.detail += ": " + SystemReason(why.systemError);
            }
        };

        std::vector<std::string> parts = NameParts(c.name);
        if (!IsSafeEntryName(c.name)) {
            refuse("the name would lead out of the folder");
        } else {
            const std::string leaf = parts.back();
            parts.pop_back();
            const platform::SafeFolder* folder = nullptr;
            std::size_t createdFrom = parts.size();
            platform::ObjectKind blocker = platform::ObjectKind::Other;
            const platform::Result walk = tree.Folder(parts, folder, createdFrom, blocker);
            platform::ObjectInfo there;
            platform::Result inspect;
            if (!walk.Ok()) {
                if (blocker == platform::ObjectKind::Link) {
                    refuse(walk.path + " is a symbolic link; links are never followed");
                } else if (blocker != platform::ObjectKind::Other &&
                           blocker != platform::ObjectKind::Missing) {
                    refuse(walk.path + " is " + platform::DescribeObjectKind(blocker) +
                           ", not a folder");
                } else {
                    failWith(walk, "cannot make or open the folder " + walk.path);
                }
            } else if (inspect = folder->Inspect(leaf, there); !inspect.Ok()) {
                failWith(inspect, "cannot examine " + inspect.path);
            } else if (there.kind != platform::ObjectKind::Missing &&
                       there.kind != platform::ObjectKind::Regular) {
                refuse(r.outputPath + " is " + platform::DescribeObjectKind(there.kind) +
                       (there.kind == platform::ObjectKind::Link
                            ? "; links are never followed"
                            : "; only a regular file is ever replaced"));
            } else if (there.kind == platform::ObjectKind::Regular &&
                       std::find(archiveFiles.begin(), archiveFiles.end(), there.identity) !=
                           archiveFiles.end()) {
                refuse(r.outputPath + " is the archive being read");
            } else {
                const bool exists = there.kind == platform::ObjectKind::Regular;
                bool replace = !exists;
                if (exists) {
                    if (replaceAll) {
                        replace = *replaceAll;
                    } else if (options.askOverwrite) {
                        switch (options.askOverwrite(r.outputPath, c.record)) {
                        case OverwriteAnswer::Yes:
                            replace = true;
                            break;
                        case OverwriteAnswer::No:
                            break;
                        case OverwriteAnswer::All:
                            replace = true;
                            replaceAll = true;
                            break;
                        case OverwriteAnswer::None:
                            replaceAll = false;
                            break;
                        }
                    }
                }
                if (!replace) {
                    r.outcome = ExtractOutcome::Kept;
                    r.status = KEST_OK;
                } else {
                    platform::File file;
                    std::string privateName;
                    const platform::Result made = folder->CreatePrivateFile(file, privateName);
                    if (!made.Ok()) {
                        failWith(made, "cannot create a file in " + folder->Path());
                    } else {
                        LONG_FILE_DATA record{};
                        EntryWriteFailure failure;
                        const int status = WriteEntryToFile(*packager, c.blockIndex, c.slot, file,
                                                            r.outputPath, record, failure);
                        platform::Result finished;
                        if (status == KEST_OK) {
                            finished = folder->SetFinalAttributes(file, record.attributes);
                        }
                        if (status == KEST_OK && finished.Ok() && exists && !file.Flush()) {
                            finished = platform::Result::Failure(KEST_WRITE_FAILED,
                                                                 file.LastError(), r.outputPath);
                        }
                        if (status == KEST_OK && finished.Ok()) {
                            finished = folder->Publish(file, privateName, leaf, exists);
                        }
                        if (status != KEST_OK || !finished.Ok()) {
                            file.Close();
                            folder->RemoveFile(privateName);
                        }
                        if (status == KEST_ABORTED) {
                            r.outcome = ExtractOutcome::Failed;
                            r.status = KEST_ABORTED;
                            r.detail = "aborted; nothing was left under its name";
                        } else if (status != KEST_OK) {
                            failWith(failure.result,
                                     (failure.block != 0
                                          ? "block " + std::to_string(failure.block) + ": "
                                          : std::string()) +
                                         StatusText(status));
                            r.failedBlock = failure.block;
                            r.detail += exists ? "; the existing file was left as it was"
                                               : "; no file was left under its name";
                        } else if (!finished.Ok()) {
                            failWith(finished, "cannot put the file in place at " + r.outputPath);
                            r.detail += "; the new file was removed and whatever is at that "
                                        "name was left as it was";
                        } else {
                            r.outcome = ExtractOutcome::Extracted;
                            r.status = KEST_OK;
                            r.replaced = exists;
                        }
                    }
                }
            }
            if (r.outcome == ExtractOutcome::Failed) {
                tree.RemoveCreated(parts, createdFrom);
            }
        }

        switch (r.outcome) {
        case ExtractOutcome::Extracted:
            ++summary.extracted;
            summary.bytesExtracted += c.size;
            break;
        case ExtractOutcome::Kept:
            ++summary.kept;
            break;
        case ExtractOutcome::Refused:
            ++summary.refused;
            break;
        case ExtractOutcome::Failed:
            ++summary.failed;
            break;
        }
        if (r.status != KEST_OK && firstProblem == KEST_OK) {
            firstProblem = r.status;
        }
        if (options.onEntry) {
            options.onEntry(r);
        }
        const ExtractOutcome outcome = r.outcome;
        const int status = r.status;
        if (options.recordEntries) {
            summary.entries.push_back(std::move(r));
        }
        if (status == KEST_ABORTED) {
            stopStatus = KEST_ABORTED;
            return false;
        }
        if (outcome == ExtractOutcome::Failed && options.stopOnFailure) {
            stopStatus = status;
            return false;
        }
        return true;
    };

    CKestFindFile finder(&archive);
    int status = finder.FindFirstFileA(nullptr);
    while (status == KEST_OK) {
        Candidate c;
        c.name = finder.GetFoundName();
        bool any = options.patterns.empty();
        for (std::size_t i = 0; i < options.patterns.size(); ++i) {
            if (MatchEntryName(options.patterns[i].c_str(), c.name.c_str()) != 0) {
                patternUsed[i] = true;
                any = true;
            }
        }
        if (any) {
            if (!treeOpen) {
                if (!tree.Open(targetDirectory).Ok()) {
                    return KEST_OUTPUT_NOT_CREATED;
                }
                treeOpen = true;
                packager.emplace(&archive);
                if (options.onPackager) {
                    options.onPackager(*packager);
                }
            }
            c.blockIndex = finder.GetFoundBlockIndex();
            c.slot = finder.GetFoundSlot();
            c.size = finder.GetFoundFileSize();
            c.record = finder.GetFileData();
            int stopStatus = KEST_OK;
            if (!extractOne(c, stopStatus)) {
                reportUnmatched();
                return stopStatus;
            }
        }
        status = finder.FindNextFileA();
    }
    reportUnmatched();
    const int enumeration = status == KEST_NO_MORE_ENTRIES ? KEST_OK : status;
    if (firstProblem != KEST_OK) {
        return firstProblem;
    }
    return enumeration;
}

} // namespace kest
