#include "Open.h"
#include "Storage.h"

#include "media/ArchiveHeader.h"
#include "media/CVolumeSet.h"
#include "platform/Bytes.h"
#include "platform/FileSystem.h"
#include "platform/LibraryInfo.h"
#include "platform/Prompt.h"
#include "platform/Status.h"
#include "platform/Text.h"

#include <array>
#include <cstddef>
#include <mutex>

namespace kest::cli {

namespace {

const char* KindText(ops::OpenRefusal refusal) {
    switch (refusal) {
    case ops::OpenRefusal::Device:
        return "not a regular file (a device)";
    case ops::OpenRefusal::Pipe:
        return "not a regular file (a FIFO)";
    case ops::OpenRefusal::Socket:
        return "not a regular file (a socket)";
    default:
        return "not a regular file";
    }
}

std::string DirectoryText() {
    return "Is a directory";
}

// "volume file 'job.3' is missing", "volume file 'job.3' is not volume 3 of this set".
std::string VolumeText(const ops::OpenDetails& details) {
    const std::string volume = "volume file '" + PrintablePath(details.result.path) + "'";
    return details.refusal == ops::OpenRefusal::MissingVolume
               ? volume + " is missing"
               : volume + " is not volume " + std::to_string(details.volume) + " of this set";
}

// Why the file itself could not be had: "Is a directory", "Permission denied", ...
std::string ReasonText(const ops::OpenDetails& details) {
    const platform::Result& r = details.result;
    switch (details.refusal) {
    case ops::OpenRefusal::Directory:
        return DirectoryText();
    case ops::OpenRefusal::Device:
    case ops::OpenRefusal::Pipe:
    case ops::OpenRefusal::Socket:
    case ops::OpenRefusal::NotRegular:
        return KindText(details.refusal);
    default:
        return r.systemError != 0 ? Display(platform::SystemReason(r.systemError))
                                  : StatusText(r.status);
    }
}

OpenProblem ProblemOf(const ops::OpenDetails& details) {
    return {details.result.status, details.result.systemError, details.result.path,
            OpenFailureText(details)};
}

} // namespace

ops::OpenRequest ReadRequest(const std::string& path) {
    ops::OpenRequest request;
    request.path = path;
    return request;
}

std::string OpenFailureText(const ops::OpenDetails& details) {
    switch (details.refusal) {
    case ops::OpenRefusal::None:
        return {};
    case ops::OpenRefusal::MissingVolume:
    case ops::OpenRefusal::WrongVolume:
        return PrintablePath(details.path) + ": " + VolumeText(details);
    default:
        return "cannot open " + PrintablePath(details.result.path) + ": " + ReasonText(details);
    }
}

std::optional<std::string> SystemErrorText(const ops::OpenDetails& details) {
    if (details.result.systemError != 0) {
        return Display(platform::SystemReason(details.result.systemError));
    }
    if (details.refusal == ops::OpenRefusal::Directory) {
        return DirectoryText();
    }
    return std::nullopt;
}

Json OpenErrorObject(const ops::OpenDetails& details) {
    const std::optional<std::string> reason = SystemErrorText(details);
    Json error;
    error["status"] = details.result.status;
    error["message"] = OpenFailureText(details);
    error["system_error"] = reason ? Json(*reason) : Json(nullptr);
    return error;
}

bool OpenForReading(ops::OpenedArchive& opened, const std::string& path) {
    if (ops::OpenArchive(ReadRequest(path), opened)) {
        return true;
    }
    Error(OpenFailureText(opened));
    return false;
}

bool OpenArchiveForReading(CKestArchive& archive, const std::string& path, OpenProblem& problem) {
    ops::OpenDetails details;
    if (ops::OpenArchive(ReadRequest(path), archive, details)) {
        return true;
    }
    problem = ProblemOf(details);
    return false;
}

bool OpenForReading(CKestArchive& archive, const std::string& path) {
    OpenProblem problem;
    if (OpenArchiveForReading(archive, path, problem)) {
        return true;
    }
    Error(problem.message);
    return false;
}

std::string VolumeProblemText(const std::string& path, const ops::VolumeProblem& problem) {
    ops::OpenDetails details;
    details.path = path;
    details.result = problem.result;
    details.refusal = problem.refusal;
    details.volume = problem.volume;
    return VolumeText(details);
}

std::optional<OpenProblem> FindMissingVolume(const std::string& path, int status) {
    std::optional<ops::VolumeProblem> p = ops::FindMissingVolume(path, status);
    if (!p) {
        return std::nullopt;
    }
    // Said inside a report about the set: without the set's name in front.
    return OpenProblem{p->result.status, 0, p->result.path, VolumeProblemText(path, *p)};
}

namespace {

// The handler in force, with the one change of InstallMediaPrompts: after a "Find
// Media" question that ended without a file, the same question, and the "Incorrect
// Media" message that led to it, are not shown again until the user picks a file or
// is asked something else.
class MediaPrompts final : public platform::PromptHandler {
public:
    explicit MediaPrompts(platform::PromptHandler& inner) : inner_(inner) {}

