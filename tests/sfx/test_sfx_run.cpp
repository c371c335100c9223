// The self-extracting stub's run function, natively: arguments, extraction beside
// the program and into -o DIR, the overwrite questions and what happens without
// anyone to answer them, -l, -t, damaged and cut copies, names that would leave the
// folder, progress, spanned archives, and the real stub's version resource.
#include "app/stub/SfxRun.h"
#include "archive/CKestArchive.h"
#include "archive/Records.h"
#include "ops/Listing.h"
#include "packager/CFilePackager.h"
#include "platform/Bytes.h"
#include "platform/FileSystem.h"
#include "platform/PeResources.h"
#include "platform/Resources.h"
#include "platform/Status.h"
#include "platform/Text.h"
#include "sfx/CVersionResource.h"
#include "sfx/StubWriter.h"
#include "support/ArchiveBuilder.h"
#include "support/Container.h"
#include "support/JobArchive.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kest::sfx_stub {
namespace {

using test::JobEntry;
using test::ReadFileBytes;

// Runs the self-extracting stub inside the test process: RunStub parses an argument list and
// passes it to RunSfx with a FakeConsole, whose recorded output, errors and unread answers are
// then checked together with the files on disk. The SfxRun fixture builds setup.exe from a list of
// entries and keeps that list, so extracted files can be compared with what went in; MakeProgram
// or MakeDefault therefore has to run first. The remaining tests cover argument parsing, the
// default folder name, an archive spread over volumes and the version resource of the real stub.
constexpr std::uint64_t kTime = 133604082000000000ull; // 2024-05-17T08:30:00Z

// The real stub, embedded into this test program by the build under its own id.
constexpr unsigned kRealStubId = 3001;

JobEntry Entry(const std::string& name, std::vector<std::uint8_t> contents) {
    JobEntry e;
    e.name = name;
    e.contents = std::move(contents);
    // The three times lie one second apart (10,000,000 ticks of 100 ns), so a mix-up of the fields
    // shows in the checks.
    e.creation = kTime - 10000000;
    e.lastAccess = kTime + 10000000;
    e.lastWrite = kTime;
    e.form = test::BlockForm::Mixed;
    return e;
}

// A console that records what is written and answers from a list.
struct FakeConsole {
    std::string out;
    std::string err;
    // Answers are taken from the front, so those left over tell a test how many were read.
    std::deque<std::string> answers;
    SfxIo io;
    // The callbacks capture this object's address. A copy would go on writing into the original,
    // so a FakeConsole must stay where it was made.
    explicit FakeConsole(bool consoleInput = false) {
        io.out = [this](std::string_view t) { out += t; };
        io.err = [this](std::string_view t) { err += t; };
        io.readLine = [this](std::string& line) {
            // An empty list acts as the end of the input, not as an empty line.
            if (answers.empty()) {
                return false;
            }
            line = answers.front();
            answers.pop_front();
            return true;
        };
        // Only tells the stub whether somebody can answer. readLine works either way, so a test
        // can notice a read that should not happen.
        io.consoleInput = consoleInput;
    }
};

// Goes through the real argument parser. Arguments that do not parse are recorded as a test
// failure and give -1 without running anything.
int RunStub(const std::string& program, const std::vector<std::string>& args, FakeConsole& c) {
    SfxArguments parsed;
    std::string error;
    if (!ParseSfxArguments(args, parsed, error)) {
        ADD_FAILURE() << error;
        return -1;
    }
    return RunSfx(program, parsed, c.io);
}

// `relative` (with '/') below `dir`, with the native separator as extraction forms it.
std::string Below(const std::string& dir, std::string relative) {
    std::replace(relative.begin(), relative.end(), '/', platform::kPathSeparator);
    return dir + platform::kPathSeparator + relative;
}

// Lists files and folders below a directory, relative to it and with "/" on every platform.
// Directory iteration has no fixed order, so the list is sorted for comparison. A missing
// directory gives an empty list.
std::vector<std::string> Tree(const std::string& dir) {
    std::vector<std::string> paths;
    if (!std::filesystem::exists(dir)) {
        return paths;
    }
    for (auto it = std::filesystem::recursive_directory_iterator(dir);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        paths.push_back(std::filesystem::relative(it->path(), dir).generic_string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

class SfxRun : public ::testing::Test {
protected:
    // "setup.exe": an "MZ" stub with the container of the archive behind it, laid out
    // as creation does, without needing a Windows stub program.
    void MakeProgram(const std::vector<JobEntry>& entries,
                     const std::function<void(std::vector<std::uint8_t>&)>& damage = {}) {
        // Kept for the later comparisons by index, and replaced by each new call.
        entries_ = entries;
        const std::string plain = dir_ / "plain.bin";
        ASSERT_EQ(test::WriteJobArchive(plain, entries), KEST_OK);
        auto logical = test::LogicalBytes(ReadFileBytes(plain));
        if (damage) {
            // The damage is done to the archive bytes before they are wrapped, so the container
            // around them is built from the changed bytes and the fault is met in the archive
            // itself.
            damage(logical);
        }
        // Removed so that the folder holds just the program, as tests that compare the whole tree
        // expect.
        std::filesystem::remove(plain);
        // The default output folder comes from this name, which is why tests look in "setup".
        program_ = dir_ / "setup.exe";
        ASSERT_TRUE(test::WriteFileBytes(
            program_, test::WrapInStub(test::BuildContainer({{"KEDATA", logical}}), 2)));
    }
    void MakeDefault() {
        // The names are stored with backslashes, one at the top level, one in a folder and one in
        // a nested folder. ExpectExtracted relies on this order.
        MakeProgram({Entry("readme.txt", test::TableLikeBytes(3000, 1)),
                     Entry("data\\tables.dat", test::TableLikeBytes(90000, 2)),
                     Entry("data\\bin\\noise.bin", test::RandomBytes(20000, 3))});
    }
    void ExpectExtracted(const std::string& target) {
        // The same order as in MakeDefault, because the index also picks the entry to compare
        // with.
        const char* locals[] = {"readme.txt", "data/tables.dat", "data/bin/noise.bin"};
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(locals[i]);
            const std::string path = Below(target, locals[i]);
            platform::File f;
            ASSERT_TRUE(f.Open(path, platform::Access::Read, platform::Share::Read,
                               platform::Disposition::OpenExisting));
            platform::FileTimes times;
            // The times are checked before the contents are read, since reading could refresh the
            // last access time.
            ASSERT_TRUE(f.GetTimes(times));
            EXPECT_EQ(times.lastWrite, kTime);
            EXPECT_EQ(times.lastAccess, kTime + 10000000);
            f.Close();
            EXPECT_EQ(ReadFileBytes(path), entries_[i].contents);
        }
    }

    test::ScratchDir dir_;
    std::vector<JobEntry> entries_;
    std::string program_;
};

TEST_F(SfxRun, NoArgumentExtractsBesideTheProgramAndSaysWhere) {
    MakeDefault();
    FakeConsole c;
    EXPECT_EQ(RunStub(program_, {}, c), kSfxExitOk);
    const std::string target = dir_ / "setup";
    ExpectExtracted(target);
    // The listing shows the stored names with their backslashes, whatever separator the files on
    // disk use.
    EXPECT_EQ(c.out, "Extracting to " + target +
                         "\n  readme.txt\n  data\\tables.dat\n  data\\bin\\noise.bin\n"
                         "3 files extracted to " +
                         target + "\n");
    EXPECT_EQ(c.err, "");
}

TEST_F(SfxRun, OptionOExtractsIntoTheFolderAndQuietSaysNothing) {
    MakeDefault();
    FakeConsole c;
    // Neither folder exists yet, so the run has to create both levels.
    const std::string target = dir_ / "chosen/deeper";
    EXPECT_EQ(RunStub(program_, {"-o", target, "-q"}, c), kSfxExitOk);
    ExpectExtracted(target);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "");
    // With -o the default folder must not appear as well.
    EXPECT_FALSE(platform::PathExists(dir_ / "setup"));
}

TEST_F(SfxRun, ExistingFilesAreKeptAndListedWithoutConsoleInput) {
    MakeDefault();
    const std::string target = dir_ / "setup";
    // One of the three files is already there. The other two have to be extracted as usual.
    std::filesystem::create_directories(Below(target, "data"));
    const std::vector<std::uint8_t> mine = {'m', 'i', 'n', 'e'};
    ASSERT_TRUE(test::WriteFileBytes(Below(target, "data/tables.dat"), mine));
    FakeConsole c(false);
    c.answers = {"y"}; // never read: there is no console input
    // Keeping a file is not a failure, so the exit code is still the good one.
    EXPECT_EQ(RunStub(program_, {}, c), kSfxExitOk);
    EXPECT_EQ(ReadFileBytes(Below(target, "data/tables.dat")), mine);
    EXPECT_EQ(ReadFileBytes(Below(target, "readme.txt")), entries_[0].contents);
    EXPECT_NE(c.out.find("Kept 1 existing file (not replaced):\n  " +
                         Below(target, "data/tables.dat") + "\n"),
              std::string::npos)
        << c.out;
    // The answer is still in the list, which shows that the input was not read.
    EXPECT_EQ(c.answers.size(), 1u);
    EXPECT_EQ(c.out.find("Replace"), std::string::npos);

    // -y replaces without asking.
    FakeConsole yes(true);
    EXPECT_EQ(RunStub(program_, {"-y"}, yes), kSfxExitOk);
    ExpectExtracted(target);
    EXPECT_EQ(yes.out.find("Replace"), std::string::npos);
}

// -k keeps existing files without a word; -y replaces them, but a failed entry leaves
// the file that was there, a link or a folder at a name is refused, and the program's
// own file is never an output.
TEST_F(SfxRun, KeepReplaceAndWhatIsNeverReplaced) {
    MakeDefault();
    const std::string target = dir_ / "setup";
    const std::vector<std::uint8_t> mine = {'m', 'i', 'n', 'e'};
    std::filesystem::create_directories(Below(target, "data"));
    ASSERT_TRUE(test::WriteFileBytes(Below(target, "data/tables.dat"), mine));
    FakeConsole keep(true);
    keep.answers = {"y"}; // never read with -k
    // The console could answer here, so it is the option and not the missing input that keeps the
    // file.
    EXPECT_EQ(RunStub(program_, {"--keep"}, keep), kSfxExitOk);
    EXPECT_EQ(ReadFileBytes(Below(target, "data/tables.dat")), mine);
    EXPECT_EQ(keep.out.find("Kept"), std::string::npos) << keep.out;
    EXPECT_EQ(keep.out.find("Replace"), std::string::npos) << keep.out;
    EXPECT_EQ(keep.answers.size(), 1u);

    // The program itself as an entry's output: the entry "setup.exe" extracted beside it.
    MakeProgram({Entry("setup.exe", {'x'}), Entry("other.txt", {'o'})});
    // Taken before the run, to show afterwards that the program was not changed by a single byte.
    const auto self = ReadFileBytes(program_);
    FakeConsole here;
    // The output folder is the program's own, so the entry setup.exe would land on the running
    // archive. With -y no question could protect it.
    EXPECT_EQ(RunStub(program_, {"-o", dir_.path(), "-y"}, here), kSfxExitEntries);
    EXPECT_EQ(ReadFileBytes(program_), self);
    EXPECT_NE(here.err.find("setup.exe: not extracted: " + Below(dir_.path(), "setup.exe") +
                            " is the archive being read"),
              std::string::npos)
        << here.err;
    // A refused entry does not stop the run: the one after it is still written.
    EXPECT_EQ(ReadFileBytes(Below(dir_.path(), "other.txt")), std::vector<std::uint8_t>{'o'});

    // A folder where a file goes is refused with -y too, and named.
    MakeDefault();
    std::filesystem::remove_all(target);
    // The folder is given the name of a file to extract, with another folder inside so that its
    // removal would be noticed.
    std::filesystem::create_directories(Below(target, "readme.txt/inside"));
    FakeConsole folder;
    EXPECT_EQ(RunStub(program_, {"-y"}, folder), kSfxExitEntries);
    EXPECT_NE(folder.err.find("readme.txt: not extracted: " + Below(target, "readme.txt") +
                              " is a folder"),
              std::string::npos)
        << folder.err;
    EXPECT_TRUE(std::filesystem::is_directory(Below(target, "readme.txt/inside")));
}

TEST_F(SfxRun, QuestionsOnTheConsole) {
    MakeDefault();
    const std::string target = dir_ / "setup";
    const std::vector<std::uint8_t> mine = {'m'};
    struct Case {
        const char* name;
        std::deque<std::string> answers;
        // By entry order: true when the new contents are expected on disk, false when the old byte
        // must still be there.
        std::vector<bool> replaced;
        std::size_t questions; // prompts shown
    };
    // In the second case "maybe" is not understood, so the question is put again; "all" then
    // settles this file and the other two, making 2 prompts. In the last case "n" keeps the first
    // file, the second question meets the end of the input, and the third file is kept without
    // being asked about.
    const Case cases[] = {
        {"yes, no, yes", {"y", "No", "YES"}, {true, false, true}, 3},
        {"a word it does not know, then all", {"maybe", "all"}, {true, true, true}, 2},
        {"none", {"o"}, {false, false, false}, 1},
        {"no, then the input ends", {"n"}, {false, false, false}, 2},
    };
    const char* locals[] = {"readme.txt", "data/tables.dat", "data/bin/noise.bin"};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case starts with old files in all three places, since the case before may have
        // replaced them.
        std::filesystem::remove_all(target);
        std::filesystem::create_directories(Below(target, "data/bin"));
        for (const char* l : locals) {
            ASSERT_TRUE(test::WriteFileBytes(Below(target, l), mine));
        }
        FakeConsole c(true);
        c.answers = k.answers;
        EXPECT_EQ(RunStub(program_, {}, c), kSfxExitOk);
        std::size_t asked = 0;
        // Counts the prompts in the output. Moving one character on after a match keeps the search
        // from finding the same one again.
        for (std::size_t at = 0; (at = c.out.find("Replace ", at)) != std::string::npos; ++at) {
            ++asked;
        }
        EXPECT_EQ(asked, k.questions);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(ReadFileBytes(Below(target, locals[i])),
                      k.replaced[i] ? entries_[i].contents : mine)
                << locals[i];
        }
    }
    FakeConsole c(true);
    c.answers = {"n"};
    std::filesystem::remove_all(target);
    std::filesystem::create_directories(target);
    // Only this file exists, so there is one question, and its full wording can be checked below.
    ASSERT_TRUE(test::WriteFileBytes(Below(target, "readme.txt"), mine));
    EXPECT_EQ(RunStub(program_, {}, c), kSfxExitOk);
    EXPECT_NE(
        c.out.find("Replace " + Below(target, "readme.txt") + "?  [y]es, [n]o, [a]ll, n[o]ne: "),
        std::string::npos)
        << c.out;
}

