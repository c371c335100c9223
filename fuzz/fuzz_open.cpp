// The commands' opening of an archive through the one opener: arbitrary bytes as a plain file, a
// volume set (a volume missing, of another set or cut short), a stub or a container, and a
// folder, a FIFO or nothing at the path, opened with the options the input picks.
// Proves that the open ends (a FIFO is never opened), that its result is the one its details
// hold and says success exactly when the archive is open, that each failure names the real file
// (the path itself, or the volume at fault: never a volume that is there and of the set), that
// a read-only open changes no file, and that a damaged chain stays open only when asked.
//
// Input: byte 0 picks the form (bits 0-2: plain, volume set, stub, container, folder, FIFO,
// nothing; 7 is plain) and the options (bit 3 writable, bit 4 decline prompts, bit 5 check the
// volumes, bit 6 keep a damaged chain); byte 1 the volume size (512 x (1 + bits 0-3)) and the
// damage (bits 4-5: none, a volume missing, one of another set, one cut to half); byte 2 the
// damaged volume (never the first); the rest is the file (the archive without its volume
// header for a set, a stub or a container).
#include "fuzz/FuzzHelpers.h"
#include "media/CVolumeSet.h"
#include "ops/Open.h"
#include "platform/Bytes.h"
#include "platform/FileSystem.h"
#include "platform/Prompt.h"
#include "platform/Status.h"
#include "support/Container.h"
#include "support/DeclinePrompts.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using kest::fuzz::Check;
using kest::ops::OpenRefusal;

constexpr std::uint32_t kMaxVolumes = 16;
constexpr std::uint32_t kSetId = 0x5151;

enum class Form { Plain, Volumes, Stub, Container, Folder, Fifo, Nothing };
enum class Damage { None, Missing, OtherSet, CutShort };

struct Made {
    std::vector<std::string> names; // every file written, volume 0 first
    std::vector<std::vector<std::uint8_t>> files;
    std::uint32_t damaged = 0; // the damaged volume, 0 for none
    Damage damage = Damage::None;
};

void Write(Made& made, const std::string& name, std::vector<std::uint8_t> bytes) {
    if (!kest::test::WriteFileBytes(name, bytes)) {
        kest::fuzz::Fail("cannot write a file");
    }
    made.names.push_back(name);
    made.files.push_back(std::move(bytes));
}

// The logical bytes cut into volume files named after `first`, one of them damaged.
void WriteSet(Made& made, const std::string& first, const std::uint8_t* data, std::size_t size) {
    const std::uint32_t volumeSize = 512u * (1u + (data[0] & 15u));
    made.damage = static_cast<Damage>((data[0] >> 4) & 3u);
    std::vector<std::uint8_t> logical(data + 2, data + size);
    logical.resize(std::min<std::size_t>(logical.size(), kMaxVolumes * volumeSize));
    if (logical.size() >= 792) {
        kest::StoreLE32(logical.data() + 788, volumeSize); // the archive header's volume size
    }
    const auto volumes = static_cast<std::uint32_t>(
        std::max<std::size_t>(1, (logical.size() + volumeSize - 1) / volumeSize));
    made.damaged = volumes > 1 ? 1 + data[1] % (volumes - 1) : 0;
    if (made.damaged == 0) {
        made.damage = Damage::None;
    }
    for (std::uint32_t v = 0; v < volumes; ++v) {
        const bool damaged = v == made.damaged && made.damage != Damage::None;
        if (damaged && made.damage == Damage::Missing) {
            continue;
        }
        const std::size_t from = std::size_t{v} * volumeSize;
        const std::size_t n = std::min<std::size_t>(volumeSize, logical.size() - from);
        std::vector<std::uint8_t> file(12 + n);
        kest::StoreLE16(file.data(), 0x00F1);
        kest::StoreLE32(file.data() + 2,
                        damaged && made.damage == Damage::OtherSet ? kSetId + 1 : kSetId);
        kest::StoreLE16(file.data() + 6, static_cast<std::uint16_t>(v));
        kest::StoreLE32(file.data() + 8, volumeSize);
        std::copy_n(logical.begin() + static_cast<std::ptrdiff_t>(from), n, file.begin() + 12);
        if (damaged && made.damage == Damage::CutShort) {
            file.resize(12 + n / 2);
        }
        Write(made, v == 0 ? first : kest::VolumeFileName(first, v), std::move(file));
    }
}

// Whether `path` names volume `volume` of the set of `first` (as written or as shown, with
// one separator between its folder and its name).
bool IsVolume(const std::string& path, const std::string& first, std::uint32_t volume) {
    std::string name = volume == 0 ? first : kest::VolumeFileName(first, volume);
    if (path == name) {
        return true;
    }
    const std::size_t twice = name.find("//");
    return twice != std::string::npos && path == name.erase(twice, 1);
}

