// kest create: the command's words for ops::Create (a plain archive, a volume set or a
// self-extracting archive from files and folders).
//
// The workflow does the work and tells each issue as it meets it; this file says each
// on standard error at once (the last one said is the JSON report's message), names
// each file stored with -v, draws the progress line and writes the --json report. The
// exit code is a function of the report alone.
#include "Kest.h"
#include "Open.h"
#include "Progress.h"

#include "media/CVolumeSet.h"
#include "ops/Create.h"
#include "packager/CFilePackager.h"
#include "platform/FileSystem.h"
#include "platform/LibraryInfo.h"
#include "platform/Result.h"
#include "platform/Status.h"
#include "platform/Text.h"
#include "sfx/CVersionResource.h"

#include <memory>

namespace kest::cli {

namespace {

using ops::CreateIssue;

Json NameJson(const std::string& systemText) {
    return Json{{"name", Display(systemText)}, {"name_hex", Hex(systemText)}};
}

// A name or path as shown on the terminal.
std::string Shown(std::string_view systemText) {
    return platform::ShownText(systemText);
}

// A local path as shown, with the doubled separator of numbered volume names
// ("dir//job.2", the form the format names them by) shown once.
std::string ShownPath(std::string_view path) {
    return PrintablePath(path);
}

std::string Quoted(std::string_view systemText) {
    return "'" + Shown(systemText) + "'";
}

std::string Thousands(std::uint64_t n) {
    std::string digits = std::to_string(n);
    for (std::size_t i = digits.size(); i > 3; i -= 3) {
        digits.insert(i - 3, ",");
    }
    return digits;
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

// The words of one issue of the run (without the "kest: " of standard error).
class CreateText {
public:
    CreateText(const CreateOptions& o, const ops::CreateReport& report, std::uint64_t volumeSize)
        : o_(o), report_(report), volumeSize_(volumeSize) {}

    std::string Of(const ops::CreateNotice& n) const {
        const std::string& p = n.path;
        const int error = n.result.systemError;
        switch (n.issue) {
        case CreateIssue::FileOutsideBase:
            return "create: " + Shown(p) +
                   ": give files by paths inside the base directory (no absolute path, no \"..\")";
        case CreateIssue::EntryNameTooLong:
            return "create: " + Quoted(p) + ": entry names are at most " +
                   std::to_string(PACKAGER_MAX_PATH) + " bytes";
        case CreateIssue::NameClashes:
            return Clashes();
        case CreateIssue::TooManyVolumes:
            return "create: --volume-size " + Thousands(volumeSize_) + " would need up to " +
                   Thousands(report_.volumesNeeded) + " volume files for these " +
                   Thousands(report_.totalBytes) + " bytes; the format numbers at most " +
                   Thousands(VOLUME_INDEX_LIMIT) + ": give at least " +
                   Thousands(report_.leastVolumeSize) + " bytes";
        case CreateIssue::NoBuiltInStub:
            return "create: this kest has no built-in stub; give one with --stub FILE";
        case CreateIssue::TooManyVersionStrings:
            return "create: at most " + std::to_string(kMaxVersionEntries) +
                   " --version-string items";
        case CreateIssue::VersionStringNotKeyValue:
            return "create: --version-string wants KEY=VALUE, not \"" + Shown(p) + "\"";
        case CreateIssue::VersionStringTooLong:
            return "create: --version-string \"" + Shown(p) + "\": key or value too long (" +
                   std::to_string(kVersionKeyBytes - 1) + " and " +
                   std::to_string(kVersionValueBytes - 1) + " bytes at most)";
        case CreateIssue::BaseMissing:
            return "create: -C " + Shown(p) + ": no such directory";
        case CreateIssue::BaseNotFolder:
            return "create: -C " + Shown(p) + ": is not a directory";
        case CreateIssue::LinkNotFollowed:
            return "create: " + Quoted(p) +
                   " is a link to a folder; links to folders are not followed";
        case CreateIssue::InputUnreadable:
            return "create: cannot read " + Shown(p) +
                   (error != 0 ? ": " + platform::SystemReason(error) : std::string());
        case CreateIssue::InputNotOpened:
            return "create: cannot read " + Shown(p) + ": " + platform::SystemReason(error);
        case CreateIssue::InputNotRegular:
            return "create: " + Quoted(p) + " is " + KindText(n.kind) +
                   ", not a regular file or folder; it cannot be stored";
        case CreateIssue::InputTooLarge:
            return "create: " + Quoted(p) + " is larger than an entry can hold (4 GiB - 1)";
        case CreateIssue::FolderUnreadable:
            return "create: cannot read the folder " + Shown(p) + ": " +
                   platform::SystemReason(error);
        case CreateIssue::NothingWritten:
            return "create: nothing was written";
        case CreateIssue::NamesTaken:
            return Taken();
        case CreateIssue::StubUnreadable:
            return "create: cannot read the stub " + Shown(p) +
                   (error != 0 ? ": " + platform::SystemReason(error)
                               : std::string(": empty file"));
        case CreateIssue::WriteFailed:
            return WriteFailure(n) + "; " + Outcome();
        case CreateIssue::VolumeFailed:
            return std::string(n.result.action == "write" ? "create: cannot write "
                                                          : "create: cannot create ") +
                   ShownPath(p) + ": " + platform::SystemReason(error) + "; " + Outcome();
        case CreateIssue::VolumeTaken:
            return "create: " + ShownPath(p) + " was taken by another file while it was written" +
                   "; " + Outcome();
        case CreateIssue::Interrupted:
            return "create: interrupted; " + Shown(o_.archive) + " was not made" +
                   (report_.left.empty() ? std::string() : "; " + Outcome());
        case CreateIssue::None:
            break;
        }
        return {};
    }

private:
    std::string WriteFailure(const ops::CreateNotice& n) const {
        const std::string& action = n.result.action;
        std::string what;
        if (action == "create") {
            what = "create: cannot create " + Shown(n.path);
        } else if (action == "read") {
            what = "create: cannot read " + Shown(n.path);
        } else if (action == "add") {
            what = "create: cannot add " + Shown(n.path);
        } else if (action == "finish") {
            what = "create: cannot finish " + Shown(n.path);
        } else if (action == "rename") {
            what = "create: cannot give the archive its name " + Shown(n.path);
        } else {
            what = "create: interrupted";
        }
        return what + ": " +
               (n.result.systemError != 0 ? platform::SystemReason(n.result.systemError)
                                          : StatusText(n.result.status));
    }

    // What became of the files the failed run made.
    std::string Outcome() const {
        if (report_.left.empty()) {
            return "nothing was kept";
        }
        std::string text = "these files it made could not be removed:";
        for (const std::string& path : report_.left) {
            text += " " + ShownPath(path);
        }
        return text;
    }

    std::string Clashes() const {
        std::string text = "create: entry names are compared without regard to A-Z case, so "
                           "these cannot all be stored; nothing was written:";
        for (const ops::NameClash& c : report_.clashes) {
            text += "\n  ";
            if (c.Twice()) {
                text += Quoted(c.laterEntry) + " is given twice (" + Quoted(c.earlierLocal) +
                        " and " + Quoted(c.laterLocal) + ")";
            } else {
                text += Quoted(c.earlierEntry) + " and " + Quoted(c.laterEntry) +
                        " differ only in case";
            }
        }
        return text;
    }

    std::string Taken() const {
        const std::vector<std::string>& taken = report_.taken;
        std::string text = "create: ";
        if (taken.size() == 1) {
            text += ShownPath(taken[0]) + " exists";
        } else {
            text += "these files of the new archive exist:";
            for (const std::string& t : taken) {
                text += " " + ShownPath(t);
            }
        }
        return text +
               (taken.size() == 1 ? "; nothing was replaced (remove it"
                                  : "; nothing was replaced (remove them") +
               " or choose another name)";
    }

    const CreateOptions& o_;
    const ops::CreateReport& report_;
    std::uint64_t volumeSize_;
};

// The failures whose status and system error the JSON report carries: those of the
// writing, after the checks.
bool IsWriting(CreateIssue issue) {
    return issue == CreateIssue::WriteFailed || issue == CreateIssue::VolumeFailed ||
           issue == CreateIssue::VolumeTaken || issue == CreateIssue::Interrupted;
}

int ExitCode(const ops::CreateReport& report) {
    if (report.created) {
        return kExitOk;
    }
    return ops::IsRequestIssue(report.failure.issue) ? kExitUsage : kExitFileError;
}

void PrintReport(const CreateOptions& o, const ops::CreateReport& report,
                 const std::string& message, int exitCode) {
    Json doc;
    doc["schema"] = 1;
    doc["archive"] = Display(o.archive);
    doc["form"] = o.sfx ? "sfx" : o.volumeSizeGiven ? "volumes" : "plain";
    doc["created"] = exitCode == kExitOk;
    Json files = Json::array();
    if (exitCode == kExitOk) {
        for (const ops::CreatedEntry& e : report.stored) {
            Json file = NameJson(e.entry);
            file["path"] = Display(e.local);
            file["size"] = e.size;
            files.push_back(std::move(file));
        }
    }
    doc["files"] = std::move(files);
    Json notFollowed = Json::array();
    for (const std::string& path : report.notFollowed) {
        notFollowed.push_back(Display(path));
    }
    doc["links_not_followed"] = std::move(notFollowed);
    Json refused = Json::array();
    for (const ops::RefusedInput& r : report.refused) {
        Json item{{"path", Display(r.local)}, {"reason", r.reason}};
        item["system_error"] = r.systemError != 0 ? Json(r.systemError) : Json(nullptr);
        refused.push_back(std::move(item));
    }
    doc["refused"] = std::move(refused);
    Json clashes = Json::array();
    for (const ops::NameClash& c : report.clashes) {
        clashes.push_back(
            Json{{"entries", Json::array({NameJson(c.earlierEntry), NameJson(c.laterEntry)})},
                 {"paths", Json::array({Display(c.earlierLocal), Display(c.laterLocal)})}});
    }
    doc["clashes"] = std::move(clashes);
    if (exitCode == kExitOk) {
        doc["error"] = nullptr;
    } else {
        const bool writing = IsWriting(report.failure.issue);
        const int status = writing ? report.failure.result.status : 0;
        const int systemError = writing ? report.failure.result.systemError : 0;
        Json error;
        error["status"] = status != 0 ? Json(status) : Json(nullptr);
        error["message"] = Display(message);
        error["system_error"] = systemError != 0 ? Json(systemError) : Json(nullptr);
        error["exit_code"] = exitCode;
        doc["error"] = std::move(error);
    }
    PrintJson(doc);
}

// A check of the options themselves, before the workflow runs: said, and reported.
int Refuse(const CreateOptions& o, const std::string& text) {
    Error(text);
    if (o.json) {
        PrintReport(o, ops::CreateReport{}, text, kExitUsage);
    }
    return kExitUsage;
}

} // namespace

int RunCreate(const Context& ctx, const CreateOptions& o) {
    if (!o.versionStrings.empty() && !o.sfx) {
        return Refuse(o, "create: --version-string needs --sfx");
    }
    std::uint64_t volumeSize = 0;
    if (o.volumeSizeGiven) {
        if (!ParseByteSize(o.volumeSizeText, volumeSize) || volumeSize == 0 ||
            volumeSize > 0xFFFFFFFFu) {
            return Refuse(o, "create: --volume-size " + Shown(o.volumeSizeText) +
                                 ": give 1 to 4294967295 bytes, optionally with k, M or G "
                                 "(times 1024, 1024^2, 1024^3), at most 4G - 1");
        }
    }
    const ops::CreateRequest request{
        o.archive, o.files, o.baseDirectory, static_cast<std::uint32_t>(volumeSize),
        o.sfx,     o.stub,  o.versionStrings};

    std::string lastSaid;
    bool printed = false;
    std::unique_ptr<Progress> progress;
    ops::CreateObserver observer;
    observer.onNotice = [&](const ops::CreateNotice& notice, const ops::CreateReport& soFar) {
        lastSaid = CreateText(o, soFar, volumeSize).Of(notice);
        Error(lastSaid);
    };
    observer.onWriting = [&](CFilePackager& packager, std::uint64_t total) {
        progress = std::make_unique<Progress>(ctx, total);
        progress->Attach(&packager);
    };
    observer.onStored = [&](const ops::CreatedEntry& entry, std::size_t) {
        progress->Add(entry.size);
        if (o.verbose && !o.json) {
            Out(Shown(entry.entry) + "\n");
        }
    };
    observer.onWritten = [&] { progress.reset(); };
    observer.onInterrupted = [&](const ops::CreateReport& report) {
        if (o.json) {
            PrintReport(o, report, lastSaid, kExitFileError);
            printed = true;
        }
    };
    const ops::CreateReport report = ops::Create(request, observer);
    const int rc = ExitCode(report);
    if (o.json && !printed) {
        PrintReport(o, report, lastSaid, rc);
    }
    return rc;
}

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
