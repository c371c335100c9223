// kest salvage on damaged variants of job archives: what the damage did not touch comes
// back byte for byte with its record, nothing comes back changed, every loss is named.
#include "KestTest.h"

#include "ops/JobTables.h"
#include "platform/FileSystem.h"
#include "platform/Result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using namespace kest::test;
using kest::LoadLE32;
using kest::LoadLE64;
using kest::VolumeFileName;

// One file entry of a sound archive, read by walking the descriptors on the bytes (no
// library code): its 292-byte record and the blocks behind it, as stored.
struct StoredEntry {
    std::string name;
    std::vector<std::uint8_t> area; // record and blocks
    std::size_t fileBegin = 0;      // in the plain file
    std::size_t fileEnd = 0;
    bool deleted = false;
    std::size_t block = 0; // descriptor
    std::size_t slot = 0;
};

std::vector<StoredEntry> StoredEntries(const std::vector<std::uint8_t>& file) {
    std::vector<StoredEntry> out;
    auto u32 = [&](std::size_t at) { return LoadLE32(file.data() + at); };
    auto i64 = [&](std::size_t at) {
        return static_cast<std::int64_t>(LoadLE64(file.data() + at));
    };
    std::size_t block = 12 + 2620;
    for (int guard = 0; guard < 1000 && block + 4145 <= file.size(); ++guard) {
        const std::uint8_t used = file[block + 48];
        for (std::size_t s = 0; s < used; ++s) {
            const std::size_t d = block + 49 + 32 * s;
            const std::uint32_t type = u32(d + 16);
            const std::uint32_t size = u32(d + 20);
            const std::size_t at = 12 + static_cast<std::size_t>(i64(d + 24));
            if (size < 292 || at + size > file.size()) {
                continue;
            }
            StoredEntry e;
            e.area.assign(file.begin() + static_cast<std::ptrdiff_t>(at),
                          file.begin() + static_cast<std::ptrdiff_t>(at + size));
            e.name = reinterpret_cast<const char*>(e.area.data() + 36);
            e.fileBegin = at;
            e.fileEnd = at + size;
            e.deleted = type == 0;
            e.block = static_cast<std::size_t>(guard);
            e.slot = s;
            out.push_back(std::move(e));
        }
        const std::int64_t next = i64(block + 40);
        if (next == 0) {
            break;
        }
        block = 12 + static_cast<std::size_t>(next);
    }
    return out;
}

// The blocks of an entry: file offsets of each header, and whether all are framed.
std::vector<std::size_t> BlockHeaders(const std::vector<std::uint8_t>& file, const StoredEntry& e) {
    std::vector<std::size_t> at;
    for (std::size_t p = e.fileBegin + 292; p + 16 <= e.fileEnd;
         p += 16 + LoadLE32(file.data() + p + 8)) {
        at.push_back(p);
    }
    return at;
}

bool AllFramed(const std::vector<std::uint8_t>& file, const StoredEntry& e) {
    const auto headers = BlockHeaders(file, e);
    return !headers.empty() && std::all_of(headers.begin(), headers.end(), [&](std::size_t p) {
        return LoadLE32(file.data() + p + 4) == 1;
    });
}

// The first live entry from `from` on whose blocks are all framed: damage inside a raw
// block that keeps its length cannot be seen (no checksum), so the cases aim elsewhere.
std::size_t FramedEntry(const std::vector<std::uint8_t>& file, const std::vector<StoredEntry>& es,
                        std::size_t from) {
    for (std::size_t i = from; i < es.size(); ++i) {
        if (!es[i].deleted && AllFramed(file, es[i])) {
            return i;
        }
    }
    return from;
}

// Raw payloads of the file: [begin, end) file offsets.
std::vector<std::pair<std::size_t, std::size_t>> RawPayloads(const std::vector<std::uint8_t>& file,
                                                             const std::vector<StoredEntry>& es) {
    std::vector<std::pair<std::size_t, std::size_t>> raw;
    for (const StoredEntry& e : es) {
        for (std::size_t p : BlockHeaders(file, e)) {
            if (LoadLE32(file.data() + p + 4) != 1) {
                raw.emplace_back(p + 16, p + 16 + LoadLE32(file.data() + p + 8));
            }
        }
    }
    return raw;
}

