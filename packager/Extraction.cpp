/*
 * Lists the file entries of an open archive, picks those the patterns match and writes them one
 * after another below a target folder. The listing is finished and copied into Candidates before
 * the first transfer, and the selection holds pointers into that list. A selected entry then
 * passes the name check, the link checks and the overwrite decision, in that order, before it
 * reaches the packager. The path tested must be the path written, so OutputPathFor has to form the
 * same string as the packager. The standing overwrite answer and the first problem status carry
 * over from entry to entry.
 */
#include "packager/Extraction.h"

#include "archive/CKestArchive.h"
#include "archive/CKestFindFile.h"
#include "archive/EntryPattern.h"
#include "packager/CFilePackager.h"
#include "packager/PackagerPaths.h"
#include "platform/FileSystem.h"
#include "platform/Status.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#if !defined(_WIN32)
#include <filesystem>
#include <system_error>
#endif

namespace kest {

namespace {

// Both separators count on either platform, because stored names use backslashes whatever the
// host's own separator is.
bool IsNameSeparator(char c) {
    return c == '\\' || c == '/';
}

// Independent of the locale: bytes outside a-z, including those of multi-byte characters, come
// back unchanged.
char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Windows opens a device, not a file, for these names, whatever extension follows
// ("NUL.txt" is NUL) and with trailing dots or spaces.
bool IsWindowsDeviceName(std::string_view part) {
    // Only the text before the first dot counts, so "nul .txt" gives the stem "nul ", which is
    // trimmed and raised to "NUL" and so matches.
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
    // The length test comes first because it keeps upper[3] in range. COM1 to COM9 and LPT1 to
    // LPT9 match; COM0 and COM10 do not.
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '1' && upper[3] <= '9';
}

// A symbolic link (POSIX), or any reparse point (Windows: symbolic links and
// junctions), which the extraction must never pass through.
bool IsLink(const std::string& path) {
#if defined(_WIN32)
    constexpr std::uint32_t kAttrReparsePoint = 0x400; // FILE_ATTRIBUTE_REPARSE_POINT
    const std::uint32_t attributes = platform::GetAttributes(path);
    // The failure value is ruled out before the bit test, so a path whose attributes cannot be
    // read counts as no link.
    return attributes != platform::kInvalidAttributes && (attributes & kAttrReparsePoint) != 0;
#else
    std::error_code error;
    // symlink_status looks at the link itself rather than its target. A missing path gives false,
    // so folders still to be created pass.
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path, error));
#endif
}

// The prefixes of `outputPath` that name the folders between `targetDirectory` and
// the file, shortest first.
std::vector<std::string> FoldersOnTheWay(const std::string& targetDirectory,
                                         const std::string& outputPath) {
    std::vector<std::string> folders;
    std::size_t start = targetDirectory.size();
    for (std::size_t i = start; i < outputPath.size(); ++i) {
        // The test i > start skips the separator that joins folder and name. For "out" and
        // "out/a/b/c.txt" the scan starts at 3, skips that separator and yields "out/a" and
        // "out/a/b". The target folder itself is not in the list, so a target that is a link is
        // accepted.
        if (platform::IsPathSeparator(outputPath[i]) && i > start) {
            folders.push_back(outputPath.substr(0, i));
        }
    }
    return folders;
}

// Holds copies of what the finder reports, so it stays usable after the finder has moved on. Block
// index and slot, not the name, address the entry in the transfer.
struct Candidate {
    std::string name;
    std::uint32_t blockIndex = 0;
    std::uint8_t slot = 0;
    std::uint32_t size = 0;
    LONG_FILE_DATA record{};
};

// Every file entry in storage order; the enumeration's status when it ended at damage.
int CollectEntries(CKestArchive& archive, std::vector<Candidate>& entries) {
    CKestFindFile finder(&archive);
    int status = finder.FindFirstFileA(nullptr);
    while (status == KEST_OK) {
        Candidate c;
        c.name = finder.GetFoundName();
        c.blockIndex = finder.GetFoundBlockIndex();
        c.slot = finder.GetFoundSlot();
        c.size = finder.GetFoundFileSize();
        c.record = finder.GetFileData();
        entries.push_back(std::move(c));
        status = finder.FindNextFileA();
    }
    // Reaching the end of the list is the normal way out and becomes KEST_OK. With another status
    // the entries gathered so far stay in the vector, and the caller still extracts them.
    return status == KEST_NO_MORE_ENTRIES ? KEST_OK : status;
}

