// kest compare on real conversions and altered ones; kest convert against travik.
#include "KestTest.h"

#include "ops/JobTables.h"
#include "platform/FileSystem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>

#if !defined(_WIN32)
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#endif

namespace {

using namespace kest::test;

// Runs kest compare and kest convert as child processes and judges them by exit code, text or JSON
// output, and the files they leave. Seeded entries from JobFile go through WriteJobArchive or
// WriteEveryForm into a ScratchDir; Travik converts the same sources, and ExpectSameButSetId holds
// kest's results against that reference. Each test has a second ScratchDir as temporary directory,
// so leftovers of a run can be looked for there. The signal tests, built on POSIX systems alone,
// keep a fixed order: start in the background, poll until work is visible, send SIGINT, wait for
// the child, then inspect.
std::string Table(std::size_t i) {
    return std::string(kest::kJobTableNames[i]);
}

// A job file with tables in every block form, one entry that is no table, a deleted
// table and a later duplicate.
std::vector<JobEntry> JobFile(std::uint32_t seed) {
    std::vector<JobEntry> e;
    // Size, seed and block form all depend on i, so a mix-up of two tables shows in the contents.
    // With seed 1, table 4 gets 39000 bytes, the data seed 104 and forms[1], Current.
    for (std::size_t i = 0; i < 12; ++i) {
        const BlockForm forms[] = {BlockForm::Legacy, BlockForm::Current, BlockForm::Mixed};
        e.push_back(TestEntry(Table(i), 3000 + 9000 * i, seed * 100 + static_cast<std::uint32_t>(i),
                              forms[i % 3]));
    }
    // The extra entries use seeds 50 to 52 above seed * 100, clear of the tables' 0 to 11, so no
    // two entries of a file share a data seed.
    e.push_back(TestEntry("readme.txt", 500, seed * 100 + 50));
    // Table 20 lies outside the first 12, so this deleted entry is the only one of its name and
    // the source has no live table 20.
    JobEntry gone = TestEntry(Table(20), 800, seed * 100 + 51);
    gone.deleted = true;
    e.push_back(gone);
    // The first entry of table 3 has 30000 bytes and this one 900, so a converter that took the
    // later one would not go unnoticed.
    e.push_back(TestEntry(Table(3), 900, seed * 100 + 52)); // a second ~ of table 3
    return e;
}

// The reference conversion. It returns the exit code and output for the caller to check; src and
// dst may be the same path, as the in-place test uses it.
ProcessResult Travik(const std::string& src, const std::string& dst, const std::string& temp) {
    return RunProcess({KEST_TRAVIK_PATH, src, dst}, TempDirEnvironment(temp));
}

// The converted files equal but for the volume set identifier (bytes 2 to 5).
void ExpectSameButSetId(const std::string& a, const std::string& b) {
    auto x = ReadFileBytes(a);
    auto y = ReadFileBytes(b);
    // Keeps the fills below inside the buffers. A failed ASSERT here leaves only this helper, so
    // the calling test goes on.
    ASSERT_GT(x.size(), 12u);
    ASSERT_EQ(x.size(), y.size());
    // The end of the range is exclusive: bytes 2, 3, 4 and 5 become zero in both copies, while
    // bytes 0 and 1 and all from 6 on still have to match.
    std::fill(x.begin() + 2, x.begin() + 6, 0);
    std::fill(y.begin() + 2, y.begin() + 6, 0);
    // Comparing inside EXPECT_TRUE makes a failure name the two paths instead of printing file
    // contents.
    EXPECT_TRUE(x == y) << a << " and " << b << " differ";
}

// Entries that the conversion leaves out on purpose do not count as differences: compare must
// still exit 0 and report them apart, each with its reason.
TEST(KestCompare, ARealConversionIsTheSameAndTheLeftBehindAreListed) {
    ScratchDir dir;
    ScratchDir temp;
    ASSERT_EQ(WriteJobArchive(dir / "src.bin", JobFile(1)), 0);
    const auto t = Travik(dir / "src.bin", dir / "dst.bin", temp.path());
    ASSERT_EQ(t.exitCode, 0) << t.out << t.err;
    const auto r = Kest({"compare", "--json", dir / "src.bin", dir / "dst.bin"}, {},
                        KestEnvironment(temp.path()));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto doc = ParseJson(r.out);
    EXPECT_EQ(doc["same"], true);
    // Keyed by name, so the order of the rows does not matter. A row that is absent reads back as
    // an empty string and fails its check.
    std::map<std::string, std::string> states;
    for (const auto& row : doc["tables"]) {
        states[row["name"]] = row["state"];
    }
    EXPECT_EQ(states[Table(0)], "same");
    EXPECT_EQ(states[Table(11)], "same");
    EXPECT_EQ(states[Table(20)], "not_in_source");
    std::map<std::string, std::string> left;
    for (const auto& n : doc["not_carried"]) {
        left[n["name"]] = n["reason"];
    }
    // The whole map is compared, so an entry left behind beyond these three fails as well as one
    // that is not reported.
    EXPECT_EQ(left, (std::map<std::string, std::string>{{"readme.txt", "not_job_table"},
                                                        {Table(20), "deleted"},
                                                        {Table(3), "later_duplicate"}}));
    // The sample as well, in text.
    const std::string sample = std::string(KEST_EXAMPLES_DIR) + "/sample-job.bin";
    // The sample is an archive the test support did not write, so the check does not rest on that
    // writer alone.
    ASSERT_EQ(Travik(sample, dir / "sample.bin", temp.path()).exitCode, 0);
    const auto s = Kest({"compare", sample, dir / "sample.bin"}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(s.exitCode, 0) << s.out;
    EXPECT_NE(s.out.find("holds every job table of the source unchanged"), std::string::npos);
}

// Each alteration hits a different table and leaves its other properties alone, so the first
// difference reported for a table must be the one made here. Exit 2 stands for a comparison that
// ran and found differences.
TEST(KestCompare, AnAlteredConversionIsExitTwoWithEachDifferenceNamed) {
    ScratchDir dir;
    ScratchDir temp;
    ASSERT_EQ(WriteJobArchive(dir / "src.bin", JobFile(2)), 0);
    ASSERT_EQ(Travik(dir / "src.bin", dir / "dst.bin", temp.path()).exitCode, 0);
    // Rewrite the conversion with one table's byte flipped, one table dropped, one
    // table's attributes and one's last-write time changed, and an extra entry.
    const ReadArchive converted = ReadJobArchive(dir / "dst.bin");
    ASSERT_EQ(converted.status, 0);
    std::vector<JobEntry> altered;
    // The reader's entries are copied field by field into the writer's type; a field left out here
    // would show up as a difference of its own in the tables meant to stay the same.
    for (const auto& e : converted.entries) {
        JobEntry j;
        j.name = e.name;
        j.contents = e.contents;
        j.attributes = e.attributes;
        j.creation = e.creation;
        j.lastAccess = e.lastAccess;
        j.lastWrite = e.lastWrite;
        // Set for every entry, also for those left unaltered. Table 0 is expected to be "same"
        // after this rewrite.
        j.form = BlockForm::Current;
        if (e.name == Table(1)) {
            // Flipping one bit in the middle keeps the length, so only the bytes can differ. Table
            // 1 has 12000 bytes, so index 6000 changes.
            j.contents[j.contents.size() / 2] ^= 1;
        } else if (e.name == Table(2)) {
            // Skips the push_back below, which is what drops the table from the rewritten archive.
            continue;
        } else if (e.name == Table(4)) {
            // OR adds one bit and keeps the attributes already there; contents and times stay
            // equal.
            j.attributes |= 0x2;
        } else if (e.name == Table(5)) {
            // The smallest step the stored value can take, so a comparison that rounds times would
            // miss it.
            j.lastWrite += 1;
        }
        altered.push_back(j);
    }
    altered.push_back(TestEntry("extra.txt", 10, 9));
    ASSERT_EQ(WriteJobArchive(dir / "altered.bin", altered), 0);
    const auto r = Kest({"compare", "--json", dir / "src.bin", dir / "altered.bin"}, {},
                        KestEnvironment(temp.path()));
    ASSERT_EQ(r.exitCode, 2) << r.out << r.err;
    const auto doc = ParseJson(r.out);
    EXPECT_EQ(doc["same"], false);
    std::map<std::string, std::string> states;
    std::map<std::string, std::string> first;
    for (const auto& row : doc["tables"]) {
        states[row["name"]] = row["state"];
        // Rows without a difference have an empty list, and taking element 0 of it would be
        // invalid.
        if (!row["differences"].empty()) {
            first[row["name"]] = row["differences"][0];
        }
    }
    EXPECT_EQ(states[Table(0)], "same");
    EXPECT_EQ(first[Table(1)], "bytes differ");
    EXPECT_EQ(states[Table(2)], "missing");
    EXPECT_EQ(first[Table(4)], "attributes differ");
    EXPECT_EQ(first[Table(5)], "last-write time differs");
    // Must stop the test on a mismatch, because the next line reads element 0.
    ASSERT_EQ(doc["extra_in_converted"].size(), 1u);
    EXPECT_EQ(doc["extra_in_converted"][0]["name"], "extra.txt");
    // The text form of the same comparison has to give the same exit code as the JSON form.
    const auto text =
        Kest({"compare", dir / "src.bin", dir / "altered.bin"}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(text.exitCode, 2);
    EXPECT_NE(text.out.find("DIFFERENT  " + Table(1) + ": bytes differ"), std::string::npos)
        << text.out;
}

// Converts with four jobs in one run, then has travik do each file on its own. Equal results show
// that files handled side by side do not mix.
TEST(KestConvert, SeveralFilesAtOnceEqualTravikFileByFile) {
    ScratchDir dir;
    ScratchDir temp;
    std::filesystem::create_directories(dir / "in");
    std::filesystem::create_directories(dir / "travik");
    // The folder "out" is not made beforehand, unlike "in" and "travik": kest has to make it.
    std::vector<std::string> args = {"convert", "-j", "4", "-o", dir / "out"};
    for (std::uint32_t i = 0; i < 6; ++i) {
        const std::string name = "job" + std::to_string(i) + ".bin";
        // The seeds 10 to 15 give every source its own contents, so output written under the wrong
        // name would differ from travik's.
        ASSERT_EQ(WriteJobArchive(dir / ("in/" + name), JobFile(10 + i)), 0);
        args.push_back(dir / ("in/" + name));
    }
    const std::string sample = std::string(KEST_EXAMPLES_DIR) + "/sample-job.bin";
    args.push_back(sample);
    const auto r = Kest(args, {}, KestEnvironment(temp.path()));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // rfind with position 0 tests for a prefix. The elapsed time that follows changes from run to
    // run and is left out; 7 is the six written files plus the sample.
    EXPECT_EQ(r.out.rfind("converted 7 of 7 files in ", 0), 0u) << r.out;
    for (std::uint32_t i = 0; i < 6; ++i) {
        const std::string name = "job" + std::to_string(i) + ".bin";
        ASSERT_EQ(Travik(dir / ("in/" + name), dir / ("travik/" + name), temp.path()).exitCode, 0);
        ExpectSameButSetId(dir / ("out/" + name), dir / ("travik/" + name));
    }
    ASSERT_EQ(Travik(sample, dir / "travik/sample-job.bin", temp.path()).exitCode, 0);
    ExpectSameButSetId(dir / "out/sample-job.bin", dir / "travik/sample-job.bin");
    // No run directory stays behind.
    for (const auto& p : std::filesystem::recursive_directory_iterator(temp.path())) {
        EXPECT_EQ(p.path().filename().string().rfind("kest-run-", 0), std::string::npos)
            << p.path();
    }
}

// Each program overwrites its own source, so two copies made from the same seed are needed: one
// for kest and one for travik.
TEST(KestConvert, InPlaceEqualsTravikInPlace) {
    ScratchDir dir;
    ScratchDir temp;
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    ASSERT_EQ(WriteJobArchive(dir / "a/job.bin", JobFile(30)), 0);
    ASSERT_EQ(WriteJobArchive(dir / "b/job.bin", JobFile(30)), 0);
    const auto r =
        Kest({"convert", "--in-place", dir / "a/job.bin"}, {}, KestEnvironment(temp.path()));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_EQ(Travik(dir / "b/job.bin", dir / "b/job.bin", temp.path()).exitCode, 0);
    ExpectSameButSetId(dir / "a/job.bin", dir / "b/job.bin");
}

// One good file among two that fail in different ways: the good one must still be converted, and
// the run as a whole must end with exit 5.
TEST(KestConvert, FailuresAreSummarisedWithExitFive) {
    ScratchDir dir;
    ScratchDir temp;
    ASSERT_EQ(WriteJobArchive(dir / "good.bin", JobFile(40)), 0);
    // 4000 equal bytes make a file that exists and can be read but holds no archive, so the
    // failure comes from its contents.
    ASSERT_TRUE(WriteFileBytes(dir / "junk.bin", std::vector<std::uint8_t>(4000, 'j')));
    // A volume set whose second volume is missing: the prompt for it is declined.
    const FormFiles f = WriteEveryForm(dir.path(), JobFile(41), 20000);
    // Removes dir/vol.1, the volume right after the first, while the first one, which is given on
    // the command line, stays.
    std::filesystem::remove(kest::VolumeFileName(f.volumes, 1));
    const auto r = Kest(
        {"convert", "-j", "3", "-o", dir / "out", dir / "good.bin", dir / "junk.bin", f.volumes},
        {}, KestEnvironment(temp.path()));
    // The run's output is attached to these checks, and they are EXPECTs, so one mismatch does not
    // hide the checks on the messages and files below.
    EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("converted 1 of 3 files", 0), 0u) << r.out;
    // What was not converted, and why, goes to standard error.
    EXPECT_EQ(r.out.find("not converted"), std::string::npos) << r.out;
    // The heading and the lines under it are looked up separately, as the order in which three
    // parallel jobs fail is not fixed here.
    EXPECT_NE(r.err.find("not converted:\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(dir / "junk.bin"), std::string::npos);
    EXPECT_NE(r.err.find(f.volumes + ": volume file '" + dir / "vol.1" + "' is missing"),
              std::string::npos)
        << r.err;
    // The failures of the others must not take away a finished file, and a failed source must
    // leave no destination.
    EXPECT_TRUE(kest::platform::PathExists(dir / "out/good.bin"));
    EXPECT_FALSE(kest::platform::PathExists(dir / "out/junk.bin"));
}

// Both sources would end up as out/job.bin. The clash must be seen before the output folder is
// made, which is why "out" itself may not exist afterwards.
TEST(KestConvert, TwoSourcesOfOneNameIntoOneFolderAreRefusedBeforeAnything) {
    ScratchDir dir;
    ScratchDir temp;
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    ASSERT_EQ(WriteJobArchive(dir / "a/job.bin", JobFile(50)), 0);
    ASSERT_EQ(WriteJobArchive(dir / "b/job.bin", JobFile(51)), 0);
    const auto r = Kest({"convert", "-o", dir / "out", dir / "a/job.bin", dir / "b/job.bin"}, {},
                        KestEnvironment(temp.path()));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("nothing was converted"), std::string::npos) << r.err;
    EXPECT_FALSE(kest::platform::PathExists(dir / "out"));
    // An output folder that cannot be made: the system's reason.
#if defined(_WIN32)
    const std::string notADirectory = kest::platform::ErrorText(3); // ERROR_PATH_NOT_FOUND
#else
    const std::string notADirectory = kest::platform::ErrorText(ENOTDIR);
#endif
    // dir/a/job.bin is a regular file, so a folder below it cannot be made. This is exit 4, a
    // system failure, where the name clash above was exit 1.
    const auto r2 = Kest({"convert", "-o", dir / "a/job.bin/out", dir / "b/job.bin"}, {},
                         KestEnvironment(temp.path()));
    EXPECT_EQ(r2.exitCode, 4);
    EXPECT_EQ(r2.err, "kest: convert: cannot make the folder " + dir / "a/job.bin/out" + ": " +
                          notADirectory + "\n");
}

// A shell pattern hands over all volumes of a set, though the set is one archive. kest has to fold
// them into a single result named after the first volume, whatever the position of that volume
// among the arguments.
TEST(KestConvert, AVolumeSetGivenWithItsPartsIsConvertedOnce) {
    ScratchDir dir;
    ScratchDir temp;
    const FormFiles f = WriteEveryForm(dir.path(), JobFile(60), 20000);
    // What `convert dir/vol.*` gives: every volume, in the shell's order.
    std::vector<std::string> parts;
    for (const auto& p : std::filesystem::directory_iterator(dir.path())) {
        // WriteEveryForm puts the same archive in other forms into this folder too; the prefix
        // picks out the volumes only.
        if (p.path().filename().string().rfind("vol.", 0) == 0) {
            parts.push_back(p.path().string());
        }
    }
    // A directory listing has no fixed order. Digits sort before letters, so vol.1 comes first and
    // the set's first volume, vol.bin, comes last.
    std::sort(parts.begin(), parts.end());
    // Fewer would not do: the test needs the first volume and more than one further part to fold
    // into it.
    ASSERT_GE(parts.size(), 3u);
    std::vector<std::string> args = {"convert", "--json", "-o", dir / "out"};
    args.insert(args.end(), parts.begin(), parts.end());
    const auto r = Kest(args, {}, KestEnvironment(temp.path()));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto doc = ParseJson(r.out);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    EXPECT_EQ(doc["converted"], 1);
    ASSERT_EQ(doc["files"].size(), 1u);
    const auto& file = doc["files"][0];
    // As paths: on Windows the folder listing and kest join names with backslashes.
    auto samePath = [](const std::string& a, const std::string& b) {
        return std::filesystem::path(a).lexically_normal() ==
               std::filesystem::path(b).lexically_normal();
    };
    EXPECT_TRUE(samePath(file["source"], f.volumes)) << file["source"];
    EXPECT_TRUE(samePath(file["destination"], dir / "out/vol.bin")) << file["destination"];
    EXPECT_EQ(file["converted"], true);
    // The set's other volumes are listed under the one result, so with four parts given, three are
    // named here.
    EXPECT_EQ(file["volumes"].size(), parts.size() - 1);
    // The same as travik makes of the set, and nothing for the parts.
    std::filesystem::create_directories(dir / "travik");
    ASSERT_EQ(Travik(f.volumes, dir / "travik/vol.bin", temp.path()).exitCode, 0);
    ExpectSameButSetId(dir / "out/vol.bin", dir / "travik/vol.bin");
    // Counts the entries of "out": one file, so no part got a destination of its own.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"),
                            std::filesystem::directory_iterator()),
              1);

    // A part without its first volume, and a file named like a part that is none.
    WriteFileBytes(dir / "other.1", std::vector<std::uint8_t>(3000, 'x'));
    // parts[0] is vol.1, given without vol.bin. It is refused before work starts, while other.1 is
    // not recognised as a part, is tried and fails; that is the difference in "started". The plain
    // archive between them still converts, and results come in argument order.
    const auto lone =
        Kest({"convert", "--json", "-o", dir / "out2", parts[0], f.plain, dir / "other.1"}, {},
             KestEnvironment(temp.path()));
    EXPECT_EQ(lone.exitCode, 5) << lone.out << lone.err;
    const auto loneDoc = ParseJson(lone.out);
    ASSERT_FALSE(loneDoc.is_discarded()) << lone.out;
    ASSERT_EQ(loneDoc["files"].size(), 3u);
    EXPECT_EQ(loneDoc["files"][0]["message"], "volume 1 of a volume set: give its first volume");
    EXPECT_EQ(loneDoc["files"][0]["started"], false);
    EXPECT_EQ(loneDoc["files"][1]["converted"], true);
    EXPECT_EQ(loneDoc["files"][2]["converted"], false);
    EXPECT_EQ(loneDoc["files"][2]["started"], true);
}

#if !defined(_WIN32)
// kest with `args`, started in the background with its temporary directory at `temp`,
// its output to `out` and its errors to `err`.
pid_t StartKest(const std::vector<std::string>& kestArgs, const std::string& temp,
                const std::string& out, const std::string& err) {
    // The strings must outlive the fork, because argv holds bare pointers into them.
    std::vector<std::string> args = {KEST_CLI_PATH};
    args.insert(args.end(), kestArgs.begin(), kestArgs.end());
    std::vector<char*> argv;
    // Taken by reference: data() of a copy would point into a string that is gone after the pass.
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    // Only the child gets 0 from fork. It sets up its environment and streams and becomes kest; if
    // execv returns, _exit(127) ends it without running the test program's own cleanup a second
    // time.
    if (pid == 0) {
        ::setenv("TMPDIR", temp.c_str(), 1);
        // With /dev/null as standard input a prompt reads end of file at once and cannot wait for
        // an answer.
        const int devnull = ::open("/dev/null", O_RDWR);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(devnull, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The parent returns at once, with -1 if the fork failed. The caller checks for that and has
    // to wait for the child.
    return pid;
}

std::string FileText(const std::string& path) {
    const auto bytes = ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// Nothing of a run stays: no run directory in the temporary directory, no staging
// directory beside the destinations.
void ExpectNoRunLeftovers(const std::string& temp, const std::string& out) {
    // Walks the whole tree, while the loop below looks only at the top level of the output folder,
    // where staging directories would stand next to the destinations.
    for (const auto& p : std::filesystem::recursive_directory_iterator(temp)) {
        EXPECT_EQ(p.path().filename().string().rfind("kest-run-", 0), std::string::npos)
            << p.path();
    }
    for (const auto& p : std::filesystem::directory_iterator(out)) {
        EXPECT_EQ(p.path().filename().string().rfind(".travik-", 0), std::string::npos) << p.path();
    }
}

// With one job the files run one after another, so a signal after the first result leaves a long
// tail that has not started, with job399 at its end.
TEST(KestConvert, ACtrlCEndsTheBatchByTheSignalAfterCleanup) {
    ScratchDir dir;
    ScratchDir temp;
    std::filesystem::create_directories(dir / "in");
    const std::string sample = std::string(KEST_EXAMPLES_DIR) + "/sample-job.bin";
    std::vector<std::string> args = {"convert", "-q", "-j", "1", "-o", dir / "out"};
    // 400 copies give the run enough length for the signal to arrive while files are still
    // waiting.
    for (int i = 0; i < 400; ++i) {
        const std::string name = dir / ("in/job" + std::to_string(i) + ".bin");
        std::filesystem::copy_file(sample, name);
        args.push_back(name);
    }
    const pid_t pid = StartKest(args, temp.path(), dir / "stdout", dir / "stderr");
    ASSERT_GE(pid, 0);
    // Interrupt once the first file is done, well before the last one.
    for (int i = 0; i < 2000 && !kest::platform::PathExists(dir / "out/job0.bin"); ++i) {
        // At most 2000 waits of 5 ms, about 10 seconds. After that the signal goes out anyway and
        // the checks below fail instead of the test hanging in this loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // kest must end by the signal itself and not by an exit code, so that a calling shell sees an
    // interrupted program.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    // Every file written is whole, not every file was, and no run directory stays.
    std::size_t written = 0;
    for (const auto& p : std::filesystem::directory_iterator(dir / "out")) {
        ++written;
        // A cut-off file would fail kest test, so this shows that a destination gets its name only
        // with complete contents.
        EXPECT_EQ(Kest({"test", p.path().string()}).exitCode, 0) << p.path();
    }
    EXPECT_GE(written, 1u);
    EXPECT_LT(written, 400u);
    ExpectNoRunLeftovers(temp.path(), dir / "out");
    // The summary names the files that never started.
    const std::string err = FileText(dir / "stderr");
    EXPECT_NE(err.find("kest: not converted:\n"), std::string::npos) << err;
    // job399 is the last argument, so it is the surest one to have been waiting when the signal
    // came.
    EXPECT_NE(err.find(dir / "in/job399.bin: interrupted before it started\n"), std::string::npos)
        << err;
}

// Ctrl-C while several large files are being converted at once: the running ones stop
// at their next block like a single travik run, so each destination is either a whole
// conversion or exactly what it was before (absent, or the old file).
TEST(KestConvert, ACtrlCStopsTheRunningFilesAndLeavesTheirDestinationsAsTheyWere) {
    ScratchDir dir;
    ScratchDir temp;
    std::filesystem::create_directories(dir / "in");
    std::filesystem::create_directories(dir / "out");
    // Four files with two jobs: some are running and some still wait when the signal arrives.
    constexpr int kFiles = 4;
    std::vector<std::string> args = {"convert", "--json", "-j", "2", "-o", dir / "out"};
    std::map<std::string, std::vector<std::uint8_t>> sources;
    std::map<std::string, std::vector<std::uint8_t>> before; // destinations that exist
    for (int f = 0; f < kFiles; ++f) {
        const std::string name = "job" + std::to_string(f) + ".bin";
        std::vector<JobEntry> entries;
        // Every table gets at least 600000 bytes, so a file takes long enough to be caught in the
        // middle.
        for (std::size_t i = 0; i < kest::kJobTableCount; ++i) {
            entries.push_back(
                TestEntry(Table(i), 600000 + 1000 * i, static_cast<std::uint32_t>(f * 100 + i)));
        }
        ASSERT_EQ(WriteJobArchive(dir / ("in/" + name), entries), 0);
        // Kept to show afterwards that an interrupted run leaves its sources alone.
        sources[name] = ReadFileBytes(dir / ("in/" + name));
        // Files 0 and 2 replace an existing destination and files 1 and 3 have none, so both
        // meanings of "as it was before" are tested.
        if (f % 2 == 0) {
            // An old destination of its own to replace.
            ASSERT_EQ(WriteJobArchive(dir / ("out/" + name), JobFile(70 + f)), 0);
            before[name] = ReadFileBytes(dir / ("out/" + name));
        }
        args.push_back(dir / ("in/" + name));
    }
    const pid_t pid = StartKest(args, temp.path(), dir / "stdout", dir / "stderr");
    ASSERT_GE(pid, 0);
    // Interrupt once a new archive is well under way beside its destination.
    // (The folders come and go while kest runs: every error just means "not yet".)
    const auto stagedBytes = [&] {
        namespace fs = std::filesystem;
        // The result is the size of the largest file in any staging directory, not the sum, so the
        // limit is reached only when one archive has really grown.
        std::uintmax_t most = 0;
        std::error_code ec;
        for (auto d = fs::directory_iterator(dir / "out", ec); !ec && d != fs::directory_iterator();
             d.increment(ec)) {
            if (d->path().filename().string().rfind(".travik-", 0) != 0) {
                continue;
            }
            // A separate error code per folder: a staging directory that vanishes ends only the
            // inner loop, and the search goes on with the next one.
            std::error_code inner;
            for (auto f = fs::directory_iterator(d->path(), inner);
                 !inner && f != fs::directory_iterator(); f.increment(inner)) {
                std::error_code sizeError;
                const std::uintmax_t size = fs::file_size(f->path(), sizeError);
                if (!sizeError) {
                    most = std::max(most, size);
                }
            }
        }
        return most;
    };
    // 1u << 20 is 1 MiB, and 4000 waits of 2 ms bound the polling loop at about 8 seconds plus the
    // time of the scans.
    for (int i = 0; i < 4000 && stagedBytes() < (1u << 20); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status))
        << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << FileText(dir / "stderr");
    EXPECT_EQ(WTERMSIG(status), SIGINT);

    // The JSON document has to be complete although the process dies by the signal, so it must be
    // written before that.
    const auto doc = ParseJson(FileText(dir / "stdout"));
    ASSERT_FALSE(doc.is_discarded()) << FileText(dir / "stdout");
    EXPECT_EQ(doc["interrupted"], true);
    ASSERT_EQ(doc["files"].size(), static_cast<std::size_t>(kFiles));
    std::size_t stoppedWhileRunning = 0;
    for (const auto& file : doc["files"]) {
        const std::string name = std::filesystem::path(std::string(file["source"])).filename();
        const std::string dest = dir / ("out/" + name);
        // Checked for every file, finished or not.
        EXPECT_TRUE(ReadFileBytes(dir / ("in/" + name)) == sources[name]) << name;
        // Files that were done before the signal are legitimate; they only have to be whole.
        if (file["converted"] == true) {
            EXPECT_EQ(Kest({"test", dest}).exitCode, 0) << name;
            continue;
        }
        if (file["started"] == true) {
            // Stopped in the middle: reported as interrupted, not as a failure.
            ++stoppedWhileRunning;
            EXPECT_EQ(file["message"], "interrupted") << name;
            EXPECT_EQ(file["exit_code"], 11) << name;
        } else {
            EXPECT_EQ(file["message"], "interrupted before it started") << name;
        }
        // An old destination must match byte for byte, so it may not be removed or truncated
        // before its replacement is ready.
        if (before.count(name) != 0) {
            EXPECT_TRUE(ReadFileBytes(dest) == before[name]) << name << " was changed";
        } else {
            EXPECT_FALSE(kest::platform::PathExists(dest)) << name;
        }
    }
    // A file that was running when the signal came did not run to its end.
    EXPECT_GE(stoppedWhileRunning, 1u);
    ExpectNoRunLeftovers(temp.path(), dir / "out");
}
#endif

} // namespace
