// The inputs of a new archive, examined before anything is written (ops/Create.h).
//
// Internal to the create workflow: the scan of the command line's files and folders
// (folders recursively, in a stable order, links to folders not followed) and the check
// that no two entry names meet.
#pragma once

#include "ops/Create.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kest::ops::create {

struct Input {
    std::string local; // path to read
    std::string entry; // name in the archive, backslash-separated
    std::uint64_t size = 0;
};

// Tells each issue to the report and the observer as it is met.
class Notices {
public:
    Notices(CreateReport& report, const CreateObserver& observer)
        : report_(report), observer_(observer) {}
    void Tell(CreateNotice notice);
    // Tells the issue that ends the run and keeps it as the report's failure.
    void Fail(CreateNotice notice);
    CreateReport& Report() { return report_; }

private:
    CreateReport& report_;
    const CreateObserver& observer_;
};

// Everything the request names, examined before anything is written.
class InputScan {
public:
    explicit InputScan(Notices& notices) : notices_(notices) {}

    std::vector<Input> inputs;
    std::uint64_t total = 0;
    bool failed = false;  // an input was refused or could not be read
    bool badName = false; // an input name cannot be stored

    // One file of the request: `local` is what to read, `entry` its entry name ("" for
    // the base folder itself).
    void Add(const std::string& local, const std::string& entry);

private:
    void Refuse(const std::string& local, const char* why, int error);
    void AddFile(const std::string& local, const std::string& entry);
    void AddDirectory(const std::string& local, const std::string& entry);

    Notices& notices_;
};

bool IsAbsolute(const std::string& path);
// "a/./b" -> "a\b"; "." and "./" -> "" (the base folder itself); nothing when the name
// leaves the base folder ("..").
std::optional<std::string> EntryName(const std::string& file);

// Entry names meet without regard to A-Z case: every clash among the inputs, each once.
std::vector<NameClash> FindClashes(const std::vector<Input>& inputs);

} // namespace kest::ops::create
