// The kest program's command line: help, version, usage errors, and the library
// calls it reports through (LibraryVersion, StatusText).
#include "KestTest.h"

#include "platform/FileSystem.h"
#include "platform/LibraryInfo.h"
#include "platform/Status.h"
#include "platform/Terminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#if !defined(_WIN32)
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using kest::test::Kest;

// The system's text for an error number, as the platform gives it (what kest prints).
std::string SystemText(int posixError, int windowsError) {
#if defined(_WIN32)
    (void)posixError;
    return kest::platform::ErrorText(windowsError);
#else
    (void)windowsError;
    return kest::platform::ErrorText(posixError);
#endif
}

TEST(KestCommandLine, HelpOfEveryCommandGoesToStdoutWithExitZero) {
    for (const std::string cmd : {"list", "info", "test", "extract", "create", "compare", "convert",
                                  "salvage", "version"}) {
        SCOPED_TRACE(cmd);
        const auto r = Kest({cmd, "--help"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.out.find("Usage: kest " + cmd), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    const auto top = Kest({"--help"});
    EXPECT_EQ(top.exitCode, 0);
    for (const char* cmd : {"list", "info", "test", "extract", "create", "compare", "convert"}) {
        EXPECT_NE(top.out.find(cmd), std::string::npos) << cmd;
    }
    // The exit-code table is part of the top-level help, and of no command's.
    EXPECT_NE(top.out.find("5  convert: at least one file was not converted"), std::string::npos);
    for (const std::string cmd : {"list", "convert"}) {
        EXPECT_EQ(Kest({cmd, "--help"}).out.find("Exit codes:"), std::string::npos) << cmd;
    }
    // A command's own footer stays its own.
    const auto salvage = Kest({"salvage", "--help"});
    EXPECT_NE(salvage.out.find("Exit codes: 0 every entry recovered whole"), std::string::npos);
    EXPECT_EQ(salvage.out.find("5  convert:"), std::string::npos);
    EXPECT_EQ(top.out.find("recovered whole"), std::string::npos);
    // `kest help CMD` is `kest CMD --help`; `kest help` is `kest --help`.
    for (const std::string cmd : {"list", "extract", "convert"}) {
        const auto h = Kest({"help", cmd});
        EXPECT_EQ(h.exitCode, 0);
        EXPECT_EQ(h.out, Kest({cmd, "--help"}).out) << cmd;
    }
    EXPECT_EQ(Kest({"help"}).out, top.out);
}

TEST(KestCommandLine, AMisplacedOrMistypedCommandIsNamed) {
    struct Case {
        std::vector<std::string> args;
        std::string message;   // on standard error
        bool suggests = false; // says "did you mean"
    };
    const std::vector<Case> cases = {
        {{"lst", "x"}, "'lst' is not a command; did you mean 'list'?", true},
        {{"exract", "a.bin"}, "did you mean 'extract'?", true},
        {{"conv", "a.bin"}, "did you mean 'convert'?", true}, // the only command it begins
        {{"tset", "a.bin"}, "did you mean 'test'?", true},    // two letters swapped
        {{"-q", "lsit", "a.bin"}, "did you mean 'list'?", true},
        {{"help", "lits"}, "did you mean 'list'?", true},
        {{"zzzzzz", "a.bin"}, "'zzzzzz' is not a command", false},
        {{"x.bin", "list"}, "the command comes first: kest list x.bin", false},
        {{"-q", "a.bin", "test"}, "the command comes first: kest test a.bin", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const auto r = Kest(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("kest: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("did you mean") != std::string::npos, c.suggests) << r.err;
    }
}

TEST(KestOpening, FailuresCarryTheSystemsReasonAndThePath) {
    kest::test::ScratchDir dir;
    kest::test::WriteFileBytes(dir / "file", {1, 2, 3});
    std::filesystem::create_directories(dir / "adir");
    kest::test::WriteFileBytes(dir / "stub.exe", std::vector<std::uint8_t>(200, 'M'));
    struct Case {
        std::string path;
        std::string reason;
    };
    std::vector<Case> cases = {
        {dir / "adir", "Is a directory"},
        {dir / "nope.bin", SystemText(ENOENT, 2)},
        {dir / "file/x.bin", SystemText(ENOTDIR, 3)},
    };
#if !defined(_WIN32)
    // A pipe is refused without being opened (an open would wait for a writer).
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    cases.push_back({dir / "fifo", "not a regular file (a FIFO)"});
#endif
    for (const std::string cmd : {"list", "info", "extract"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(cmd + " " + c.path);
            const auto r =
                cmd == "extract" ? Kest({cmd, c.path, "-o", dir / "out"}) : Kest({cmd, c.path});
            EXPECT_EQ(r.exitCode, 3);
            EXPECT_EQ(r.err, "kest: cannot open " + c.path + ": " + c.reason + "\n");
        }
    }
    // A control byte of a name is shown as an escape, not sent to the terminal.
    const auto esc = Kest({"list", dir / "a\x1b[2Jb.bin"});
    EXPECT_EQ(esc.err.find('\x1b'), std::string::npos) << esc.err;
    EXPECT_NE(esc.err.find("a\\x1b[2Jb.bin"), std::string::npos) << esc.err;
    // A stub that is no program is refused before anything is written.
    const auto stub = Kest(
        {"create", dir / "s.bin", "--sfx", "--stub", dir / "stub.exe", "-C", dir.path(), "file"});
    EXPECT_EQ(stub.exitCode, 4);
    EXPECT_EQ(stub.err, "kest: create: --stub " + dir / "stub.exe" + ": not a PE program\n");
    EXPECT_FALSE(kest::platform::PathExists(dir / "s.bin"));
}

TEST(KestOpening, AMissingVolumeIsNamedWithOneSeparatorInARow) {
    kest::test::ScratchDir dir;
    std::vector<kest::test::JobEntry> entries;
    for (std::uint32_t i = 0; i < 6; ++i) {
        entries.push_back(kest::test::TestEntry("~t" + std::to_string(i) + ".dat", 9000, i));
    }
    struct Case {
        const char* what;
        std::uint32_t volumeSize;
        std::uint32_t missing;
    };
    // Volume 2 of 1000 bytes holds the sub-header: the opening itself cannot read.
    // Volume 3 of 4000 bytes holds only entry data, met after the opening.
    const std::vector<Case> cases = {{"at the opening", 1000, 2}, {"after it", 4000, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kest::test::ScratchDir set;
        const kest::test::FormFiles f =
            kest::test::WriteEveryForm(set.path(), entries, c.volumeSize);
        const std::string gone = kest::VolumeFileName(f.volumes, c.missing);
        // The form the set forms: two separators in a row.
        ASSERT_NE(std::adjacent_find(gone.begin(), gone.end(),
                                     [](char a, char b) {
                                         return kest::platform::IsPathSeparator(a) &&
                                                kest::platform::IsPathSeparator(b);
                                     }),
                  gone.end());
        ASSERT_TRUE(std::filesystem::remove(gone));
        ASSERT_TRUE(kest::platform::PathExists(kest::VolumeFileName(f.volumes, c.missing + 1)));
        const std::string shown = set / ("vol." + std::to_string(c.missing));
        for (const std::string cmd : {"list", "info", "extract"}) {
            SCOPED_TRACE(cmd);
            const auto r = cmd == "extract" ? Kest({cmd, f.volumes, "-o", dir / "out"})
                                            : Kest({cmd, f.volumes});
            EXPECT_EQ(r.exitCode, 3);
            EXPECT_EQ(r.err, "kest: " + f.volumes + ": volume file '" + shown + "' is missing\n");
        }
        // Another volume of the set at that name is no better.
        std::filesystem::copy_file(kest::VolumeFileName(f.volumes, c.missing + 1), gone);
        const auto wrong = Kest({"list", f.volumes});
        EXPECT_EQ(wrong.exitCode, 3);
        EXPECT_EQ(wrong.err, "kest: " + f.volumes + ": volume file '" + shown + "' is not volume " +
                                 std::to_string(c.missing) + " of this set\n");
    }
}

TEST(KestCommandLine, VersionComesFromTheLibrary) {
    const std::string expected = std::string("kest ") + kest::LibraryVersion() + "\n";
    EXPECT_EQ(std::string(kest::LibraryVersion()), KEST_PROJECT_VERSION);
    for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"version"}}) {
        const auto r = Kest(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, expected);
    }
}

TEST(KestCommandLine, UsageErrorsExitOneWithAMessageOnStderr) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"list"},
        {"list", "a.bin", "--bogus"},
        {"create", "a.bin"},
        {"convert", "a.bin"},                          // neither -o nor --in-place
        {"convert", "a.bin", "-o", "x", "--in-place"}, // both
        {"convert", "a.bin", "-o", "x", "-j", "0"},
        {"convert", "a.bin", "-o", "x", "-j", "1025"},
        {"create", "a.bin", "f", "--sfx", "--stub", "no-such-stub.exe"},
        {"create", "a.bin", "f", "--volume-size", "0"},
        {"create", "a.bin", "f", "--version-string", "A=B"}, // without --sfx
        {"extract", "a.bin", "--stdout", "-o", "x"},
        {"extract", "a.bin", "-y", "-k"},
        {"compare", "only-one.bin"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        const auto r = Kest(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
    }
}

TEST(KestCommandLine, MissingArchiveIsExitThreeWithTheStatusNameAndNumber) {
    kest::test::ScratchDir dir;
    kest::test::WriteFileBytes(dir / "not-an-archive.bin", std::vector<std::uint8_t>(5000, 'x'));
    for (const std::string cmd : {"list", "info", "test"}) {
        SCOPED_TRACE(cmd);
        const auto r = Kest({cmd, dir / "not-an-archive.bin"});
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_NE(r.err.find("KEST_"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("("), std::string::npos) << r.err;
        // Nothing at the path: said so, and no "Find Media" question for it.
        const auto missing = Kest({cmd, dir / "missing.bin"});
        EXPECT_EQ(missing.exitCode, 3);
        EXPECT_NE(missing.err.find(SystemText(ENOENT, 2)), std::string::npos) << missing.err;
    }
}

TEST(LibraryInfo, StatusTextNamesEveryStatusAndAcceptsUnknownNumbers) {
    EXPECT_EQ(kest::StatusText(kest::KEST_READ_FAILED).rfind("KEST_READ_FAILED (7): ", 0), 0u);
    EXPECT_STREQ(kest::StatusName(kest::KEST_NOT_ARCHIVE), "KEST_NOT_ARCHIVE");
    EXPECT_STREQ(kest::StatusName(kest::KEST_DESCRIPTOR_OPEN), "KEST_DESCRIPTOR_OPEN");
    for (int s : {2, 26, 99, -1}) {
        EXPECT_STREQ(kest::StatusName(s), "KEST_UNKNOWN_STATUS");
        EXPECT_NE(kest::StatusText(s).find("(" + std::to_string(s) + ")"), std::string::npos);
    }
    // Every defined status has its own name.
    for (int s = 0; s <= 27; ++s) {
        if (s != 2 && s != 26) {
            EXPECT_STRNE(kest::StatusName(s), "KEST_UNKNOWN_STATUS") << s;
        }
    }
}

TEST(SystemTextToUtf8, AsciiStaysAndUnconvertibleBytesBecomeReplacementCharacters) {
    EXPECT_EQ(kest::platform::SystemTextToUtf8("~task.dat"), "~task.dat");
#if !defined(_WIN32) // in Windows' single-byte code pages 0xFF is a letter
    // A lone 0xFF is no character in UTF-8 nor in the C locale.
    const std::string out = kest::platform::SystemTextToUtf8(std::string("a\xff"
                                                                         "b",
                                                                         3));
    EXPECT_EQ(out, "a\xEF\xBF\xBD"
                   "b");
#endif
}

#if !defined(_WIN32)
// kest run as a user at a terminal runs it: a pseudo-terminal is its controlling
// terminal (where the media prompts ask), its standard input and its standard
// error (so a progress line is drawn); standard output goes nowhere. Each reply is
// typed once the terminal shows its cue after the previous one.
struct TerminalRun {
    int exitCode = -1;
    std::string screen; // what was written to the terminal
};

TerminalRun RunOnTerminal(const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& replies) {
    TerminalRun run;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        return run;
    }
    const std::string slave = ::ptsname(master);
    std::vector<std::string> argv{KEST_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv) {
        argp.push_back(a.data());
    }
    argp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int tty = ::open(slave.c_str(), O_RDWR); // becomes the controlling terminal
        (void)::ioctl(tty, TIOCSCTTY, 0);
        const int out = ::open("/dev/null", O_WRONLY);
        ::dup2(tty, 0);
        ::dup2(out, 1);
        ::dup2(tty, 2);
        ::setenv("LC_ALL", "C", 1);
        ::execv(argp[0], argp.data());
        ::_exit(127);
    }
    std::size_t next = 0;
    std::size_t searchFrom = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        if (next < replies.size()) {
            const std::size_t at = run.screen.find(replies[next].first, searchFrom);
            if (at != std::string::npos) {
                searchFrom = at + replies[next].first.size();
                (void)::write(master, replies[next].second.data(), replies[next].second.size());
                ++next;
                continue;
            }
        }
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) {
                break; // the child closed the terminal
            }
            run.screen.append(buf, static_cast<std::size_t>(n));
        } else if (::waitpid(pid, nullptr, WNOHANG | WNOWAIT) == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(KestMediaPrompts, AskOnceForAVolumeUnlessTheChoiceWasWrong) {
    kest::test::ScratchDir dir;
    // The sample's tables as a set of 20000-byte volumes, volume 5 moved away: it holds
    // the end of one entry and the start of the next, which a test reaches in turn.
    const std::string sample = std::string(KEST_EXAMPLES_DIR) + "/sample-job.bin";
    ASSERT_EQ(Kest({"extract", sample, "-o", dir / "tables"}).exitCode, 0);
    std::vector<std::string> create = {"create", dir / "vol.bin", "--volume-size", "20000",
                                       "-C",     dir / "tables"};
    for (const auto& p : std::filesystem::directory_iterator(dir / "tables")) {
        create.push_back(p.path().filename().string());
    }
    ASSERT_EQ(Kest(create).exitCode, 0);
    const std::string volumes = dir / "vol.bin";
    const std::string gone = kest::VolumeFileName(volumes, 5);
    const std::string kept = dir / "kept.5";
    std::filesystem::rename(gone, kept);
    const std::string shown = dir / "vol.5"; // one separator, as kest prints paths
    const std::string find = "The file " + shown + " couldn't be found";
    const std::string yesNo = "(Yes/No) ";
    const std::string fileName = "File name (empty line: Cancel): ";
    const std::string volume4 = kest::VolumeFileName(volumes, 4);
    struct Case {
        const char* what;
        std::string atTheName; // copied to volume 5's name for the run; empty: nothing there
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> replies;
        int exitCode;
        std::size_t questions; // "Find Media" shown
        std::size_t refusals;  // "Incorrect Media" shown
    };
    const std::vector<Case> cases = {
        // Declined: asked once, however often the reads reach into that volume (a test
        // on a terminal walks the entries twice: for the progress total, then to test).
        {"declined, list", "", {"list", volumes}, {{yesNo, "n\n"}}, 3, 1, 0},
        {"declined, test",
         "",
         {"test", volumes},
         {{yesNo, "n\n"}, {yesNo, "n\n"}, {yesNo, "n\n"}},
         2,
         1,
         0},
        // Another volume at the name: refused and asked about once.
        {"wrong at the name, test",
         volume4,
         {"test", volumes},
         {{"(OK: press Enter) ", "\n"},
          {yesNo, "n\n"},
          {"(OK: press Enter) ", "\n"},
          {yesNo, "n\n"}},
         2,
         1,
         1},
        // A wrong file: said so and asked again; then the right one.
        {"wrong, then right",
         "",
         {"list", volumes},
         {{yesNo, "y\n"},
          {fileName, volumes + "\n"},
          {"(OK: press Enter) ", "\n"},
          {yesNo, "y\n"},
          {fileName, kept + "\n"}},
         0,
         2,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.atTheName.empty()) {
            std::filesystem::copy_file(c.atTheName, gone);
        }
        const TerminalRun r = RunOnTerminal(c.args, c.replies);
        std::filesystem::remove(gone);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.screen;
        EXPECT_EQ(Count(r.screen, "[Find Media]"), c.questions) << r.screen;
        EXPECT_EQ(Count(r.screen, "[Incorrect Media]"), c.refusals) << r.screen;
        EXPECT_NE(r.screen.find(find), std::string::npos) << r.screen;
        EXPECT_EQ(r.screen.find("//"), std::string::npos) << r.screen;
        // The file dialog shows its filter as text, not in its encoded form.
        if (r.screen.find("[Open]") != std::string::npos) {
            EXPECT_NE(r.screen.find("Files of type: All Files (*.*)\r\n"), std::string::npos)
                << r.screen;
        }
    }
}
#endif

} // namespace