TEST_F(SfxRun, ListShowsTheSharedColumns) {
    MakeDefault();
    FakeConsole c;
    EXPECT_EQ(RunStub(program_, {"-l"}, c), kSfxExitOk);
    // The expected text comes from the library's own listing of the same program, so the stub must
    // print the shared format byte for byte.
    CKestArchive archive;
    ASSERT_EQ(archive.OpenArchiveFile(program_.c_str(), 1), KEST_OK);
    ArchiveListing listing;
    ASSERT_EQ(ListArchive(archive, program_, false, listing), KEST_OK);
    std::string expected;
    for (const std::string& line : FormatListing(listing)) {
        expected += line + "\n";
    }
    EXPECT_EQ(c.out, expected);
    // The comparison above would also hold if both sides were wrong in the same way. This fixed
    // first line and the name below do not depend on the library.
    EXPECT_EQ(c.out.rfind("Storage: sfx\n", 0), 0u);
    EXPECT_NE(c.out.find("data\\bin\\noise.bin\n"), std::string::npos);
    EXPECT_FALSE(platform::PathExists(dir_ / "setup"));
}

TEST_F(SfxRun, TestDecodesEveryBlockAndNamesTheDamagedEntry) {
    MakeDefault();
    FakeConsole sound;
    EXPECT_EQ(RunStub(program_, {"-t"}, sound), kSfxExitOk);
    EXPECT_EQ(sound.out, "  OK      readme.txt\n  OK      data\\tables.dat\n"
                         "  OK      data\\bin\\noise.bin\n3 entries tested, all sound.\n");

    // Damage the bit stream of a framed block of the second entry.
    auto bytes = ReadFileBytes(program_);
    const auto tables = test::TableLikeBytes(90000, 2);
    const std::uint8_t magic[] = {0x21, 0x17, 0x36, 0xDC};
    auto at = bytes.begin();
    std::size_t found = 0;
    // Each round finds the next place where the four bytes occur and then steps over it. The
    // second one lies in data\tables.dat, as the failure expected below shows.
    while ((at = std::search(at, bytes.end(), std::begin(magic), std::end(magic))) != bytes.end()) {
        ++found;
        if (found == 2) {
            // The first 8 bytes from the match are left alone and the 192 after them are
            // overwritten, so the block is still recognised and fails only when it is decoded.
            std::fill(at + 8, at + 200, std::uint8_t{0xFF});
            break;
        }
        at += 4;
    }
    // Without two matches nothing would have been damaged, and the checks below would run on a
    // sound archive.
    ASSERT_EQ(found, 2u);
    ASSERT_TRUE(test::WriteFileBytes(program_, bytes));
    FakeConsole c;
    EXPECT_EQ(RunStub(program_, {"-t"}, c), kSfxExitEntries);
    EXPECT_NE(c.out.find("  FAILED  data\\tables.dat: the stored data is damaged"),
              std::string::npos)
        << c.out;
    EXPECT_NE(c.err.find("1 entry of 3 failed the test."), std::string::npos) << c.err;
    // Testing decodes the data but must not write it anywhere.
    EXPECT_FALSE(platform::PathExists(dir_ / "setup"));

    // Extracting it fails with a message and a nonzero exit; the others are there.
    FakeConsole x;
    EXPECT_EQ(RunStub(program_, {"-o", dir_ / "out"}, x), kSfxExitEntries);
    EXPECT_NE(x.err.find("data\\tables.dat: the stored data is damaged"), std::string::npos)
        << x.err;
    // The entry before the damaged one is still extracted in full.
    EXPECT_EQ(ReadFileBytes(dir_ / "out/readme.txt"), entries_[0].contents);
}

