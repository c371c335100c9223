#include "app/Travik.h"

#include "app/PathText.h"
#include "app/Print.h"
#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "platform/Startup.h"
#include "platform/Text.h"

#include <string>

namespace travik {

namespace {

constexpr std::string_view kUsage[] = {
    "Updates an exported Norvane Job .bin file to 6.9 SP3 compatibility.\r\n\r\n",
    "Travik.exe source destination\r\n\r\n",
    "If the destination file already exists, it will be overwritten.\r\n\r\n",
    "The destination file name may be the same as the source,\r\n",
    "in this case an in-place conversion will be performed.\r\n",
};

} // namespace

int RunTravik(int argc, char** argv, const StartupHooks& hooks) {
    if (argc < 3) {
        for (std::string_view s : kUsage) {
            Out(s);
        }
        kest::platform::FlushStdout();
        return kExitUsage;
    }
    const std::string source = argv[1];
    const std::string destination = argv[2];

    bool (*initialize)() =
        hooks.initialize != nullptr ? hooks.initialize : &kest::platform::InitializeApplication;
    if (!initialize()) {
        kest::platform::WriteStderr("Fatal Error: MFC initialization failed\n");
        kest::platform::FlushStderr();
        return kExitStartupFailed;
    }

    const kest::platform::TempDirectory temp = kest::platform::GetTempDirectory();
    if (!temp.error.empty() || temp.path.empty()) {
        Printf("Error: no usable temporary directory (%s)\n\a",
               temp.error.empty() ? "none reported" : temp.error.c_str());
        kest::platform::FlushStdout();
        return kExitNoTempDirectory;
    }
    const std::string tempDir = StripTrailingSeparators(temp.path);

    // From here on the library's run: the run lock, the start-of-run cleanup,
    // locating the source, and the conversion.
    const int rc = RunConversion(source, destination, tempDir);
    kest::platform::FlushStdout();
    return rc;
}

} // namespace travik
