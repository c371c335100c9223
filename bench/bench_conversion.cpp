// Conversion benchmark: wall time, peak memory and the time of each phase of a whole
// conversion on 1, 2, 4, 8 and all processors, optionally against another build's.
//
//   bench_conversion [--raw] [--baseline <other bench_conversion>] [megabytes]   (default 256)
//   bench_conversion --generate <output.bin> <megabytes>  (only write the job archive)
//   bench_conversion --generate-raw <output.bin>          (only write the raw-block job)
//   bench_conversion --phases <source.bin> <dest.bin> <temp dir>
//   bench_conversion --travik <path> [megabytes]   (the packager's block workers, see below)
//
// The job archive holds the 40 job tables, filled with real data from this machine
// (bench/Corpus.h: text, programs and tables in equal shares, no random bytes) in legacy
// blocks, as exported job files hold them; with --raw, 40 tables of 4 MB of this machine's
// shared libraries and documents stored in raw blocks. Each conversion is the library's whole
// run (what travik does) in a child process (--phases) under `taskset` and /usr/bin/time -v;
// the child reports when the run's steps began (checks and verification, the tables, the tail:
// close, final check, flush and rename; the clean-up). The processor counts, and with
// --baseline the two builds, take turns (KEST_BENCH_ROUNDS rounds, default 5); the medians, the
// spread and the speed-up over one processor are printed, and with --baseline the time of this
// build over the other's, pair by pair. The rename over an existing destination of the job's
// size is timed on its own at the end.
//
// --travik keeps the earlier benchmark of the packager's block workers: every table extracted
// into a temporary copy through one CFilePackager, then added to a new archive through
// another, at 1, 2, 4 and 8 workers, and the given travik under `taskset` with 1 and with 8
// processors.
#include "Corpus.h"
#include "archive/CKestArchive.h"
#include "ops/JobConversion.h"
#include "ops/JobTables.h"
#include "packager/CFilePackager.h"
#include "platform/FileSystem.h"
#include "support/JobArchive.h"
#include "support/Process.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sched.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The 40 tables, together `mb` megabytes of real data.
std::vector<kest::test::JobEntry> MakeEntries(int mb) {
    const std::size_t total = static_cast<std::size_t>(mb) << 20;
    const std::size_t third = total / 3;
    const kest::bench::Bytes parts[] = {kest::bench::TextBytes(third, 256 * 1024),
                                        kest::bench::ProgramBytes(third, 256 * 1024),
                                        kest::bench::TableBytes(total - 2 * third, 7)};
    // The tables take slices of the classes in turn: text, programs, tables.
    std::vector<kest::test::JobEntry> entries;
    const std::size_t per = total / kest::kJobTableCount;
    std::size_t offset[3] = {0, 0, 0};
    for (std::size_t i = 0; i < kest::kJobTableCount; ++i) {
        kest::test::JobEntry e;
        e.name = std::string(kest::kJobTableNames[i]);
        while (e.contents.size() < per) {
            const std::size_t k = (e.contents.size() / 65536 + i) % 3;
            const kest::bench::Bytes& src = parts[k];
            const std::size_t n = std::min<std::size_t>(65536, per - e.contents.size());
            for (std::size_t j = 0; j < n; ++j) {
                e.contents.push_back(src[(offset[k] + j) % src.size()]);
            }
            offset[k] += n;
        }
        e.form = kest::test::BlockForm::Legacy;
        e.creation = 131000000000000000ULL + i;
        e.lastAccess = 133000000000000000ULL + i;
        e.lastWrite = 132000000000000000ULL + i;
        entries.push_back(std::move(e));
    }
    for (int k = 0; k < 3; ++k) {
        if (offset[k] > parts[k].size()) {
            std::fprintf(stderr, "note: class %d repeats (%zu of %zu bytes found)\n", k,
                         parts[k].size(), offset[k]);
        }
    }
    return entries;
}