// Makes the target folder with its parents; true when it is a folder afterwards.
bool MakeTargetDirectory(const std::string& targetDirectory) {
    if (targetDirectory.empty()) {
        return true; // the current folder
    }
    if (!platform::IsDirectory(targetDirectory)) {
        std::string withSeparator = targetDirectory;
        if (!packager_paths::EndsWithSeparator(withSeparator)) {
            withSeparator.push_back(platform::kPathSeparator);
        }
        packager_paths::CreateDirectoriesOf(withSeparator);
    }
    // The folder is looked at again instead of relying on the creation call, so a plain file of
    // that name also gives false.
    return platform::IsDirectory(targetDirectory);
}

} // namespace

bool IsSafeEntryName(const std::string& storedName) {
    if (storedName.empty() || IsNameSeparator(storedName.back()) ||
        !packager_paths::IsContainedEntryName(storedName)) {
        return false;
    }
#if defined(_WIN32)
    // A colon is a drive or an alternate data stream, never part of a file name.
    if (storedName.find(':') != std::string::npos) {
        return false;
    }
    std::size_t start = 0;
    // Checks the name part by part. "a\NUL.txt" gives "a" at 0 and "NUL.txt" at 2, and the second
    // part refuses the whole name. The last part sets start to size + 1, which ends the loop.
    while (start <= storedName.size()) {
        std::size_t end = start;
        while (end < storedName.size() && !IsNameSeparator(storedName[end])) {
            ++end;
        }
        if (IsWindowsDeviceName(std::string_view(storedName).substr(start, end - start))) {
            return false;
        }
        start = end + 1;
    }
#else
    (void)IsWindowsDeviceName;
#endif
    return true;
}

// An empty target adds no separator; otherwise the result would begin at the root instead of the
// current folder. FoldersOnTheWay relies on the target standing unchanged at the front.
std::string OutputPathFor(const std::string& targetDirectory, const std::string& storedName) {
    // The same path the packager forms for its extraction by place.
    std::string path = targetDirectory;
    if (!path.empty() && !packager_paths::EndsWithSeparator(path)) {
        path.push_back(platform::kPathSeparator);
    }
    return path + packager_paths::EntryNameToLocal(storedName);
}

