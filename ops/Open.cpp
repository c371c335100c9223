#include "ops/Open.h"

#include "media/ArchiveHeader.h"
#include "media/CVolumeSet.h"
#include "platform/Bytes.h"
#include "platform/FileSystem.h"
#include "platform/Prompt.h"
#include "platform/Status.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace kest::ops {

namespace {

// Where the sub-header records the end of the archive's data.
constexpr std::int64_t kEndOffset =
    SUB_HEADER_OFFSET + std::int64_t{offsetof(ARCHIVE_SUB_HEADER, end_offset)};

constexpr const char* kOpen = "open";

VolumeProblem MissingVolume(const std::string& path, std::uint32_t index, int status) {
    return {platform::Result::Failure(status, 0, VolumeFileName(path, index), kOpen),
            OpenRefusal::MissingVolume, index};
}

VolumeProblem WrongVolume(const std::string& name, std::uint32_t index, int status) {
    return {platform::Result::Failure(status, 0, name, kOpen), OpenRefusal::WrongVolume, index};
}

// Why `path` cannot be read as a file, or nothing when it can. The kind is looked at
// first: opening a pipe could wait, and Windows calls a folder "access denied".
std::optional<std::pair<OpenRefusal, platform::Result>> ReadProblem(const std::string& path) {
    auto refuse = [&](OpenRefusal why, int err) {
        return std::pair{why, platform::Result::Failure(KEST_NOT_ARCHIVE, err, path, kOpen)};
    };
    const platform::PathKind kind = platform::GetPathKind(path);
    switch (kind) {
    case platform::PathKind::Directory:
        return refuse(OpenRefusal::Directory, 0);
    case platform::PathKind::Device:
        return refuse(OpenRefusal::Device, 0);
    case platform::PathKind::Pipe:
        return refuse(OpenRefusal::Pipe, 0);
    case platform::PathKind::Socket:
        return refuse(OpenRefusal::Socket, 0);
    case platform::PathKind::Other:
        return refuse(OpenRefusal::NotRegular, 0);
    default:
        break;
    }
    platform::File f;
    if (!f.Open(path, platform::Access::Read, platform::Share::Read,
                platform::Disposition::OpenExisting)) {
        return refuse(kind == platform::PathKind::Missing ? OpenRefusal::NotFound
                                                          : OpenRefusal::Unreadable,
                      f.LastError());
    }
    return std::nullopt;
}

// A volume is filled to the volume size only when the set goes on after it (a set
// whose data ends on a volume boundary gets a header-only volume next), so the first
// volume after the run of volumes present whose predecessor is full is one the set
// needs. Finds the volume the sub-header's end position cannot show: it records where
// the last data area begins, not where it ends.
// With `archive`, a volume that is not at its name is read through it first, so the
// media prompt may still find it; without, the volume files alone are looked at.
std::optional<VolumeProblem> MissingAfterFullVolume(CKestArchive* archive, const std::string& path,
                                                    std::uint32_t volumeSize, int status) {
    for (std::uint32_t i = 0; i + 1 < VOLUME_INDEX_LIMIT; ++i) {
        const std::string name = i == 0 ? path : VolumeFileName(path, i);
        platform::File f;
        std::uint64_t size = 0;
        if (!f.Open(name, platform::Access::Read, platform::Share::Read,
                    platform::Disposition::OpenExisting) ||
            !f.Size(size)) {
            return std::nullopt; // said by the checks before, or not a volume of ours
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
std::optional<VolumeProblem> CheckVolumes(CKestArchive& archive, const std::string& path,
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
            return present ? WrongVolume(name, i, KEST_READ_FAILED)
                           : MissingVolume(path, i, KEST_READ_FAILED);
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

void CloseIfOpen(CKestArchive& archive) {
    if (archive.IsOpen() != 0) {
        (void)archive.Close(); // a failed open, or a caller done reading: nothing to report
    }
}

platform::Result Fail(CKestArchive& archive, OpenDetails& details, OpenRefusal refusal,
                      platform::Result result, std::uint32_t volume = 0) {
    CloseIfOpen(archive);
    details.refusal = refusal;
    details.volume = volume;
    details.result = std::move(result);
    return details.result;
}

platform::Result Fail(CKestArchive& archive, OpenDetails& details, VolumeProblem problem) {
    return Fail(archive, details, problem.refusal, std::move(problem.result), problem.volume);
}

} // namespace

void OpenedArchive::Close() {
    CloseIfOpen(archive);
}

platform::Result CheckReadableFile(const std::string& path, OpenRefusal& refusal) {
    if (auto problem = ReadProblem(path)) {
        refusal = problem->first;
        return std::move(problem->second);
    }
    refusal = OpenRefusal::None;
    return platform::Result::Success();
}

std::optional<VolumeProblem> FindMissingVolume(const std::string& path, int status) {
    const std::optional<VOLUME_HEADER> first = ReadVolumeHeader(path);
    if (!first || first->volume_size == 0) {
        return std::nullopt;
    }
    const std::uint32_t volumeSize = first->volume_size;
    // Volume i is there and carries its index and the set's identifier.
    auto check = [&](std::uint32_t i) -> std::optional<VolumeProblem> {
        const std::string name = VolumeFileName(path, i);
        if (!platform::PathExists(name)) {
            return MissingVolume(path, i, status);
        }
        const std::optional<VOLUME_HEADER> h = ReadVolumeHeader(name);
        if (h && h->volume_index == i && h->set_id == first->set_id) {
            return std::nullopt;
        }
        return WrongVolume(name, i, status);
    };
    // First the volumes the opening reads (header, sub-header, first descriptor block),
    // then, by the end the sub-header records, the ones the data reaches.
    const std::uint64_t opening = std::min<std::uint64_t>(
        std::uint64_t{FIRST_DATA_OFFSET} / volumeSize, VOLUME_INDEX_LIMIT - 1);
    for (std::uint32_t i = 1; i <= opening; ++i) {
        if (std::optional<VolumeProblem> p = check(i)) {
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
        if (std::optional<VolumeProblem> p = check(i)) {
            return p;
        }
    }
    return MissingAfterFullVolume(nullptr, path, volumeSize, status);
}

platform::Result OpenArchive(const OpenRequest& request, CKestArchive& archive,
                             OpenDetails& details) {
    const std::string& path = request.path;
    details = OpenDetails{};
    details.path = path;
    if (auto problem = ReadProblem(path)) {
        return Fail(archive, details, problem->first, std::move(problem->second));
    }
    // The opener asks only on the calling thread.
    const platform::DecliningPromptScope declining(request.declinePrompts,
                                                   platform::PromptReach::Thread);
    const std::optional<VOLUME_HEADER> volumeHeader = ReadVolumeHeader(path);
    const std::uint32_t volumeSize = volumeHeader ? std::uint32_t{volumeHeader->volume_size} : 0;
    int s = archive.OpenArchiveFile(path.c_str(), request.writable ? 0 : 1);
    if (s != 0 && request.keepDamagedChain && archive.IsOpen() != 0) {
        details.chainStatus = s; // the caller reports the damage
        s = 0;
    }
    if (s == 0) {
        if (request.checkVolumes && volumeSize != 0) {
            if (std::optional<VolumeProblem> p = CheckVolumes(archive, path, volumeSize)) {
                return Fail(archive, details, std::move(*p));
            }
        }
        return details.result;
    }
    CloseIfOpen(archive);
    if (volumeSize != 0) {
        if (std::optional<VolumeProblem> p = FindMissingVolume(path, s)) {
            return Fail(archive, details, std::move(*p));
        }
    }
    // The library keeps where its open failed and the system's reason, if any.
    const platform::Result& cause = archive.LastResult();
    return Fail(archive, details, OpenRefusal::NotArchive,
                cause.Ok() ? platform::Result::Failure(s, 0, path, kOpen)
                           : platform::Result::Failure(
                                 s, cause.systemError, cause.path.empty() ? path : cause.path,
                                 cause.action.empty() ? kOpen : cause.action));
}

platform::Result OpenArchive(const OpenRequest& request, OpenedArchive& opened) {
    return OpenArchive(request, opened.archive, static_cast<OpenDetails&>(opened));
}

} // namespace kest::ops
