// kest extract: every entry byte for byte with its times and attributes, patterns,
// existing files, standard output, and names or links that would leave the folder.
#include "KestTest.h"

#include "platform/FileSystem.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace kest::test;

std::vector<JobEntry> Entries() {
    std::vector<JobEntry> e = {TestEntry("~task.dat", 70000, 1, BlockForm::Current),
                               TestEntry("~imgtask.dat", 30000, 2, BlockForm::Legacy),
                               TestEntry("SUB\\deep\\notes.txt", 5000, 3, BlockForm::Mixed),
                               TestEntry("empty.dat", 0, 4, BlockForm::Raw)};
    e[1].attributes = 0x21; // read-only
    e[2].attributes = 0x22; // hidden
    e[3].attributes = 0x24; // system
    return e;
}

std::string Local(const std::string& dir, const std::string& name) {
    std::string p = name;
    for (char& c : p) {
        if (c == '\\') {
            c = kest::platform::kPathSeparator;
        }
    }
    return dir + kest::platform::kPathSeparator + p;
}

// Read-only files must be writable again before a scratch folder can go on Windows.
void MakeWritable(const std::string& dir) {
    std::error_code ec;
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir, ec)) {
        if (f.is_regular_file()) {
            EXPECT_TRUE(kest::platform::SetAttributes(f.path().string(), 0x20));
        }
    }
}

TEST(KestExtract, EveryEntryByteExactWithTimesAndAttributes) {
    ScratchDir dir;
    ScratchDir temp;
    const auto entries = Entries();
    const FormFiles f = WriteEveryForm(dir.path(), entries, 30000);
    for (const std::string& archive : {f.plain, f.sfx, f.volumes}) {
        SCOPED_TRACE(archive);
        const std::string out = dir / "out";
        const auto r = Kest({"extract", archive, "-o", out}, {}, KestEnvironment(temp.path()));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, ""); // no progress line: standard error is no terminal here
        for (const auto& e : entries) {
            SCOPED_TRACE(e.name);
            const std::string path = Local(out, e.name);
            kest::platform::File file;
            ASSERT_TRUE(file.Open(path, kest::platform::Access::Read, kest::platform::Share::Read,
                                  kest::platform::Disposition::OpenExisting));
            kest::platform::FileTimes t;
            ASSERT_TRUE(file.GetTimes(t));
            EXPECT_EQ(t.lastWrite, e.lastWrite);
            EXPECT_EQ(t.lastAccess, e.lastAccess);
            if (KeepsCreationTimes()) {
                EXPECT_EQ(t.creation, e.creation);
            }
            EXPECT_EQ(kest::platform::GetAttributes(path), e.attributes);
            file.Close();
            // Read last: reading moves the file's access time.
            EXPECT_EQ(ReadFileBytes(path), e.contents);
        }
        MakeWritable(out);
        std::filesystem::remove_all(out);
    }
}

