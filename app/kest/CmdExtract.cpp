// kest extract: entries into a folder, or their bytes to standard output, through the
// extraction the stub shares (names never leave the folder, links are not followed).
#include "Kest.h"
#include "Open.h"
#include "Progress.h"

#include "archive/EntryPattern.h"
#include "packager/CFilePackager.h"
#include "packager/Extraction.h"
#include "packager/Listing.h"
#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "platform/Interrupt.h"
#include "platform/RunLock.h"

#include <atomic>
#include <vector>

namespace kest::cli {

namespace {

// Copies a file to standard output; false when it cannot be read or written.
bool CopyToStdout(const std::string& path) {
    platform::File f;
    if (!f.Open(path, platform::Access::Read, platform::Share::Read,
                platform::Disposition::OpenExisting)) {
        return false;
    }
    std::vector<char> buf(1 << 16);
    for (;;) {
        std::uint32_t done = 0;
        if (!f.Read(buf.data(), static_cast<std::uint32_t>(buf.size()), done)) {
            return false;
        }
        if (done == 0) {
            return true;
        }
        if (!platform::WriteStdout(std::string_view(buf.data(), done))) {
            return false;
        }
    }
}

// Removes the file of `name` below `dir` and the folders its name made there.
// Best effort: the extraction's own failure is the one reported.
void RemoveExtracted(const std::string& dir, const std::string& name, const std::string& path) {
    (void)platform::RemoveFile(path);
    std::string rest = name;
    for (auto cut = rest.find_last_of('\\'); cut != std::string::npos;
         cut = rest.find_last_of('\\')) {
        rest.resize(cut);
        (void)platform::RemoveEmptyDirectory(OutputPathFor(dir, rest));
    }
}

// The recorded bytes of the entries the patterns select (all without one): the
// progress line's total.
std::uint64_t SelectedBytes(CKestArchive& archive, const std::string& path,
                            const std::vector<std::string>& patterns) {
    ArchiveListing listing;
    (void)ListArchive(archive, path, false,
                      listing); // only for the progress total: the extraction reports any damage
    std::uint64_t total = 0;
    for (const ListingEntry& e : listing.entries) {
        bool selected = patterns.empty();
        for (const std::string& p : patterns) {
            selected = selected || MatchEntryName(p.c_str(), e.name.c_str()) != 0;
        }
        total += selected ? e.size : 0;
    }
    return total;
}

} // namespace

int RunExtract(const Context& ctx, const cli::ExtractOptions& o) {
    CKestArchive archive;
    if (!OpenForReading(archive, o.archive)) {
        return kExitNotArchive;
    }

    std::string target = o.directory;
    std::string scratch; // --stdout: a private folder for one entry at a time
    if (o.toStdout) {
        const platform::TempDirectory temp = platform::GetTempDirectory();
        if (!temp.error.empty()) {
            (void)archive.Close(); // the failure reported is the one above
            Error("extract: no usable temporary directory (" + temp.error + ")");
            return kExitFileError;
        }
        scratch = platform::MakeRunDirectory(temp.path, "kest-extract-");
        if (scratch.empty()) {
            (void)archive.Close(); // the failure reported is the one above
            Error("extract: cannot make a temporary directory in " + Display(temp.path));
            return kExitFileError;
        }
        target = scratch;
    }

    const bool show = ctx.ShowProgress() && !o.toStdout;
    Progress progress(show ? ctx : Context{true},
                      show ? SelectedBytes(archive, o.archive, o.patterns) : 0);
    bool streamFailed = false;
    kest::ExtractOptions eo;
    eo.patterns = o.patterns;
    eo.overwrite = o.toStdout || o.overwrite ? OverwritePolicy::Always : OverwritePolicy::Never;
    // Ctrl-C / SIGTERM: the entry in transfer stops at its next block and is removed.
    std::atomic<CFilePackager*> active{nullptr};
    platform::InterruptScope interrupts([&active] {
        if (CFilePackager* p = active.load()) {
            p->AbortOperation();
        }
    });
    eo.onPackager = [&](CFilePackager& packager) {
        active = &packager;
        progress.Attach(&packager);
    };
    eo.onEntry = [&](const ExtractEntryResult& r) {
        progress.Add(r.size);
        if (o.toStdout) {
            if (r.outcome == ExtractOutcome::Extracted && !streamFailed &&
                !CopyToStdout(r.outputPath)) {
                streamFailed = true;
            }
            RemoveExtracted(scratch, r.name, r.outputPath);
            return;
        }
        if (r.outcome == ExtractOutcome::Kept) {
            Error("kept existing file " + Display(r.outputPath) + " (--overwrite replaces it)");
        }
    };
    ExtractSummary summary;
    const int s = ExtractEntries(archive, target, eo, summary);
    active = nullptr;
    progress.Detach();
    (void)archive.Close(); // read only: nothing to lose
    if (!scratch.empty()) {
        (void)platform::RemoveRunDirectory(scratch); // a later run's cleanup removes what stays
    }
    if (interrupts.Interrupted()) {
        Error("extract: interrupted; the entry in transfer was removed, later ones not extracted");
        interrupts.Reraise();
        return kExitFileError;
    }

    int rc = kExitOk;
    for (const ExtractEntryResult& r : summary.entries) {
        if (r.outcome == ExtractOutcome::Refused) {
            Error("refused " + Display(r.name) + ": the name would leave " + Display(o.directory) +
                  " or a link is on the way");
            rc = kExitFileError;
        } else if (r.outcome == ExtractOutcome::Failed) {
            StatusError("cannot extract " + Display(r.name), r.status);
            rc = kExitFileError;
        }
    }
    for (const std::string& p : summary.unmatchedPatterns) {
        Error("no entry matches " + Display(p));
        if (rc == kExitOk) {
            rc = kExitUsage;
        }
    }
    if (streamFailed) {
        Error("extract: cannot write to standard output");
        rc = kExitFileError;
    }
    if (s == 10) {
        StatusError("extract: invalid pattern", s);
        return kExitUsage;
    }
    if (s == 24 && summary.entries.empty()) {
        StatusError("extract: cannot use the folder " + Display(target), s);
        return kExitFileError;
    }
    if (s != 0 && rc == kExitOk) {
        StatusError("extract: " + Display(o.archive), s);
        rc = s == 7 ? kExitNotArchive : kExitFileError;
    }
    return rc;
}

} // namespace kest::cli