int ExtractEntries(CKestArchive& archive, const std::string& targetDirectory,
                   const ExtractOptions& options, ExtractSummary& summary) {
    summary = ExtractSummary{};
    // All patterns are checked before any work, so one invalid pattern leaves the disk untouched.
    for (const std::string& pattern : options.patterns) {
        if (IsValidEntryPattern(pattern.c_str()) == 0) {
            return KEST_NULL_ARGUMENT;
        }
    }
    if (archive.IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    std::vector<Candidate> entries;
    const int enumeration = CollectEntries(archive, entries);

    std::vector<bool> patternUsed(options.patterns.size(), false);
    // Points into `entries`, which must not grow or be reordered from here on.
    std::vector<const Candidate*> selected;
    for (const Candidate& c : entries) {
        bool any = options.patterns.empty();
        for (std::size_t i = 0; i < options.patterns.size(); ++i) {
            // The loop goes on after a match, so that each pattern that fits is marked used, not
            // just the first one.
            if (MatchEntryName(options.patterns[i].c_str(), c.name.c_str()) != 0) {
                patternUsed[i] = true;
                any = true;
            }
        }
        if (any) {
            selected.push_back(&c);
        }
    }
    for (std::size_t i = 0; i < options.patterns.size(); ++i) {
        if (!patternUsed[i]) {
            summary.unmatchedPatterns.push_back(options.patterns[i]);
        }
    }

    // With nothing selected the target folder is not created. A failure here returns before the
    // packager exists, so neither packager callback runs.
    if (!selected.empty() && !MakeTargetDirectory(targetDirectory)) {
        return KEST_OUTPUT_NOT_CREATED;
    }
    CFilePackager packager(&archive);
    if (options.onPackager) {
        options.onPackager(packager);
    }
    // Told on every way out, while the packager still exists.
    struct DoneGuard {
        const ExtractOptions& options;
        CFilePackager& packager;
        // `done` is declared after `packager` and is therefore destroyed before it, on early
        // returns as well.
        ~DoneGuard() {
            if (options.onPackagerDone) {
                options.onPackagerDone(packager);
            }
        }
    } done{options, packager};

    int firstProblem = KEST_OK;
    // A standing answer of All (replace) or None (keep).
    std::optional<bool> replaceAll;
    // Under Ask the value stays empty until the callback answers All or None.
    if (options.overwrite == OverwritePolicy::Always) {
        replaceAll = true;
    } else if (options.overwrite == OverwritePolicy::Never) {
        replaceAll = false;
    }
    for (const Candidate* c : selected) {
        ExtractEntryResult r;
        r.name = c->name;
        r.blockIndex = c->blockIndex;
        r.slot = c->slot;
        r.size = c->size;
        r.outputPath = OutputPathFor(targetDirectory, c->name);

        // A refused name is not looked up on disk at all: the folder list is then empty and the
        // existence test below is skipped.
        bool refused = !IsSafeEntryName(c->name);
        for (const std::string& folder : refused ? std::vector<std::string>{}
                                                 : FoldersOnTheWay(targetDirectory, r.outputPath)) {
            if (IsLink(folder)) {
                refused = true;
                break;
            }
        }
        bool replacing = false;
        bool keep = false;
        // This is looked up anew for each entry, so when two entries share a name, the second
        // finds the file the first wrote. Under Never the first one stays and the second is
        // counted as kept.
        if (!refused && platform::PathExists(r.outputPath)) {
            if (IsLink(r.outputPath)) {
                refused = true;
            } else if (!platform::IsDirectory(r.outputPath)) {
                replacing = true;
                // Starts as false, so that a missing callback and the answers No and None all keep
                // the file.
                bool replace = false;
                if (replaceAll) {
                    replace = *replaceAll;
                } else if (options.askOverwrite) {
                    switch (options.askOverwrite(r.outputPath, c->record)) {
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
                keep = !replace;
            }
            // A folder of that name: the transfer fails to create the file (24).
        }

        if (refused) {
            r.outcome = ExtractOutcome::Refused;
            r.status = KEST_OUTPUT_NOT_CREATED;
            ++summary.refused;
        } else if (keep) {
            r.outcome = ExtractOutcome::Kept;
            r.status = KEST_OK;
            ++summary.kept;
        } else {
            if (replacing &&
                (platform::GetAttributes(r.outputPath) & platform::kAttrReadOnly) != 0) {
                // The user chose to replace it; a read-only file could not be opened.
                // If that fails, opening it fails below and says why.
                (void)platform::SetAttributes(r.outputPath, platform::kAttrNormal);
            }
            r.status =
                packager.ExtractFileFromArchive(c->blockIndex, c->slot, targetDirectory.c_str());
            if (r.status == KEST_OK) {
                r.outcome = ExtractOutcome::Extracted;
                ++summary.extracted;
                // Adds the recorded size, not a count of bytes written.
                summary.bytesExtracted += c->size;
            } else {
                r.outcome = ExtractOutcome::Failed;
                ++summary.failed;
            }
        }
        // Kept entries carry KEST_OK and so do not count as a problem; refused ones do.
        if (r.status != KEST_OK && firstProblem == KEST_OK) {
            firstProblem = r.status;
        }
        summary.entries.push_back(r);
        if (options.onEntry) {
            // Passes the stored element, so the reference is valid only until the next entry is
            // appended.
            options.onEntry(summary.entries.back());
        }
        // An abort ends the run whatever stopOnFailure says. The entry is already in the summary,
        // counted as failed.
        if (r.status == KEST_ABORTED) {
            return KEST_ABORTED;
        }
        // Refused entries do not stop the run, even with stopOnFailure set.
        if (r.outcome == ExtractOutcome::Failed && options.stopOnFailure) {
            return r.status;
        }
    }
    // A problem with an entry outranks damage found while listing, which is reported only when
    // each selected entry was extracted or kept.
    if (firstProblem != KEST_OK) {
        return firstProblem;
    }
    return enumeration;
}

} // namespace kest