    bool AskYesNo(std::string_view caption, std::string_view text) override {
        const std::lock_guard lock(mutex_);
        const bool findMedia = caption == kFindMediaCaption;
        if (findMedia && !declined_.empty() && text == declined_) {
            return false; // just answered: no file for this volume
        }
        const bool yes = inner_.AskYesNo(caption, findMedia ? Shown(text) : std::string(text));
        asked_ = findMedia ? std::string(text) : std::string();
        declined_ = findMedia && !yes ? asked_ : std::string();
        beforeDeclined_ = declined_.empty() ? std::string() : lastMessage_;
        lastMessage_.clear();
        chose_ = false;
        return yes;
    }

    void ShowMessage(std::string_view caption, std::string_view text) override {
        const std::lock_guard lock(mutex_);
        std::string message = std::string(caption) + '\n' + std::string(text);
        if (chose_) {
            declined_.clear(); // the user's choice was wrong: the next question is a new one
        } else if (!declined_.empty() && message == beforeDeclined_) {
            return; // the same refusal as before the question that was declined
        }
        inner_.ShowMessage(caption, text);
        lastMessage_ = std::move(message);
    }

    std::optional<std::string> ChooseFile(const platform::OpenFileDialog& dialog) override {
        const std::lock_guard lock(mutex_);
        std::optional<std::string> chosen = inner_.ChooseFile(dialog);
        chose_ = chosen.has_value();
        declined_ = chose_ ? std::string() : asked_;
        beforeDeclined_ = chose_ ? std::string() : lastMessage_;
        return chosen;
    }

private:
    // The question with the volume's name as kest prints paths (the set forms names
    // of volume 1 on with a doubled separator).
    static std::string Shown(std::string_view text) {
        const std::string empty = FindMediaText("");
        const std::size_t head = empty.find(" couldn't");
        const std::string_view prefix = std::string_view(empty).substr(0, head);
        const std::string_view suffix = std::string_view(empty).substr(head);
        if (text.size() < empty.size() || text.substr(0, prefix.size()) != prefix ||
            text.substr(text.size() - suffix.size()) != suffix) {
            return std::string(text);
        }
        const std::string_view name =
            text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
        return FindMediaText(PrintablePath(name));
    }

    platform::PromptHandler& inner_;
    std::mutex mutex_;
    std::string asked_;          // the last "Find Media" text asked
    std::string declined_;       // the last one that ended without a file
    std::string lastMessage_;    // caption and text of the last message since a question
    std::string beforeDeclined_; // the message shown before the declined question
    bool chose_ = false;         // the last file dialog gave a file
};

} // namespace

std::optional<std::string> StubProblem(const std::string& path) {
    ops::OpenRefusal refusal = ops::OpenRefusal::None;
    if (const platform::Result r = ops::CheckReadableFile(path, refusal); !r) {
        ops::OpenDetails details;
        details.path = path;
        details.result = r;
        details.refusal = refusal;
        return ReasonText(details);
    }
    // "MZ", then at 0x3C the offset of the "PE\0\0" signature.
    std::array<unsigned char, 64> dos{};
    platform::File f;
    std::uint32_t done = 0;
    if (!f.Open(path, platform::Access::Read, platform::Share::Read,
                platform::Disposition::OpenExisting) ||
        !f.Read(dos.data(), dos.size(), done)) {
        return platform::ErrorText(f.LastError());
    }
    const char* notPe = "not a PE program";
    if (done != dos.size() || dos[0] != 'M' || dos[1] != 'Z') {
        return notPe;
    }
    std::array<unsigned char, 4> signature{};
    const std::uint32_t at = LoadLE32(&dos[0x3C]);
    if (!f.Seek(at, platform::SeekOrigin::Begin) || !f.Read(signature.data(), 4, done) ||
        done != 4 || signature != std::array<unsigned char, 4>{'P', 'E', 0, 0}) {
        return notPe;
    }
    return std::nullopt;
}

std::string PrintablePath(std::string_view path) {
    std::string one;
    one.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        const bool separator = platform::IsPathSeparator(path[i]);
        if (separator && i >= 2 && platform::IsPathSeparator(path[i - 1])) {
            continue;
        }
        if (separator && i == 1 && platform::IsPathSeparator(path[0]) &&
            platform::kPathSeparator == '/') {
            continue; // "//x" is "/x" on POSIX; on Windows it opens a UNC path
        }
        one += path[i];
    }
    return platform::ShownText(one);
}

void InstallMediaPrompts() {
    static MediaPrompts prompts(platform::CurrentPromptHandler());
    (void)platform::SetPromptHandler(&prompts);
}

void PutName(Json& object, const std::string& name) {
    object["name"] = Display(name);
    object["name_hex"] = Hex(name);
}

} // namespace kest::cli
