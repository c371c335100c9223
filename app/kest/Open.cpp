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

// Where the sub-header records the end of the archive's data.
constexpr std::int64_t kEndOffset =
    SUB_HEADER_OFFSET + std::int64_t{offsetof(ARCHIVE_SUB_HEADER, end_offset)};

// What the system says about reading `path`, or nothing when it can be read. Looks
// at the kind first: opening a pipe could wait, and Windows calls a folder "access
// denied".
std::optional<OpenProblem> ReadProblem(const std::string& path) {
    OpenProblem p;
    p.path = path;
    switch (platform::GetPathKind(path)) {
    case platform::PathKind::Directory:
        p.message = "Is a directory";
        return p;
    case platform::PathKind::Device:
        p.message = "not a regular file (a device)";
        return p;
    case platform::PathKind::Pipe:
        p.message = "not a regular file (a FIFO)";
        return p;
    case platform::PathKind::Socket:
        p.message = "not a regular file (a socket)";
        return p;
    case platform::PathKind::Other:
        p.message = "not a regular file";
        return p;
    default:
        break;
    }
    platform::File f;
    if (!f.Open(path, platform::Access::Read, platform::Share::Read,
                platform::Disposition::OpenExisting)) {
        p.systemError = f.LastError();
        p.message = platform::ErrorText(p.systemError);
        return p;
    }
    return std::nullopt;
}

// The volume size in the first volume header of `path` (0: one file, or no header).
std::uint32_t VolumeSizeOf(const std::string& path) {
    const std::optional<VOLUME_HEADER> h = ReadVolumeHeader(path);
    return h ? std::uint32_t{h->volume_size} : 0;
}

OpenProblem MissingVolume(const std::string& archive, std::uint32_t index, int status) {
    OpenProblem p;
    p.status = status;
    p.path = VolumeFileName(archive, index);
    p.message = "volume file '" + PrintablePath(p.path) + "' is missing";
    return p;
}

// A volume is filled to the volume size only when the set goes on after it (a set
// whose data ends on a volume boundary gets a header-only volume next), so the first
// volume after the run of volumes present whose predecessor is full is one the set
// needs. Finds the volume the sub-header's end position cannot show: it records where
// the last data area begins, not where it ends.
// With `archive`, a volume that is not at its name is read through it first, so the
// media prompt may still find it; without, the volume files alone are looked at.
std::optional<OpenProblem> MissingAfterFullVolume(CKestArchive* archive, const std::string& path,
                                                  std::uint32_t volumeSize, int status) {
    for (std::uint32_t i = 0; i + 1 < VOLUME_INDEX_LIMIT; ++i) {
        const std::string name = i == 0 ? path : VolumeFileName(path, i);
        platform::File f;
        std::uint64_t size = 0;
        if (!f.Open(name, platform::Access::Read, platform::Share::Read,
                    platform::Disposition::OpenExisting) ||
            !f.Size(size)) {
            return std::nullopt; // said by the checks above, or not a volume of ours
        }
        if (size < std::uint64_t{VOLUME_HEADER_SIZE} + volumeSize) {
            return std::nullopt; // the set ends here
        }
        if (!platform::PathExists(VolumeFileName(path, i + 1))) {
            char byte = 0;
            if (archive == nullptr ||
                archive->RawRead(std::int64_t{i + 1} * volumeSize, &byte, 1) != 0) {
                return MissingVolume(path, i + 1, status);
            }
            return std::nullopt; // found by the user elsewhere: the set goes on from there
        }
    }
    return std::nullopt;
}

// Every volume that the set's data reaches, up to the end the sub-header records, is
// there with its index and the set's identifier (or was found by the user when
// asked). A volume that is not at its name, or not as it should be, is read through
// the archive, so the media prompt may offer to find it; the read ends exactly at
// the end of the volume before it, which opens it.
std::optional<OpenProblem> CheckVolumes(CKestArchive& archive, const std::string& path,
                                        std::uint32_t volumeSize) {
    std::array<char, 8> end{};
    if (archive.RawRead(kEndOffset, end.data(), 8) != 0) {
        return std::nullopt; // the commands report an unreadable sub-header themselves
    }
    const auto endOffset = static_cast<std::int64_t>(LoadLE64(end.data()));
    if (endOffset <= 0) {
        return std::nullopt;
    }
    const std::uint64_t last = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(endOffset) / volumeSize, VOLUME_INDEX_LIMIT - 1);
    const std::optional<VOLUME_HEADER> first = ReadVolumeHeader(path);
    for (std::uint32_t i = 1; i <= last && first; ++i) {
        const std::string name = VolumeFileName(path, i);
        const bool present = platform::PathExists(name);
        if (present) {
            const std::optional<VOLUME_HEADER> h = ReadVolumeHeader(name);
            if (h && h->volume_index == i && h->set_id == first->set_id) {
                continue;
            }
        }
        char byte = 0;
        const std::int64_t before = std::int64_t{i} * volumeSize - 1;
        if (archive.RawRead(before, &byte, 1) != 0) {
            if (!present) {
                return MissingVolume(path, i, KEST_READ_FAILED);
            }
            OpenProblem p;
            p.status = KEST_READ_FAILED;
            p.path = name;
            p.message = "volume file '" + PrintablePath(name) + "' is not volume " +
                        std::to_string(i) + " of this set";
            return p;
        }
    }
    return MissingAfterFullVolume(&archive, path, volumeSize, KEST_READ_FAILED);
}

