// Conversion benchmark: wall time and peak memory of a conversion at 1, 2, 4 and 8 block
// workers, and of the travik program itself on 1 and 8 processors.
//
//   bench_conversion [--travik <path>] [megabytes]     (default 256)
//   bench_conversion --generate <output.bin> <megabytes>  (only write the job archive)
//   bench_conversion --convert <source.bin> <dest.bin> <temp dir> <workers>
//
// The job archive holds the 40 job tables, filled with real data from this machine
// (bench/Corpus.h: text, programs and tables in equal shares, no random bytes) in legacy
// blocks, as exported job files hold them. A conversion is what travik does: every table
// extracted into a temporary copy through one CFilePackager, then added to a new archive
// through another, both with the given number of workers. Each conversion runs as a child
// process (--convert) under /usr/bin/time -v for its peak resident set size; the worker counts
// take turns (KEST_BENCH_ROUNDS rounds, default 5) and the medians, the spread and the speed-up
// over one worker are printed. With --travik the program is run the same way, in turns under
// `taskset` with 1 and with 8 processors.
#include "Corpus.h"
#include "archive/CKestArchive.h"
#include "packager/CFilePackager.h"
#include "packager/JobTables.h"
#include "platform/FileSystem.h"
#include "support/JobArchive.h"
#include "support/Process.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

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
};

// Runs `argv` under /usr/bin/time -v; false when it fails.
bool Timed(const std::vector<std::string>& argv, const std::vector<std::string>& env, Sample& s) {
    std::vector<std::string> full = {"/usr/bin/time", "-v"};
    full.insert(full.end(), argv.begin(), argv.end());
    const auto t0 = Clock::now();
    auto r = kest::test::RunProcess(full, env);
    s.seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    s.peakKb = std::max(s.peakKb, PeakKilobytes(r.err));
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
    std::string travik;
    if (args.size() >= 2 && args[0] == "--travik") {
        travik = args[1];
        args.erase(args.begin(), args.begin() + 2);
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
