#include "app/stub/SfxRun.h"

#include "archive/ArchiveVerify.h"
#include "archive/CKestArchive.h"
#include "ops/ArchiveTest.h"
#include "ops/Extraction.h"
#include "ops/Listing.h"
#include "ops/Open.h"
#include "packager/CFilePackager.h"
#include "platform/FileSystem.h"
#include "platform/Interrupt.h"
#include "platform/NotifyEvent.h"
#include "platform/PathParts.h"
#include "platform/Status.h"
#include "platform/Text.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kest::sfx_stub {

namespace {

// Files from this size on get a percentage while they are extracted.
constexpr std::uint32_t kProgressFrom = 1u << 20;
// Blocks between two progress signals (16 KiB to 32 KiB each).
constexpr int kProgressInterval = 8;

// What a status means to someone who runs the program.
std::string Describe(int status) {
    switch (status) {
    case KEST_WRITE_FAILED:
        return "the file could not be written in full (is the disk full?)";
    case KEST_READ_FAILED:
        return "the archive could not be read: it is damaged, cut short, or a volume is missing";
    case KEST_NOT_ARCHIVE:
        return "there is no archive behind this program";
    case KEST_BAD_VERSION:
        return "the archive was made by a newer version";
    case KEST_DECOMPRESS_FAILED:
        return "the stored data is damaged (a block does not decode)";
    case KEST_TOO_MUCH_DATA:
        return "the stored data is damaged (more data than the recorded size)";
    case KEST_OUTPUT_NOT_CREATED:
        return "the file could not be created";
    case KEST_ABORTED:
        return "aborted";
    default:
        return "the archive could not be read (status " + std::to_string(status) + ")";
    }
}

std::string Plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Every block decoded, every entry's raw bytes summed against its recorded size, in
// the library's one verification pass.
int RunTest(CKestArchive& archive, const SfxArguments& arguments, SfxIo& io) {
    std::uint32_t entries = 0;
    std::uint32_t failed = 0;
    ArchiveVerifyReport report;
    const int status = TestArchive(&archive, report, [&](const ArchiveEntryInfo& e) {
        ++entries;
        const std::string name = e.hasName ? platform::PrintableText(e.name)
                                           : "(entry " + std::to_string(e.blockIndex) + "/" +
                                                 std::to_string(e.slot) + ")";
        if (e.status == KEST_OK) {
            if (!arguments.quiet) {
                io.out("  OK      " + name + "\n");
            }
        } else {
            ++failed;
            io.out("  FAILED  " + name + ": " + Describe(e.status) + "\n");
        }
    });
    // Damage that belongs to no entry: the chain of descriptor blocks itself.
    bool chainDamaged = false;
    for (const ArchiveProblem& p : report.problems) {
        if (p.slot == VERIFY_NO_SLOT) {
            chainDamaged = true;
            io.err("The list of entries is damaged: " + p.text + "\n");
        }
    }
    // Damage to a slot that no entry shows (a used slot of an undefined type): named
    // by its place, since there is no name to give.
    bool slotDamaged = false;
    if (failed == 0) {
        for (const ArchiveProblem& p : report.problems) {
            if (p.slot != VERIFY_NO_SLOT && !p.hasName) {
                slotDamaged = true;
                io.err("Damaged descriptor " + std::to_string(p.blockIndex) + "/" +
                       std::to_string(p.slot) + ": " + p.text + "\n");
            }
        }
    }
    if (status != KEST_OK && failed == 0 && !chainDamaged && !slotDamaged) {
        io.err("The archive could not be tested: " + Describe(status) + "\n");
    }
    if (failed != 0) {
        io.err(Plural(failed, "entry", "entries") + " of " + std::to_string(entries) +
               " failed the test.\n");
    }
    if (status != KEST_OK) {
        return kSfxExitEntries;
    }
    if (!arguments.quiet) {
        io.out(Plural(entries, "entry", "entries") + " tested, all sound.\n");
    }
    return kSfxExitOk;
}

int RunList(CKestArchive& archive, const std::string& programPath, SfxIo& io) {
    ArchiveListing listing;
    const int status = ListArchive(archive, programPath, false, listing);
    for (const std::string& line : FormatListing(listing)) {
        io.out(line + "\n");
    }
    if (status != KEST_OK) {
        io.err("The list of entries is damaged: " + Describe(status) + "\n");
        return kSfxExitEntries;
    }
    for (const ListingEntry& e : listing.entries) {
        if (e.status != KEST_OK) {
            return kSfxExitEntries;
        }
    }
    return kSfxExitOk;
}

OverwriteAnswer AskOverwrite(SfxIo& io, const std::string& path) {
    for (;;) {
        io.out("Replace " + platform::PrintableText(path) + "?  [y]es, [n]o, [a]ll, n[o]ne: ");
        std::string line;
        if (!io.readLine(line)) {
            io.out("\n");
            return OverwriteAnswer::None; // no more answers: keep the rest
        }
        const std::string answer = platform::FoldAZ(line);
        if (answer == "y" || answer == "yes") {
            return OverwriteAnswer::Yes;
        }
        if (answer == "n" || answer == "no") {
            return OverwriteAnswer::No;
        }
        if (answer == "a" || answer == "all") {
            return OverwriteAnswer::All;
        }
        if (answer == "o" || answer == "none") {
            return OverwriteAnswer::None;
        }
    }
}

// Draws the percentage of the file in transfer while the library signals progress.
class ProgressLine {
public:
    ProgressLine(SfxIo& io, std::mutex& lock) : io_(io), lock_(lock) {}
    ~ProgressLine() { Stop(); }
    // Stop must be called while the packager given to Start still exists.
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void Start(CFilePackager& packager) {
        if (event_.Handle() == nullptr) {
            return; // no event: no progress, the extraction itself goes on
        }
        packager_ = &packager;
        (void)packager.SetAsyncNotify(
            event_.Handle(),
            kProgressInterval); // without notification there is only no progress line
        thread_ = std::thread([this] { Run(); });
    }
    void Stop() {
        if (thread_.joinable()) {
            done_ = true;
            event_.Signal();
            thread_.join();
            (void)packager_->StopNotification(); // only ends the notification
        }
    }
    // Called under the output lock before a line is written: the line drawn last is
    // overwritten.
    void ClearLocked() {
        if (drawn_ != 0) {
            io_.out("\r" + std::string(drawn_, ' ') + "\r");
            drawn_ = 0;
        }
    }

private:
    void Run() {
        while (!done_) {
            if (!event_.Wait(std::chrono::milliseconds(200)) || done_) {
                continue;
            }
            std::uint32_t total = 0;
            std::uint32_t remaining = 0;
            std::array<char, PACKAGER_MAX_PATH + 1> name{};
            (void)packager_->GetCurrentFileStatus(
                total, remaining, name.data()); // on failure total stays 0: nothing is drawn
            if (total < kProgressFrom) {
                continue;
            }
            const auto percent =
                static_cast<unsigned>((std::uint64_t{total - remaining} * 100) / total);
            const std::string text =
                "  " + platform::PrintableText(name.data()) + "  " + std::to_string(percent) + "%";
            std::lock_guard<std::mutex> guard(lock_);
            io_.out("\r" + text);
            drawn_ = text.size();
        }
    }