TEST(KestExtract, PatternsSelectAndUnmatchedPatternsAreNamed) {
    ScratchDir dir;
    ScratchDir temp;
    const FormFiles f = WriteEveryForm(dir.path(), Entries(), 30000);
    const auto r =
        Kest({"extract", f.plain, "~T*", "-o", dir / "out"}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(kest::platform::PathExists(dir / "out/~task.dat"));
    EXPECT_FALSE(kest::platform::PathExists(dir / "out/~imgtask.dat"));
    const auto none = Kest({"extract", f.plain, "nothing*", "-o", dir / "out2"}, {},
                           KestEnvironment(temp.path()));
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_NE(none.err.find("no entry matches nothing*"), std::string::npos) << none.err;
    MakeWritable(dir.path());
}

// Existing files without a terminal: kept and named (the exit code says that not all
// was written) unless -y replaces them or -k keeps them without a word.
TEST(KestExtract, ExistingFilesAreKeptAndNamedUnlessOverwrite) {
    ScratchDir dir;
    ScratchDir temp;
    const auto entries = Entries();
    const FormFiles f = WriteEveryForm(dir.path(), entries, 30000);
    const std::string out = dir / "out";
    const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
    struct Case {
        std::vector<std::string> flags;
        int exitCode;
        bool replaced;
        bool named;
    };
    const Case cases[] = {
        {{}, 4, false, true},      {{"--keep"}, 0, false, false},
        {{"-k"}, 0, false, false}, {{"--overwrite"}, 0, true, false},
        {{"-y"}, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags.empty() ? "no flag" : c.flags[0]);
        MakeWritable(dir.path());
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        ASSERT_TRUE(WriteFileBytes(out + "/~task.dat", old));
        std::vector<std::string> args = {"extract", f.plain, "-o", out};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const auto r = Kest(args, {}, KestEnvironment(temp.path()));
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(ReadFileBytes(out + "/~task.dat"), c.replaced ? entries[0].contents : old);
        EXPECT_EQ(r.err.find("kept existing file " + Local(out, "~task.dat")) != std::string::npos,
                  c.named)
            << r.err;
        EXPECT_EQ(ReadFileBytes(out + "/~imgtask.dat"), entries[1].contents);
    }
    const auto both =
        Kest({"extract", f.plain, "-o", out, "-y", "-k"}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(both.exitCode, 1) << both.err;
    MakeWritable(dir.path());
}

// -v names each file written; a pattern may separate its parts with '/'.
TEST(KestExtract, VerboseNamesEachFileAndPatternsTakeEitherSeparator) {
    ScratchDir dir;
    ScratchDir temp;
    const FormFiles f = WriteEveryForm(dir.path(), Entries(), 30000);
    const std::string out = dir / "out";
    const auto r =
        Kest({"extract", f.plain, "SUB/*", "-v", "-o", out}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, Local(out, "SUB\\deep\\notes.txt") + "\n");
    EXPECT_FALSE(kest::platform::PathExists(out + "/~task.dat"));
    MakeWritable(dir.path());
}

// Replacing never destroys: an entry whose second block is damaged leaves the user's
// file as it was, and the message names the entry, the block and the reason; an entry
// named like the archive itself is refused in the archive's own folder.
TEST(KestExtract, DamagedAndSelfNamedEntriesNeverDestroyWhatIsThere) {
    ScratchDir dir;
    ScratchDir temp;
    JobEntry big = TestEntry("big.dat", 80000, 7, BlockForm::Current);
    ASSERT_EQ(WriteJobArchive(dir / "x.bin", {big, TestEntry("x.bin", 10, 8)}), 0);
    {
        const ReadArchive read = ReadJobArchive(dir / "x.bin");
        ASSERT_EQ(read.status, 0);
        ASSERT_GE(read.entries[0].payloads.size(), 2u);
        ASSERT_EQ(read.entries[0].blockFlags[1], 1u);
        auto bytes = ReadFileBytes(dir / "x.bin");
        const auto& payload = read.entries[0].payloads[1];
        auto at = std::search(bytes.begin(), bytes.end(), payload.begin(), payload.end());
        ASSERT_NE(at, bytes.end());
        std::fill(at + 4, at + static_cast<std::ptrdiff_t>(payload.size()), std::uint8_t{0xFF});
        ASSERT_TRUE(WriteFileBytes(dir / "x.bin", bytes));
    }
    const std::vector<std::uint8_t> mine = TableLikeBytes(80000, 99);
    ASSERT_TRUE(WriteFileBytes(dir / "big.dat", mine));
    const auto archiveBefore = ReadFileBytes(dir / "x.bin");
    const auto r =
        Kest({"extract", "x.bin", "--overwrite"}, dir.path(), KestEnvironment(temp.path()));
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(ReadFileBytes(dir / "big.dat"), mine);
    EXPECT_EQ(ReadFileBytes(dir / "x.bin"), archiveBefore);
    EXPECT_NE(r.err.find("kest: cannot extract big.dat: block 2: KEST_DECOMPRESS_FAILED (19)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("the existing file was left as it was"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("refused x.bin: " + Local(".", "x.bin") + " is the archive being read"),
              std::string::npos)
        << r.err;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"big.dat", "x.bin"}));
}

