// The process entry of travik as a function, so that tests can run it with a
// start-up step of their own.
#pragma once

#include "ops/JobConversion.h"

#include <string>

namespace travik {

// Exit codes of the tool (the library's conversion codes).
enum ExitCode : int {
    kExitSuccess = kest::kJobExitSuccess,
    kExitUsage = kest::kJobExitUsage,
    kExitSourceNotFound = kest::kJobExitSourceNotFound,
    kExitNoTempDirectory = kest::kJobExitNoTempDirectory,
    kExitSourceNotArchive = kest::kJobExitSourceNotArchive,
    kExitExtractFailed = kest::kJobExitExtractFailed,
    kExitWriteFailed = kest::kJobExitWriteFailed,
    kExitAddFailed = kest::kJobExitAddFailed,
    kExitStartupFailed = kest::kJobExitStartupFailed,
    kExitBadDestination = kest::kJobExitBadDestination,
    kExitNoSpace = kest::kJobExitNoSpace,
    kExitInterrupted = kest::kJobExitInterrupted,
};

struct StartupHooks {
    // The start-up step (the framework initialisation); false ends the run with
    // the fatal message and exit 8.
    bool (*initialize)() = nullptr;
};

int RunTravik(int argc, char** argv, const StartupHooks& hooks);

// The conversion proper (run lock, start-of-run cleanup, locating the source
// and the run itself), printed as travik prints it. Returns the exit code.
int RunConversion(const std::string& source, const std::string& destination,
                  const std::string& tempDir);

} // namespace travik