    SfxIo& io_;
    std::mutex& lock_;
    platform::NotifyEvent event_;
    CFilePackager* packager_ = nullptr;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::size_t drawn_ = 0;
};

// Why an entry was not extracted, for the person who runs the program.
std::string Problem(const ExtractEntryResult& r) {
    if (r.outcome == ExtractOutcome::Refused) {
        return "not extracted: " + platform::PrintableText(DescribeExtractProblem(r));
    }
    std::string text = Describe(r.result.status);
    if (r.failedBlock != 0) {
        text += " at block " + std::to_string(r.failedBlock);
    }
    if (r.result.systemError != 0) {
        text += ": " + platform::ErrorText(r.result.systemError);
    }
    return text + "; not written (a file already there is left as it was)";
}

// The run as the person at the console sees it: each file's line as it comes, the
// questions, the progress of a large file, and the kept files listed at the end.
class ExtractConsole final : public ops::ExtractObserver {
public:
    ExtractConsole(const SfxArguments& arguments, SfxIo& io)
        : arguments_(arguments), io_(io), progress_(io, outputLock_) {}

    void OnPackager(CFilePackager& packager) override {
        active_ = &packager;
        if (!arguments_.quiet && io_.outputIsConsole) {
            progress_.Start(packager);
        }
    }
    void OnPackagerDone(CFilePackager&) override {
        active_ = nullptr;
        progress_.Stop();
    }
    OverwriteAnswer AskOverwrite(const std::string& path, const LONG_FILE_DATA&) override {
        if (!io_.consoleInput || !io_.readLine) {
            return OverwriteAnswer::None; // nobody to ask: existing files are kept
        }
        std::lock_guard<std::mutex> guard(outputLock_);
        progress_.ClearLocked();
        return sfx_stub::AskOverwrite(io_, path);
    }
    void OnEntry(const ExtractEntryResult& r) override {
        std::lock_guard<std::mutex> guard(outputLock_);
        progress_.ClearLocked();
        switch (r.outcome) {
        case ExtractOutcome::Extracted:
            if (!arguments_.quiet) {
                io_.out("  " + platform::PrintableText(r.name) + "\n");
            }
            break;
        case ExtractOutcome::Kept:
            if (!arguments_.keep) {
                kept_.push_back(r.outputPath);
            }
            break;
        case ExtractOutcome::Refused:
        case ExtractOutcome::Failed:
            if (r.result.status != KEST_ABORTED) {
                io_.err(platform::PrintableText(r.name) + ": " + Problem(r) + "\n");
            }
            break;
        }
    }
    // From the interruption's watcher thread.
    void Abort() {
        if (CFilePackager* p = active_.load()) {
            p->AbortOperation();
        }
    }
    const std::vector<std::string>& Kept() const { return kept_; }

private:
    const SfxArguments& arguments_;
    SfxIo& io_;
    std::mutex outputLock_;
    ProgressLine progress_;
    std::atomic<CFilePackager*> active_{nullptr};
    std::vector<std::string> kept_; // listed at the end (not with -k)
};

// The lines after the files' and the exit code, from the run's report.
int ExtractEnd(const ops::ExtractReport& report, const std::vector<std::string>& kept,
               const std::string& shownTarget, const SfxArguments& arguments, SfxIo& io) {
    if (!kept.empty()) {
        io.out("Kept " + Plural(kept.size(), "existing file", "existing files") +
               " (not replaced):\n");
        for (const std::string& path : kept) {
            io.out("  " + platform::PrintableText(path) + "\n");
        }
    }
    const int status = report.result.status;
    if (status == KEST_ABORTED) {
        io.err("Extraction aborted.\n");
        return kSfxExitAborted;
    }
    if (status == KEST_OUTPUT_NOT_CREATED && report.Seen() == 0) {
        io.err("Cannot create the folder " + shownTarget + "\n");
        return kSfxExitEntries;
    }
    if (status != KEST_OK && report.failed == 0 && report.refused == 0) {
        io.err("The list of entries is damaged: " + Describe(status) + "\n");
    }
    if (!arguments.quiet || status != KEST_OK) {
        io.out(Plural(report.extracted, "file", "files") + " extracted to " + shownTarget + "\n");
    }
    if (status != KEST_OK) {
        if (report.failed + report.refused != 0) {
            io.err(Plural(report.failed + report.refused, "entry was", "entries were") +
                   " not extracted.\n");
        }
        return kSfxExitEntries;
    }
    return kSfxExitOk;
}

int RunExtract(CKestArchive& archive, const std::string& programPath, const SfxArguments& arguments,
               SfxIo& io) {
    ops::ExtractRequest request;
    request.archive = &archive;
    request.archivePath = programPath;
    request.targetDirectory = arguments.outputDirectory.empty() ? DefaultTargetFor(programPath)
                                                                : arguments.outputDirectory;
    request.overwrite = arguments.yes    ? OverwritePolicy::Always
                        : arguments.keep ? OverwritePolicy::Never
                                         : OverwritePolicy::Ask;
    request.recordEntries = false; // told one by one: memory does not grow with the entries
    const std::string shownTarget = platform::PrintableText(request.targetDirectory);
    if (!arguments.quiet) {
        io.out("Extracting to " + shownTarget + "\n");
    }
    ExtractConsole console(arguments, io);
    // Ctrl-C, Ctrl-Break, closing the window: the entry in transfer stops at its next
    // block, its new file is removed, and the program ends as the system ends it.
    platform::InterruptScope interrupts([&console] { console.Abort(); });
    const ops::ExtractReport report = ops::Extract(request, console);
    if (interrupts.Interrupted()) {
        io.err("Interrupted: the file in transfer was not written; later files were not "
               "extracted.\n");
        interrupts.Reraise();
        return kSfxExitAborted;
    }
    return ExtractEnd(report, console.Kept(), shownTarget, arguments, io);
}

} // namespace