// 40 job tables of varied sizes in current and legacy blocks, two of them empty.
std::vector<JobEntry> JobTables() {
    std::vector<JobEntry> entries;
    std::uint32_t seed = 7;
    for (std::string_view name : kest::JobTableNames()) {
        const std::size_t size = seed % 9 == 0 ? 0 : 3000 + (seed * 7919) % 60000;
        entries.push_back(TestEntry(std::string(name), size, seed,
                                    seed % 2 ? BlockForm::Current : BlockForm::Legacy));
        ++seed;
    }
    return entries;
}

std::string FoldAZ(std::string s) {
    for (char& c : s) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return s;
}

struct SalvageRun {
    ProcessResult process;
    nlohmann::ordered_json doc;
};

SalvageRun Salvage(const std::string& source, const std::string& dest, const std::string& temp,
                   std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"salvage", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(source);
    args.push_back(dest);
    SalvageRun r{Kest(args, {}, KestEnvironment(temp)), {}};
    r.doc = ParseJson(r.process.out);
    return r;
}

// Lost names of the report (entries that are lost or kept in part, and job tables not found).
std::set<std::string> LostNames(const nlohmann::ordered_json& doc) {
    std::set<std::string> names;
    for (const auto& e : doc["entries"]) {
        if ((e["state"] == "lost" || e["state"] == "partial") && e["name"].is_string()) {
            names.insert(e["name"].get<std::string>());
        }
    }
    return names;
}

// The checks every damaged variant must pass: untouched live entries recovered byte for
// byte with their records; every entry of the output equal to an entry of the original;
// every touched live entry named as lost.
void ExpectSalvaged(const std::vector<std::uint8_t>& original,
                    const std::vector<std::uint8_t>& damaged,
                    const std::function<bool(const StoredEntry&)>& touched, const SalvageRun& r,
                    const std::string& dest, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(r.doc.is_object()) << r.process.out << r.process.err;
    const auto before = StoredEntries(original);
    const auto after = StoredEntries(ReadFileBytes(dest));
    const auto lost = LostNames(r.doc);
    std::set<std::string> notKept;
    for (const auto& e : r.doc["entries"]) {
        if (e["state"] == "not_kept" && e["deleted"] == false) {
            notKept.insert(e["name"].get<std::string>());
        }
    }
    bool anyTouched = false;
    for (const StoredEntry& e : before) {
        if (e.deleted) {
            continue;
        }
        const bool hit = touched(e);
        anyTouched = anyTouched || hit;
        if (hit) {
            // Touched by the damage: named as lost (it cannot be in the output changed),
            // or, where its record itself is gone, reported at its descriptor.
            const bool atDescriptor =
                std::any_of(r.doc["entries"].begin(), r.doc["entries"].end(), [&](const auto& j) {
                    return j["state"] == "lost" && j["name"].is_null() &&
                           j["descriptor"] == nlohmann::ordered_json::array({e.block, e.slot});
                });
            EXPECT_TRUE(lost.count(e.name) != 0 || atDescriptor ||
                        std::any_of(after.begin(), after.end(),
                                    [&](const StoredEntry& a) { return a.area == e.area; }))
                << e.name << " is neither recovered nor named as lost";
        } else {
            // Without its descriptor a deleted older copy of the same name cannot be told
            // from a live entry; the first in storage order is kept and this one reported.
            EXPECT_TRUE(std::any_of(after.begin(), after.end(),
                                    [&](const StoredEntry& a) { return a.area == e.area; }) ||
                        notKept.count(e.name) != 0)
                << e.name << " was untouched but is not recovered whole";
        }
    }
    for (const StoredEntry& a : after) {
        EXPECT_TRUE(std::any_of(before.begin(), before.end(),
                                [&](const StoredEntry& e) { return e.area == a.area; }))
            << a.name << " differs from every entry of the original";
    }
    EXPECT_EQ(r.process.exitCode, anyTouched || !notKept.empty() ? 2 : 0) << r.process.out;
    (void)damaged;
}