// A used slot of an undefined type hides whatever it held from every listing: the test
// names its place, since there is no name to give, and does not call the archive sound.
TEST_F(SfxRun, TestNamesAUsedSlotOfAnUndefinedType) {
    MakeProgram(
        {Entry("readme.txt", test::TableLikeBytes(3000, 1)),
         Entry("other.txt", test::TableLikeBytes(2000, 2))},
        [](std::vector<std::uint8_t>& logical) {
            // The second slot of the first descriptor block, matching the 0/1 in the expected
            // message.
            const std::size_t slot = static_cast<std::size_t>(SlotOffset(FIRST_BLOCK_OFFSET, 1));
            // The low 32 bits of the value are 5, the type the message reports. It is not zero, so
            // the slot still counts as used.
            kest::StoreRecord(logical.data() + slot + 16, std::uint64_t{0x0000123400000005});
        });
    FakeConsole c;
    EXPECT_EQ(RunStub(program_, {"-t"}, c), kSfxExitEntries);
    EXPECT_NE(c.err.find("Damaged descriptor 0/1: used slot of type 5"), std::string::npos)
        << c.err;
    // The damage must be reported by its place, not by the general message about an entry that
    // could not be tested.
    EXPECT_EQ(c.err.find("could not be tested"), std::string::npos) << c.err;
    EXPECT_EQ(c.out.find("all sound"), std::string::npos) << c.out;
}