// A name with control bytes is shown with escapes, so it cannot move the cursor or
// clear the screen.
TEST(KestExtract, ControlBytesOfANameAreShownAsEscapes) {
    ScratchDir dir;
    ScratchDir temp;
    ASSERT_EQ(WriteJobArchive(dir / "a.bin", {TestEntry("..\\\x1b[2Jok\rdone", 10, 1)}), 0);
    const auto r =
        Kest({"extract", dir / "a.bin", "-o", dir / "out"}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_NE(r.err.find("refused ..\\\\x1b[2Jok\\x0ddone"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
}

TEST(KestExtract, StdoutGivesTheMatchingEntriesInArchiveOrderAndLeavesNoFiles) {
    ScratchDir dir;
    ScratchDir temp;
    const auto entries = Entries();
    const FormFiles f = WriteEveryForm(dir.path(), entries, 30000);
    const auto r = Kest({"extract", f.plain, "--stdout", "SUB*", "~*"}, dir.path(),
                        KestEnvironment(temp.path()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string expected;
    for (int i : {0, 1, 2}) { // archive order, whatever the order of the patterns
        expected.append(entries[static_cast<std::size_t>(i)].contents.begin(),
                        entries[static_cast<std::size_t>(i)].contents.end());
    }
    EXPECT_EQ(r.out.size(), expected.size());
    EXPECT_TRUE(r.out == expected);
    // Nothing stays behind: no extracted copy in the working or temporary folders.
    EXPECT_FALSE(kest::platform::PathExists(dir / "~task.dat"));
    std::size_t left = 0;
    for (const auto& p : std::filesystem::recursive_directory_iterator(temp.path())) {
        left += p.is_regular_file() && p.path().filename() != ".travik.lock" ? 1 : 0;
    }
    EXPECT_EQ(left, 0u);
}

TEST(KestExtract, NamesThatLeaveTheFolderAreRefused) {
    ScratchDir dir;
    ScratchDir temp;
    std::vector<JobEntry> entries = {TestEntry("..\\evil.dat", 100, 1),
                                     TestEntry("good.dat", 100, 2)};
    ASSERT_EQ(WriteJobArchive(dir / "a.bin", entries), 0);
    std::filesystem::create_directories(dir / "out");
    const auto r =
        Kest({"extract", dir / "a.bin", "-o", dir / "out"}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_NE(r.err.find("refused ..\\evil.dat"), std::string::npos) << r.err;
    EXPECT_FALSE(kest::platform::PathExists(dir / "evil.dat"));
    EXPECT_EQ(ReadFileBytes(dir / "out/good.dat"), entries[1].contents);
}

#if !defined(_WIN32)
TEST(KestExtract, LinksInsideTheFolderAreNotFollowed) {
    ScratchDir dir;
    ScratchDir temp;
    ASSERT_EQ(WriteJobArchive(dir / "a.bin", {TestEntry("SUB\\x.dat", 100, 1)}), 0);
    std::filesystem::create_directories(dir / "out");
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "out/SUB");
    const auto r =
        Kest({"extract", dir / "a.bin", "-o", dir / "out"}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_FALSE(kest::platform::PathExists(dir / "elsewhere/x.dat"));
}
#endif

#if !defined(_WIN32)
// kest run on a pseudo-terminal of its own, as a person at a terminal runs it. Each time
// the output so far ends with a step's prompt, the step acts (types an answer, or sends
// a signal); the whole output and how the program ended are returned.
struct TerminalRun {
    int exitCode = -1; // -1 when it ended by a signal
    int signal = 0;
    std::string output;
};

struct TerminalStep {
    std::string waitFor;
    std::function<void(int master, pid_t child)> act;
};

TerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::string& cwd,
                          const std::vector<std::string>& env,
                          const std::vector<TerminalStep>& steps) {
    TerminalRun run;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        return run;
    }
    const std::string slave = ::ptsname(master);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        const int fd = ::open(slave.c_str(), O_RDWR); // becomes the controlling terminal
        if (fd < 0) {
            ::_exit(127);
        }
        ::dup2(fd, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            ::_exit(127);
        }
        for (const std::string& e : env) {
            ::putenv(const_cast<char*>(e.c_str()));
        }
        std::vector<char*> argv;
        static const std::string program = KEST_CLI_PATH;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    std::size_t next = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL); // a hang is a failure, not a stuck test
            break;
        }
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) {
            break; // EIO: the child closed the terminal
        }
        run.output.append(buf, static_cast<std::size_t>(n));
        if (next < steps.size() && run.output.size() >= steps[next].waitFor.size() &&
            run.output.compare(run.output.size() - steps[next].waitFor.size(), std::string::npos,
                               steps[next].waitFor) == 0) {
            steps[next].act(master, child);
            ++next;
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(master);
    if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    return run;
}

std::function<void(int, pid_t)> Type(std::string text) {
    return [text](int master, pid_t) {
        ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
}

// On a terminal kest asks for each existing file: yes, no, all, none, as the answers say;
// Ctrl-C at a question ends the program by the signal with the old files as they were.
TEST(KestExtract, OnATerminalEachExistingFileIsAskedFor) {
    ScratchDir dir;
    ScratchDir temp;
    const std::vector<JobEntry> entries = {TestEntry("a.dat", 100, 1), TestEntry("b.dat", 100, 2),
                                           TestEntry("c.dat", 100, 3), TestEntry("d.dat", 100, 4)};
    ASSERT_EQ(WriteJobArchive(dir / "x.bin", entries), 0);
    const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
    const std::string out = dir / "out";
    const auto prompt = [&](const char* name) {
        return "kest: replace " + out + "/" + name + "? [y]es, [n]o, [a]ll, n[o]ne: ";
    };
    struct Case {
        const char* name;
        std::vector<std::string> answers; // in turn, one per question
        std::vector<bool> replaced;
    };
    const Case cases[] = {
        {"yes, no, then all", {"y", "n", "a"}, {true, false, true, true}},
        {"no, then none", {"no", "o"}, {false, false, false, false}},
        {"a wrong answer is asked again",
         {"maybe", "Y", "yes", "N", "n"},
         {true, true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        for (const auto& e : entries) {
            ASSERT_TRUE(WriteFileBytes(out + "/" + e.name, old));
        }
        std::vector<TerminalStep> steps;
        std::size_t question = 0;
        for (const std::string& a : c.answers) {
            // A wrong answer repeats the same question.
            const bool valid = a != "maybe";
            steps.push_back({prompt(entries[question].name.c_str()), Type(a + "\n")});
            question += valid ? 1 : 0;
        }
        const TerminalRun r = RunOnTerminal({"extract", "x.bin", "-o", out}, dir.path(),
                                            KestEnvironment(temp.path()), steps);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(ReadFileBytes(out + "/" + entries[i].name),
                      c.replaced[i] ? entries[i].contents : old)
                << entries[i].name;
        }
    }

    // Interrupted at the second question: the first answer was carried out, the rest
    // was not touched, and kest ended by the signal.
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    for (const auto& e : entries) {
        ASSERT_TRUE(WriteFileBytes(out + "/" + e.name, old));
    }
    const TerminalRun r =
        RunOnTerminal({"extract", "x.bin", "-o", out}, dir.path(), KestEnvironment(temp.path()),
                      {{prompt("a.dat"), Type("y\n")},
                       {prompt("b.dat"), [](int, pid_t child) { ::kill(child, SIGINT); }}});
    EXPECT_EQ(r.signal, SIGINT) << r.output;
    EXPECT_EQ(ReadFileBytes(out + "/a.dat"), entries[0].contents);
    for (const char* name : {"b.dat", "c.dat", "d.dat"}) {
        EXPECT_EQ(ReadFileBytes(out + "/" + name), old) << name;
    }
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(out)) {
        ++files;
    }
    EXPECT_EQ(files, entries.size()) << "no private file is left";
}

// A --stdout run's folder that a killed run left, subfolders and all, goes with the next
// run, proven by the killed run's record; folders that only look like one (without a
// lock file, with a lock file, or with a link inside) stay.
TEST(KestExtract, FoldersOfAKilledRunAreRemovedByTheNext) {
    ScratchDir dir;
    ScratchDir temp;
    // More than a pipe holds: the run blocks on its standard output with the entry's
    // file in its folder.
    ASSERT_EQ(WriteJobArchive(dir / "a.bin", {TestEntry("SUB\\f.dat", 1 << 20, 1)}), 0);
    const std::string runs = temp.path() + "/travik-" + std::to_string(::geteuid());
    std::filesystem::create_directories(runs);
    ::chmod(runs.c_str(), 0700);
    const std::string lookalike = runs + "/.kest-extract-abc123";
    const std::string noLock = runs + "/kest-extract-mine";
    const std::string withLink = runs + "/kest-extract-link01";
    for (const std::string& d : {lookalike, noLock, withLink}) {
        std::filesystem::create_directories(d + "/SUB/deeper");
        ASSERT_TRUE(WriteFileBytes(d + "/SUB/deeper/.kest-part-0011223344556677", {1}));
        ASSERT_TRUE(WriteFileBytes(d + "/SUB/f.dat", {2}));
    }
    ASSERT_TRUE(WriteFileBytes(lookalike + "/.travik.lock", {}));
    ASSERT_TRUE(WriteFileBytes(withLink + "/.travik.lock", {}));
    std::filesystem::create_symlink(dir.path(), withLink + "/SUB/away");
    auto runFolders = [&runs] {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(runs)) {
            names.insert(e.path().filename().string());
        }
        return names;
    };
    const std::set<std::string> before = runFolders();

    // The killed run: its standard output a pipe nobody reads.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(pipeFds[1], 1);
        ::close(pipeFds[0]);
        ::setenv("TMPDIR", temp.path().c_str(), 1);
        const std::string archive = dir / "a.bin";
        ::execl(KEST_CLI_PATH, KEST_CLI_PATH, "extract", archive.c_str(), "--stdout",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string killed;
    for (int i = 0; i < 3000 && killed.empty(); ++i) {
        for (const std::string& name : runFolders()) {
            if (before.count(name) == 0 && name.starts_with(".kest-extract-") &&
                std::filesystem::exists(runs + "/" + name + "/SUB/f.dat")) {
                killed = runs + "/" + name;
            }
        }
        ::usleep(10000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(pipeFds[0]);
    ASSERT_FALSE(killed.empty()) << "the run made its folder and wrote the entry there";

    const auto r =
        Kest({"extract", dir / "a.bin", "--stdout"}, dir.path(), KestEnvironment(temp.path()));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.size(), std::size_t{1} << 20);
    EXPECT_FALSE(std::filesystem::exists(killed));
    EXPECT_EQ(runFolders(), before) << "nothing of either run stays, nothing else went";
    for (const std::string& d : {lookalike, noLock, withLink}) {
        EXPECT_TRUE(std::filesystem::exists(d + "/SUB/f.dat")) << d;
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "a.bin")) << "nothing followed the link";
}
#endif

// --json: one document with every selected file's outcome, also when the archive
// cannot be opened; what goes to standard error stays as without it.
TEST(KestExtract, JsonGivesEachFilesOutcomeInOneDocument) {
    ScratchDir dir;
    ScratchDir temp;
    std::vector<JobEntry> entries = {TestEntry("..\\evil.dat", 100, 1),
                                     TestEntry("good.dat", 100, 2), TestEntry("kept.dat", 50, 3)};
    ASSERT_EQ(WriteJobArchive(dir / "a.bin", entries), 0);
    std::filesystem::create_directories(dir / "out");
    ASSERT_TRUE(WriteFileBytes(dir / "out/kept.dat", {'o', 'l', 'd'}));
    const auto r = Kest({"extract", dir / "a.bin", "-o", dir / "out", "--json"}, {},
                        KestEnvironment(temp.path()));
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_NE(r.err.find("refused ..\\evil.dat"), std::string::npos) << r.err;
    const auto doc = nlohmann::ordered_json::parse(r.out);
    ASSERT_EQ(doc["files"].size(), 3u) << r.out;
    struct Expect {
        const char* name;
        const char* outcome;
    };
    const Expect expected[] = {
        {"..\\evil.dat", "refused"}, {"good.dat", "extracted"}, {"kept.dat", "kept"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(doc["files"][i]["name"], expected[i].name);
        EXPECT_EQ(doc["files"][i]["outcome"], expected[i].outcome);
    }
    EXPECT_TRUE(doc["files"][0]["message"].is_string());
    EXPECT_EQ(doc["totals"]["extracted"], 1);
    EXPECT_EQ(doc["totals"]["kept"], 1);
    EXPECT_EQ(doc["totals"]["refused"], 1);
    EXPECT_TRUE(doc["error"].is_null());
    EXPECT_EQ(doc.items().begin().key(), "schema");

    const auto missing = Kest({"extract", dir / "missing.bin", "-o", dir / "out", "--json"}, {},
                              KestEnvironment(temp.path()));
    EXPECT_EQ(missing.exitCode, 3);
    const auto error = nlohmann::ordered_json::parse(missing.out);
    EXPECT_TRUE(error["files"].empty());
    EXPECT_EQ(error["error"]["status"], 8);
    EXPECT_TRUE(error["error"]["system_error"].is_string()) << missing.out;

    const auto both =
        Kest({"extract", dir / "a.bin", "--stdout", "--json"}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(both.exitCode, 1);
}

// A name that only looks like one of extraction's private files is a user's own: it
// stays, in the target folder and in a folder an entry writes into.
TEST(KestExtract, AUsersFilesThatLookPrivateStay) {
    ScratchDir dir;
    ScratchDir temp;
    ASSERT_EQ(WriteJobArchive(dir / "x.bin",
                              {TestEntry("top.dat", 100, 1), TestEntry("sub\\in.dat", 100, 2)}),
              0);
    const std::string out = dir / "out";
    std::filesystem::create_directories(Local(out, "sub"));
    const std::vector<std::uint8_t> mine = {'m', 'i', 'n', 'e'};
    for (const char* name : {".kest-part-notes", "sub\\.kest-part-2024-plan"}) {
        ASSERT_TRUE(WriteFileBytes(Local(out, name), mine));
    }
    const auto r = Kest({"extract", dir / "x.bin", "-o", out}, {}, KestEnvironment(temp.path()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* name : {".kest-part-notes", "sub\\.kest-part-2024-plan"}) {
        EXPECT_EQ(ReadFileBytes(Local(out, name)), mine) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(Local(out, "sub\\in.dat")));
}

// A folder that cannot be used says why, as the system said it, in the text line and in
// the JSON "error" alike.
TEST(KestExtract, AFolderThatCannotBeUsedSaysWhy) {
    ScratchDir dir;
    ScratchDir temp;
    ASSERT_EQ(WriteJobArchive(dir / "a.bin", {TestEntry("f.dat", 100, 1)}), 0);
    ASSERT_TRUE(WriteFileBytes(dir / "file", {'f'}));
    for (const std::string& target : {dir / "file", Local(dir / "file", "below")}) {
        SCOPED_TRACE(target);
        const auto json = Kest({"extract", dir / "a.bin", "-o", target, "--json"}, {},
                               KestEnvironment(temp.path()));
        EXPECT_EQ(json.exitCode, 4);
        const auto doc = nlohmann::ordered_json::parse(json.out);
        EXPECT_TRUE(doc["files"].empty());
        EXPECT_EQ(doc["error"]["status"], 24);
        ASSERT_TRUE(doc["error"]["system_error"].is_string()) << json.out;
        const std::string reason = doc["error"]["system_error"];
#if !defined(_WIN32)
        EXPECT_EQ(reason, kest::platform::ErrorText(ENOTDIR));
#endif
        const std::string says = "cannot use the folder " + target + ": " + reason;
        EXPECT_EQ(doc["error"]["message"], says);
        EXPECT_EQ(json.err, "kest: extract: " + says + "\n");
        const auto text =
            Kest({"extract", dir / "a.bin", "-o", target}, {}, KestEnvironment(temp.path()));
        EXPECT_EQ(text.exitCode, 4);
        EXPECT_EQ(text.err, json.err);
    }
}

} // namespace