// Damage of a plain file, in place.
struct PlainDamage {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&, const std::vector<StoredEntry>&)> apply;
    // Whether the damage touched an entry's bytes; by default: any of its bytes changed
    // at the same file offsets (right for damage that keeps the length).
    std::function<bool(const StoredEntry&, const std::vector<std::uint8_t>&)> touched;
};

bool ChangedInPlace(const StoredEntry& e, const std::vector<std::uint8_t>& damaged) {
    if (e.fileEnd > damaged.size()) {
        return true;
    }
    return !std::equal(e.area.begin(), e.area.end(),
                       damaged.begin() + static_cast<std::ptrdiff_t>(e.fileBegin));
}

void ZeroSector(std::vector<std::uint8_t>& f, std::size_t sector) {
    const std::size_t b = sector * 512;
    if (b < f.size()) {
        std::fill(f.begin() + static_cast<std::ptrdiff_t>(b),
                  f.begin() + static_cast<std::ptrdiff_t>(std::min(f.size(), b + 512)), 0);
    }
}

// Insertions and cuts of `n` bytes at `at` touch only the entry around `at`.
auto Around(std::size_t at) {
    return [at](const StoredEntry& e, const std::vector<std::uint8_t>&) {
        return e.fileBegin < at && at < e.fileEnd;
    };
}

TEST(KestSalvage, DamagedPlainArchivesGiveBackWhatTheDamageDidNotTouch) {
    ScratchDir dir;
    ScratchDir temp;
    ASSERT_EQ(WriteJobArchive(dir / "jobs.bin", JobTables()), 0);
    const std::string sample = std::string(KEST_EXAMPLES_DIR) + "/sample-job.bin";
    const auto middleOf = [](const std::vector<std::uint8_t>& file,
                             const std::vector<StoredEntry>& es, std::size_t i) {
        const StoredEntry& e = es[FramedEntry(file, es, i)];
        return (e.fileBegin + e.fileEnd) / 2;
    };
    const std::vector<PlainDamage> cases = {
        {"no damage", [](auto&, auto&) {}, {}},
        {"zeroed sectors at many places",
         [](auto& f, auto& es) {
             const auto raw = RawPayloads(f, es);
             for (std::size_t s = 3; s * 512 < f.size(); s += 41) {
                 const bool inRaw = std::any_of(raw.begin(), raw.end(), [&](const auto& r) {
                     return r.first < s * 512 + 512 && s * 512 < r.second;
                 });
                 if (!inRaw) {
                     ZeroSector(f, s);
                 }
             }
         },
         {}},
        {"the first sector zeroed (volume and archive headers)",
         [](auto& f, auto&) { ZeroSector(f, 0); },
         {}},
        {"the first descriptor block zeroed",
         [](auto& f, auto&) { std::fill(f.begin() + 12 + 2620, f.begin() + 12 + 2620 + 4145, 0); },
         {}},
        {"descriptor slots garbled",
         [](auto& f, auto&) {
             for (std::size_t i = 12 + 2620 + 49 + 32 * 5; i < 12 + 2620 + 49 + 32 * 12; ++i) {
                 f[i] = static_cast<std::uint8_t>(i * 37);
             }
         },
         {}},
        {"a compressed payload garbled",
         [&](auto& f, auto& es) {
             const StoredEntry& e = es[FramedEntry(f, es, 4)];
             for (std::size_t i = e.fileBegin + 292 + 16 + 8; i < e.fileBegin + 600; ++i) {
                 f[i] ^= 0x5A;
             }
         },
         {}},
        {"one byte inserted inside an entry",
         [&](auto& f, auto& es) {
             f.insert(f.begin() + static_cast<std::ptrdiff_t>(middleOf(f, es, 9)), 0x0D);
         },
         nullptr},
        {"three bytes lost inside an entry",
         [&](auto& f, auto& es) {
             const auto at = static_cast<std::ptrdiff_t>(middleOf(f, es, 20));
             f.erase(f.begin() + at, f.begin() + at + 3);
         },
         nullptr},
        {"cut inside an entry", [&](auto& f, auto& es) { f.resize(middleOf(f, es, 30)); }, {}},
        {"cut inside a record", [&](auto& f, auto& es) { f.resize(es[25].fileBegin + 100); }, {}},
    };
    for (const std::string& source : {dir / "jobs.bin", sample}) {
        const auto original = ReadFileBytes(source);
        const auto entries = StoredEntries(original);
        ASSERT_GE(entries.size(), 40u);
        for (const PlainDamage& c : cases) {
            auto damaged = original;
            c.apply(damaged, entries);
            const std::string in = dir / "damaged.bin";
            const std::string out = dir / "out.bin";
            std::filesystem::remove(out);
            ASSERT_TRUE(WriteFileBytes(in, damaged));
            const SalvageRun r = Salvage(in, out, temp.path());
            std::function<bool(const StoredEntry&)> touched;
            if (c.touched) {
                touched = [&](const StoredEntry& e) { return c.touched(e, damaged); };
            } else if (std::string(c.what).find("inserted") != std::string::npos) {
                touched = [&, at = middleOf(original, entries, 9)](const StoredEntry& e) {
                    return Around(at)(e, damaged);
                };
            } else if (std::string(c.what).find("lost") != std::string::npos) {
                touched = [&, at = middleOf(original, entries, 20)](const StoredEntry& e) {
                    return e.fileBegin < at + 3 && at < e.fileEnd;
                };
            } else {
                touched = [&](const StoredEntry& e) { return ChangedInPlace(e, damaged); };
            }
            ExpectSalvaged(original, damaged, touched, r, out, source + ": " + c.what);
            // The source is never changed.
            EXPECT_EQ(ReadFileBytes(in), damaged);
            // What was written is an archive kest test calls sound.
            EXPECT_EQ(Kest({"test", out}, {}, KestEnvironment(temp.path())).exitCode, 0);
        }
    }
}

