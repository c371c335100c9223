// kest test: the verification pass with every block decoded, per archive.
#include "Kest.h"
#include "Open.h"
#include "Progress.h"

#include "packager/ArchiveTest.h"
#include "packager/CFilePackager.h"
#include "platform/FileSystem.h"
#include "platform/LibraryInfo.h"
#include "platform/Status.h"

#include <map>
#include <utility>

namespace kest::cli {

namespace {

struct Verdict {
    std::string archive;
    bool opened = false;
    bool missing = false; // nothing at the path
    bool sound = false;
    int openStatus = 0;
    ArchiveVerifyReport report;
    // Problems of the archive as a whole (no descriptor): status and text.
    std::vector<std::pair<int, std::string>> general;
    struct Entry {
        std::uint32_t block;
        std::uint8_t slot;
        std::string name;
        int status;
    };
    std::vector<Entry> entries;
};

std::string EntryProblemText(const ArchiveVerifyReport& report, std::uint32_t block,
                             std::uint8_t slot) {
    for (const ArchiveProblem& p : report.problems) {
        if (p.blockIndex == block && p.slot == slot) {
            return p.text;
        }
    }
    return {};
}

Verdict TestOne(const Context& ctx, const std::string& path) {
    Verdict v;
    v.archive = path;
    CKestArchive archive;
    if (!platform::PathExists(path)) { // not a missing volume to ask the user for
        v.openStatus = KEST_NOT_ARCHIVE;
        v.missing = true;
        return v;
    }
    v.openStatus = archive.OpenArchiveFile(path.c_str(), 1);
    // A damaged chain still leaves the archive open with the blocks before the damage:
    // the pass then says what is wrong.
    v.opened = archive.IsOpen() != 0;
    if (!v.opened) {
        return v;
    }
    std::uint64_t total = 0;
    if (ctx.ShowProgress()) {
        CFilePackager sizes(&archive);
        std::int64_t t = 0;
        total = sizes.GetTotalFileDataSize(t) == 0 && t > 0 ? static_cast<std::uint64_t>(t) : 0;
    }
    Progress progress(ctx, total);
    const int s = TestArchive(&archive, v.report, [&](const ArchiveEntryInfo& e) {
        v.entries.push_back({e.blockIndex, e.slot, e.hasName ? e.name : "", e.status});
        progress.Add(e.fileSize);
    });
    (void)archive.Close(); // read only: nothing to lose
    v.sound = s == 0 && v.openStatus == 0;
    if (v.openStatus != 0) {
        v.general.emplace_back(v.openStatus, "the descriptor chain does not load whole: " +
                                                 StatusText(v.openStatus));
    }
    if (s != 0 && s != 7) {
        v.sound = false;
        v.general.emplace_back(s, "the test could not run: " + StatusText(s));
    }
    return v;
}

} // namespace

int RunTest(const Context& ctx, const TestOptions& o) {
    std::vector<Verdict> verdicts;
    for (const std::string& path : o.archives) {
        verdicts.push_back(TestOne(ctx, path));
    }

    int rc = kExitOk;
    for (const Verdict& v : verdicts) {
        if (!v.opened) {
            rc = kExitNotArchive;
        } else if (!v.sound && rc == kExitOk) {
            rc = kExitDamage;
        }
    }

    if (o.json) {
        Json doc;
        doc["schema"] = 1;
        Json archives = Json::array();
        for (const Verdict& v : verdicts) {
            Json a;
            a["archive"] = Display(v.archive);
            a["opened"] = v.opened;
            a["sound"] = v.opened && v.sound;
            Json problems = Json::array();
            if (!v.opened) {
                problems.push_back(
                    {{"descriptor", nullptr},
                     {"entry", nullptr},
                     {"what", "cannot be opened: " + (v.missing ? std::string("no such file")
                                                                : StatusText(v.openStatus))},
                     {"status", v.openStatus}});
            }
            for (const auto& [status, text] : v.general) {
                problems.push_back({{"descriptor", nullptr},
                                    {"entry", nullptr},
                                    {"what", text},
                                    {"status", status}});
            }
            for (const ArchiveProblem& p : v.report.problems) {
                Json j;
                // slot -1: the descriptor block itself.
                j["descriptor"] = Json::array({p.blockIndex, p.slot});
                j["entry"] = p.hasName ? Json(Display(p.name)) : Json(nullptr);
                j["what"] = p.text;
                j["status"] = p.status;
                j["file_block"] = p.fileBlock;
                problems.push_back(std::move(j));
            }
            a["problems"] = std::move(problems);
            a["problem_count"] = v.report.problemCount + v.general.size() + (v.opened ? 0 : 1);
            Json entries = Json::array();
            for (const auto& e : v.entries) {
                Json j;
                PutName(j, e.name);
                j["descriptor"] = {e.block, e.slot};
                j["sound"] = e.status == 0;
                entries.push_back(std::move(j));
            }
            a["entries"] = std::move(entries);
            archives.push_back(std::move(a));
        }
        doc["archives"] = std::move(archives);
        PrintJson(doc);
        return rc;
    }

    std::string out;
    for (const Verdict& v : verdicts) {
        const std::string name = Display(v.archive);
        if (!v.opened) {
            Error("cannot open " + name + ": " +
                  (v.missing ? std::string("no such file") : StatusText(v.openStatus)));
            out += name + ": NOT AN ARCHIVE\n";
            continue;
        }
        for (const auto& e : v.entries) {
            if (e.status == 0) {
                out += "ok       " + Display(e.name) + "\n";
            } else {
                out += "DAMAGED  " + Display(e.name) + ": " +
                       EntryProblemText(v.report, e.block, e.slot) + " (" + StatusText(e.status) +
                       ")\n";
            }
        }
        for (const auto& g : v.general) {
            out += "DAMAGED  " + g.second + "\n";
        }
        // Problems that belong to no checked entry (descriptor blocks, overlaps).
        for (const ArchiveProblem& p : v.report.problems) {
            bool ofEntry = false;
            for (const auto& e : v.entries) {
                ofEntry = ofEntry || (p.slot >= 0 && e.block == p.blockIndex &&
                                      e.slot == static_cast<std::uint8_t>(p.slot) && e.status != 0);
            }
            if (!ofEntry) {
                out +=
                    "DAMAGED  " +
                    (p.slot == VERIFY_NO_SLOT ? "descriptor block " + std::to_string(p.blockIndex)
                                              : "descriptor " + std::to_string(p.blockIndex) + "/" +
                                                    std::to_string(p.slot)) +
                    ": " + p.text + "\n";
            }
        }
        if (v.sound) {
            out +=
                name + ": sound (" + std::to_string(v.report.entriesChecked) + " entries tested)\n";
        } else {
            const std::uint64_t n = v.report.problemCount + v.general.size();
            out +=
                name + ": DAMAGED (" + std::to_string(n) + " problem" + (n == 1 ? "" : "s") + ")\n";
        }
    }
    Out(out);
    return rc;
}

} // namespace kest::cli
