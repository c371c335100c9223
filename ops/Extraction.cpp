// The name rules and the words of extraction, and ExtractEntries: ops::Extract with
// callbacks for an observer.
#include "ops/Extraction.h"

#include "packager/PackagerPaths.h"
#include "platform/FileSystem.h"
#include "platform/LibraryInfo.h"
#include "platform/Status.h"
#include "platform/Text.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kest {

namespace {

// ExtractOptions' callbacks as an observer.
class CallbackObserver final : public ops::ExtractObserver {
public:
    explicit CallbackObserver(const ExtractOptions& options) : options_(options) {}
    void OnPackager(CFilePackager& packager) override {
        if (options_.onPackager) {
            options_.onPackager(packager);
        }
    }
    void OnPackagerDone(CFilePackager& packager) override {
        if (options_.onPackagerDone) {
            options_.onPackagerDone(packager);
        }
    }
    OverwriteAnswer AskOverwrite(const std::string& outputPath,
                                 const LONG_FILE_DATA& stored) override {
        // Without anyone to ask, this and every later existing file are kept.
        return options_.askOverwrite ? options_.askOverwrite(outputPath, stored)
                                     : OverwriteAnswer::None;
    }
    void OnEntry(const ExtractEntryResult& result) override {
        if (options_.onEntry) {
            options_.onEntry(result);
        }
    }

private:
    const ExtractOptions& options_;
};

// ": the system's reason", or nothing when there is none.
std::string Reason(const platform::Result& result) {
    return result.systemError != 0 ? ": " + platform::SystemReason(result.systemError)
                                   : std::string();
}

} // namespace

bool IsWindowsDeviceName(std::string_view part) {
    const std::size_t dot = part.find('.');
    std::string_view stem = part.substr(0, dot);
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) {
        stem.remove_suffix(1);
    }
    const std::string folded = platform::FoldAZ(stem);
    static constexpr std::array<std::string_view, 6> kFixed = {"con", "prn",    "aux",
                                                               "nul", "conin$", "conout$"};
    if (std::find(kFixed.begin(), kFixed.end(), folded) != kFixed.end()) {
        return true;
    }
    if (folded.size() != 4 || !(folded.starts_with("com") || folded.starts_with("lpt"))) {
        return false;
    }
    const auto digit = static_cast<unsigned char>(folded[3]);
    // 1-9, and the superscript one, two and three of the ANSI code page.
    return (digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}

std::string OutputPathFor(const std::string& targetDirectory, const std::string& storedName) {
    // The same path the packager forms for its extraction by place.
    std::string path = targetDirectory;
    if (!path.empty() && !packager_paths::EndsWithSeparator(path)) {
        path.push_back(platform::kPathSeparator);
    }
    return path + packager_paths::EntryNameToLocal(storedName);
}

std::string DescribeExtractProblem(const ExtractEntryResult& r) {
    const platform::Result& why = r.result;
    switch (r.problem) {
    case ExtractProblem::None:
        break;
    case ExtractProblem::UnsafeName:
        return "the name would lead out of the folder";
    case ExtractProblem::Link:
        return why.path + " is a symbolic link; links are never followed";
    case ExtractProblem::NotAFolder:
        return why.path + " is " + r.blocker + ", not a folder";
    case ExtractProblem::NotReplaceable:
        return why.path + " is " + r.blocker + "; only a regular file is ever replaced";
    case ExtractProblem::ArchiveItself:
        return why.path + " is the archive being read";
    case ExtractProblem::Folder:
    case ExtractProblem::Examine:
    case ExtractProblem::Create:
        return "cannot " + why.action + " " + why.path + Reason(why);
    case ExtractProblem::Transfer:
        return (r.failedBlock != 0 ? "block " + std::to_string(r.failedBlock) + ": "
                                   : std::string()) +
               StatusText(why.status) + Reason(why) +
               (r.existed ? "; the existing file was left as it was"
                          : "; no file was left under its name");
    case ExtractProblem::Place:
        return "cannot " + why.action + " " + why.path + Reason(why) +
               "; the new file was removed and whatever is at that name was left as it was";
    case ExtractProblem::Aborted:
        return "aborted; nothing was left under its name";
    }
    return StatusText(why.status);
}

int ExtractEntries(CKestArchive& archive, const std::string& targetDirectory,
                   const ExtractOptions& options, ExtractSummary& summary) {
    ops::ExtractRequest request;
    request.archive = &archive;
    request.archivePath = options.archivePath;
    request.targetDirectory = targetDirectory;
    request.patterns = options.patterns;
    request.overwrite = options.overwrite;
    request.stopOnFailure = options.stopOnFailure;
    request.recordEntries = options.recordEntries;
    CallbackObserver observer(options);
    summary = ops::Extract(request, observer);
    return summary.result.status;
}

} // namespace kest