TEST_F(SfxRun, CutOrForeignFilesFailWithAMessageAndWriteNothingOutside) {
    MakeDefault();
    const auto whole = ReadFileBytes(program_);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        // 0 means that any failing exit code will do, since what a cut archive runs into depends
        // on where it ends.
        int exit;
    };
    std::vector<std::uint8_t> noContainer(whole.begin(), whole.begin() + 2048);
    // The first two bytes, "MZ", stay and the rest is zeroed, so the file still starts like a
    // program but holds no container.
    std::fill(noContainer.begin() + 2, noContainer.end(), 0);
    const Case cases[] = {
        {"cut in the middle", {whole.begin(), whole.begin() + whole.size() / 2}, 0},
        {"cut inside the first entry", {whole.begin(), whole.begin() + 2048 + 9000}, 0},
        {"a program without an archive", noContainer, kSfxExitNoArchive},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string copy = dir_ / "copy.exe";
        ASSERT_TRUE(test::WriteFileBytes(copy, k.bytes));
        const std::string out = dir_ / "out";
        // Files from the case before must not count for this one.
        std::filesystem::remove_all(out);
        FakeConsole c;
        const int rc = RunStub(copy, {"-o", out}, c);
        EXPECT_NE(rc, kSfxExitOk);
        if (k.exit != 0) {
            EXPECT_EQ(rc, k.exit);
        }
        EXPECT_FALSE(c.err.empty());
        // Nothing but the program, the archive copy and DIR.
        for (const std::string& p : Tree(dir_.path())) {
            // Names are relative to the scratch folder. The prefix "out" lets through the output
            // folder and what was extracted before the cut.
            EXPECT_TRUE(p == "setup.exe" || p == "copy.exe" || p.rfind("out", 0) == 0) << p;
        }
        FakeConsole t;
        // Testing must notice the same damage without extracting anything.
        EXPECT_NE(RunStub(copy, {"-t"}, t), kSfxExitOk);
        EXPECT_FALSE(t.err.empty());
    }
}