TEST(KestSalvage, VolumeSetWithAMissingVolumeAndContainersWithDamagedDirectories) {
    ScratchDir dir;
    ScratchDir temp;
    const auto tables = JobTables();
    const FormFiles f = WriteEveryForm(dir.path(), tables, 60000);
    const auto plain = ReadFileBytes(f.plain);
    const auto entries = StoredEntries(plain);

    // Volume 3 is gone: logical [180000, 240000) is missing.
    // Named as formed from the source's path, with one native separator (the name-forming
    // rule itself puts two).
    const std::string vol3 = dir.path() + kest::platform::kPathSeparator + "vol.3";
    ASSERT_TRUE(std::filesystem::remove(VolumeFileName(f.volumes, 3)));
    const SalvageRun v = Salvage(f.volumes, dir / "v-out.bin", temp.path());
    ExpectSalvaged(
        plain, plain,
        [](const StoredEntry& e) {
            const std::size_t b = e.fileBegin - 12;
            const std::size_t end = e.fileEnd - 12;
            return b < 240000 && end > 180000;
        },
        v, dir / "v-out.bin", "missing volume");
    ASSERT_EQ(v.doc["missing_volumes"].size(), 1u) << v.process.out;
    EXPECT_EQ(v.doc["missing_volumes"][0], vol3);
    EXPECT_EQ(v.doc["form"], "volumes");
    const auto text =
        Kest({"salvage", f.volumes, dir / "v-text.bin"}, {}, KestEnvironment(temp.path()));
    EXPECT_NE(text.out.find("volume file '" + vol3 + "' is missing\n"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("lost: block "), std::string::npos) << text.out;

    // A container whose directory block is zeroed, and a stub whose container header is.
    auto container = ReadFileBytes(f.container);
    const std::size_t zdir = ContainerBlockOffset(container, 0);
    std::fill(container.begin() + static_cast<std::ptrdiff_t>(zdir),
              container.begin() + static_cast<std::ptrdiff_t>(zdir + 1548), 0);
    ASSERT_TRUE(WriteFileBytes(dir / "c.bin", container));
    auto sfx = ReadFileBytes(f.sfx);
    std::fill(sfx.begin() + 4096, sfx.begin() + 4096 + 20, 0); // "ZNAF" header behind 4 KB
    ASSERT_TRUE(WriteFileBytes(dir / "s.bin", sfx));
    for (const auto& [in, form] : {std::pair{dir / "c.bin", "container"}, {dir / "s.bin", "sfx"}}) {
        ASSERT_NE(Kest({"test", in}, {}, KestEnvironment(temp.path())).exitCode, 0) << in;
        const SalvageRun c = Salvage(in, dir / "c-out.bin", temp.path(), {"--overwrite"});
        ExpectSalvaged(
            plain, plain, [](const StoredEntry&) { return false; }, c, dir / "c-out.bin", in);
        EXPECT_EQ(c.doc["form"], form);
        EXPECT_EQ(c.doc["header_found"], true);
    }
}

// A small archive: entries whose fates differ.
std::vector<JobEntry> FateEntries() {
    auto a = TestEntry("~task.dat", 50000, 1, BlockForm::Current);
    auto b = TestEntry("~imgtask.dat", 60000, 2, BlockForm::Legacy);
    auto old = TestEntry("~cfgset.dat", 7000, 3, BlockForm::Current);
    old.deleted = true;
    auto c = TestEntry("~cfgset.dat", 9000, 4, BlockForm::Current);
    auto d = TestEntry("~evt.dat", 0, 5);
    return {a, old, b, c, d};
}

TEST(KestSalvage, PartialDeletedAndDuplicateEntriesByOption) {
    ScratchDir dir;
    ScratchDir temp;
    ASSERT_EQ(WriteJobArchive(dir / "a.bin", FateEntries()), 0);
    auto bytes = ReadFileBytes(dir / "a.bin");
    const auto entries = StoredEntries(bytes);
    ASSERT_EQ(entries.size(), 5u);
    // ~imgtask.dat (third entry): its fourth block is garbled.
    std::size_t at = entries[2].fileBegin + 292;
    for (int k = 0; k < 3; ++k) {
        at += 16 + LoadLE32(bytes.data() + at + 8);
    }
    for (std::size_t i = at + 16; i < at + 16 + 64; ++i) {
        bytes[i] = 0xEE;
    }
    ASSERT_TRUE(WriteFileBytes(dir / "d.bin", bytes));

    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> written; // names in the output, in order
        std::map<std::string, std::string> states;
    };
    const std::vector<Case> cases = {
        {{}, {"~task.dat", "~cfgset.dat", "~evt.dat"}, {{"~imgtask.dat", "lost"}}},
        {{"--partial"},
         {"~task.dat", "~imgtask.dat.partial", "~cfgset.dat", "~evt.dat"},
         {{"~imgtask.dat", "partial"}}},
        {{"--deleted"}, {"~task.dat", "~cfgset.dat", "~evt.dat"}, {}},
        {{"--deleted", "--all"}, {"~task.dat", "~cfgset.dat", "~cfgset.dat", "~evt.dat"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "defaults" : c.options[0]);
        const std::string out = dir / "out.bin";
        std::filesystem::remove(out);
        const SalvageRun r = Salvage(dir / "d.bin", out, temp.path(), c.options);
        EXPECT_EQ(r.process.exitCode, 2) << r.process.out;
        const auto got = StoredEntries(ReadFileBytes(out));
        std::vector<std::string> names;
        for (const auto& e : got) {
            names.push_back(e.name);
        }
        EXPECT_EQ(names, c.written);
        for (const auto& e : r.doc["entries"]) {
            if (e["name"].is_string() && c.states.count(e["name"]) != 0) {
                EXPECT_EQ(e["state"], c.states.at(e["name"]));
                EXPECT_EQ(e["file_block"], 4);
                EXPECT_EQ(e["reason"], "block 4 does not decode");
            }
        }
        bool listedDeleted = false;
        for (const auto& e : r.doc["entries"]) {
            listedDeleted = listedDeleted || e["deleted"] == true;
        }
        EXPECT_TRUE(listedDeleted);
        for (const auto& e : got) {
            if (e.name == "~imgtask.dat.partial") {
                // Record as stored but for the name and the size of the three blocks kept;
                // the blocks byte for byte.
                const auto& src = entries[2].area;
                EXPECT_EQ(std::vector(e.area.begin() + 292, e.area.end()),
                          std::vector(src.begin() + 292,
                                      src.begin() +
                                          static_cast<std::ptrdiff_t>(at - entries[2].fileBegin)));
                EXPECT_EQ(LoadLE32(e.area.data() + 32), 3u * 16384u);
                EXPECT_TRUE(std::equal(e.area.begin(), e.area.begin() + 32, src.begin()));
            } else {
                EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const StoredEntry& s) {
                    return s.area == e.area;
                })) << e.name;
            }
        }
        const std::string verdict = r.doc["verdict"];
        EXPECT_EQ(verdict.find(" kept in part)") != std::string::npos,
                  c.options == std::vector<std::string>{"--partial"})
            << verdict;
        if (c.options.size() == 1 && c.options[0] == "--deleted") {
            // The live ~cfgset.dat is the one kept; the deleted older copy is not.
            EXPECT_EQ(got[1].area, entries[3].area);
        }
    }
}

