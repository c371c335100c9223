// Runs a program as a child process and collects its exit code and output,
// for tests that check the real travik binary byte for byte.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kest::test {

struct ProcessResult {
    int exitCode = -1; // -1 when the program could not be run or was killed
    std::string out;
    std::string err;
};

// `env` entries ("NAME=value") are added to (or replace in) the environment.
// Standard input is /dev/null.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {},
                         const std::string& workingDirectory = {});

} // namespace kest::test
