// kest: list, test, extract, create, compare, convert and salvage job archives.
//
// The command line is parsed with CLI11; each command is a function of its own
// (Kest.h). Before CLI11 sees the arguments, the word that names the command is
// looked at (CommandWord): `kest help CMD`, a mistyped command (with a
// suggestion) and an archive given before the command get their own answers.
// Exit codes: the table kExitCodes, shown in `kest --help`.
#include "CmdSalvage.h"
#include "Kest.h"
#include "Open.h"

#include "platform/LibraryInfo.h"
#include "platform/Startup.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

int Main(int argc, char** argv) {
    if (!kest::platform::InitializeApplication()) {
        Error("cannot initialise the program");
        return kExitFileError;
    }
    InstallMediaPrompts();
    CLI::App app{"kest: look inside, test, extract, create, compare and convert job archives "
                 "(.bin files of the Kest archive format).",
                 "kest"};
    app.set_version_flag("--version", VersionText, "Print the library's version and exit");
    app.require_subcommand(1);
    // Paths may begin with a slash on Windows too (Wine, MSYS): options are -x and --x only.
    app.allow_windows_style_options(false);
    Context ctx;
    app.add_flag("-q,--quiet", ctx.quiet, "No progress line, even on a terminal");
    app.fallthrough();

    ListOptions list;
    auto* listCmd = app.add_subcommand("list", "One line per entry, totals at the end");
    listCmd->add_option("ARCHIVE", list.archive, "The archive (any storage form)")->required();
    listCmd->add_flag("--all", list.all, "Also list deleted entries");
    listCmd->add_flag("--json", list.json, "One JSON document (schema 1)");

    InfoOptions info;
    auto* infoCmd = app.add_subcommand(
        "info", "Storage form, header, sub-header, descriptor blocks and volume files");
    infoCmd->add_option("ARCHIVE", info.archive, "The archive")->required();
    infoCmd->add_flag("--json", info.json, "One JSON document (schema 1)");

    TestOptions test;
    auto* testCmd =
        app.add_subcommand("test", "Verify the structure and decode every block of every entry");
    testCmd->add_option("ARCHIVE", test.archives, "The archives")->required();
    testCmd->add_flag("--json", test.json, "One JSON document (schema 1)");

    ExtractOptions extract;
    auto* extractCmd = app.add_subcommand(
        "extract", "Extract entries with their attributes and times (all without a pattern)");
    extractCmd->add_option("ARCHIVE", extract.archive, "The archive")->required();
    extractCmd->add_option("PATTERN", extract.patterns,
                           "Entry names to extract (? and * match; \\ or / between parts)");
    extractCmd->add_option("-o,--output", extract.directory,
                           "Directory to extract into (default: the current one)");
    extractCmd->add_flag("--stdout", extract.toStdout,
                         "Write the bytes of the matching entries to standard output");
    auto* overwriteFlag = extractCmd->add_flag(
        "-y,--overwrite", extract.overwrite,
        "Replace existing files (only regular files; the old one stays if an entry fails)");
    extractCmd
        ->add_flag("-k,--keep", extract.keep, "Keep existing files without asking or naming them")
        ->excludes(overwriteFlag);
    extractCmd->add_flag("-v,--verbose", extract.verbose, "Name each file as it is written");
    extractCmd->add_flag(
        "--json", extract.json,
        "One JSON document (schema 1): each file written, kept, refused or failed");

    CreateOptions create;
    auto* createCmd =
        app.add_subcommand("create", "Create an archive from files and folders (recursively)");
    createCmd->add_option("ARCHIVE", create.archive, "The archive to create")->required();
    createCmd
        ->add_option("PATH", create.files,
                     "Files and folders, relative to the base directory (folders recursively)")
        ->required();
    createCmd->add_option("-C,--directory", create.baseDirectory,
                          "Base directory of the PATH arguments (default: the current one)");
    createCmd
        ->add_option_function<std::string>(
            "--volume-size",
            [&create](const std::string& v) {
                create.volumeSizeText = v;
                create.volumeSizeGiven = true;
            },
            "Split the archive into volumes of at most SIZE bytes (suffix k, M, G: times 1024, "
            "1024^2, 1024^3)")
        ->type_name("SIZE");
    createCmd->add_flag("--sfx", create.sfx, "Create a self-extracting archive");
    createCmd->add_option("--stub", create.stub, "The stub program of --sfx")
        ->check(CLI::ExistingFile);
    createCmd
        ->add_option("--version-string", create.versionStrings,
                     "KEY=VALUE stamped into the stub's version resource (one per option; "
                     "repeat the option for more)")
        ->type_name("KEY=VALUE")
        ->allow_extra_args(false);
    createCmd->add_flag("-v,--verbose", create.verbose, "Name each file as it is stored");
    createCmd->add_flag("--json", create.json,
                        "One JSON document of the result on standard output (schema 1)");

    CompareOptions compare;
    auto* compareCmd = app.add_subcommand(
        "compare", "Check that a converted archive holds every job table of the source");
    compareCmd->add_option("SOURCE", compare.source, "The job file before conversion")->required();
    compareCmd->add_option("CONVERTED", compare.converted, "The converted job file")->required();
    compareCmd->add_flag("--json", compare.json, "One JSON document (schema 1)");

    ConvertOptions convert;
    auto* convertCmd =
        app.add_subcommand("convert", "Convert job files as travik does, several at once");
    convertCmd->add_option("SOURCE", convert.sources, "The job files")->required();
    auto* outOpt = convertCmd->add_option("-o,--output", convert.outDirectory,
                                          "Directory for the converted files");
    auto* inPlaceOpt =
        convertCmd->add_flag("--in-place", convert.inPlace, "Replace every source by its result");
    outOpt->excludes(inPlaceOpt);
    convertCmd
        ->add_option("-j,--jobs", convert.jobs,
                     "Files converted at once (default: the processors available)")
        ->check(CLI::Range(1, 1024));
    convertCmd->add_flag("--json", convert.json,
                         "One JSON document (schema 1): each file's outcome");

    SalvageCliOptions salvage;
    auto* salvageCmd = app.add_subcommand(
        "salvage", "Copy every sound entry of a damaged archive into a new one; name the rest");
    salvageCmd->add_option("SOURCE", salvage.source, "The damaged archive (never changed)")
        ->required();
    salvageCmd->add_option("DEST", salvage.destination, "The new plain archive")->required();
    salvageCmd->add_flag("--partial", salvage.partial,
                         "Keep the sound blocks ahead of a bad one, as NAME.partial");
    salvageCmd->add_flag("--all", salvage.all, "Keep every entry of a name, not only the first");
    salvageCmd->add_flag("--deleted", salvage.deleted, "Recover deleted entries too");
    salvageCmd->add_flag("--overwrite", salvage.overwrite, "Replace DEST if it exists");
    salvageCmd->add_flag("--json", salvage.json, "One JSON document (schema 1)");
    salvageCmd->footer("Exit codes: 0 every entry recovered whole, 2 some lost, 3 nothing reads "
                       "as an archive, 4 DEST refused or not written.");

    auto* versionCmd = app.add_subcommand("version", "Print the library's version");

    // Set after the commands: a command made later would copy it into its own help.
    app.footer(kExitCodes);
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

    if (convertCmd->parsed() && convert.outDirectory.empty() && !convert.inPlace) {
        Error("convert: give -o OUTDIR or --in-place");
        return kExitUsage;
    }
    if (createCmd->parsed() && !create.stub.empty() && !create.sfx) {
        Error("create: --stub needs --sfx");
        return kExitUsage;
    }
    if (createCmd->parsed() && !create.stub.empty()) {
        if (const std::optional<std::string> why = StubProblem(create.stub)) {
            Error("create: --stub " + PrintablePath(create.stub) + ": " + *why);
            return kExitFileError;
        }
    }
    if (extractCmd->parsed() && extract.toStdout && extractCmd->count("--output") > 0) {
        Error("extract: --stdout and -o exclude each other");
        return kExitUsage;
    }

    if (versionCmd->parsed()) {
        Out(VersionText() + "\n");
        return kExitOk;
    }
    if (listCmd->parsed()) {
        return RunList(ctx, list);
    }
    if (infoCmd->parsed()) {
        return RunInfo(ctx, info);
    }
    if (testCmd->parsed()) {
        return RunTest(ctx, test);
    }
    if (extractCmd->parsed()) {
        return RunExtract(ctx, extract);
    }
    if (createCmd->parsed()) {
        return RunCreate(ctx, create);
    }
    if (compareCmd->parsed()) {
        return RunCompare(ctx, compare);
    }
    if (convertCmd->parsed()) {
        return RunConvert(ctx, convert);
    }
    if (salvageCmd->parsed()) {
        return RunSalvage(ctx, salvage);
    }
    return kExitUsage;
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