TEST(KestSalvage, ExitCodesAndTextOutput) {
    ScratchDir dir;
    ScratchDir temp;
    ASSERT_EQ(WriteJobArchive(dir / "a.bin", FateEntries()), 0);
    const auto sound =
        Kest({"salvage", dir / "a.bin", dir / "o1.bin"}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(sound.exitCode, 0) << sound.out << sound.err;
    EXPECT_NE(sound.out.find("~task.dat: recovered\n"), std::string::npos) << sound.out;
    EXPECT_NE(sound.out.find("~cfgset.dat: deleted, not recovered (--deleted recovers it)\n"),
              std::string::npos)
        << sound.out;
    EXPECT_NE(
        sound.out.find("0 of 40 job tables lost; 4 recovered into '" + dir / "o1.bin" + "'\n"),
        std::string::npos)
        << sound.out;

    // Random bytes: nothing reads as an archive; nothing written.
    ASSERT_TRUE(WriteFileBytes(dir / "r.bin", RandomBytes(100000, 9)));
    const auto none =
        Kest({"salvage", dir / "r.bin", dir / "o2.bin"}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(none.exitCode, 3) << none.out << none.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "o2.bin"));
    const auto missing =
        Kest({"salvage", dir / "nothing.bin", dir / "o3.bin"}, {}, KestEnvironment(temp.path()));
    EXPECT_EQ(missing.exitCode, 3);
    // Worded as every command words a file it cannot open.
    EXPECT_NE(missing.err.find("salvage: cannot open " + (dir / "nothing.bin") + ": " +
                               kest::platform::SystemReason(ENOENT)),
              std::string::npos)
        << missing.err;

    // Two live entries of one name: the first in storage order is kept, the second named;
    // --all keeps both.
    ASSERT_EQ(WriteJobArchive(dir / "twice.bin",
                              {TestEntry("~task.dat", 3000, 1), TestEntry("~TASK.DAT", 4000, 2)}),
              0);
    const auto twice = StoredEntries(ReadFileBytes(dir / "twice.bin"));
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "--all" : "first only");
        std::vector<std::string> extra{"--overwrite"};
        if (all) {
            extra.push_back("--all");
        }
        const SalvageRun r = Salvage(dir / "twice.bin", dir / "o5.bin", temp.path(), extra);
        EXPECT_EQ(r.process.exitCode, all ? 0 : 2) << r.process.out;
        const auto got = StoredEntries(ReadFileBytes(dir / "o5.bin"));
        ASSERT_EQ(got.size(), all ? 2u : 1u);
        EXPECT_EQ(got[0].area, twice[0].area);
        EXPECT_EQ(r.doc["entries"][1]["state"], all ? "recovered" : "not_kept");
    }

    // A name with control bytes is printed with escapes.
    auto odd = TestEntry("~task\x1b[2J.dat", 1000, 3);
    ASSERT_EQ(WriteJobArchive(dir / "odd.bin", {odd}), 0);
    const auto esc =
        Kest({"salvage", dir / "odd.bin", dir / "o4.bin"}, {}, KestEnvironment(temp.path()));
    EXPECT_NE(esc.out.find("~task\\x1b[2J.dat: recovered\n"), std::string::npos) << esc.out;
    EXPECT_EQ(esc.out.find('\x1b'), std::string::npos);
}

