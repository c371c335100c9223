// Helpers of the tests that run the real kest binary.
#pragma once

#include "support/JobArchive.h"
#include "support/Process.h"
#include "support/TestSupport.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kest::test {

// kest with `args`, in `cwd` when given.
inline ProcessResult Kest(const std::vector<std::string>& args, const std::string& cwd = {},
                          const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{KEST_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, env, cwd);
}

// Parses kest's standard output as JSON; a null document when it does not parse.
inline nlohmann::json ParseJson(const std::string& text) {
    return nlohmann::json::parse(text, nullptr, false);
}

// A job-table-like entry with distinct times and contents.
inline JobEntry TestEntry(const std::string& name, std::size_t size, std::uint32_t seed,
                          BlockForm form = BlockForm::Current) {
    JobEntry e;
    e.name = name;
    e.contents = TableLikeBytes(size, seed);
    e.form = form;
    e.creation = 132000000000000000ULL + seed * 1000003ULL;
    e.lastAccess = e.creation + 5000000000ULL + 17;
    e.lastWrite = e.creation + 2000000000ULL + 3;
    e.attributes = 0x20;
    return e;
}

} // namespace kest::test
