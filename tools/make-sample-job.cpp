// Writes the sample job file shipped in examples/: all 40 job tables with
// table-like contents of varied sizes (some empty, some over 100 KB), most
// blocks in the legacy LZS format and some raw, one table read-only, one stored
// under an upper-case name, an entry that is not a job table, and a deleted
// older copy of a table. The output is the same on every run.
//
//   make-sample-job <output.bin>
#include "app/EntryList.h"
#include "support/JobArchive.h"
#include "support/TestSupport.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// 2021-03-04 05:06:07 UTC and steps of a few hours, with odd ticks.
constexpr std::uint64_t kBaseTime = 132593355670000000ULL;

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-sample-job <output.bin>\n");
        return 2;
    }
    using kest::test::BlockForm;
    using kest::test::JobEntry;
    std::vector<JobEntry> entries;

    // A deleted older copy of ~task.dat: never carried over.
    JobEntry old;
    old.name = "~task.dat";
    old.contents = kest::test::TableLikeBytes(3000, 999);
    old.deleted = true;
    entries.push_back(old);

    for (int i = 0; i < 40; ++i) {
        JobEntry e;
        e.name = std::string(travik::kEntryNames[static_cast<std::size_t>(i)]);
        std::size_t size;
        switch (i % 8) {
        case 0:
            size = 0;
            break; // an empty table
        case 1:
            size = 180 + 37 * i;
            break; // a few rows
        case 2:
            size = 4000 + 911 * i;
            break; // one block
        case 3:
            size = 16384;
            break; // exactly one block
        case 4:
            size = 16385 + 1000 * i;
            break; // just over a block
        case 5:
            size = 33000 + 500 * i;
            break; // several blocks
        case 6:
            size = 101000 + 500 * i;
            break; // over 100 KB
        default:
            size = 9000 + 55 * i;
            break;
        }
        e.contents = kest::test::TableLikeBytes(size, 1000u + static_cast<unsigned>(i));
        e.creation = kBaseTime + static_cast<std::uint64_t>(i) * 36000000000ULL + 1234567;
        e.lastWrite = e.creation + 86400ULL * 10000000ULL * 30 + 7654321;
        e.lastAccess = e.lastWrite + 3600ULL * 10000000ULL + 11;
        e.attributes = 0x20;
        e.form =
            (i % 5 == 4) ? BlockForm::Raw : (i % 7 == 3 ? BlockForm::Mixed : BlockForm::Legacy);
        entries.push_back(std::move(e));
    }
    // Special cases.
    entries[1 + 11].name = "~DBVER.DAT"; // stored in upper case
    entries[1 + 26].attributes = 0x21;   // ~regtask.dat: read-only + archive
    entries[1 + 13].attributes = 0x22;   // ~evt.dat: hidden + archive
    // Random bytes (incompressible) in one table: its blocks stay raw after conversion.
    entries[1 + 17].contents = kest::test::RandomBytes(20000, 7);

    JobEntry notes;
    notes.name = "readme-export.txt"; // not a job table: dropped by the conversion
    notes.contents = kest::test::TableLikeBytes(2500, 5);
    entries.push_back(notes);

    const std::string out = argv[1];
    if (int s = kest::test::WriteJobArchive(out, entries); s != 0) {
        std::fprintf(stderr, "make-sample-job: writing %s failed with status %d\n", out.c_str(), s);
        return 1;
    }
    // The volume set identifier comes from the tick counter; fix it so that the
    // file is the same on every run.
    std::fstream f(out, std::ios::in | std::ios::out | std::ios::binary);
    const char id[4] = {0x4b, 0x45, 0x53, 0x54};
    f.seekp(2);
    f.write(id, 4);
    if (!f) {
        std::fprintf(stderr, "make-sample-job: cannot finish %s\n", out.c_str());
        return 1;
    }
    return 0;
}