TEST(KestSalvage, TheDestinationIsNeverTheSourceNorALinkAndFailuresLeaveNothing) {
    ScratchDir dir;
    ScratchDir temp;
    ASSERT_EQ(WriteJobArchive(dir / "a.bin", FateEntries()), 0);
    const auto original = ReadFileBytes(dir / "a.bin");
    ASSERT_TRUE(WriteFileBytes(dir / "exists.bin", {1, 2, 3}));
    std::filesystem::create_directory(dir / "sub");
    struct Case {
        std::string dest;
        std::vector<std::string> options;
        const char* message;
    };
    std::vector<Case> cases = {
        {dir / "a.bin", {"--overwrite"}, "is the source itself"},
        {dir / "a.bin", {}, "is the source itself"},
        {dir / "exists.bin", {}, "exists (give --overwrite"},
        {dir / "sub", {"--overwrite"}, "not a regular file"},
        {dir / "no/such/dir/x.bin", {}, "its folder does not exist"},
    };
#if !defined(_WIN32)
    ASSERT_EQ(::link((dir / "a.bin").c_str(), (dir / "hard.bin").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "a.bin").c_str(), (dir / "soft.bin").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "elsewhere.bin").c_str(), (dir / "dangling.bin").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    cases.push_back({dir / "hard.bin", {"--overwrite"}, "is the source itself"});
    cases.push_back({dir / "soft.bin", {"--overwrite"}, "symbolic link"});
    cases.push_back({dir / "dangling.bin", {"--overwrite"}, "symbolic link"});
    cases.push_back({dir / "fifo", {"--overwrite"}, "not a regular file"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dest);
        std::vector<std::string> args{"salvage"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(dir / "a.bin");
        args.push_back(c.dest);
        const auto r = Kest(args, {}, KestEnvironment(temp.path()));
        EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(ReadFileBytes(dir / "a.bin"), original);
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.bin"));
    EXPECT_EQ(ReadFileBytes(dir / "exists.bin"), (std::vector<std::uint8_t>{1, 2, 3}));
    // --overwrite replaces a regular file; no staging folder is left anywhere.
    const auto r = Kest({"salvage", "--overwrite", dir / "a.bin", dir / "exists.bin"}, {},
                        KestEnvironment(temp.path()));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(StoredEntries(ReadFileBytes(dir / "exists.bin")).size(), 4u);
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(e.path().filename().string().rfind(".kest-salvage-", 0), std::string::npos)
            << e.path();
    }
}

TEST(KestSalvage, TravikConvertsWhatSurvived) {
    ScratchDir dir;
    ScratchDir temp;
    auto bytes = ReadFileBytes(std::string(KEST_EXAMPLES_DIR) + "/sample-job.bin");
    for (std::size_t s = 7; s * 512 < bytes.size(); s += 97) {
        ZeroSector(bytes, s);
    }
    ASSERT_TRUE(WriteFileBytes(dir / "damaged.bin", bytes));
    ASSERT_NE(RunProcess({KEST_TRAVIK_PATH, dir / "damaged.bin", dir / "direct.bin"},
                         TempDirEnvironment(temp.path()))
                  .exitCode,
              0);
    const SalvageRun r = Salvage(dir / "damaged.bin", dir / "salvaged.bin", temp.path());
    ASSERT_EQ(r.process.exitCode, 2) << r.process.out;
    const auto t = RunProcess({KEST_TRAVIK_PATH, dir / "salvaged.bin", dir / "converted.bin"},
                              TempDirEnvironment(temp.path()));
    ASSERT_EQ(t.exitCode, 0) << t.out << t.err;
    // The converted job holds every job table that was recovered.
    const auto list =
        Kest({"list", "--json", dir / "converted.bin"}, {}, KestEnvironment(temp.path()));
    const auto doc = ParseJson(list.out);
    std::set<std::string> converted;
    for (const auto& e : doc["entries"]) {
        converted.insert(FoldAZ(e["name"].get<std::string>()));
    }
    std::size_t recoveredTables = 0;
    for (const auto& e : r.doc["entries"]) {
        if (e["state"] == "recovered" && e["deleted"] == false &&
            kest::IsJobTableName(e["name"].get<std::string>())) {
            ++recoveredTables;
            EXPECT_EQ(converted.count(FoldAZ(e["name"].get<std::string>())), 1u) << e["name"];
        }
    }
    EXPECT_GT(recoveredTables, 20u);
    EXPECT_EQ(r.doc["job_tables"]["lost"].get<std::size_t>() + recoveredTables, 40u);
}

} // namespace