// One conversion as travik runs it, with `workers` block workers in both packagers.
int Convert(const std::string& source, const std::string& dest, const std::string& temp,
            unsigned workers) {
    kest::CKestArchive src;
    if (int s = src.OpenArchiveFile(source.c_str(), 1); s != 0) {
        return s;
    }
    {
        kest::CFilePackager p(&src);
        if (int s = p.SetWorkerCount(workers); s != 0) {
            return s;
        }
        for (std::string_view name : kest::kJobTableNames) {
            if (int s = p.ExtractFileFromArchive(std::string(name).c_str(), temp.c_str());
                s != 0 && s != 21) {
                return s;
            }
        }
    }
    (void)src.Close(); // read only: nothing of it to lose
    kest::CKestArchive dst;
    kest::ARCHIVE_HEADER header{};
    if (int s = dst.CreateArchive(dest.c_str(), &header); s != 0) {
        return s;
    }
    kest::CFilePackager p(&dst);
    if (int s = p.SetWorkerCount(workers); s != 0) {
        return s;
    }
    for (std::string_view name : kest::kJobTableNames) {
        const std::string copy = temp + "/" + std::string(name);
        if (int s = p.AddFile(copy.c_str(), temp.c_str()); s != 0) {
            return s;
        }
        (void)kest::platform::RemoveFile(copy);
    }
    return dst.Close();
}

// The 40 tables of 4 MB each of shared libraries and documents, in raw blocks.
std::vector<kest::test::JobEntry> MakeRawEntries() {
    constexpr std::size_t per = 4u << 20;
    const std::size_t half = per * kest::kJobTableCount / 2;
    const kest::bench::Bytes parts[] = {kest::bench::ProgramBytes(half, 512 * 1024),
                                        kest::bench::TextBytes(half, 256 * 1024)};
    std::vector<kest::test::JobEntry> entries;
    std::size_t offset[2] = {0, 0};
    for (std::size_t i = 0; i < kest::kJobTableCount; ++i) {
        kest::test::JobEntry e;
        e.name = std::string(kest::kJobTableNames[i]);
        while (e.contents.size() < per) {
            const std::size_t k = (e.contents.size() / 65536 + i) % 2;
            const kest::bench::Bytes& src = parts[k];
            const std::size_t n = std::min<std::size_t>(65536, per - e.contents.size());
            for (std::size_t j = 0; j < n; ++j) {
                e.contents.push_back(src[(offset[k] + j) % src.size()]);
            }
            offset[k] += n;
        }
        e.form = kest::test::BlockForm::Raw;
        e.creation = 131000000000000000ULL + i;
        e.lastAccess = 133000000000000000ULL + i;
        e.lastWrite = 132000000000000000ULL + i;
        entries.push_back(std::move(e));
    }
    for (int k = 0; k < 2; ++k) {
        if (offset[k] > parts[k].size()) {
            std::fprintf(stderr, "note: class %d repeats (%zu of %zu bytes found)\n", k,
                         parts[k].size(), offset[k]);
        }
    }
    return entries;
}

