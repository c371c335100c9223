// Arbitrary bytes as a plain archive file, opened read-only: every entry is
// enumerated and each descriptor's data area is read through a descriptor
// handle. Proves that no file makes the archive layer loop, read outside a
// buffer or allocate without bound; every failure must end in a status.
#include "archive/CKestArchive.h"
#include "archive/CKestDescriptor.h"
#include "archive/CKestFindFile.h"
#include "fuzz/FuzzHelpers.h"
#include "platform/Prompt.h"
#include "platform/Status.h"
#include "support/DeclinePrompts.h"
#include "support/TestSupport.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kest::fuzz::Fail;

// More entries than any input of a few megabytes can hold: reaching it means
// the enumeration does not end.
constexpr std::size_t kEntryLimit = 1u << 20;

void ReadDataArea(kest::CKestArchive& archive, std::uint32_t block, std::uint8_t slot) {
    kest::CKestDescriptor handle(&archive);
    if (handle.Open(block, slot) != kest::KEST_OK) {
        return;
    }
    std::array<char, 4096> chunk{};
    std::uint32_t remaining = handle.GetSize();
    while (remaining > 0) {
        const std::uint32_t count =
            remaining < chunk.size() ? remaining : static_cast<std::uint32_t>(chunk.size());
        if (handle.Read(chunk.data(), count) != kest::KEST_OK) {
            break; // the storage ends before the recorded size: a status, not a crash
        }
        remaining -= count;
    }
    if (handle.Close() != kest::KEST_OK) { // read-only: nothing is written
        Fail("Close on a read-only archive failed");
    }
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
    // Entries named by the search, read through descriptor handles.
    kest::CKestFindFile finder(&archive);
    std::size_t entries = 0;
    std::string firstName;
    for (int status = finder.FindFirstFileA(nullptr); status == kest::KEST_OK;
         status = finder.FindNextFileA()) {
        if (++entries > kEntryLimit) {
            Fail("enumeration does not end");
        }
        if (entries == 1) {
            firstName = finder.GetFoundName();
        }
        ReadDataArea(archive, finder.GetFoundBlockIndex(), finder.GetFoundSlot());
    }
    // A search by name runs the comparison over every entry ahead of the match.
    if (!firstName.empty()) {
        if (finder.FindFirstFileA(firstName.c_str()) != kest::KEST_OK) {
            Fail("an entry just enumerated is not found by its name");
        }
    }
    // Every slot the loaded chain counts, whatever its type.
    for (std::uint32_t block = 0; block < archive.GetBlockCount(); ++block) {
        for (unsigned slot = 0; slot < kest::DESCRIPTORS_PER_BLOCK; ++slot) {
            std::int64_t offset = 0;
            if (archive.GetDescriptorOffset(block, static_cast<std::uint8_t>(slot), offset) !=
                kest::KEST_OK) {
                break;
            }
            ReadDataArea(archive, block, static_cast<std::uint8_t>(slot));
        }
    }
    (void)archive.Close(); // read only: nothing to lose
    return 0;
}