namespace {

TEST(KestSalvage, SpannedSelfExtractingArchiveWithAMissingAndAForeignVolume) {
    const std::string stub = KEST_TEST_STUB_PATH;
    if (stub.empty()) {
        GTEST_SKIP() << "no mingw-w64: no stub to build with";
    }
    ScratchDir dir;
    ScratchDir temp;
    std::filesystem::create_directory(dir / "src");
    std::vector<std::string> args{"create", dir / "job.exe", "-C",   dir / "src", "--sfx", "--stub",
                                  stub,     "--volume-size", "30000"};
    std::uint32_t seed = 1;
    for (std::string_view name : kest::JobTableNames()) {
        if (seed > 12) {
            break;
        }
        ASSERT_TRUE(WriteFileBytes(dir / "src/" + std::string(name),
                                   TableLikeBytes(20000 + seed * 9000, seed)));
        args.emplace_back(name);
        ++seed;
    }
    ASSERT_EQ(Kest(args, {}, KestEnvironment(temp.path())).exitCode, 0);
    // Everything, from the sound set: the reference.
    const SalvageRun whole = Salvage(dir / "job.exe", dir / "ref.bin", temp.path());
    ASSERT_EQ(whole.process.exitCode, 0) << whole.process.out << whole.process.err;
    const auto reference = StoredEntries(ReadFileBytes(dir / "ref.bin"));
    ASSERT_EQ(reference.size(), 12u);

    // Volume 1 gone, volume 3 replaced by a volume of another set.
    const std::string v1 = dir.path() + kest::platform::kPathSeparator + "job.1";
    const std::string v3 = dir.path() + kest::platform::kPathSeparator + "job.3";
    ASSERT_TRUE(std::filesystem::exists(v1));
    std::filesystem::remove(v1);
    auto third = ReadFileBytes(v3);
    ASSERT_GT(third.size(), 12u);
    third[2] ^= 0xFF; // the set identifier
    ASSERT_TRUE(WriteFileBytes(v3, third));
    const SalvageRun r = Salvage(dir / "job.exe", dir / "out.bin", temp.path());
    EXPECT_EQ(r.process.exitCode, 2) << r.process.out;
    EXPECT_EQ(r.doc["missing_volumes"], nlohmann::ordered_json::array({v1, v3}))
        << r.doc["missing_volumes"].dump();
    const auto out = StoredEntries(ReadFileBytes(dir / "out.bin"));
    const auto lost = LostNames(r.doc);
    // Logical [2080 + i * 30000, 2080 + (i + 1) * 30000) lies in volume i.
    auto inVolume = [](std::int64_t b, std::int64_t e, std::int64_t i) {
        return b < 2080 + (i + 1) * 30000 && e > 2080 + i * 30000;
    };
    for (const auto& j : whole.doc["entries"]) {
        const std::string name = j["name"];
        const auto ref = std::find_if(reference.begin(), reference.end(),
                                      [&](const StoredEntry& e) { return e.name == name; });
        ASSERT_NE(ref, reference.end());
        const std::int64_t b = j["offset"];
        const std::int64_t e = b + static_cast<std::int64_t>(ref->area.size());
        const bool touched = inVolume(b, e, 1) || inVolume(b, e, 3);
        const bool recovered = std::any_of(
            out.begin(), out.end(), [&](const StoredEntry& o) { return o.area == ref->area; });
        EXPECT_EQ(recovered, !touched) << name;
        EXPECT_EQ(lost.count(name) != 0, touched) << name;
    }
}

} // namespace
