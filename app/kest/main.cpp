// kest: list, test, extract, create, compare and convert job archives.
//
// The command line is parsed with CLI11; each command is a function of its own
// (Kest.h). Exit codes: 0 success, 1 usage, 2 damage or difference, 3 not an
// archive, 4 a file could not be read or written, 5 files not converted.
#include "Kest.h"

#include "platform/LibraryInfo.h"
#include "platform/Startup.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

namespace {

using namespace kest::cli;

std::string VersionText() {
    return std::string("kest ") + kest::LibraryVersion();
}

constexpr const char* kExitCodes = "Exit codes:\n"
                                   "  0  success\n"
                                   "  1  usage error\n"
                                   "  2  test found damage, or compare found a difference\n"
                                   "  3  an archive could not be opened or is not an archive\n"
                                   "  4  a file could not be read or written\n"
                                   "  5  convert: at least one file was not converted\n";

int Main(int argc, char** argv) {
    if (!kest::platform::InitializeApplication()) {
        Error("cannot initialise the program");
        return kExitFileError;
    }
    CLI::App app{"kest: look inside, test, extract, create, compare and convert job archives "
                 "(.bin files of the Kest archive format).",
                 "kest"};
    app.footer(kExitCodes);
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

    CreateOptions create;
    auto* createCmd = app.add_subcommand("create", "Create an archive from files");
    createCmd->add_option("ARCHIVE", create.archive, "The archive to create")->required();
    createCmd->add_option("FILE", create.files, "Files, relative to the base directory")
        ->required();
    createCmd->add_option("-C,--directory", create.baseDirectory,
                          "Base directory of the FILE arguments (default: the current one)");
    createCmd
        ->add_option_function<std::uint64_t>(
            "--volume-size",
            [&create](const std::uint64_t& v) {
                create.volumeSize = v;
                create.volumeSizeGiven = true;
            },
            "Split the archive into volumes of at most BYTES bytes")
        ->type_name("BYTES")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{0xFFFFFFFFu}));
    createCmd->add_flag("--sfx", create.sfx, "Create a self-extracting archive");
    createCmd->add_option("--stub", create.stub, "The stub program of --sfx")
        ->check(CLI::ExistingFile);
    createCmd->add_option("--version-string", create.versionStrings,
                          "KEY=VALUE stamped into the stub's version resource (repeatable)");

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

    auto* versionCmd = app.add_subcommand("version", "Print the library's version");

    try {
        app.parse(argc, argv);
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
