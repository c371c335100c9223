// Arbitrary bytes salvaged as a damaged archive; the first byte chooses the options.
// Proves that salvage ends on every input, and that what it writes is an archive whose
// every entry tests sound and is, record and blocks, a run of the input's own bytes
// (an entry kept in part: its blocks are).
#include "archive/CKestArchive.h"
#include "archive/LongFileData.h"
#include "fuzz/FuzzHelpers.h"
#include "fuzz/SalvageCheck.h"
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
using kest::fuzz::CheckWritten;
using kest::fuzz::Fail;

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
    Check(kest::fuzz::ReadBytes(in) == input, "the source was changed");
    (void)kest::platform::RemoveFile(out);
    return 0;
}
