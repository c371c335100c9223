// Every kest command that opens an archive says why it could not in the same words, in
// text and JSON alike: a missing volume, a FIFO (refused without being opened), a folder
// and an unreadable file, each described once by the one opener.
#include "KestTest.h"

#include "media/CVolumeSet.h"
#include "platform/FileSystem.h"
#include "platform/LibraryInfo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using kest::test::Kest;
using kest::test::KestEnvironment;
using kest::test::ScratchDir;

// Whether some string of `doc` holds `text`.
bool HoldsText(const nlohmann::ordered_json& doc, const std::string& text) {
    if (doc.is_string()) {
        return doc.get<std::string>().find(text) != std::string::npos;
    }
    if (doc.is_structured()) {
        for (const auto& item : doc) {
            if (HoldsText(item, text)) {
                return true;
            }
        }
    }
    return false;
}

struct Command {
    std::string name;
    // The arguments that make it open `archive`, writing anything under `out`.
    std::function<std::vector<std::string>(const std::string& archive, const std::string& out,
                                           bool json)>
        args;
};

std::vector<std::string> WithJson(std::vector<std::string> args, bool json) {
    if (json) {
        args.insert(args.begin() + 1, "--json");
    }
    return args;
}

TEST(KestOpen, EveryCommandDescribesAFailedOpenTheSameWayInTextAndJson) {
    ScratchDir dir;
    ScratchDir temp;
    std::vector<kest::test::JobEntry> entries;
    for (std::uint32_t i = 0; i < 6; ++i) {
        entries.push_back(kest::test::TestEntry("~t" + std::to_string(i) + ".dat", 9000, i));
    }
    ScratchDir set;
    // 1000 bytes a volume: volume 2 holds the sub-header, so the opening needs it.
    const kest::test::FormFiles f = kest::test::WriteEveryForm(set.path(), entries, 1000);
    ASSERT_TRUE(std::filesystem::remove(kest::VolumeFileName(f.volumes, 2)));
    struct Failure {
        std::string what;
        std::string path;
        std::string description; // without "kest: "
    };
    std::vector<Failure> failures = {
        {"missing volume", f.volumes,
         f.volumes + ": volume file '" + set / "vol.2" + "' is missing"},
    };
    ASSERT_TRUE(kest::platform::MakeDirectory(dir / "folder.bin"));
    failures.push_back(
        {"folder", dir / "folder.bin", "cannot open " + dir / "folder.bin" + ": Is a directory"});
#if !defined(_WIN32)
    ASSERT_EQ(::mkfifo((dir / "fifo.bin").c_str(), 0600), 0);
    failures.push_back({"fifo", dir / "fifo.bin",
                        "cannot open " + dir / "fifo.bin" + ": not a regular file (a FIFO)"});
    if (::geteuid() != 0) { // root reads any file
        std::filesystem::copy_file(f.plain, dir / "locked.bin");
        ASSERT_EQ(::chmod((dir / "locked.bin").c_str(), 0), 0);
        failures.push_back(
            {"unreadable", dir / "locked.bin",
             "cannot open " + dir / "locked.bin" + ": " + kest::platform::ErrorText(EACCES)});
    }
#endif
    const std::string good = f.plain;
    const std::vector<Command> commands = {
        {"list",
         [](auto& a, auto&, bool j) {
             return WithJson({"list", a}, j);
         }},
        {"info",
         [](auto& a, auto&, bool j) {
             return WithJson({"info", a}, j);
         }},
        {"test",
         [](auto& a, auto&, bool j) {
             return WithJson({"test", a}, j);
         }},
        {"extract",
         [](auto& a, auto& o, bool j) {
             return WithJson({"extract", a, "-o", o}, j);
         }},
        {"compare",
         [&](auto& a, auto&, bool j) {
             return WithJson({"compare", a, good}, j);
         }},
        {"convert",
         [](auto& a, auto& o, bool j) {
             return WithJson({"convert", a, "-o", o}, j);
         }},
        {"salvage",
         [](auto& a, auto& o, bool j) {
             return WithJson({"salvage", a, o + "/salvaged.bin"}, j);
         }},
    };
    // The commands whose owners have not yet moved them onto the one opener: what they
    // say is printed, not checked. Take a command out once it agrees.
    const std::set<std::string> notYet = {"salvage"};
    std::set<std::string> disagreeing;
    for (const Failure& failure : failures) {
        for (const Command& command : commands) {
            for (const bool json : {false, true}) {
                SCOPED_TRACE(failure.what + ": " + command.name + (json ? " --json" : ""));
                ScratchDir out;
                const auto r = Kest(command.args(failure.path, out.path(), json), {},
                                    KestEnvironment(temp.path()));
                const bool saysIt =
                    r.err.find("kest: " + failure.description + "\n") != std::string::npos;
                const bool jsonSaysIt =
                    !json || HoldsText(kest::test::ParseJson(r.out), failure.description);
                if (notYet.count(command.name) != 0) {
                    if (!saysIt || !jsonSaysIt) {
                        disagreeing.insert(command.name);
                    }
                    continue;
                }
                EXPECT_NE(r.exitCode, 0);
                EXPECT_TRUE(saysIt) << r.err;
                EXPECT_TRUE(jsonSaysIt) << r.out;
            }
        }
    }
    for (const std::string& name : disagreeing) {
        std::cout << "kest " << name << " does not yet describe a failed open the one way\n";
    }
}

} // namespace
