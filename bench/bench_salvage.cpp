// Salvage benchmark: how fast the analysis reads a large damaged job archive, and in how
// much memory, against the same archive undamaged.
//
//   bench_salvage [megabytes]                      (default 1024: the archive's stored size)
//   bench_salvage --generate <output.bin> <megabytes>
//   bench_salvage --analyse <archive.bin>          (one analysis; prints seconds and counts)
//   bench_salvage --salvage <archive.bin> <dest.bin>
//
// The archive holds the 40 job tables filled with real data of this machine (bench/Corpus.h:
// text, programs and tables in equal shares, no random bytes) in current-format blocks of
// 16384 bytes, as `kest create` writes them, until the file has the given size. The damaged
// copy has its first descriptor block zeroed, so that every entry must be found by the scan
// of the bytes, 512-byte sectors zeroed at 8 places and one byte inserted in the middle.
// Each analysis runs as a child process under `taskset -c 0` (one core) and /usr/bin/time -v
// for its peak resident set size; the two archives take turns, KEST_BENCH_ROUNDS rounds
// (default 3), and the medians and the spread are printed as MB/s of archive bytes.
#include "Corpus.h"
#include "archive/CKestArchive.h"
#include "ops/JobTables.h"
#include "ops/Salvage.h"
#include "packager/CLongFileDescriptor.h"
#include "platform/FileSystem.h"
#include "support/Process.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Writes the job archive: 40 tables in turn, each about `mb` / 40 megabytes stored.
int Generate(const std::string& path, int mb) {
    const std::size_t share = 96u << 20;
    const kest::bench::Bytes parts[] = {kest::bench::TextBytes(share, 256 * 1024),
                                        kest::bench::ProgramBytes(share, 256 * 1024),
                                        kest::bench::TableBytes(share, 7)};
    const std::uint64_t target = static_cast<std::uint64_t>(mb) << 20;
    const std::uint64_t perTable = target / kest::kJobTableCount;
    kest::CKestArchive archive;
    kest::ARCHIVE_HEADER header{};
    if (int s = archive.CreateArchive(path.c_str(), &header); s != 0) {
        return s;
    }
    std::size_t offset[3] = {0, 0, 0};
    std::vector<char> block(16384);
    for (std::size_t t = 0; t < kest::kJobTableCount; ++t) {
        kest::CLongFileDescriptor d(&archive);
        const std::string name(kest::kJobTableNames[t]);
        if (int s = d.Create(name.c_str()); s != 0) {
            return s;
        }
        // The size is known only at the end: the record is written again then.
        kest::LONG_FILE_DATA record{};
        std::memcpy(record.name, name.data(), name.size());
        record.attributes = 0x20;
        record.creation_time = 131000000000000000ULL + t;
        record.last_access_time = 133000000000000000ULL + t;
        record.last_write_time = 132000000000000000ULL + t;
        std::uint32_t written = 0;
        std::uint32_t size = 0;
        std::uint32_t blocks = 0;
        while (written < perTable) {
            const std::size_t k = (blocks / 4 + t) % 3; // 64 KiB runs of each class in turn
            const kest::bench::Bytes& src = parts[k];
            for (std::size_t j = 0; j < block.size(); ++j) {
                block[j] = static_cast<char>(src[(offset[k] + j) % src.size()]);
            }
            offset[k] += block.size();
            std::uint32_t before = 0;
            (void)d.GetFileDataSize(before);
            if (int s = d.WriteCompressedBlock(block.data(), 16384); s != 0) {
                return s;
            }
            std::uint32_t after = 0;
            (void)d.GetFileDataSize(after);
            written += after - before;
            size += 16384;
            ++blocks;
        }
        record.file_size = size;
        if (int s = d.SetFileInfo(&record); s != 0) {
            return s;
        }
        if (int s = d.Close(); s != 0) {
            return s;
        }
    }
    for (int k = 0; k < 3; ++k) {
        if (offset[k] > parts[k].size()) {
            std::fprintf(stderr, "note: class %d repeats (%zu bytes used of %zu found)\n", k,
                         offset[k], parts[k].size());
        }
    }
    return archive.Close();
}

// The damaged copy: first descriptor block zeroed, 8 sectors zeroed, one byte inserted.
bool Damage(const std::string& from, const std::string& to) {
    std::vector<std::uint8_t> bytes;
    if (!kest::platform::ReadWholeFile(from, bytes, std::uint64_t{8} << 30)) {
        return false;
    }
    std::fill(bytes.begin() + 12 + 2620, bytes.begin() + 12 + 2620 + 4145, 0);
    const std::size_t sectors = bytes.size() / 512;
    for (std::size_t i = 1; i <= 8; ++i) {
        const std::size_t s = sectors * i / 9;
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(s * 512),
                  bytes.begin() + static_cast<std::ptrdiff_t>(s * 512 + 512), 0);
    }
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2 + 777), 0x0D);
    return kest::test::WriteFileBytes(to, bytes);
}

