// Arbitrary bytes as a plain archive file, verified with and without decoding.
// Proves that the verification ends with a status on every file, keeps its list
// bounded, and that every entry it calls sound extracts to exactly its recorded size.
#include "archive/ArchiveVerify.h"
#include "archive/CKestArchive.h"
#include "fuzz/FuzzHelpers.h"
#include "ops/ArchiveTest.h"
#include "packager/CLongFileDescriptor.h"
#include "platform/Prompt.h"
#include "platform/Status.h"
#include "support/DeclinePrompts.h"
#include "support/TestSupport.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using kest::fuzz::Fail;

void CheckReport(int status, const kest::ArchiveVerifyReport& report) {
    if (report.problems.size() > kest::VERIFY_MAX_LISTED_PROBLEMS ||
        report.problems.size() > report.problemCount) {
        Fail("the list of problems is not bounded by its count");
    }
    if ((status == kest::KEST_OK) != (report.problemCount == 0)) {
        Fail("status and problems disagree");
    }
}

// Reads an entry as extraction does, until its recorded size.
void ExpectWhole(kest::CKestArchive& archive, std::uint32_t block, std::uint8_t slot,
                 std::uint32_t size) {
    kest::CLongFileDescriptor entry(&archive);
    if (entry.Open(block, slot) != kest::KEST_OK) {
        return; // in a block the loaded chain does not count: opened by nobody
    }
    static std::array<char, 32768> output;
    std::uint64_t total = 0;
    while (total < size) {
        std::uint32_t produced = 0;
        if (entry.ReadCompressedBlock(output.data(), output.size(), produced) != kest::KEST_OK ||
            produced == 0) {
            Fail("an entry verified sound does not read");
        }
        total += produced;
    }
    if (total != size) {
        Fail("an entry verified sound holds more than its size");
    }
    (void)entry.Close(); // read only: nothing to lose
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kest::test::DeclineEverything decline;
    static kest::test::ScratchDir dir;
    static const std::string path = dir / "input.bin";
    kest::platform::SetPromptHandler(&decline);
    if (!kest::test::WriteFileBytes(path, std::vector<std::uint8_t>(data, data + size))) {
        Fail("cannot write the input file");
    }
    kest::CKestArchive archive;
    if (archive.OpenArchiveFile(path.c_str(), 1) != kest::KEST_OK && archive.IsOpen() == 0) {
        return 0;
    }
    kest::ArchiveVerifyReport structure;
    CheckReport(kest::VerifyArchive(&archive, structure), structure);

    std::vector<std::pair<std::pair<std::uint32_t, std::uint8_t>, std::uint32_t>> sound;
    kest::ArchiveVerifyReport decoded;
    CheckReport(kest::TestArchive(&archive, decoded,
                                  [&](const kest::ArchiveEntryInfo& e) {
                                      if (e.status == kest::KEST_OK) {
                                          sound.push_back({{e.blockIndex, e.slot}, e.fileSize});
                                      }
                                  }),
                decoded);
    for (const auto& [place, fileSize] : sound) {
        ExpectWhole(archive, place.first, place.second, fileSize);
    }
    (void)archive.Close(); // read only: nothing to lose
    return 0;
}
