// kest list --json of archives the test wrote, in every storage form, field by field
// against what was written.
#include "KestTest.h"

#include "ops/JobTables.h"
#include "platform/FileSystem.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace {

using namespace kest::test;

// Runs the kest commands list, info, test and compare on archives built in scratch directories,
// then checks exit codes, error text and output, parsing stdout when JSON was asked for. The
// entries built here feed the tests of storage forms, headers and totals, which compare the output
// with these same structs, with a separate reader's view of the blocks, or with bytes read from
// the plain file. Their order is part of the contract, because later checks address them by index.
// Further tests feed in paths that cannot be opened and names that are awkward to print, and look
// at the error object, the key order and the escaping.
std::vector<JobEntry> Entries() {
    std::vector<JobEntry> e;
    e.push_back(TestEntry("~task.dat", 40000, 1, BlockForm::Legacy));
    e.push_back(TestEntry("~imgtask.dat", 50000, 2, BlockForm::Current));
    JobEntry raw = TestEntry(std::string(kest::kJobTableNames[7]), 20000, 3, BlockForm::Raw);
    // The contents are swapped for random bytes of the same length; the size check reads
    // contents.size(), so it follows whatever is put here.
    raw.contents = RandomBytes(20000, 3);
    raw.attributes = 0x21;
    e.push_back(raw);
    JobEntry mixed = TestEntry("SUB\\notes.txt", 60000, 4, BlockForm::Mixed);
    mixed.attributes = 0x2026;
    e.push_back(mixed);
    JobEntry gone = TestEntry(std::string(kest::kJobTableNames[9]), 3000, 5);
    // The one deleted entry sits at index 4 with live ones after it, so an index into the written
    // entries and an index into the live ones differ from there on.
    gone.deleted = true;
    e.push_back(gone);
    // A live entry of zero bytes: it still counts as a file in the totals.
    e.push_back(TestEntry(std::string(kest::kJobTableNames[11]), 0, 6));
    // Not UTF-8, nor anything in the C locale: shown as U+FFFD, given raw in name_hex.
    e.push_back(TestEntry("caf\xe9.dat", 100, 7, BlockForm::Raw));
    return e;
}

