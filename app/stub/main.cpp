// The self-extracting stub: a Windows console program that extracts the archive
// behind itself. Everything but finding its own path and knowing its console is in
// RunSfx (SfxRun.h).
#include "app/stub/SfxRun.h"
#include "platform/SfxHost.h"
#include "platform/Startup.h"
#include "platform/TerminalInput.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The streams are binary (InitializeApplication): lines get their CR here.
void Write(std::FILE* stream, std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            out.push_back('\r');
        }
        out.push_back(text[i]);
    }
    std::fwrite(out.data(), 1, out.size(), stream);
    std::fflush(stream);
}

} // namespace

// The default terminate handler prints the demangled type of an escaped exception,
// which links the whole demangler (some 50 KB). Nothing escapes here (the library
// throws nothing out of its calls), so the plain one does.
namespace __gnu_cxx {
void __verbose_terminate_handler() {
    std::abort();
}
} // namespace __gnu_cxx

int main(int argc, char** argv) {
    using namespace kest::sfx_stub;
    // For the binary streams and the error mode it sets; the stub has no message of its own
    // for the code-page check the result reports.
    (void)kest::platform::InitializeApplication();
    SfxIo io;
    io.out = [](std::string_view text) { Write(stdout, text); };
    io.err = [](std::string_view text) { Write(stderr, text); };
    io.readLine = kest::platform::ReadStandardInputLine;
    io.consoleInput = kest::platform::StandardInputIsConsole();
    io.outputIsConsole = kest::platform::StandardOutputIsConsole();

    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    SfxArguments parsed;
    std::string usageError;
    std::string pathError;
    int rc = kSfxExitOk;
    const std::string self = kest::platform::OwnProgramPath(pathError);
    if (!ParseSfxArguments(arguments, parsed, usageError)) {
        io.err("Error: " + usageError + "\n\n" + SfxUsage("this program"));
        rc = kSfxExitUsage;
    } else if (self.empty()) {
        io.err("Error: " + pathError + "\n");
        rc = kSfxExitNoArchive;
    } else {
        rc = RunSfx(self, parsed, io);
    }
    // Started by a double click, the window would close with the result unread.
    if (io.consoleInput && kest::platform::ConsoleIsOwnedAlone() && !parsed.yes && !parsed.quiet) {
        io.out("\nPress any key to close this window.");
        kest::platform::WaitForKeyPress();
        io.out("\n");
    }
    return rc;
}
