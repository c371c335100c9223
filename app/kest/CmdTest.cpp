// kest test: the verification pass with every block decoded, per archive. Each entry's
// verdict is printed as the pass meets it, so the memory used does not grow with the
// number of entries; the verdict line says what the pass could not check.
#include "Kest.h"
#include "Open.h"
#include "Output.h"
#include "Progress.h"

#include "ops/ArchiveTest.h"
#include "ops/Test.h"
#include "packager/CFilePackager.h"
#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "platform/LibraryInfo.h"
#include "platform/Status.h"

#include <optional>
#include <utility>

namespace kest::cli {

namespace {

constexpr std::size_t kTextFlushSize = std::size_t{1} << 16;

std::string Place(const ArchiveProblem& p) {
    if (p.slot == VERIFY_NO_SLOT) {
        return "descriptor block " + std::to_string(p.blockIndex);
    }
    return "descriptor " + std::to_string(p.blockIndex) + "/" + std::to_string(p.slot);
}

Json ProblemJson(const ArchiveProblem& p) {
    Json j;
    // slot -1: the descriptor block itself.
    j["descriptor"] = Json::array({p.blockIndex, p.slot});
    j["entry"] = p.hasName ? Json(Display(p.name)) : Json(nullptr);
    j["what"] = p.text;
    j["status"] = p.status;
    j["file_block"] = p.fileBlock;
    return j;
}

std::string Plural(std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The verdict's account of what was and was not checked.
std::string Checked(const ArchiveTestSummary& s) {
    return Plural(s.entriesChecked, "entry", "entries") +
           " tested: " + Plural(s.decodedBytes, "byte", "bytes") +
           " decoded from compressed blocks and " + Plural(s.rawBytes, "byte", "bytes") +
           " stored raw, which the format gives no means to check";
}

// Where the results of one archive go: text lines or the archive's JSON object.
class Sink {
public:
    // `overProgress`: a progress line may stand on the terminal; it is wiped before text
    // goes out, and drawn again by its next tick.
    Sink(JsonStream* json, bool overProgress) : json_(json), overProgress_(overProgress) {}
    ~Sink() { Flush(); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    bool Json() const { return json_ != nullptr; }
    JsonStream& Doc() { return *json_; }

    void Line(const std::string& text) {
        text_ += text;
        text_ += '\n';
        if (text_.size() >= kTextFlushSize) {
            Flush();
        }
    }
    void Flush() {
        if (!text_.empty()) {
            if (overProgress_) {
                platform::WriteStderr("\r\x1b[K");
            }
            Out(text_);
            text_.clear();
        }
    }

private:
    JsonStream* json_;
    bool overProgress_;
    std::string text_;
};

// An archive that could not be opened: said on standard error, and as the archive's
// verdict (kExitNotArchive).
int NotAnArchive(const ops::OpenDetails& opened, const std::string& shown, Sink& sink) {
    const std::string message = OpenFailureText(opened);
    Error(message);
    if (!sink.Json()) {
        sink.Line(shown + ": NOT AN ARCHIVE");
        return kExitNotArchive;
    }
    JsonStream& doc = sink.Doc();
    doc.Field("opened", false);
    doc.BeginArray("entries");
    doc.End();
    doc.BeginArray("problems");
    doc.Element({{"descriptor", nullptr},
                 {"entry", nullptr},
                 {"what", message},
                 {"status", opened.result.status}});
    doc.End();
    doc.Field("problem_count", 1);
    doc.Field("sound", false);
    doc.Field("error", OpenErrorObject(opened));
    doc.End();
    return kExitNotArchive;
}

// Tests one archive; returns its exit code (0, 2 or 3).
int TestOne(const Context& ctx, const std::string& path, Sink& sink) {
    const std::string shown = Shown(path);
    if (sink.Json()) {
        sink.Doc().BeginObject();
        sink.Doc().Field("archive", Display(path));
    }
    // JSON lists the first problems again as a whole, as the verification report does.
    std::vector<ArchiveProblem> listed;
    std::uint64_t general = 0; // problems of the archive as a whole (no descriptor)
    auto list = [&listed](const ArchiveProblem& p) {
        if (listed.size() < VERIFY_MAX_LISTED_PROBLEMS) {
            listed.push_back(p);
        }
    };
    // Problems that belong to no entry are printed as they come in text, and kept for
    // the list behind the entries in JSON.
    ArchiveTestVisitor visitor;
    std::vector<ArchiveProblem> chainProblems; // the first ones; all are counted
    visitor.problem = [&](const ArchiveProblem& p) {
        if (!sink.Json()) {
            sink.Line("DAMAGED  " + Place(p) + ": " + p.text);
        } else if (chainProblems.size() < VERIFY_MAX_LISTED_PROBLEMS) {
            chainProblems.push_back(p);
        }
    };
    visitor.entry = [&](const ArchiveEntryInfo& e, const ArchiveProblem* p) {
        if (sink.Json()) {
            Json j;
            PutName(j, e.hasName ? std::string(e.name) : std::string());
            j["descriptor"] = {e.blockIndex, e.slot};
            j["sound"] = p == nullptr;
            j["problem"] = p == nullptr ? Json(nullptr) : ProblemJson(*p);
            sink.Doc().Element(j);
            if (p != nullptr) {
                list(*p);
            }
        } else if (p == nullptr) {
            sink.Line("ok       " + Shown(e.name));
        } else {
            const std::string who = p->hasName ? Shown(p->name) : Place(*p);
            sink.Line("DAMAGED  " + who + ": " + p->text + " (" + StatusText(p->status) + ")");
        }
    };
    std::optional<Progress> progress;
    ops::TestObserver observer;
    observer.start = [&](std::uint64_t total) {
        if (sink.Json()) {
            sink.Doc().Field("opened", true);
            sink.Doc().BeginArray("entries");
        }
        progress.emplace(ctx, total);
    };
    observer.pass = visitor;
    observer.pass.entry = [&](const ArchiveEntryInfo& e, const ArchiveProblem* p) {
        visitor.entry(e, p);
        progress->Add(e.fileSize);
    };
    ops::TestRequest request;
    request.open = ReadRequest(path);
    request.measureTotal = ctx.ShowProgress();
    const ops::TestReport report = ops::Test(request, observer);
    progress.reset();
    if (!report.opened) {
        return NotAnArchive(report.open, shown, sink);
    }
    const ArchiveTestSummary& summary = report.summary;
    const int s = report.status;
    std::vector<std::pair<int, std::string>> generalProblems;
    if (report.chainStatus != 0) {
        generalProblems.emplace_back(report.chainStatus,
                                     "the descriptor chain does not load whole: " +
                                         StatusText(report.chainStatus));
    }
    if (s != 0 && s != KEST_READ_FAILED) {
        generalProblems.emplace_back(s, "the test could not run: " + StatusText(s));
    }
    // Reads that failed on a volume set: the volume that is not there (the entries in
    // it are damaged above).
    if (report.missingVolume) {
        generalProblems.emplace_back(report.missingVolume->result.status,
                                     VolumeProblemText(path, *report.missingVolume));
    }
    general = generalProblems.size();
    const std::uint64_t problems = summary.problemCount + general;
    const bool sound = problems == 0;

    if (sink.Json()) {
        JsonStream& doc = sink.Doc();
        doc.End(); // entries
        doc.BeginArray("problems");
        for (const auto& [status, text] : generalProblems) {
            doc.Element(
                {{"descriptor", nullptr}, {"entry", nullptr}, {"what", text}, {"status", status}});
        }
        // Storage order is lost between the two kinds; entries' problems come first.
        std::size_t count = general;
        for (const ArchiveProblem& p : listed) {
            doc.Element(ProblemJson(p));
            ++count;
        }
        for (const ArchiveProblem& p : chainProblems) {
            if (count++ < VERIFY_MAX_LISTED_PROBLEMS) {
                doc.Element(ProblemJson(p));
            }
        }
        doc.End();
        doc.Field("problem_count", problems);
        doc.Field("sound", sound);
        doc.Field("totals", {{"descriptor_blocks", summary.descriptorBlocks},
                             {"entries_checked", summary.entriesChecked},
                             {"entries_sound", summary.entriesSound},
                             {"entries_skipped", summary.entriesSkipped},
                             {"undefined_slots", summary.undefinedSlots},
                             {"bytes_decoded", summary.decodedBytes},
                             {"bytes_raw_unchecked", summary.rawBytes}});
        doc.Field("error", nullptr);
        doc.End();
    } else {
        for (const auto& g : generalProblems) {
            sink.Line("DAMAGED  " + g.second);
        }
        if (sound) {
            sink.Line(shown + ": sound (" + Checked(summary) + ")");
        } else {
            sink.Line(shown + ": DAMAGED (" + Plural(problems, "problem", "problems") + "; " +
                      Checked(summary) + ")");
        }
    }
    return sound ? kExitOk : kExitDamage;
}

} // namespace

int RunTest(const Context& ctx, const TestOptions& o) {
    std::optional<JsonStream> doc;
    if (o.json) {
        doc.emplace();
        doc->Field("schema", 1);
        doc->BeginArray("archives");
    }
    int rc = kExitOk;
    for (const std::string& path : o.archives) {
        Sink sink(doc ? &*doc : nullptr, ctx.ShowProgress());
        const int one = TestOne(ctx, path, sink);
        if (one == kExitNotArchive) {
            rc = kExitNotArchive;
        } else if (rc == kExitOk) {
            rc = one;
        }
    }
    return rc;
}

} // namespace kest::cli

// ---- options ----
// What the command line gives this command (Command.h); the command-line library
// itself stays in Options.cpp.

#include "Command.h"

namespace kest::cli {

const Command kTestCommand{"test", "Verify the structure and decode every block of every entry",
                           [](OptionSet& set) -> Run {
                               auto o = std::make_shared<TestOptions>();
                               set.Values("ARCHIVE", o->archives, "The archives").Required();
                               set.Flag("--json", o->json, "One JSON document (schema 1)");
                               return [o](const Context& ctx) { return RunTest(ctx, *o); };
                           }};

} // namespace kest::cli