bool ParseSfxArguments(const std::vector<std::string>& arguments, SfxArguments& parsed,
                       std::string& error) {
    parsed = SfxArguments{};
    bool modeGiven = false;
    auto setMode = [&](SfxMode mode, const std::string& option) {
        if (modeGiven && parsed.mode != mode) {
            error = "the option " + option + " cannot be combined with -l, -t or -o";
            return false;
        }
        modeGiven = true;
        parsed.mode = mode;
        return true;
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string a = arguments[i];
        // The long forms of the options that have them.
        if (a == "--overwrite") {
            a = "-y";
        } else if (a == "--keep") {
            a = "-k";
        } else if (a == "--help") {
            a = "-h";
        }
        if (a.size() != 2 || (a[0] != '-' && a[0] != '/')) {
            error = "unexpected argument \"" + a + "\"";
            return false;
        }
        switch (a[1] >= 'A' && a[1] <= 'Z' ? static_cast<char>(a[1] - 'A' + 'a') : a[1]) {
        case '?':
        case 'h':
            parsed.mode = SfxMode::Help;
            return true;
        case 'o':
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
                error = "the option -o needs a folder";
                return false;
            }
            if (!setMode(SfxMode::Extract, a)) {
                return false;
            }
            parsed.outputDirectory = arguments[++i];
            break;
        case 'l':
            if (!setMode(SfxMode::List, a)) {
                return false;
            }
            break;
        case 't':
            if (!setMode(SfxMode::Test, a)) {
                return false;
            }
            break;
        case 'y':
            parsed.yes = true;
            break;
        case 'k':
            parsed.keep = true;
            break;
        case 'q':
            parsed.quiet = true;
            break;
        default:
            error = "unknown option " + arguments[i];
            return false;
        }
    }
    if (parsed.yes && parsed.keep) {
        error = "the options -y (replace) and -k (keep) exclude each other";
        return false;
    }
    return true;
}