// `count` bytes at position `at` of the set whose volume 0 is `path`, read from the
// volume files directly (no media prompt); false when a volume cannot give them.
bool ReadSetBytes(const std::string& path, std::uint32_t volumeSize, std::uint64_t at, char* out,
                  std::uint32_t count) {
    while (count > 0) {
        const std::uint64_t index = at / volumeSize;
        const auto inVolume = static_cast<std::uint32_t>(at % volumeSize);
        const std::uint32_t chunk = std::min(count, volumeSize - inVolume);
        platform::File f;
        std::uint32_t done = 0;
        if (index >= VOLUME_INDEX_LIMIT ||
            !f.Open(VolumeFileName(path, static_cast<std::uint32_t>(index)), platform::Access::Read,
                    platform::Share::Read, platform::Disposition::OpenExisting) ||
            !f.Seek(std::int64_t{VOLUME_HEADER_SIZE} + inVolume, platform::SeekOrigin::Begin) ||
            !f.Read(out, chunk, done) || done != chunk) {
            return false;
        }
        out += chunk;
        at += chunk;
        count -= chunk;
    }
    return true;
}

} // namespace

std::optional<OpenProblem> FindMissingVolume(const std::string& path, int status) {
    const std::optional<VOLUME_HEADER> first = ReadVolumeHeader(path);
    if (!first || first->volume_size == 0) {
        return std::nullopt;
    }
    const std::uint32_t volumeSize = first->volume_size;
    // Volume i is there and carries its index and the set's identifier.
    auto check = [&](std::uint32_t i) -> std::optional<OpenProblem> {
        const std::string name = VolumeFileName(path, i);
        if (!platform::PathExists(name)) {
            return MissingVolume(path, i, status);
        }
        const std::optional<VOLUME_HEADER> h = ReadVolumeHeader(name);
        if (h && h->volume_index == i && h->set_id == first->set_id) {
            return std::nullopt;
        }
        OpenProblem p;
        p.status = status;
        p.path = name;
        p.message = "volume file '" + PrintablePath(name) + "' is not volume " + std::to_string(i) +
                    " of this set";
        return p;
    };
    // First the volumes the opening reads (header, sub-header, first descriptor block),
    // then, by the end the sub-header records, the ones the data reaches.
    const std::uint64_t opening = std::min<std::uint64_t>(
        std::uint64_t{FIRST_DATA_OFFSET} / volumeSize, VOLUME_INDEX_LIMIT - 1);
    for (std::uint32_t i = 1; i <= opening; ++i) {
        if (std::optional<OpenProblem> p = check(i)) {
            return p;
        }
    }
    std::array<char, 8> bytes{};
    if (!ReadSetBytes(path, volumeSize, kEndOffset, bytes.data(), 8)) {
        return std::nullopt;
    }
    const auto end = static_cast<std::int64_t>(LoadLE64(bytes.data()));
    const std::uint64_t last =
        end <= 0 ? 0
                 : std::min<std::uint64_t>(static_cast<std::uint64_t>(end) / volumeSize,
                                           VOLUME_INDEX_LIMIT - 1);
    for (auto i = static_cast<std::uint32_t>(opening + 1); i <= last; ++i) {
        if (std::optional<OpenProblem> p = check(i)) {
            return p;
        }
    }
    return MissingAfterFullVolume(nullptr, path, volumeSize, status);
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

bool OpenArchiveForReading(CKestArchive& archive, const std::string& path, OpenProblem& problem) {
    if (std::optional<OpenProblem> p = ReadProblem(path)) {
        problem = std::move(*p);
        problem.status = KEST_NOT_ARCHIVE;
        problem.message = "cannot open " + PrintablePath(path) + ": " + problem.message;
        return false;
    }
    const std::uint32_t volumeSize = VolumeSizeOf(path);
    const int s = archive.OpenArchiveFile(path.c_str(), 1);
    if (s == 0 && volumeSize != 0) {
        if (std::optional<OpenProblem> p = CheckVolumes(archive, path, volumeSize)) {
            (void)archive.Close(); // read only: nothing to lose
            problem = std::move(*p);
            problem.message = PrintablePath(path) + ": " + problem.message;
            return false;
        }
    }
    if (s == 0) {
        return true;
    }
    if (archive.IsOpen() != 0) {
        (void)archive.Close(); // read only: nothing to lose
    }
    if (volumeSize != 0) {
        if (std::optional<OpenProblem> p = FindMissingVolume(path, s)) {
            problem = std::move(*p);
            problem.message = PrintablePath(path) + ": " + problem.message;
            return false;
        }
    }
    problem = {};
    problem.status = s;
    problem.path = path;
    problem.message = "cannot open " + PrintablePath(path) + ": " + StatusText(s);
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

std::optional<std::string> StubProblem(const std::string& path) {
    if (std::optional<OpenProblem> p = ReadProblem(path)) {
        return p->message;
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
    return platform::PrintableText(Display(one));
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