int Analyse(const std::string& path) {
    const auto start = Clock::now();
    kest::SalvageRequest request;
    request.source = path;
    request.analyseOnly = true;
    const kest::SalvageReport report = kest::ops::Salvage(request);
    const int s = report.result.status;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("seconds %.3f read %llu recovered %u lost %u status %d\n", seconds,
                static_cast<unsigned long long>(report.bytesRead), report.recovered, report.lost,
                s);
    return s;
}

int Salvage(const std::string& path, const std::string& dest) {
    const auto start = Clock::now();
    kest::SalvageRequest request;
    request.source = path;
    request.destination = dest;
    request.options.overwrite = true;
    const kest::SalvageReport report = kest::ops::Salvage(request);
    const int s = report.result.status;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("seconds %.3f recovered %u lost %u status %d %s\n", seconds, report.recovered,
                report.lost, s, kest::platform::Describe(report.result).c_str());
    return s;
}

struct Sample {
    double seconds = 0;
    double rssMb = 0;
    std::string counts;
};

// One child run under taskset and /usr/bin/time -v.
Sample Child(const std::string& self, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/time", "-v", "taskset", "-c", "0", self};
    argv.insert(argv.end(), args.begin(), args.end());
    const kest::test::ProcessResult r = kest::test::RunProcess(argv, {});
    Sample s;
    if (const auto at = r.out.find("seconds "); at != std::string::npos) {
        s.seconds = std::atof(r.out.c_str() + at + 8);
        s.counts = r.out.substr(at);
        while (!s.counts.empty() && s.counts.back() == '\n') {
            s.counts.pop_back();
        }
    }
    if (const auto at = r.err.find("Maximum resident set size (kbytes): ");
        at != std::string::npos) {
        s.rssMb = std::atof(r.err.c_str() + at + 36) / 1024.0;
    }
    if (r.exitCode != 0) {
        std::fprintf(stderr, "child failed (%d): %s %s\n", r.exitCode, r.out.c_str(),
                     r.err.c_str());
    }
    return s;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--generate") {
        return Generate(argv[2], std::atoi(argv[3]));
    }
    if (argc == 3 && std::string(argv[1]) == "--analyse") {
        return Analyse(argv[2]);
    }
    if (argc == 4 && std::string(argv[1]) == "--salvage") {
        return Salvage(argv[2], argv[3]);
    }
    const int mb = argc >= 2 ? std::atoi(argv[1]) : 1024;
    const char* roundsText = std::getenv("KEST_BENCH_ROUNDS");
    const int rounds = roundsText != nullptr ? std::max(1, std::atoi(roundsText)) : 3;
    kest::test::ScratchDir dir;
    const std::string sound = dir / "sound.bin";
    const std::string damaged = dir / "damaged.bin";
    if (int s = Generate(sound, mb); s != 0) {
        std::fprintf(stderr, "cannot write the archive: status %d\n", s);
        return 1;
    }
    if (!Damage(sound, damaged)) {
        std::fprintf(stderr, "cannot write the damaged copy\n");
        return 1;
    }
    const double megabytes = static_cast<double>(kest::test::FileSizeOf(damaged)) / 1e6;
    std::printf("archive: %.1f MB stored (40 tables of text, programs and tables in current "
                "blocks)\n",
                megabytes);
    const std::string self = argv[0];
    std::vector<double> rate[2];
    std::vector<double> rss[2];
    std::string counts[2];
    const std::string files[2] = {sound, damaged};
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            const Sample s = Child(self, {"--analyse", files[k]});
            rate[k].push_back(s.seconds > 0 ? megabytes / s.seconds : 0);
            rss[k].push_back(s.rssMb);
            counts[k] = s.counts;
        }
    }
    const char* names[2] = {"undamaged (descriptors)", "damaged (scan)"};
    for (int k = 0; k < 2; ++k) {
        const auto [lo, hi] = std::minmax_element(rate[k].begin(), rate[k].end());
        std::printf("%-24s %7.1f MB/s (%.1f to %.1f), peak RSS %.1f MB; last run: %s\n", names[k],
                    Median(rate[k]), *lo, *hi, *std::max_element(rss[k].begin(), rss[k].end()),
                    counts[k].c_str());
    }
    // The whole salvage of the damaged archive once: analysis and writing the new archive.
    const Sample whole = Child(self, {"--salvage", damaged, dir / "out.bin"});
    std::printf("whole salvage of the damaged archive: %.2f s, %.1f MB/s, peak RSS %.1f MB; %s\n",
                whole.seconds, whole.seconds > 0 ? megabytes / whole.seconds : 0, whole.rssMb,
                whole.counts.c_str());
    return 0;
}
