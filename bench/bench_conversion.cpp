// Conversion benchmark: how much the archive, the temporary copies and the file
// machinery add to the codec work of a conversion, and how much memory the tool
// needs.
//
//   bench_conversion <path-to-travik> [megabytes...]     (default: 64 256)
//   bench_conversion --generate <output.bin> <megabytes>  (only write the archive)
//
// For each size it generates a job archive of that many megabytes of mixed
// table-like data in legacy blocks, converts it with the real travik binary
// (under /usr/bin/time -v for the peak resident set size), and times the codec
// alone on the same blocks in memory: the legacy decode of every block plus the
// current encode of the same raw bytes. Codec and conversion runs alternate
// (KEST_BENCH_ROUNDS, default 5) and the medians and their ratio are printed.
#include "app/EntryList.h"
#include "compress/CBlockCodec.h"
#include "platform/FileSystem.h"
#include "support/JobArchive.h"
#include "support/Lzs.h"
#include "support/Process.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Mixed table-like data: mostly rows of text, some binary columns.
std::vector<std::uint8_t> MixedData(std::size_t n, std::uint32_t seed) {
    auto v = kest::test::TableLikeBytes(n, seed);
    auto noise = kest::test::RandomBytes(n / 8, seed + 1);
    for (std::size_t i = 0; i < noise.size(); ++i) {
        v[(i * 8 + seed) % n] = noise[i];
    }
    return v;
}

// The legacy blocks of the entries, as the archive holds them.
std::vector<std::vector<std::uint8_t>>
LegacyBlocks(const std::vector<kest::test::JobEntry>& entries) {
    std::vector<std::vector<std::uint8_t>> legacy;
    for (const auto& e : entries) {
        for (std::size_t p = 0; p < e.contents.size(); p += 16384) {
            const std::size_t n = std::min<std::size_t>(16384, e.contents.size() - p);
            legacy.push_back(kest::test::EncodeLzs(std::span(e.contents.data() + p, n)));
        }
    }
    return legacy;
}

// Legacy decode of every block plus the current encode of the same raw bytes.
double CodecSeconds(const std::vector<std::vector<std::uint8_t>>& legacy) {
    kest::CBlockCodec codec;
    std::vector<char> raw(32768);
    std::vector<char> framed(16384 + 4096);
    std::uint64_t sink = 0;
    const auto t0 = Clock::now();
    for (const auto& block : legacy) {
        std::uint32_t len = static_cast<std::uint32_t>(raw.size());
        if (codec.DecompressBlock(reinterpret_cast<const char*>(block.data()),
                                  static_cast<std::uint32_t>(block.size()), raw.data(), len) != 0) {
            std::fprintf(stderr, "legacy block failed to decode\n");
            std::exit(1);
        }
        std::uint32_t out = len + 2048;
        (void)codec.CompressBlock(raw.data(), len, framed.data(), out);
        sink += out;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (sink == 0) {
        std::fprintf(stderr, "nothing encoded\n");
    }
    return s;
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

} // namespace

std::vector<kest::test::JobEntry> MakeEntries(int mb) {
    std::vector<kest::test::JobEntry> entries;
    const std::size_t per = static_cast<std::size_t>(mb) * 1024 * 1024 / 40;
    for (int i = 0; i < 40; ++i) {
        kest::test::JobEntry e;
        e.name = std::string(travik::kEntryNames[static_cast<std::size_t>(i)]);
        e.contents = MixedData(per, 100u + static_cast<unsigned>(i));
        e.form = kest::test::BlockForm::Legacy;
        e.lastWrite = 132000000000000000ULL + static_cast<unsigned>(i);
        entries.push_back(std::move(e));
    }
    return entries;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--generate") {
        // bench_conversion --generate <output.bin> <megabytes>: only write the archive.
        return kest::test::WriteJobArchive(argv[2], MakeEntries(std::atoi(argv[3]))) == 0 ? 0 : 1;
    }
    if (argc == 3 && std::string(argv[1]) == "--codec") {
        // bench_conversion --codec <archive.bin>: only the codec work of its blocks.
        auto read = kest::test::ReadJobArchive(argv[2]);
        std::vector<kest::test::JobEntry> entries;
        for (auto& e : read.entries) {
            kest::test::JobEntry j;
            j.contents = std::move(e.contents);
            entries.push_back(std::move(j));
        }
        std::printf("codec alone: %.2f s\n", CodecSeconds(LegacyBlocks(entries)));
        return read.status == 0 ? 0 : 1;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_conversion <travik> [megabytes...]\n");
        return 2;
    }
    const std::string travik = argv[1];
    const char* roundsEnv = std::getenv("KEST_BENCH_ROUNDS");
    const int rounds = roundsEnv != nullptr && std::atoi(roundsEnv) > 0 ? std::atoi(roundsEnv) : 5;
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i) {
        sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty()) {
        sizes = {64, 256};
    }
    std::printf(
        "| archive | conversion wall | codec alone | ratio | peak RSS |\n|---|---|---|---|---|\n");
    for (int mb : sizes) {
        kest::test::ScratchDir dir;
        std::vector<kest::test::JobEntry> entries = MakeEntries(mb);
        const std::string src = dir / "big.bin";
        if (int s = kest::test::WriteJobArchive(src, entries); s != 0) {
            std::fprintf(stderr, "writing the archive failed: %d\n", s);
            return 1;
        }
        const auto legacy = LegacyBlocks(entries);
        entries.clear();
        entries.shrink_to_fit();
        // The machine is shared: codec and conversion runs alternate, and the
        // medians are compared.
        const std::string dst = dir / "out.bin";
        std::vector<double> codecTimes;
        std::vector<double> wallTimes;
        long peak = 0;
        for (int round = 0; round < rounds; ++round) {
            codecTimes.push_back(CodecSeconds(legacy));
            (void)kest::platform::RemoveFile(dst);
            const auto t0 = Clock::now();
            auto r = kest::test::RunProcess({"/usr/bin/time", "-v", travik, src, dst},
                                            {"TMPDIR=" + dir.path()});
            wallTimes.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            if (r.exitCode != 0) {
                std::fprintf(stderr, "travik failed (%d): %s\n%s\n", r.exitCode, r.out.c_str(),
                             r.err.c_str());
                return 1;
            }
            peak = std::max(peak, PeakKilobytes(r.err));
        }
        const double codec = Median(codecTimes);
        const double wall = Median(wallTimes);
        std::printf("| %d MB | %.2f s | %.2f s | %.2f | %.1f MB |\n", mb, wall, codec, wall / codec,
                    static_cast<double>(peak) / 1024.0);
        std::fflush(stdout);
    }
    return 0;
}