std::string SfxUsage(std::string_view programName) {
    const std::string name(programName);
    return "Self-extracting archive.\n"
           "\n"
           "Usage: " +
           name +
           " [-o DIR] [-y|-k] [-q]  extract every file\n"
           "       " +
           name +
           " -l                     list the files\n"
           "       " +
           name +
           " -t                     test the archive\n"
           "\n"
           "  -o DIR           extract into DIR (default: a folder named after this\n"
           "                   program, beside it)\n"
           "  -y, --overwrite  replace existing files without asking\n"
           "  -k, --keep       keep existing files without asking\n"
           "  -q               quiet: show only errors and questions\n"
           "  -?, -h, --help   show this help\n"
           "\n"
           "Without -y or -k you are asked before an existing file is replaced. Only a\n"
           "regular file is replaced, and only by the complete new one; if an entry\n"
           "cannot be extracted, the file already there stays as it was.\n";
}

std::string DefaultTargetFor(const std::string& programPath) {
    const std::size_t cut = platform::LastSeparator(programPath);
    std::size_t nameStart = cut == std::string::npos ? 0 : cut + 1;
    if (platform::kPathSeparator == '\\' && programPath.size() >= 2 && programPath[1] == ':' &&
        nameStart < 2) {
        nameStart = 2; // "C:setup.exe": the drive's current folder
    }
    const std::string folder = programPath.substr(0, nameStart);
    const std::string name = programPath.substr(nameStart);
    const std::size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    // Windows drops trailing dots and spaces from a name: "setup..exe" and "setup .exe"
    // would make "setup", and "...exe" the parent folder "..".
    while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) {
        stem.pop_back();
    }
    if (dot == std::string::npos && !stem.empty()) {
        // No extension: a folder of the program's own name cannot sit beside it.
        stem += ".files";
    }
    if (stem.empty() || IsWindowsDeviceName(stem)) {
        stem = "extracted";
    }
    return folder + stem;
}

int RunSfx(const std::string& programPath, const SfxArguments& arguments, SfxIo& io) {
    if (arguments.mode == SfxMode::Help) {
        io.out(SfxUsage(platform::NamePart(programPath)));
        return kSfxExitOk;
    }
    // The volumes of a spanned archive are met as the entries reach them, as a person
    // who runs the program may still be asked for one.
    ops::OpenRequest request;
    request.path = programPath;
    request.checkVolumes = false;
    ops::OpenedArchive opened;
    if (const platform::Result r = ops::OpenArchive(request, opened); !r.Ok()) {
        io.err("Cannot open the archive in " + programPath + ": " + Describe(r.status) + "\n");
        return kSfxExitNoArchive;
    }
    CKestArchive& archive = opened.archive;
    switch (arguments.mode) {
    case SfxMode::List:
        return RunList(archive, programPath, io);
    case SfxMode::Test:
        return RunTest(archive, arguments, io);
    default:
        return RunExtract(archive, programPath, arguments, io);
    }
}

} // namespace kest::sfx_stub