void CheckFailure(const kest::ops::OpenedArchive& opened, Form form, const Made& made,
                  const std::string& path) {
    const kest::platform::Result& r = opened.result;
    Check(!r.path.empty(), "a failed open names no file");
    if (form == Form::Folder || form == Form::Fifo || form == Form::Nothing) {
        Check(opened.refusal == (form == Form::Folder ? OpenRefusal::Directory
                                 : form == Form::Fifo ? OpenRefusal::Pipe
                                                      : OpenRefusal::NotFound),
              "a folder, a FIFO or a missing file was refused as something else");
    }
    switch (opened.refusal) {
    case OpenRefusal::None:
        kest::fuzz::Fail("a failed open gives no refusal");
    case OpenRefusal::NotFound:
        Check(form == Form::Nothing && r.path == path, "a file that is there was not found");
        break;
    case OpenRefusal::Directory:
        Check(form == Form::Folder && r.path == path, "a file was taken for a folder");
        break;
    case OpenRefusal::Pipe:
        Check(form == Form::Fifo && r.path == path, "a file was taken for a FIFO");
        break;
    case OpenRefusal::MissingVolume:
        // Any file whose volume header names a set may miss its volumes.
        Check(IsVolume(r.path, path, opened.volume) && opened.volume != 0 &&
                  !std::filesystem::exists(kest::VolumeFileName(path, opened.volume)),
              "a volume that is there was called missing");
        break;
    case OpenRefusal::WrongVolume:
        Check(form == Form::Volumes && IsVolume(r.path, path, opened.volume) &&
                  opened.volume == made.damaged && made.damage == Damage::OtherSet,
              "a sound volume was called wrong");
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kest::test::DeclineEverything decline;
    static kest::test::ScratchDir dir;
    static const std::string path = dir / "job.bin";
    kest::platform::SetPromptHandler(&decline);
    if (size < 1 || size > (64u << 10)) {
        return 0;
    }
    const std::uint8_t choice = data[0];
    const Form form = (choice & 7) == 7 ? Form::Plain : static_cast<Form>(choice & 7);
    ++data;
    --size;

    // Nothing of an earlier run answers for this one.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    for (std::uint32_t v = 1; v < kMaxVolumes; ++v) {
        (void)kest::platform::RemoveFile(kest::VolumeFileName(path, v));
    }
    Made made;
    const std::vector<std::uint8_t> rest(data, data + size);
    switch (form) {
    case Form::Plain:
        Write(made, path, rest);
        break;
    case Form::Volumes:
        if (size < 2) {
            return 0;
        }
        WriteSet(made, path, data, size);
        break;
    case Form::Stub:
        Write(made, path,
              kest::test::WrapInStub(kest::test::BuildContainer({{"KEDATA", rest, 0, 1}}), 2));
        break;
    case Form::Container:
        Write(made, path, kest::test::BuildContainer({{"KEDATA", rest, 0, 1}}));
        break;
    case Form::Folder:
        std::filesystem::create_directory(path);
        break;
    case Form::Fifo:
        if (::mkfifo(path.c_str(), 0600) != 0) {
            kest::fuzz::Fail("cannot make the FIFO");
        }
        break;
    case Form::Nothing:
        break;
    }

    kest::ops::OpenRequest request;
    request.path = path;
    request.writable = (choice & 0x08) != 0;
    request.declinePrompts = (choice & 0x10) != 0;
    request.checkVolumes = (choice & 0x20) != 0;
    request.keepDamagedChain = (choice & 0x40) != 0;
    kest::ops::OpenedArchive opened;
    const kest::platform::Result result = kest::ops::OpenArchive(request, opened);
    Check(result.status == opened.result.status && result.path == opened.result.path &&
              result.systemError == opened.result.systemError,
          "the open's result is not the one its details hold");
    Check(result.Ok() == (opened.archive.IsOpen() != 0), "success and an open archive disagree");
    Check(opened.path == path, "the details name another path");
    if (result.Ok()) {
        Check(opened.refusal == OpenRefusal::None, "a successful open gives a refusal");
        Check(request.keepDamagedChain || opened.chainStatus == 0,
              "a damaged chain stayed open without being asked");
        opened.Close();
    } else {
        CheckFailure(opened, form, made, path);
    }
    if (!request.writable) {
        for (std::size_t i = 0; i < made.names.size(); ++i) {
            Check(kest::fuzz::ReadBytes(made.names[i]) == made.files[i],
                  "a read-only open changed a file");
        }
    }
    return 0;
}
