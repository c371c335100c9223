// The process entry of travik as a function, so that tests can run it with a
// start-up step of their own.
#pragma once

#include <string>

namespace travik {

// Exit codes of the tool.
enum ExitCode : int {
    kExitSuccess = 0,
    kExitUsage = 1,
    kExitSourceNotFound = 2,
    kExitNoTempDirectory = 3,
    kExitSourceNotArchive = 4,
    kExitExtractFailed = 5,
    kExitWriteFailed = 6,
    kExitAddFailed = 7,
    kExitStartupFailed = 8,
};

struct StartupHooks {
    // The start-up step (the framework initialisation); false ends the run with
    // the fatal message and exit 8.
    bool (*initialize)() = nullptr;
};

int RunTravik(int argc, char** argv, const StartupHooks& hooks);

// The conversion proper, after the source has been located. Returns the exit
// code.
int RunConversion(const std::string& source, const std::string& destination,
                  const std::string& tempDir);

} // namespace travik
