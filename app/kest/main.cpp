// kest: list, test, extract, create, compare, convert and salvage job archives.
//
// kest's own options, the table of its commands (each declares its options at the
// end of its own file, Command.h) and the dispatch to the one that was chosen.
// Exit codes: the table kExitCodes, shown in `kest --help`.
#include "Command.h"
#include "Kest.h"
#include "Open.h"

#include "platform/LibraryInfo.h"
#include "platform/Startup.h"

#include <exception>
#include <string>
#include <variant>

namespace {

using namespace kest::cli;

std::string VersionText() {
    return std::string("kest ") + kest::LibraryVersion();
}

constexpr const char* kExitCodes =
    "A command's options: kest help COMMAND (or kest COMMAND --help).\n\n"
    "Exit codes:\n"
    "  0  success\n"
    "  1  usage error\n"
    "  2  test found damage, compare found a difference, or salvage lost entries\n"
    "  3  an archive could not be opened or is not an archive (salvage: nothing readable)\n"
    "  4  a file could not be read or written (also: extract kept existing files\n"
    "     without -k and without a terminal to ask)\n"
    "  5  convert: at least one file was not converted\n";

const Command kVersionCommand{"version", "Print the library's version", [](OptionSet&) -> Run {
                                  return [](const Context&) {
                                      Out(VersionText() + "\n");
                                      return static_cast<int>(kExitOk);
                                  };
                              }};

// In the order `kest --help` lists them.
const Command* const kCommands[] = {
    &kListCommand,    &kInfoCommand,    &kTestCommand,    &kExtractCommand, &kCreateCommand,
    &kCompareCommand, &kConvertCommand, &kSalvageCommand, &kVersionCommand,
};

int Main(int argc, char** argv) {
    if (!kest::platform::InitializeApplication()) {
        Error("cannot initialise the program");
        return kExitFileError;
    }
    InstallMediaPrompts();
    CommandLine line("kest: look inside, test, extract, create, compare and convert job archives "
                     "(.bin files of the Kest archive format).",
                     "kest");
    line.VersionFlag("--version", VersionText, "Print the library's version and exit");
    Context ctx;
    line.Global().Flag("-q,--quiet", ctx.quiet, "No progress line, even on a terminal");
    for (const Command* command : kCommands) {
        line.Add(*command);
    }
    line.Footer(kExitCodes);
    std::variant<int, Run> chosen = line.Parse(argc, argv);
    if (const int* rc = std::get_if<int>(&chosen)) {
        return *rc;
    }
    return std::get<Run>(chosen)(ctx);
}

} // namespace

int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        // Only allocation failures and the like get here; the library itself throws nothing.
        Error(e.what());
        return kExitFileError;
    }
}
