// Salvage of a volume set: the input as an archive's bytes cut into volume files in a scratch
// folder, one of them missing, cut short or from another set as the input also picks.
// Proves that salvage ends on every set and leaves its files as they were, that what it writes
// is an archive whose every entry tests sound and is, record and blocks, a run of the set's
// bytes (an entry kept in part: its blocks are), and that a volume missing between two present
// ones is reported missing by its file name.
//
// Input: byte 0 picks the options (bit 0 partial, bit 1 duplicates, bit 2 deleted); byte 1 the
// volume size (512 bytes x (1 + bits 0-3)) and the damage (bits 4-5: none, a volume missing, a
// volume cut to half, a volume of another set); byte 2 the damaged volume (never the first);
// the rest is the archive behind its volume header, whose archive header is given the set's
// volume size.
#include "fuzz/FuzzHelpers.h"
#include "fuzz/SalvageCheck.h"
#include "media/CVolumeSet.h"
#include "ops/Salvage.h"
#include "platform/Bytes.h"
#include "platform/FileSystem.h"
#include "platform/Prompt.h"
#include "platform/Status.h"
#include "support/DeclinePrompts.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using kest::fuzz::Check;

constexpr std::size_t kMaxVolumes = 32;
constexpr std::uint32_t kSetId = 0x5151;

enum class Damage { None, Missing, CutShort, OtherSet };

// A volume's file name joins its folder with a second separator; reports show it with one.
std::string OneSeparator(std::string name) {
    const std::size_t twice = name.find("//");
    if (twice != std::string::npos) {
        name.erase(twice, 1);
    }
    return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kest::test::DeclineEverything decline;
    static kest::test::ScratchDir dir;
    static const std::string first = dir / "set.bin";
    static const std::string out = dir / "out.bin";
    kest::platform::SetPromptHandler(&decline);
    if (size < 3) {
        return 0;
    }
    kest::SalvageOptions options;
    options.partial = (data[0] & 1) != 0;
    options.keepDuplicates = (data[0] & 2) != 0;
    options.recoverDeleted = (data[0] & 4) != 0;
    options.overwrite = true;
    const std::uint32_t volumeSize = 512u * (1u + (data[1] & 15u));
    const auto damage = static_cast<Damage>((data[1] >> 4) & 3u);
    std::vector<std::uint8_t> logical(data + 3, data + size);
    logical.resize(std::min<std::size_t>(logical.size(), kMaxVolumes * volumeSize));
    if (logical.size() >= 792) {
        kest::StoreLE32(logical.data() + 788, volumeSize); // the archive header's volume size
    }
    const std::size_t volumes =
        std::max<std::size_t>(1, (logical.size() + volumeSize - 1) / volumeSize);
    const std::size_t damaged = volumes > 1 ? 1 + data[2] % (volumes - 1) : 0;

    // The set's files, and none left of an earlier run's longer set.
    std::vector<std::string> names;
    std::vector<std::vector<std::uint8_t>> files;
    for (std::size_t v = 0; v < kMaxVolumes; ++v) {
        const std::string name =
            v == 0 ? first : kest::VolumeFileName(first, static_cast<std::uint32_t>(v));
        (void)kest::platform::RemoveFile(name);
        if (v >= volumes || (v == damaged && damage == Damage::Missing && damaged != 0)) {
            continue;
        }
        const std::size_t from = v * volumeSize;
        const std::size_t n =
            std::min<std::size_t>(volumeSize, logical.size() - std::min(from, logical.size()));
        std::vector<std::uint8_t> file(12 + n);
        kest::StoreLE16(file.data(), 0x00F1);
        kest::StoreLE32(file.data() + 2, v == damaged && damage == Damage::OtherSet && damaged != 0
                                             ? kSetId + 1
                                             : kSetId);
        kest::StoreLE16(file.data() + 6, static_cast<std::uint16_t>(v));
        kest::StoreLE32(file.data() + 8, volumeSize);
        std::copy(logical.begin() + static_cast<long>(from),
                  logical.begin() + static_cast<long>(from + n), file.begin() + 12);
        if (v == damaged && damage == Damage::CutShort && damaged != 0) {
            file.resize(12 + n / 2);
        }
        if (!kest::test::WriteFileBytes(name, file)) {
            kest::fuzz::Fail("cannot write a volume file");
        }
        names.push_back(name);
        files.push_back(std::move(file));
    }

    kest::SalvageRequest request;
    request.source = first;
    request.destination = out;
    request.options = options;
    const kest::SalvageReport report = kest::ops::Salvage(request);
    const int s = report.result.status;
    if (s == kest::KEST_OK) {
        Check(report.written, "a salvage that succeeded wrote nothing");
        Check(report.recovered + report.partial == report.writtenEntries, "counts disagree");
        kest::fuzz::CheckWritten(out, logical, report);
    } else {
        Check(s == kest::KEST_NOT_ARCHIVE, "a salvage of readable volumes failed");
        Check(!report.written, "a failed salvage says it wrote");
    }
    if (damage == Damage::Missing && damaged != 0 && damaged + 1 < volumes) {
        const std::string missing =
            OneSeparator(kest::VolumeFileName(first, static_cast<std::uint32_t>(damaged)));
        Check(std::find(report.missingVolumes.begin(), report.missingVolumes.end(), missing) !=
                  report.missingVolumes.end(),
              "a volume missing between two others was not reported");
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        Check(kest::fuzz::ReadBytes(names[i]) == files[i], "a volume file was changed");
    }
    (void)kest::platform::RemoveFile(out);
    return 0;
}
