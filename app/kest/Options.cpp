// The command line of kest: the one file that compiles the command-line library.
//
// Before CLI11 sees the arguments, the word that names the command is looked at
// (CommandWord): `kest help CMD`, a mistyped command (with a suggestion) and an
// archive given before the command get their own answers.
#include "Command.h"
#include "Open.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace kest::cli {

Option& Option::Required() {
    option_->required();
    return *this;
}

Option& Option::Excludes(const Option& other) {
    option_->excludes(other.option_);
    return *this;
}

Option& Option::TypeName(const std::string& name) {
    option_->type_name(name);
    return *this;
}

Option& Option::ExistingFile() {
    option_->check(CLI::ExistingFile);
    return *this;
}

Option& Option::Range(int low, int high) {
    option_->check(CLI::Range(low, high));
    return *this;
}

Option& Option::OneValuePerOption() {
    option_->allow_extra_args(false);
    return *this;
}

bool Option::Given() const {
    return option_->count() > 0;
}

Option OptionSet::Flag(const std::string& names, bool& target, const std::string& help) {
    return Option(app_->add_flag(names, target, help));
}

Option OptionSet::Value(const std::string& names, std::string& target, const std::string& help) {
    return Option(app_->add_option(names, target, help));
}

Option OptionSet::Value(const std::string& names, int& target, const std::string& help) {
    return Option(app_->add_option(names, target, help));
}

Option OptionSet::Values(const std::string& names, std::vector<std::string>& target,
                         const std::string& help) {
    return Option(app_->add_option(names, target, help));
}

Option OptionSet::Call(const std::string& names, std::function<void(const std::string&)> take,
                       const std::string& help) {
    return Option(app_->add_option_function<std::string>(names, std::move(take), help));
}

void OptionSet::Footer(const std::string& text) {
    app_->footer(text);
}

namespace {

// Edit distance with transposition (optimal string alignment), for suggestions.
std::size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The command a mistyped word most likely meant: the only one it begins, else the
// nearest within two edits (and fewer edits than the word has letters).
std::optional<std::string> Suggestion(std::string_view word,
                                      const std::vector<std::string>& names) {
    std::optional<std::string> prefixed;
    int prefixes = 0;
    for (const std::string& n : names) {
        if (word.size() >= 2 && n.rfind(word, 0) == 0) {
            prefixed = n;
            ++prefixes;
        }
    }
    if (prefixes == 1) {
        return prefixed;
    }
    std::optional<std::string> best;
    std::size_t bestDistance = 3;
    for (const std::string& n : names) {
        const std::size_t dist = EditDistance(word, n);
        if (dist < bestDistance && dist < word.size()) {
            best = n;
            bestDistance = dist;
        }
    }
    return best;
}

// The first argument that is not an option of kest itself: the command's place.
std::optional<int> CommandWord(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") {
            return i + 1 < argc ? std::optional<int>(i + 1) : std::nullopt;
        }
        if (a.empty() || a[0] != '-') {
            return i;
        }
    }
    return std::nullopt;
}

// Answers for the command word that CLI11 would only call an extra argument: `help`,
// an unknown word (with the command it resembles), an archive before its command. An
// exit code when the run ends here; `kest help CMD` becomes `kest CMD --help` in `args`.
std::optional<int> CheckCommandWord(CLI::App& app, int argc, char** argv,
                                    std::vector<char*>& args) {
    const std::optional<int> at = CommandWord(argc, argv);
    if (!at) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands({})) {
        names.push_back(sub->get_name());
    }
    auto known = [&](std::string_view w) {
        return std::find(names.begin(), names.end(), w) != names.end();
    };
    const std::string word = argv[*at];
    if (known(word)) {
        return std::nullopt;
    }
    auto unknown = [&](const std::string& w) {
        std::string text = "'" + PrintablePath(w) + "' is not a command";
        if (const auto s = Suggestion(w, names)) {
            text += "; did you mean '" + *s + "'?";
        }
        Error(text + " (kest --help lists the commands)");
        return kExitUsage;
    };
    if (word == "help") {
        if (*at + 1 >= argc) {
            Out(app.help());
            return kExitOk;
        }
        const std::string topic = argv[*at + 1];
        if (!known(topic)) {
            return unknown(topic);
        }
        static char helpFlag[] = "--help";
        args.assign(argv, argv + *at);
        args.push_back(argv[*at + 1]);
        args.push_back(helpFlag);
        return std::nullopt;
    }
    for (int i = *at + 1; i < argc; ++i) {
        if (known(argv[i])) {
            Error("the command comes first: kest " + std::string(argv[i]) + " " +
                  PrintablePath(word) + " ...");
            return kExitUsage;
        }
    }
    return unknown(word);
}

} // namespace

struct CommandLine::Parts {
    CLI::App app;
    OptionSet global{&app};
    std::vector<std::pair<CLI::App*, Run>> commands;
    std::string footer;

    Parts(const std::string& description, const std::string& program) : app(description, program) {}
};

CommandLine::CommandLine(const std::string& description, const std::string& program)
    : parts_(std::make_unique<Parts>(description, program)) {
    CLI::App& app = parts_->app;
    app.require_subcommand(1);
    // Paths may begin with a slash on Windows too (Wine, MSYS): options are -x and --x only.
    app.allow_windows_style_options(false);
    app.fallthrough();
}

CommandLine::~CommandLine() = default;

OptionSet& CommandLine::Global() {
    return parts_->global;
}

void CommandLine::VersionFlag(const std::string& names, std::function<std::string()> text,
                              const std::string& help) {
    parts_->app.set_version_flag(names, std::move(text), help);
}

void CommandLine::Add(const Command& command) {
    CLI::App* sub = parts_->app.add_subcommand(command.name, command.summary);
    OptionSet options(sub);
    parts_->commands.emplace_back(sub, command.declare(options));
}

void CommandLine::Footer(const std::string& text) {
    parts_->footer = text;
}

std::variant<int, Run> CommandLine::Parse(int argc, char** argv) {
    CLI::App& app = parts_->app;
    // Set after the commands: a command made later would copy it into its own help.
    app.footer(parts_->footer);
    std::vector<char*> args(argv, argv + argc);
    if (const std::optional<int> rc = CheckCommandWord(app, argc, argv, args)) {
        return *rc;
    }
    try {
        app.parse(static_cast<int>(args.size()), args.data());
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }
    for (auto& [sub, run] : parts_->commands) {
        if (sub->parsed()) {
            return std::move(run);
        }
    }
    return kExitUsage;
}

} // namespace kest::cli