TEST_F(SfxRun, StoredNamesNeverLeaveTheFolder) {
    MakeProgram(
        {Entry("..\\..\\escape.txt", {'x'}), Entry("\\abs.txt", {'x'}), Entry("ok.txt", {'o'})});
    FakeConsole c;
    // Two levels deep on purpose: "..\..\escape.txt" from here would land in the scratch folder
    // itself, where the tree check would see it.
    const std::string out = dir_ / "a/out";
    EXPECT_EQ(RunStub(program_, {"-o", out}, c), kSfxExitEntries);
    // The whole tree is compared, so a stray file or folder in the scratch folder fails the test,
    // not just the two names expected to be refused.
    EXPECT_EQ(Tree(dir_.path()),
              (std::vector<std::string>{"a", "a/out", "a/out/ok.txt", "setup.exe"}));
    EXPECT_NE(c.err.find("..\\..\\escape.txt: not extracted"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("2 entries were not extracted."), std::string::npos) << c.err;
}

TEST_F(SfxRun, LargeFilesShowProgressOnAConsole) {
    // 6 MiB, enough for the progress to be shown before the file is done.
    MakeProgram({Entry("big.dat", test::TableLikeBytes(6 << 20, 9))});
    FakeConsole c;
    // Set apart from consoleInput: progress depends on where the output goes, not on whether
    // someone can answer.
    c.io.outputIsConsole = true;
    EXPECT_EQ(RunStub(program_, {}, c), kSfxExitOk);
    EXPECT_NE(c.out.find("%"), std::string::npos) << c.out.substr(0, 300);
    // The progress line is cleared before the file's own line.
    EXPECT_NE(c.out.find("\r  big.dat\n"), std::string::npos);
    EXPECT_EQ(ReadFileBytes(dir_ / "setup/big.dat"), entries_[0].contents);
    // Not on a pipe or file.
    FakeConsole pipe;
    // The first run left big.dat in place, so -y is needed for the entry to be written again and
    // progress to be possible at all.
    EXPECT_EQ(RunStub(program_, {"-y"}, pipe), kSfxExitOk);
    EXPECT_EQ(pipe.out.find("%"), std::string::npos);
}

TEST(SfxArgumentsTest, ParsingAndHelp) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        SfxMode mode;
        std::string dir;
        bool yes;
        bool quiet;
    };
    // Switches work with "-" or "/" and in either case. Help wins over another mode, so "-l /h" is
    // accepted, while -l with -t, -t with -o and -y with -k contradict each other. -o needs a
    // folder that is not empty. For rows that fail, the values after the flag are not compared.
    const Case cases[] = {
        {{}, true, SfxMode::Extract, "", false, false},
        {{"-o", "C:\\out"}, true, SfxMode::Extract, "C:\\out", false, false},
        {{"/O", "x", "-Y", "/q"}, true, SfxMode::Extract, "x", true, true},
        {{"-l"}, true, SfxMode::List, "", false, false},
        {{"-t", "-q"}, true, SfxMode::Test, "", false, true},
        {{"-?"}, true, SfxMode::Help, "", false, false},
        {{"-l", "/h"}, true, SfxMode::Help, "", false, false},
        {{"-o"}, false, SfxMode::Extract, "", false, false},
        {{"-o", ""}, false, SfxMode::Extract, "", false, false},
        {{"-l", "-t"}, false, SfxMode::Extract, "", false, false},
        {{"-t", "-o", "d"}, false, SfxMode::Extract, "", false, false},
        {{"-x"}, false, SfxMode::Extract, "", false, false},
        {{"--list"}, false, SfxMode::Extract, "", false, false},
        {{"--overwrite"}, true, SfxMode::Extract, "", true, false},
        {{"--help"}, true, SfxMode::Help, "", false, false},
        {{"-y", "-k"}, false, SfxMode::Extract, "", false, false},
        {{"--keep", "--overwrite"}, false, SfxMode::Extract, "", false, false},
        {{"file.txt"}, false, SfxMode::Extract, "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " ...");
        SfxArguments parsed;
        std::string error;
        ASSERT_EQ(ParseSfxArguments(c.args, parsed, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(parsed.mode, c.mode);
            EXPECT_EQ(parsed.outputDirectory, c.dir);
            EXPECT_EQ(parsed.yes, c.yes);
            EXPECT_EQ(parsed.quiet, c.quiet);
        } else {
            // A refusal has to come with a message to show.
            EXPECT_FALSE(error.empty());
        }
    }
    // Case has no field for keep, so its three spellings are checked here. Keeping must not switch
    // on replacing as well.
    for (const char* keep : {"-k", "/K", "--keep"}) {
        SfxArguments parsed;
        std::string error;
        ASSERT_TRUE(ParseSfxArguments({keep}, parsed, error)) << error;
        EXPECT_TRUE(parsed.keep) << keep;
        EXPECT_FALSE(parsed.yes) << keep;
    }
    FakeConsole help;
    SfxArguments h;
    h.mode = SfxMode::Help;
    // The path names no real file, so help must work without opening the program. The usage line
    // shows just the last part of the path.
    EXPECT_EQ(RunSfx("/some/where/setup.exe", h, help.io), kSfxExitOk);
    EXPECT_EQ(help.out.rfind("Self-extracting archive.\n\nUsage: setup.exe [-o DIR]", 0), 0u);
    EXPECT_NE(help.out.find("  -?, -h, --help   show this help\n"), std::string::npos);
}

// One safe name beside the program: never its own folder, its parent or a device.
TEST(SfxArgumentsTest, DefaultFolderBesideTheProgram) {
    struct Case {
        const char* program;
        const char* folder;
    };
    // The last extension goes, then dots and spaces at the end: "setup..exe" leaves "setup." and
    // gives "setup". A name without an extension gets ".files", since a folder cannot share the
    // program's name. Where nothing is left, as with "..exe", or the rest is a device such as aux
    // or com1, the folder is "extracted". The bytes B9 and B3 are superscript digits, which
    // Windows reserves after COM and LPT too, while "console" and "com10" just begin like devices.
    const Case cases[] = {
        {"/x/setup.exe", "/x/setup"},         {"/x.y/setup", "/x.y/setup.files"},
        {"/x/setup.tar.exe", "/x/setup.tar"}, {"setup.EXE", "setup"},
        {"/x/setup..exe", "/x/setup"},        {"/x/setup .exe", "/x/setup"},
        {"/x/.exe", "/x/extracted"},          {"/x/..exe", "/x/extracted"},
        {"/x/...exe", "/x/extracted"},        {"/x/. ..exe", "/x/extracted"},
        {"/x/aux.exe", "/x/extracted"},       {"/x/NUL", "/x/extracted"},
        {"/x/com1.exe", "/x/extracted"},      {"/x/COM\xB9.exe", "/x/extracted"},
        {"/x/lpt\xB3.exe", "/x/extracted"},   {"/x/console.exe", "/x/console"},
        {"/x/com10.exe", "/x/com10"},         {"...exe", "extracted"},
    };
    for (const Case& c : cases) {
        // Some names hold bytes that are not valid UTF-8, so the message shows them in printable
        // form.
        EXPECT_EQ(DefaultTargetFor(c.program), c.folder) << platform::PrintableText(c.program);
    }
}

// A spanned self-extracting archive with its volumes beside it, made by the library.
TEST(SfxRunSpanned, VolumesBesideTheProgramAreRead) {
    if (platform::FindAppResource(platform::kResourceTypeRcData, sfx::kDefaultStubResourceId)
            .empty()) {
        GTEST_SKIP() << "no stub resource (mingw-w64 was not found by the build)";
    }
    test::ScratchDir dir;
    const std::string program = dir / "spanned.exe";
    const std::string source = dir / "big.dat";
    const auto contents = test::TableLikeBytes(300000, 5);
    ASSERT_TRUE(test::WriteFileBytes(source, contents));
    {
        // The inner scope ends the writing objects before the stub opens the same files.
        CKestArchive archive;
        ARCHIVE_HEADER header{};
        header.flags = FLAG_SELF_EXTRACTING | FLAG_SPANNED;
        // Far less than the 300000 bytes of input, so the archive can run over more than one
        // volume.
        header.volume_size = 40000;
        ASSERT_EQ(archive.CreateArchive(program.c_str(), &header), KEST_OK);
        CFilePackager packager(&archive);
        ASSERT_EQ(packager.WriteFileToArchive(source.c_str(), "big.dat"), KEST_OK);
        ASSERT_EQ(archive.Close(), KEST_OK);
    }
    // Proves that a volume was written beside the program; without it the run below would say
    // nothing about reading volumes.
    ASSERT_TRUE(platform::PathExists(dir / "spanned.1"));
    FakeConsole c;
    // Extracts into a folder of its own, away from the source file of the same name.
    EXPECT_EQ(RunStub(program, {"-o", dir / "out"}, c), kSfxExitOk) << c.err;
    EXPECT_EQ(ReadFileBytes(dir / "out/big.dat"), contents);
    FakeConsole l;
    EXPECT_EQ(RunStub(program, {"-l"}, l), kSfxExitOk);
    EXPECT_EQ(l.out.rfind("Storage: sfx (external volumes, 40000 bytes each)\n", 0), 0u) << l.out;
}

// The real stub: a PE file our own rewriter stamps, whose strings are all replaced.
TEST(RealStub, VersionResourceIsNeutralAndStampable) {
    const auto stub = platform::FindAppResource(platform::kResourceTypeRcData, kRealStubId);
    if (stub.empty()) {
        GTEST_SKIP() << "no self-extracting stub (mingw-w64 was not found by the build)";
    }
    // Small enough to put in front of every archive; the safe extraction (folder handles,
    // private files renamed into place) is part of it.
    EXPECT_LT(stub.size(), 512u * 1024u);
    test::ScratchDir dir;
    const std::string path = dir / "stub.exe";
    ASSERT_TRUE(test::WriteFileBytes(path, {stub.begin(), stub.end()}));
    CVersionResource loaded;
    // Kept as it was before stamping, for the comparison of the product version at the end.
    ASSERT_EQ(loaded.LoadFromFile(path.c_str(), 1), 1);
    // One translation, US English (0x409) with code page 1200, which is UTF-16. The resource is
    // read back below under the same language.
    EXPECT_EQ(loaded.Translations(), (std::vector<CVersionResource::Translation>{{0x409, 1200}}));
    for (const auto& [key, value] : loaded.Strings()) {
        // Neutral: nothing that names a product or a company.
        EXPECT_TRUE(key != u"CompanyName" && key != u"LegalCopyright");
    }
    EXE_VERSION_INFO info{};
    std::strcpy(info.entries[0].key, "CompanyName");
    std::strcpy(info.entries[0].value, "Example Ltd");
    std::strcpy(info.entries[1].key, "FileVersion");
    std::strcpy(info.entries[1].value, "4.3.2.1");
    // Says how many of the entries are filled in.
    info.count = 2;
    ASSERT_EQ(sfx::StampVersionInformation(path.c_str(), info), 1);
    std::vector<std::uint8_t> bytes;
    // Type 16 is the version resource. It is read from the file on disk, so the check covers the
    // rewritten program and not just the object in memory.
    ASSERT_TRUE(platform::ReadPeResource(path, 16, 1, 0x409, bytes));
    CVersionResource stamped;
    stamped.LoadFromResource(bytes);
    // The full list is compared: the strings the stub had before are gone and not merged with the
    // new ones.
    EXPECT_EQ(stamped.Strings(), (CVersionResource::StringList{{u"CompanyName", u"Example Ltd"},
                                                               {u"FileVersion", u"4.3.2.1"}}));
    EXPECT_EQ(stamped.FileVersion(), (CVersionResource::Version{4, 3, 2, 1}));
    EXPECT_EQ(stamped.ProductVersion(), loaded.ProductVersion());
    // The rewritten file must still end on a 512-byte boundary, so the archive data placed behind
    // it starts aligned.
    EXPECT_EQ(ReadFileBytes(path).size() % 512, 0u);
}

} // namespace
} // namespace kest::sfx_stub