// One whole conversion in this process; prints the seconds from the start to the first table,
// over the tables, the tail and the clean-up.
int Phases(const std::string& source, const std::string& dest, const std::string& temp) {
    kest::JobConversionOptions o;
    o.source = source;
    o.destination = dest;
    o.tempDirectory = temp;
    o.handleInterrupts = false;
    const auto t0 = Clock::now();
    Clock::time_point extract = t0, package = t0, cleanup = t0;
    const auto r = kest::RunJobConversion(o, [&](const kest::JobConversionEvent& e) {
        if (e.kind == kest::JobConversionEvent::ExtractStart) {
            extract = Clock::now();
        } else if (e.kind == kest::JobConversionEvent::PackageStart) {
            package = Clock::now();
        } else if (e.kind == kest::JobConversionEvent::CleanupStart) {
            cleanup = Clock::now();
        }
    });
    const auto end = Clock::now();
    if (r.exitCode != 0) {
        std::fprintf(stderr, "%s\n", r.message.c_str());
        return 1;
    }
    const auto s = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    std::printf("phases %.4f %.4f %.4f %.4f\n", s(t0, extract), s(extract, package),
                s(package, cleanup), s(cleanup, end));
    return 0;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long PeakKilobytes(const std::string& stderrText) {
    const std::string key = "Maximum resident set size (kbytes): ";
    auto pos = stderrText.find(key);
    return pos == std::string::npos ? -1 : std::atol(stderrText.c_str() + pos + key.size());
}

struct Sample {
    std::vector<double> seconds;
    long peakKb = 0;
    std::vector<std::vector<double>> phases; // per run: the four phases of --phases
    std::string out;                         // the last run's standard output
};

// Runs `argv` under /usr/bin/time -v; false when it fails.
bool Timed(const std::vector<std::string>& argv, const std::vector<std::string>& env, Sample& s) {
    std::vector<std::string> full = {"/usr/bin/time", "-v"};
    full.insert(full.end(), argv.begin(), argv.end());
    const auto t0 = Clock::now();
    auto r = kest::test::RunProcess(full, env);
    s.seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    s.peakKb = std::max(s.peakKb, PeakKilobytes(r.err));
    s.out = r.out;
    if (r.out.rfind("phases ", 0) == 0) {
        std::istringstream in(r.out.substr(7));
        std::vector<double> p(4, 0.0);
        for (double& x : p) {
            in >> x;
        }
        s.phases.push_back(p);
    }
    if (r.exitCode != 0) {
        std::fprintf(stderr, "run failed (%d): %s\n%s\n", r.exitCode, r.out.c_str(), r.err.c_str());
        return false;
    }
    return true;
}

void PrintRow(const char* what, const Sample& s, double base) {
    const auto [lo, hi] = std::minmax_element(s.seconds.begin(), s.seconds.end());
    const double m = Median(s.seconds);
    std::printf("| %s | %.2f s | %.2f-%.2f s | %.2fx | %.1f MB |\n", what, m, *lo, *hi, base / m,
                static_cast<double>(s.peakKb) / 1024.0);
}

// Seconds of a rename of a staged file over an existing file, both of `size` bytes and on disk.
double RenameSeconds(const std::string& dir, std::uint64_t size) {
    const std::string target = dir + "/rename-target.bin";
    const std::string staged = dir + "/rename-staged.bin";
    std::vector<std::uint8_t> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    }
    for (const std::string* path : {&target, &staged}) {
        kest::platform::File f;
        if (!f.Open(*path, kest::platform::Access::Write, kest::platform::Share::Read,
                    kest::platform::Disposition::CreateAlways)) {
            return -1;
        }
        for (std::uint64_t done = 0; done < size; done += block.size()) {
            std::uint32_t n = 0;
            if (!f.Write(block.data(), static_cast<std::uint32_t>(block.size()), n)) {
                return -1;
            }
        }
        if (!f.Flush()) {
            return -1;
        }
    }
    const auto t0 = Clock::now();
    const bool moved = kest::platform::ReplaceFileKeeping(staged, target);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    (void)kest::platform::RemoveFile(target);
    return moved ? seconds : -1;
}

// The processors this process may run on, in order (the children run on the first n of them,
// so that `taskset` on the benchmark picks the ones a shared machine leaves free).
std::vector<unsigned> AllowedProcessors() {
    std::vector<unsigned> cpus;
#if !defined(_WIN32)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (unsigned i = 0; i < CPU_SETSIZE; ++i) {
            if (CPU_ISSET(i, &set)) {
                cpus.push_back(i);
            }
        }
    }
#endif
    if (cpus.empty()) {
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
            cpus.push_back(i);
        }
    }
    return cpus;
}