std::string HexOf(const std::string& s) {
    std::string out;
    char buf[3];
    // The unsigned char matters: a signed 0xe9 would widen to ffffffe9 and be cut to "ff" by the
    // buffer. As written, "caf\xe9.dat" gives 636166e92e646174.
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

TEST(KestList, JsonOfEveryStorageFormMatchesWhatWasWritten) {
    ScratchDir dir;
    ScratchDir temp;
    const auto written = Entries();
    const FormFiles files = WriteEveryForm(dir.path(), written, 50000);
    ASSERT_FALSE(files.plain.empty());
    // The blocks as stored, from the independent reader.
    const ReadArchive read = ReadJobArchive(files.plain);
    ASSERT_EQ(read.status, 0);

    // Each path is paired with the exact value expected in the "form" field.
    const std::vector<std::pair<std::string, std::string>> forms = {{files.plain, "plain"},
                                                                    {files.container, "container"},
                                                                    {files.sfx, "sfx"},
                                                                    {files.volumes, "volumes"}};
    for (const auto& [path, form] : forms) {
        SCOPED_TRACE(form);
        // --all keeps the deleted entry in the output, so entries[i] lines up with written[i].
        const auto r = Kest({"list", "--json", "--all", path}, {}, KestEnvironment(temp.path()));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto doc = ParseJson(r.out);
        ASSERT_TRUE(doc.is_object()) << r.out;
        // This needs ParseJson to keep keys in document order; in a sorted object "entries" and
        // "form" would come before "schema".
        EXPECT_EQ(doc.begin().key(), "schema");
        EXPECT_EQ(doc["schema"], 1);
        EXPECT_EQ(doc["form"], form);
        const auto& entries = doc["entries"];
        ASSERT_EQ(entries.size(), written.size());
        std::size_t live = 0;
        for (std::size_t i = 0; i < written.size(); ++i) {
            const JobEntry& w = written[i];
            const auto& j = entries[i];
            SCOPED_TRACE(w.name);
            EXPECT_EQ(j["name_hex"], HexOf(w.name));
            EXPECT_EQ(j["deleted"], w.deleted);
            EXPECT_EQ(j["size"], w.contents.size());
            EXPECT_EQ(j["attributes"], w.attributes);
            // The raw times are compared as decimal strings, since 64-bit counts can exceed 2^53,
            // beyond which a JSON reader using doubles loses digits.
            EXPECT_EQ(j["creation_time_filetime"], std::to_string(w.creation));
            EXPECT_EQ(j["access_time_filetime"], std::to_string(w.lastAccess));
            EXPECT_EQ(j["write_time_filetime"], std::to_string(w.lastWrite));
            EXPECT_EQ(j["creation_time"], IsoOf(w.creation));
            EXPECT_EQ(j["access_time"], IsoOf(w.lastAccess));
            EXPECT_EQ(j["write_time"], IsoOf(w.lastWrite));
            EXPECT_EQ(j["job_table"], kest::IsJobTableName(w.name));
            // The separate reader's list holds live entries only, so a deleted one has no block
            // data to compare and must not advance the live index.
            if (w.deleted) {
                continue;
            }
            // The index moves for live entries only: written[5] is matched with read.entries[4]
            // because written[4] is deleted. at() throws if the reader returned too few, and the
            // name check below catches a slip in the pairing.
            const ReadEntry& got = read.entries.at(live++);
            ASSERT_EQ(got.name, w.name);
            std::uint64_t stored = 0;
            unsigned current = 0, legacy = 0, raw = 0;
            for (std::size_t b = 0; b < got.blockFlags.size(); ++b) {
                // The expected stored size is 16 bytes per block on top of its payload: two blocks
                // of 1000 and 500 bytes give 1532.
                stored += 16 + got.payloadLengths[b];
                // A flag other than 1 means a raw block, and its payload is not looked at, since
                // raw data could happen to begin with the magic.
                if (got.blockFlags[b] != 1) {
                    ++raw;
                    continue;
                }
                // A payload shorter than four bytes leaves this at 0 instead of reading past its
                // end. Blocks flagged 1 that do not begin with BLOCK_MAGIC count as legacy.
                std::uint32_t magic = 0;
                if (got.payloads[b].size() >= 4) {
                    kest::LoadRecord(magic, got.payloads[b].data());
                }
                ++(magic == kest::BLOCK_MAGIC ? current : legacy);
            }
            EXPECT_EQ(j["stored"], stored);
            EXPECT_EQ(j["blocks"]["current"], current);
            EXPECT_EQ(j["blocks"]["legacy"], legacy);
            EXPECT_EQ(j["blocks"]["raw"], raw);
        }
#if defined(_WIN32) // 0xE9 is a letter in the single-byte Windows code pages
        // Either the letter itself in UTF-8 or U+FFFD is accepted, as the result depends on the
        // code page of the machine.
        EXPECT_TRUE(entries[6]["name"] == "caf\xC3\xA9.dat" ||
                    entries[6]["name"] == "caf\xEF\xBF\xBD.dat");
#else
        EXPECT_EQ(entries[6]["name"], "caf\xEF\xBF\xBD.dat");
#endif
        EXPECT_EQ(entries[0]["name"], "~task.dat");
        EXPECT_EQ(entries[3]["name"], "SUB\\notes.txt");
        // Every block form is present in the fixture.
        EXPECT_GT(entries[0]["blocks"]["legacy"], 0);
        EXPECT_GT(entries[1]["blocks"]["current"], 0);
        EXPECT_GT(entries[2]["blocks"]["raw"], 0);
    }
}

TEST(KestList, TextHasTheFormFirstTotalsLastAndDeletedOnlyWithAll) {
    ScratchDir dir;
    ScratchDir temp;
    const FormFiles files = WriteEveryForm(dir.path(), Entries(), 50000);
    const auto r = Kest({"list", files.sfx}, {}, KestEnvironment(temp.path()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // rfind with position 0 can only match at the very start, so this is a prefix test.
    EXPECT_EQ(r.out.rfind("Storage: sfx", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("~task.dat"), std::string::npos);
    EXPECT_EQ(r.out.find(kest::kJobTableNames[9]), std::string::npos); // deleted
    // Seven entries were written and one is deleted; the empty one is still counted.
    EXPECT_NE(r.out.find("6 files\n"), std::string::npos) << r.out;
    // The same archive with --all shows that the name was missing above because of the filter, not
    // because it was lost.
    const auto all = Kest({"list", "--all", files.sfx}, {}, KestEnvironment(temp.path()));
    EXPECT_NE(all.out.find(std::string(kest::kJobTableNames[9])), std::string::npos);
    EXPECT_NE(all.out.find("(deleted)"), std::string::npos);
}

} // namespace

namespace {

TEST(KestInfo, HeaderChainAndVolumesOfEveryForm) {
    ScratchDir dir;
    ScratchDir temp;
    const auto written = Entries();
    const FormFiles files = WriteEveryForm(dir.path(), written, 50000);
    const auto plainBytes = ReadFileBytes(files.plain);
    std::uint32_t setId = 0;
    kest::LoadRecord(setId, plainBytes.data() + 2);
    // Rounds up to whole volumes of 50000 bytes, the size passed to WriteEveryForm: 120000 logical
    // bytes give 169999 / 50000 = 3, and exactly 50000 give 1. The assertion below makes sure the
    // set really is split.
    const std::size_t volumes = (LogicalBytes(plainBytes).size() + 49999) / 50000;
    ASSERT_GT(volumes, 1u);
    struct Case {
        std::string path, form;
        std::size_t volumes;
        // 0 stands for "no id expected": the loop then wants a JSON null.
        std::uint32_t setId;
    };
    const std::vector<Case> cases = {{files.plain, "plain", 1, setId},
                                     {files.container, "container", 1, 0},
                                     {files.sfx, "sfx", 1, 0},
                                     {files.volumes, "volumes", volumes, 0x12345678u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        const auto r = Kest({"info", "--json", c.path}, {}, KestEnvironment(temp.path()));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto doc = ParseJson(r.out);
        EXPECT_EQ(doc["form"], c.form);
        EXPECT_EQ(doc["header"]["version"], 1);
        EXPECT_EQ(doc["header"]["revision"], 0);
        EXPECT_EQ(doc["sub_header"]["block_count"], 1);
        ASSERT_EQ(doc["descriptor_blocks"].size(), 1u);
        // The same offset is expected for all four forms, so it must not shift with the sfx or
        // volume wrapping.
        EXPECT_EQ(doc["descriptor_blocks"][0]["offset"], 2620);
        // The deleted entry is counted apart from the files: 7 written give 6 files and 1 deleted.
        EXPECT_EQ(doc["descriptor_blocks"][0]["files"], written.size() - 1);
        EXPECT_EQ(doc["descriptor_blocks"][0]["deleted"], 1);
        EXPECT_TRUE(doc["chain_problem"].is_null());
        EXPECT_EQ(doc["volume_files"].size(), c.volumes);
        if (c.setId != 0) {
            EXPECT_EQ(doc["volume_set_id"], c.setId);
        } else {
            EXPECT_TRUE(doc["volume_set_id"].is_null());
        }
    }
}

} // namespace

namespace {

// An archive that cannot be opened still gives one JSON document, its error last.
TEST(KestJson, ArchivesThatCannotBeOpenedGiveOneDocumentWithTheError) {
    ScratchDir dir;
    ScratchDir temp;
    // This file opens and reads normally but is no archive, so its error must come without a
    // system error.
    WriteFileBytes(dir / "text.bin", std::vector<std::uint8_t>(5000, 'x'));
    ASSERT_TRUE(kest::platform::MakeDirectory(dir / "folder.bin"));
    struct Case {
        std::string path;
        bool systemError; // the file itself cannot be opened: the system says why
    };
    std::vector<Case> cases = {
        {dir / "missing.bin", true}, {dir / "text.bin", false}, {dir / "folder.bin", true}};
#if !defined(_WIN32)
    // Opening a FIFO would wait for a writer: refused before anything opens it, in text too.
    ASSERT_EQ(::mkfifo((dir / "fifo.bin").c_str(), 0600), 0);
    cases.push_back({dir / "fifo.bin", false});
    for (const std::string cmd : {"list", "info", "test", "compare"}) {
        std::vector<std::string> args{cmd, dir / "fifo.bin"};
        // compare takes two archives, so the same path is given twice.
        if (cmd == "compare") {
            args.push_back(dir / "fifo.bin");
        }
        const auto r = Kest(args, {}, KestEnvironment(temp.path()));
        EXPECT_EQ(r.exitCode, 3) << cmd;
        EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << cmd << r.err;
    }
#endif
    for (const Case& c : cases) {
        for (const std::string cmd : {"list", "info", "test", "compare"}) {
            SCOPED_TRACE(c.path + " " + cmd);
            std::vector<std::string> args{cmd, "--json", c.path};
            if (cmd == "compare") {
                args.push_back(c.path);
            }
            const auto r = Kest(args, {}, KestEnvironment(temp.path()));
            EXPECT_EQ(r.exitCode, 3) << r.err;
            const auto doc = ParseJson(r.out);
            ASSERT_TRUE(doc.is_object()) << r.out;
            // test reports per archive inside an "archives" array, while the other commands put
            // the error at the top level of the document.
            const auto& holder = cmd == "test" ? doc["archives"][0] : doc;
            ASSERT_TRUE(holder.contains("error")) << r.out;
            // Stepping back from end() gives the last key, which is valid only because the
            // assertion above proved the object is not empty.
            EXPECT_EQ((--holder.end()).key(), "error");
            const auto& error = holder["error"];
            // The status in the document is the same for every case, whether the system refused
            // the open or the contents did not fit; it is a separate number from the exit code 3.
            EXPECT_EQ(error["status"], 8);
            EXPECT_TRUE(error["message"].is_string());
            EXPECT_EQ(error["system_error"].is_string(), c.systemError) << r.out;
            // list still writes its totals and an empty entries array when nothing could be read,
            // so a consumer finds the usual keys.
            if (cmd == "list") {
                EXPECT_EQ(doc["totals"]["files"], 0);
                EXPECT_TRUE(doc["entries"].empty());
            }
            // The message goes to stderr as well, even with --json.
            EXPECT_FALSE(r.err.empty());
        }
    }
    // A sound archive: the error is null, and the totals come just before it.
    const std::string good = dir / "good.bin";
    ASSERT_EQ(WriteJobArchive(good, Entries()), 0);
    for (const std::string cmd : {"list", "info", "test"}) {
        SCOPED_TRACE(cmd);
        const auto r = Kest({cmd, "--json", good}, {}, KestEnvironment(temp.path()));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const auto doc = ParseJson(r.out);
        const auto& holder = cmd == "test" ? doc["archives"][0] : doc;
        EXPECT_EQ((--holder.end()).key(), "error") << r.out;
        EXPECT_TRUE(holder["error"].is_null());
        if (cmd != "info") {
            // Two steps back from end(): "error" is last and "totals" is next to last. info is
            // left out of this check.
            EXPECT_EQ((-- --holder.end()).key(), "totals") << r.out;
        }
    }
}

TEST(KestList, NamesOnTheTerminalShowControlBytesAsEscapes) {
    ScratchDir dir;
    ScratchDir temp;
    // Printed raw, these sequences would clear the screen, move the cursor home, return to the
    // line start and ring the bell, so the name could replace the listing with its own text.
    const std::string evil = "ok\x1b[2J\x1b[H\rall extracted OK\x07.dat";
    std::vector<JobEntry> entries = {TestEntry(evil, 100, 1, BlockForm::Raw)};
    const std::string path = dir / "evil.bin";
    ASSERT_EQ(WriteJobArchive(path, entries), 0);
    const auto text = Kest({"list", path}, {}, KestEnvironment(temp.path()));
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("ok\\x1b[2J\\x1b[H\\x0dall extracted OK\\x07.dat\n"), std::string::npos)
        << text.out;
    // The whole output is scanned, not just the name, and newline is the only byte below 0x20
    // allowed. Without the cast, bytes from 0x80 up would be negative where char is signed and
    // would fail wrongly.
    for (char c : text.out) {
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << text.out;
    }
    const auto json = Kest({"list", "--json", path}, {}, KestEnvironment(temp.path()));
    const auto doc = ParseJson(json.out);
    ASSERT_TRUE(doc.is_object()) << json.out;
    // Parsing undoes the JSON escapes, so the name must come back byte for byte, without the \x
    // form used on the terminal.
    EXPECT_EQ(doc["entries"][0]["name"], evil);
    EXPECT_EQ(doc["entries"][0]["name_hex"], HexOf(evil));
}

} // namespace

// Bytes that are not text in the locale's character set are shown as escapes too, never
// as a replacement character, so two different names never print the same; JSON keeps
// the name as it is (and its bytes).
TEST(KestList, NamesThatAreNotTextShowTheirBytesAndNeverPrintTheSame) {
#if defined(_WIN32)
    GTEST_SKIP() << "the cases are POSIX locales; Windows shows names in its ANSI code page "
                    "(the platform tests of ShownText cover it)";
#endif
    ScratchDir dir;
    ScratchDir temp;
    struct Case {
        std::string name;
        std::string utf8Locale; // shown under C.UTF-8
        std::string cLocale;    // shown under C
    };
    // A valid two-byte letter is shown as is in UTF-8 and as two escapes in C. A lone 0xe9 lacks
    // its continuation bytes and 0xff cannot occur in UTF-8, so both are escaped in either locale.
    // The last name is valid UTF-8 but encodes a control character, so it is escaped as well; its
    // literal is split because "1" would otherwise be read as another hex digit.
    const std::vector<Case> cases = {
        {"caf\xc3\xa9.dat", "caf\xc3\xa9.dat", "caf\\xc3\\xa9.dat"},
        {"caf\xe9.dat", "caf\\xe9.dat", "caf\\xe9.dat"},
        {"caf\xff.dat", "caf\\xff.dat", "caf\\xff.dat"},
        {"c\xc2\x9b"
         "1m.dat",
         "c\\xc2\\x9b1m.dat", "c\\xc2\\x9b1m.dat"}, // C1 CSI in UTF-8
    };
    std::vector<JobEntry> entries;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        entries.push_back(TestEntry(cases[i].name, 10, static_cast<std::uint32_t>(i)));
    }
    const std::string path = dir / "names.bin";
    ASSERT_EQ(WriteJobArchive(path, entries), 0);
    std::vector<std::string> utf8 = kest::test::TempDirEnvironment(temp.path());
    // LC_ALL overrides LANG and the other LC_ variables, so this run uses UTF-8 whatever they say.
    utf8.push_back("LC_ALL=C.UTF-8");
    const auto inUtf8 = Kest({"list", path}, {}, utf8);
    const auto inC = Kest({"list", path}, {}, KestEnvironment(temp.path()));
    ASSERT_EQ(inUtf8.exitCode, 0) << inUtf8.err;
    ASSERT_EQ(inC.exitCode, 0) << inC.err;
    EXPECT_EQ(inUtf8.out.find("\xef\xbf\xbd"), std::string::npos) << inUtf8.out; // U+FFFD
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cLocale);
        // The two spaces before and the newline after pin the name to the end of its line, so
        // extra text following it would not match.
        EXPECT_NE(inUtf8.out.find("  " + c.utf8Locale + "\n"), std::string::npos) << inUtf8.out;
        EXPECT_NE(inC.out.find("  " + c.cLocale + "\n"), std::string::npos) << inC.out;
    }
    const auto json = Kest({"list", "--json", path}, {}, utf8);
    const auto doc = ParseJson(json.out);
    ASSERT_TRUE(doc.is_object()) << json.out;
    EXPECT_EQ(doc["entries"][0]["name"], cases[0].name);
    // Names that are not valid UTF-8 cannot be carried unchanged in JSON text, so the exact bytes
    // are checked through name_hex for each case.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(doc["entries"][i]["name_hex"], HexOf(cases[i].name));
    }
}
