// The self-extracting stub's list (-l) and test (-t) of arbitrary bytes behind the program, run
// natively through the stub's own run function.
// Proves that both end with one of the stub's exit codes on every input, that an archive the
// test calls sound also lists without a damaged entry, and that nothing either prints holds a
// control byte other than the line end.
//
// Input: byte 0 picks the form (bits 0-1: the rest as the program file itself, or as the entry
// "KEDATA" of a container behind an "MZ" stub as the stub writer lays it out, or of a bare
// container: an archive without its volume header) and quiet (bit 2).
#include "app/stub/SfxRun.h"
#include "fuzz/FuzzHelpers.h"
#include "platform/Prompt.h"
#include "support/Container.h"
#include "support/DeclinePrompts.h"
#include "support/TestSupport.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kest::fuzz::Check;
namespace sfx = kest::sfx_stub;

struct Console {
    std::string out;
    std::string err;
    sfx::SfxIo io;
    Console() {
        io.out = [this](std::string_view t) { out += t; };
        io.err = [this](std::string_view t) { err += t; };
        io.readLine = [](std::string&) { return false; };
    }
};

void CheckPrintable(const std::string& text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        Check(b == '\n' || (b >= 0x20 && b != 0x7f), "the stub printed a control byte");
    }
}

int Run(const std::string& program, sfx::SfxMode mode, bool quiet) {
    Console console;
    sfx::SfxArguments arguments;
    arguments.mode = mode;
    arguments.quiet = quiet;
    const int code = sfx::RunSfx(program, arguments, console.io);
    Check(code == sfx::kSfxExitOk || code == sfx::kSfxExitNoArchive || code == sfx::kSfxExitEntries,
          "the stub's list or test gave another exit code");
    CheckPrintable(console.out);
    CheckPrintable(console.err);
    return code;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kest::test::ScratchDir dir;
    static kest::test::DeclineEverything decline;
    static const std::string program = dir / "setup.exe";
    kest::platform::SetPromptHandler(&decline);
    if (size < 1 || size > (64u << 10)) {
        return 0;
    }
    const std::uint8_t choice = data[0];
    std::vector<std::uint8_t> body(data + 1, data + size);
    switch (choice & 3) {
    case 1:
        body = kest::test::WrapInStub(kest::test::BuildContainer({{"KEDATA", body, 0, 1}}), 1);
        break;
    case 2:
        body = kest::test::BuildContainer({{"KEDATA", body, 0, 1}});
        break;
    default:
        break;
    }
    if (!kest::test::WriteFileBytes(program, body)) {
        kest::fuzz::Fail("cannot write the program file");
    }
    const bool quiet = (choice & 4) != 0;
    const int listed = Run(program, sfx::SfxMode::List, quiet);
    const int tested = Run(program, sfx::SfxMode::Test, quiet);
    Check(tested != sfx::kSfxExitOk || listed == sfx::kSfxExitOk,
          "an archive that tests sound lists a damaged entry");
    return 0;
}