// Whole conversions on 1, 2, 4, 8 and all processors, in turns (and against a baseline build).
int ProcessorMain(const std::string& self, std::vector<std::string> args) {
    std::string baseline;
    bool raw = false;
    while (!args.empty() && (args[0] == "--baseline" || args[0] == "--raw")) {
        if (args[0] == "--raw") {
            raw = true;
            args.erase(args.begin());
        } else if (args.size() >= 2) {
            baseline = args[1];
            args.erase(args.begin(), args.begin() + 2);
        } else {
            std::fprintf(stderr, "--baseline needs a path\n");
            return 2;
        }
    }
    const int mb = args.empty() ? 256 : std::atoi(args[0].c_str());
    const char* roundsEnv = std::getenv("KEST_BENCH_ROUNDS");
    const int rounds = roundsEnv != nullptr && std::atoi(roundsEnv) > 0 ? std::atoi(roundsEnv) : 5;

    kest::test::ScratchDir dir;
    const std::string src = dir / "job.bin";
    const std::string dst = dir / "out.bin";
    const std::string temp = dir / "temp";
    if (!kest::platform::MakeDirectory(temp)) {
        std::fprintf(stderr, "cannot make %s\n", temp.c_str());
        return 1;
    }
    if (int s = kest::test::WriteJobArchive(src, raw ? MakeRawEntries() : MakeEntries(mb));
        s != 0) {
        std::fprintf(stderr, "writing the archive failed: %d\n", s);
        return 1;
    }
    const std::vector<unsigned> allowed = AllowedProcessors();
    const auto all = static_cast<unsigned>(allowed.size());
    std::vector<unsigned> counts;
    for (unsigned n : {1u, 2u, 4u, 8u}) {
        if (n < all) {
            counts.push_back(n);
        }
    }
    counts.push_back(all);
    std::vector<std::string> builds = {self};
    if (!baseline.empty()) {
        builds.push_back(baseline);
    }
    std::map<std::pair<std::size_t, unsigned>, Sample> samples;
    std::map<unsigned, std::vector<double>> pairRatios;
    // The machine is shared: every configuration runs once per round, in turn, and the two
    // builds swap places every round.
    for (int round = 0; round < rounds; ++round) {
        for (unsigned n : counts) {
            std::string cpus;
            for (unsigned i = 0; i < n; ++i) {
                cpus += (i == 0 ? "" : ",") + std::to_string(allowed[i]);
            }
            double times[2] = {0, 0};
            for (std::size_t k = 0; k < builds.size(); ++k) {
                const std::size_t b = (k + static_cast<std::size_t>(round)) % builds.size();
                Sample& sample = samples[{b, n}];
                if (!Timed({"taskset", "-c", cpus, builds[b], "--phases", src, dst, temp}, {},
                           sample)) {
                    return 1;
                }
                times[b] = sample.seconds.back();
            }
            if (builds.size() == 2) {
                pairRatios[n].push_back(times[0] / times[1]);
            }
        }
    }
    std::uint64_t archiveSize = 0;
    {
        kest::platform::File f;
        if (f.Open(dst, kest::platform::Access::Read, kest::platform::Share::Read,
                   kest::platform::Disposition::OpenExisting)) {
            (void)f.Size(archiveSize);
        }
    }
    std::printf("%s (%d rounds, medians; spread min-max)\n",
                raw ? "160 MB raw-block job" : (std::to_string(mb) + " MB legacy job").c_str(),
                rounds);
    for (std::size_t b = 0; b < builds.size(); ++b) {
        std::printf("\n%s\n\n", b == 0 ? "this build" : ("baseline " + builds[b]).c_str());
        std::printf("| processors | wall | spread | speed-up | peak RSS | start to first "
                    "table | tables | tail | clean-up |\n|---|---|---|---|---|---|---|---|---|\n");
        const double base = Median(samples[{b, 1}].seconds);
        for (unsigned n : counts) {
            const Sample& s = samples[{b, n}];
            const auto [lo, hi] = std::minmax_element(s.seconds.begin(), s.seconds.end());
            const double m = Median(s.seconds);
            double phase[4] = {0, 0, 0, 0};
            for (int p = 0; p < 4; ++p) {
                std::vector<double> v;
                for (const auto& run : s.phases) {
                    v.push_back(run[static_cast<std::size_t>(p)]);
                }
                phase[p] = v.empty() ? 0 : Median(v);
            }
            std::printf("| %u%s | %.2f s | %.2f-%.2f s | %.2fx | %.1f MB | %.3f s | %.3f s | "
                        "%.3f s | %.3f s |\n",
                        n, n == all ? " (all)" : "", m, *lo, *hi, base / m,
                        static_cast<double>(s.peakKb) / 1024.0, phase[0], phase[1], phase[2],
                        phase[3]);
        }
    }
    if (builds.size() == 2) {
        std::printf("\nthis build's time over the baseline's, pair by pair\n\n| processors | "
                    "median | spread |\n|---|---|---|\n");
        for (unsigned n : counts) {
            const auto& v = pairRatios[n];
            const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
            std::printf("| %u | %.2fx | %.2f-%.2fx |\n", n, Median(v), *lo, *hi);
        }
    }
    std::vector<double> renames;
    for (int i = 0; i < 5; ++i) {
        renames.push_back(RenameSeconds(dir.path(), archiveSize));
    }
    const auto [lo, hi] = std::minmax_element(renames.begin(), renames.end());
    std::printf("\nrename over an existing %.0f MB file (5 times): median %.3f s, %.3f-%.3f s\n",
                static_cast<double>(archiveSize) / 1048576.0, Median(renames), *lo, *hi);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "--generate") {
        return kest::test::WriteJobArchive(args[1], MakeEntries(std::atoi(args[2].c_str()))) == 0
                   ? 0
                   : 1;
    }
    if (args.size() == 5 && args[0] == "--convert") {
        return Convert(args[1], args[2], args[3],
                       static_cast<unsigned>(std::atoi(args[4].c_str()))) == 0
                   ? 0
                   : 1;
    }
    if (args.size() == 2 && args[0] == "--generate-raw") {
        return kest::test::WriteJobArchive(args[1], MakeRawEntries()) == 0 ? 0 : 1;
    }
    if (args.size() == 4 && args[0] == "--phases") {
        return Phases(args[1], args[2], args[3]);
    }
    std::string travik;
    if (args.size() >= 2 && args[0] == "--travik") {
        travik = args[1];
        args.erase(args.begin(), args.begin() + 2);
    } else {
        return ProcessorMain(argv[0], args);
    }
    const int mb = args.empty() ? 256 : std::atoi(args[0].c_str());
    const char* roundsEnv = std::getenv("KEST_BENCH_ROUNDS");
    const int rounds = roundsEnv != nullptr && std::atoi(roundsEnv) > 0 ? std::atoi(roundsEnv) : 5;

    kest::test::ScratchDir dir;
    const std::string src = dir / "job.bin";
    const std::string dst = dir / "out.bin";
    const std::string temp = dir / "temp";
    if (!kest::platform::MakeDirectory(temp)) {
        std::fprintf(stderr, "cannot make %s\n", temp.c_str());
        return 1;
    }
    if (int s = kest::test::WriteJobArchive(src, MakeEntries(mb)); s != 0) {
        std::fprintf(stderr, "writing the archive failed: %d\n", s);
        return 1;
    }
    const std::string self = argv[0];
    const unsigned counts[] = {1, 2, 4, 8};
    std::map<unsigned, Sample> conversions;
    Sample travik1, travik8;
    // The machine is shared: every configuration runs once per round, in turn.
    for (int round = 0; round < rounds; ++round) {
        for (unsigned n : counts) {
            (void)kest::platform::RemoveFile(dst);
            if (!Timed({self, "--convert", src, dst, temp, std::to_string(n)}, {},
                       conversions[n])) {
                return 1;
            }
        }
        if (!travik.empty()) {
            for (auto [cpus, sample] : {std::pair{"0", &travik1}, std::pair{"0-7", &travik8}}) {
                (void)kest::platform::RemoveFile(dst);
                if (!Timed({"taskset", "-c", cpus, travik, src, dst}, {"TMPDIR=" + temp},
                           *sample)) {
                    return 1;
                }
            }
        }
    }
    std::printf("%d MB job (%d rounds, medians; spread min-max)\n\n", mb, rounds);
    std::printf("| run | wall | spread | speed-up | peak RSS |\n|---|---|---|---|---|\n");
    const double base = Median(conversions[1].seconds);
    for (unsigned n : counts) {
        const std::string what = std::to_string(n) + (n == 1 ? " worker" : " workers");
        PrintRow(what.c_str(), conversions[n], base);
    }
    if (!travik.empty()) {
        const double t1 = Median(travik1.seconds);
        PrintRow("travik, taskset 1 processor", travik1, t1);
        PrintRow("travik, taskset 8 processors", travik8, t1);
    }
    return 0;
}
