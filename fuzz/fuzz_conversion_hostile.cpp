// Arbitrary bytes as the source of a conversion, run through the public conversion call.
// Proves that a hostile source makes the conversion fail cleanly (no destination, no
// temporary copy left) or succeed with a destination that verifies sound and holds
// exactly the job tables of the source (the first completed entry of each table's name),
// byte for byte.
#include "archive/ArchiveVerify.h"
#include "archive/CKestArchive.h"
#include "fuzz/FuzzHelpers.h"
#include "ops/ArchiveTest.h"
#include "ops/JobConversion.h"
#include "ops/JobTables.h"
#include "packager/CLongFileDescriptor.h"
#include "platform/FileSystem.h"
#include "platform/Prompt.h"
#include "platform/Status.h"
#include "support/DeclinePrompts.h"
#include "support/TestSupport.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using kest::fuzz::Check;

// The raw bytes of an entry, read block by block until its recorded size; nothing
// when it does not read whole.
std::optional<std::vector<char>> Contents(kest::CLongFileDescriptor& entry) {
    kest::LONG_FILE_DATA info{};
    std::vector<char> bytes;
    bool whole = entry.GetFileInfo(&info) == kest::KEST_OK;
    std::vector<char> block(32768);
    while (whole && bytes.size() < info.file_size) {
        std::uint32_t produced = 0;
        whole = entry.ReadCompressedBlock(block.data(), 32768, produced) == kest::KEST_OK &&
                produced != 0 && produced <= info.file_size - bytes.size();
        bytes.insert(bytes.end(), block.data(), block.data() + (whole ? produced : 0));
    }
    (void)entry.Close(); // read only: nothing to lose
    if (!whole) {
        return std::nullopt;
    }
    return bytes;
}

// The entry named `name` that a look-up finds, read whole.
std::optional<std::vector<char>> ByName(kest::CKestArchive& archive, const std::string& name) {
    kest::CLongFileDescriptor entry(&archive);
    if (entry.Open(name.c_str()) != kest::KEST_OK) {
        return std::nullopt;
    }
    return Contents(entry);
}

// The source's tables: per table, the first entry of its name among the completed ones
// (an entry whose data area is too short for its record was never completed by its
// writer, and a conversion does not take it), as the verification pass meets them.
struct Place {
    std::uint32_t block = 0;
    std::uint8_t slot = 0;
};
std::vector<std::optional<Place>> SourceTables(kest::CKestArchive& archive) {
    std::vector<std::optional<Place>> tables(kest::kJobTableCount);
    kest::ArchiveVerifyOptions options;
    options.visitor = [&tables](const kest::ArchiveEntryInfo& e) {
        const int t = e.hasName ? kest::JobTableIndex(e.name) : -1;
        if (t >= 0 && !tables[static_cast<std::size_t>(t)]) {
            tables[static_cast<std::size_t>(t)] = Place{e.blockIndex, e.slot};
        }
    };
    kest::ArchiveVerifyReport report;
    (void)kest::VerifyArchive(&archive, options, report); // a converted source is sound
    return tables;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kest::test::DeclineEverything decline;
    static kest::test::ScratchDir dir;
    static const std::string source = dir / "source.bin";
    static const std::string destination = dir / "converted.bin";
    static const std::string temp = dir / "temp";
    kest::platform::SetPromptHandler(&decline);
    if (size > (1u << 20)) {
        return 0;
    }
    (void)kest::platform::MakeDirectory(temp);
    (void)kest::platform::RemoveFile(destination);
    if (!kest::test::WriteFileBytes(source, std::vector<std::uint8_t>(data, data + size))) {
        kest::fuzz::Fail("cannot write the source");
    }
    kest::JobConversionOptions options;
    options.source = source;
    options.destination = destination;
    options.tempDirectory = temp;
    options.workerCount = 1;
    options.declineMediaPrompts = true;
    options.handleInterrupts = false;
    options.reraiseSignal = false;
    const kest::JobConversionResult result = kest::RunJobConversion(options, {});

    for (std::string_view name : kest::kJobTableNames) {
        Check(!kest::platform::PathExists(kest::JobTableCopyPath(temp, name)),
              "a temporary copy is left behind");
    }
    if (result.exitCode != kest::kJobExitSuccess) {
        Check(!result.message.empty(), "a failed conversion says nothing");
        Check(!kest::platform::PathExists(destination), "a failed conversion left a destination");
        return 0;
    }
    kest::CKestArchive in;
    kest::CKestArchive out;
    Check(out.OpenArchiveFile(destination.c_str(), 1) == kest::KEST_OK,
          "the converted archive does not open");
    kest::ArchiveVerifyReport report;
    Check(kest::TestArchive(&out, report) == kest::KEST_OK, "the converted archive is damaged");
    Check(in.OpenArchiveFile(source.c_str(), 1) == kest::KEST_OK || in.IsOpen() != 0,
          "a source that converted does not open");
    const auto tables = SourceTables(in);
    for (std::size_t t = 0; t < kest::kJobTableCount; ++t) {
        std::optional<std::vector<char>> before;
        if (tables[t]) {
            kest::CLongFileDescriptor entry(&in);
            Check(entry.Open(tables[t]->block, tables[t]->slot) == kest::KEST_OK,
                  "a table of a converted source does not open");
            before = Contents(entry);
            Check(before.has_value(), "a table of a converted source does not read");
        }
        const auto after = ByName(out, std::string(kest::kJobTableNames[t]));
        Check(before.has_value() == after.has_value() && (!before || *before == *after),
              "Corruption! a job table differs from the source's");
    }
    (void)in.Close();  // read only: nothing to lose
    (void)out.Close(); // read only: nothing to lose
    return 0;
}
