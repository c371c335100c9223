// Arbitrary bytes salvaged as a damaged archive; the first byte chooses the options.
// Proves that salvage ends on every input, and that what it writes is an archive whose
// every entry tests sound and is, record and blocks, a run of the input's own bytes
// (an entry kept in part: its blocks are).
#include "archive/CKestArchive.h"
#include "archive/LongFileData.h"
#include "fuzz/FuzzHelpers.h"
#include "ops/ArchiveTest.h"
#include "ops/Salvage.h"
#include "packager/CLongFileDescriptor.h"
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
using kest::fuzz::Fail;

bool Contains(const std::vector<std::uint8_t>& haystack, const std::uint8_t* needle,
              std::size_t n) {
    return std::search(haystack.begin(), haystack.end(), needle, needle + n) != haystack.end();
}

// Every entry of the written archive: sound, and made of the input's bytes.
void CheckWritten(const std::string& path, const std::vector<std::uint8_t>& input,
                  const kest::SalvageReport& report) {
    kest::CKestArchive archive;
    Check(archive.OpenArchiveFile(path.c_str(), 1) == kest::KEST_OK, "the output does not open");
    kest::ArchiveVerifyReport tested;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> places;
    Check(kest::TestArchive(&archive, tested,
                            [&](const kest::ArchiveEntryInfo& e) {
                                places.emplace_back(e.blockIndex, e.slot);
                            }) == kest::KEST_OK,
          "the output does not test sound");
    Check(places.size() == report.writtenEntries, "the output holds other entries than reported");
    const auto file = kest::test::ReadFileBytes(path);
    for (const auto& [block, slot] : places) {
        kest::CLongFileDescriptor entry(&archive);
        Check(entry.Open(block, slot) == kest::KEST_OK, "an output entry does not open");
        std::uint32_t size = 0;
        Check(entry.GetFileDataSize(size) == kest::KEST_OK, "no data size");
        kest::LONG_FILE_DATA record{};
        Check(entry.GetFileInfo(&record) == kest::KEST_OK, "no record");
        std::vector<std::uint8_t> blocks(size);
        Check(entry.SetFilePointer(0) == kest::KEST_OK &&
                  (size == 0 ||
                   entry.Read(reinterpret_cast<char*>(blocks.data()), size) == kest::KEST_OK),
              "the blocks do not read");
        const std::string name(record.name);
        const bool partial = name.size() > 8 && name.ends_with(kest::kSalvagePartialSuffix);
        if (!partial) {
            std::vector<std::uint8_t> area(sizeof record + blocks.size());
            kest::StoreRecord(area.data(), record);
            std::copy(blocks.begin(), blocks.end(), area.begin() + sizeof record);
            Check(Contains(input, area.data(), area.size()),
                  "an entry was written that is not in the input");
        } else {
            Check(Contains(input, blocks.data(), blocks.size()),
                  "a partial entry's blocks are not in the input");
        }
        (void)entry.Close(); // read only
    }
    (void)archive.Close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kest::test::DeclineEverything decline;
    static kest::test::ScratchDir dir;
    static const std::string in = dir / "input.bin";
    static const std::string out = dir / "out.bin";
    kest::platform::SetPromptHandler(&decline);
    if (size < 1) {
        return 0;
    }
    kest::SalvageOptions options;
    options.partial = (data[0] & 1) != 0;
    options.keepDuplicates = (data[0] & 2) != 0;
    options.recoverDeleted = (data[0] & 4) != 0;
    options.overwrite = true;
    const std::vector<std::uint8_t> input(data + 1, data + size);
    if (!kest::test::WriteFileBytes(in, input)) {
        Fail("cannot write the input file");
    }
    kest::SalvageRequest request;
    request.source = in;
    request.destination = out;
    request.options = options;
    const kest::SalvageReport report = kest::ops::Salvage(request);
    const int s = report.result.status;
    if (s == kest::KEST_OK) {
        Check(report.written, "a salvage that succeeded wrote nothing");
        Check(report.recovered + report.partial == report.writtenEntries, "counts disagree");
        CheckWritten(out, input, report);
    } else {
        Check(s == kest::KEST_NOT_ARCHIVE, "a salvage of readable bytes failed");
        Check(!report.written, "a failed salvage says it wrote");
    }
    Check(kest::test::ReadFileBytes(in) == input, "the source was changed");
    (void)kest::platform::RemoveFile(out);
    return 0;
}
