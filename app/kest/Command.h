// kest's commands and the small interface through which each declares its options.
//
// A command is a name, a one-line summary and a function that declares its options
// into an OptionSet and returns the run that uses them. Each command writes that
// declaration beside its own code (the block "options" at the end of its Cmd*.cpp);
// main.cpp lists the commands in the order the help shows them. The command-line
// library is compiled in one file only (Options.cpp), behind CommandLine below.
#pragma once

#include "Kest.h"

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace kest::cli {

// One declared option, to refine right after declaring it. Valid while its CommandLine
// lives, which is also while the command runs.
class Option {
public:
    Option& Required();
    // Giving both is a usage error.
    Option& Excludes(const Option& other);
    // The word shown for the value in the help ("SIZE").
    Option& TypeName(const std::string& name);
    // The value must name an existing file.
    Option& ExistingFile();
    // The value must be a number from low to high.
    Option& Range(int low, int high);
    // One value per occurrence: `--opt A B` takes only A (repeat the option for more).
    Option& OneValuePerOption();
    // After parsing: the option was given at least once.
    bool Given() const;

private:
    friend class OptionSet;
    explicit Option(CLI::Option* option) : option_(option) {}
    CLI::Option* option_;
};

// The options of one command (or kest's own). Names are "-x,--long" for an option and a
// plain word ("ARCHIVE") for a positional argument, in the order they are given.
class OptionSet {
public:
    Option Flag(const std::string& names, bool& target, const std::string& help);
    Option Value(const std::string& names, std::string& target, const std::string& help);
    Option Value(const std::string& names, int& target, const std::string& help);
    Option Values(const std::string& names, std::vector<std::string>& target,
                  const std::string& help);
    // A value handed to `take` as it is parsed.
    Option Call(const std::string& names, std::function<void(const std::string&)> take,
                const std::string& help);
    // Text shown at the end of the command's help.
    void Footer(const std::string& text);

private:
    friend class CommandLine;
    explicit OptionSet(CLI::App* app) : app_(app) {}
    CLI::App* app_;
};

// What a command does once its options are parsed; its result is kest's exit code.
using Run = std::function<int(const Context&)>;

struct Command {
    const char* name;
    const char* summary;
    // Declares the options and returns the run reading them (the run owns their storage).
    Run (*declare)(OptionSet& options);
};

// The commands, each defined at the end of its own file.
extern const Command kListCommand;
extern const Command kInfoCommand;
extern const Command kTestCommand;
extern const Command kExtractCommand;
extern const Command kCreateCommand;
extern const Command kCompareCommand;
extern const Command kConvertCommand;
extern const Command kSalvageCommand;

// The whole command line: kest's own options, its commands, the parse.
class CommandLine {
public:
    CommandLine(const std::string& description, const std::string& program);
    ~CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // The program's own options (given before the command).
    OptionSet& Global();
    void VersionFlag(const std::string& names, std::function<std::string()> text,
                     const std::string& help);
    void Add(const Command& command);
    // Text shown at the end of the top-level help only, never in a command's.
    void Footer(const std::string& text);

    // Parses the arguments: the chosen command's run, or the exit code when the run ends
    // here (help and version printed, a usage error reported).
    std::variant<int, Run> Parse(int argc, char** argv);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace kest::cli
