// Block codec speed against zlib, LZ4 and zstd, in one process on the same blocks.
//
// The corpus is real data assembled at run time from files on this machine (bench/Corpus.h),
// in 16384-byte blocks (the file-entry layer's block size): text (headers, documentation,
// manual pages), programs (executables and shared libraries) and tables (fixed-width rows
// from a seeded generator); "real" is the three pooled and is the headline. Random blocks are
// reported as a class of their own only: the encoder gives up on them early and decoding them
// is a copy, so they would flatter every figure they were pooled into. Every codec is timed on
// every class; the table at the end gives MB/s of raw bytes and our ratio to each peer.
// Decoding follows the file-entry rule: a block whose framed form is not smaller than the raw
// bytes is stored raw and read back with a copy (for the legacy streams, made by the
// test-support LZS encoder, the same rule applies).
//
// Before the peers, the encoder's own A/B: EncodeBlock (the ranked matcher) against the chain
// walk it replaces, on the same blocks in the same process, in turns (A B, then B A), with the
// file-entry layer's capacity; every block's two payloads are compared first. Per class the
// median of the per-round speed ratios and their spread; the classes are the real ones, pooled
// and apart, random blocks apart, and two families built against the ranked index: blocks whose
// aligned 4-byte groups all share one hash of it, and text blocks whose last quarter does.
//
//   bench_codec [--ab-only] [google benchmark flags]   KEST_BENCH_MB=<MB per class, default 2>
//                                                      KEST_BENCH_AB_ROUNDS=<rounds, default 11>
//                                                      KEST_BENCH_AB_LEVEL=<1 to 9, default 2>
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Corpus.h"
#include "compress/CBlockCodec.h"
#include "compress/Encoder.h"
#include "compress/EncoderPaths.h"
#include "support/Lzs.h"

namespace {

constexpr std::size_t kBlock = 16384;
using Bytes = kest::bench::Bytes;
using Block = Bytes;

std::size_t ClassBytes() {
    const char* mb = std::getenv("KEST_BENCH_MB");
    const long v = mb != nullptr ? std::atol(mb) : 2;
    return static_cast<std::size_t>(std::max(1L, v)) << 20;
}

struct Corpus {
    std::map<std::string, std::vector<Block>> classes;
};

const Corpus& TheCorpus() {
    static const Corpus corpus = [] {
        Corpus c;
        const std::size_t n = ClassBytes();
        c.classes["text"] = kest::bench::Blocks(kest::bench::TextBytes(n, 64 * 1024), kBlock);
        c.classes["programs"] =
            kest::bench::Blocks(kest::bench::ProgramBytes(n, 64 * 1024), kBlock);
        c.classes["tables"] = kest::bench::Blocks(kest::bench::TableBytes(n, 1), kBlock);
        c.classes["random"] =
            kest::bench::Blocks(kest::bench::RandomBytes(n, 0x9E3779B97F4A7C15ull), kBlock);
        // The headline: real data only, the three classes in equal shares.
        auto& real = c.classes["real"];
        for (const char* k : {"text", "programs", "tables"})
            real.insert(real.end(), c.classes[k].begin(), c.classes[k].end());
        return c;
    }();
    return corpus;
}

// Every codec's compressed form of a class, made once, outside the timed loops.
struct Prepared {
    std::vector<Bytes> ours;   // framed block, or empty when stored raw
    std::vector<Bytes> legacy; // LZS stream, or empty when stored raw
    std::vector<Bytes> zlib, lz4, zstd;
    std::size_t raw = 0, oursSize = 0, legacySize = 0, zlibSize = 0, lz4Size = 0, zstdSize = 0;
};

Bytes ZlibCompress(const Block& in) {
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    Bytes out(n);
    compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 1);
    out.resize(n);
    return out;
}

const Prepared& Prepare(const std::string& cls) {
    static std::map<std::string, Prepared> cache;
    auto it = cache.find(cls);
    if (it != cache.end())
        return it->second;
    Prepared p;
    kest::CBlockCodec codec;
    ZSTD_CCtx* z = ZSTD_createCCtx();
    for (const Block& b : TheCorpus().classes.at(cls)) {
        p.raw += b.size();
        Bytes framed(b.size() + 4096);
        std::uint32_t len = static_cast<std::uint32_t>(b.size()) + 2048;
        // the timing is the point; the checks run elsewhere
        (void)codec.CompressBlock(reinterpret_cast<const char*>(b.data()),
                                  static_cast<std::uint32_t>(b.size()),
                                  reinterpret_cast<char*>(framed.data()), len);
        framed.resize(len < b.size() ? len : 0);
        p.oursSize += framed.empty() ? b.size() : framed.size();
        p.ours.push_back(std::move(framed));
        // A legacy writer kept blocks under the same file-entry rule.
        Bytes lzs = kest::test::EncodeLzs(b);
        if (lzs.size() >= b.size())
            lzs.clear();
        p.legacySize += lzs.empty() ? b.size() : lzs.size();
        p.legacy.push_back(std::move(lzs));
        p.zlib.push_back(ZlibCompress(b));
        p.zlibSize += p.zlib.back().size();
        Bytes l(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(b.size()))));
        l.resize(static_cast<std::size_t>(LZ4_compress_default(
            reinterpret_cast<const char*>(b.data()), reinterpret_cast<char*>(l.data()),
            static_cast<int>(b.size()), static_cast<int>(l.size()))));
        p.lz4Size += l.size();
        p.lz4.push_back(std::move(l));
        Bytes s(ZSTD_compressBound(b.size()));
        s.resize(ZSTD_compressCCtx(z, s.data(), s.size(), b.data(), b.size(), 1));
        p.zstdSize += s.size();
        p.zstd.push_back(std::move(s));
    }
    ZSTD_freeCCtx(z);
    return cache.emplace(cls, std::move(p)).first->second;
}

void Finish(benchmark::State& state, std::size_t rawPerIteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rawPerIteration));
}

std::size_t RawSize(const std::vector<Block>& blocks) {
    return blocks.size() * kBlock;
}

void OursCompress(benchmark::State& state, std::string cls) {
    const auto& blocks = TheCorpus().classes.at(cls);
    kest::CBlockCodec codec;
    Bytes out(kBlock + 4096);
    for (auto _ : state) {
        for (const Block& b : blocks) {
            std::uint32_t len = static_cast<std::uint32_t>(b.size()) + 2048;
            // the timing is the point; the checks run elsewhere
            (void)codec.CompressBlock(reinterpret_cast<const char*>(b.data()),
                                      static_cast<std::uint32_t>(b.size()),
                                      reinterpret_cast<char*>(out.data()), len);
            benchmark::DoNotOptimize(len);
        }
        benchmark::ClobberMemory();
    }
    Finish(state, RawSize(blocks));
}

// Decodes every prepared stream of one class with `decode`; a class entry left empty
// was stored raw under the file-entry rule and is timed as a copy.
using DecodeFn = int (kest::CBlockCodec::*)(const char*, std::uint32_t, char*, std::uint32_t&);
void DecodeStreams(benchmark::State& state, const std::string& cls,
                   std::vector<Bytes> Prepared::*streams, DecodeFn decode, const char* failure) {
    const auto& blocks = TheCorpus().classes.at(cls);
    const Prepared& p = Prepare(cls);
    kest::CBlockCodec codec;
    Bytes out(32768);
    for (auto _ : state) {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const Bytes& f = (p.*streams)[i];
            if (f.empty()) {
                std::memcpy(out.data(), blocks[i].data(), blocks[i].size());
            } else {
                std::uint32_t len = 32768;
                if ((codec.*decode)(reinterpret_cast<const char*>(f.data()),
                                    static_cast<std::uint32_t>(f.size()),
                                    reinterpret_cast<char*>(out.data()), len) != 0 ||
                    len != kBlock) {
                    state.SkipWithError(failure);
                    return;
                }
            }
            benchmark::DoNotOptimize(out.data());
        }
        benchmark::ClobberMemory();
    }
    Finish(state, RawSize(blocks));
}

void OursDecompress(benchmark::State& state, std::string cls) {
    DecodeStreams(state, cls, &Prepared::ours, &kest::CBlockCodec::DecompressBlock,
                  "decode failed");
}

void LegacyDecompress(benchmark::State& state, std::string cls) {
    DecodeStreams(state, cls, &Prepared::legacy, &kest::CBlockCodec::DecompressLegacyBlock,
                  "legacy decode failed");
}

void ZlibDeflate(benchmark::State& state, std::string cls) {
    const auto& blocks = TheCorpus().classes.at(cls);
    z_stream z{};
    deflateInit(&z, 1);
    Bytes out(compressBound(kBlock));
    for (auto _ : state) {
        for (const Block& b : blocks) {
            deflateReset(&z);
            z.next_in = const_cast<Bytef*>(b.data());
            z.avail_in = static_cast<uInt>(b.size());
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, Z_FINISH);
            benchmark::DoNotOptimize(z.total_out);
        }
    }
    deflateEnd(&z);
    Finish(state, RawSize(blocks));
}

void ZlibInflate(benchmark::State& state, std::string cls) {
    const auto& blocks = TheCorpus().classes.at(cls);
    const Prepared& p = Prepare(cls);
    z_stream z{};
    inflateInit(&z);
    Bytes out(32768);
    for (auto _ : state) {
        for (const Bytes& c : p.zlib) {
            inflateReset(&z);
            z.next_in = const_cast<Bytef*>(c.data());
            z.avail_in = static_cast<uInt>(c.size());
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            if (inflate(&z, Z_FINISH) != Z_STREAM_END) {
                state.SkipWithError("inflate failed");
                return;
            }
        }
        benchmark::ClobberMemory();
    }
    inflateEnd(&z);
    Finish(state, RawSize(blocks));
}

void Lz4Compress(benchmark::State& state, std::string cls) {
    const auto& blocks = TheCorpus().classes.at(cls);
    Bytes out(static_cast<std::size_t>(LZ4_compressBound(kBlock)));
    for (auto _ : state) {
        for (const Block& b : blocks)
            benchmark::DoNotOptimize(LZ4_compress_default(
                reinterpret_cast<const char*>(b.data()), reinterpret_cast<char*>(out.data()),
                static_cast<int>(b.size()), static_cast<int>(out.size())));
    }
    Finish(state, RawSize(blocks));
}

void Lz4Decompress(benchmark::State& state, std::string cls) {
    const auto& blocks = TheCorpus().classes.at(cls);
    const Prepared& p = Prepare(cls);
    Bytes out(32768);
    for (auto _ : state) {
        for (const Bytes& c : p.lz4)
            if (LZ4_decompress_safe(reinterpret_cast<const char*>(c.data()),
                                    reinterpret_cast<char*>(out.data()), static_cast<int>(c.size()),
                                    static_cast<int>(out.size())) != static_cast<int>(kBlock)) {
                state.SkipWithError("lz4 failed");
                return;
            }
        benchmark::ClobberMemory();
    }
    Finish(state, RawSize(blocks));
}

void ZstdCompress(benchmark::State& state, std::string cls) {
    const auto& blocks = TheCorpus().classes.at(cls);
    ZSTD_CCtx* z = ZSTD_createCCtx();
    Bytes out(ZSTD_compressBound(kBlock));
    for (auto _ : state) {
        for (const Block& b : blocks)
            benchmark::DoNotOptimize(
                ZSTD_compressCCtx(z, out.data(), out.size(), b.data(), b.size(), 1));
    }
    ZSTD_freeCCtx(z);
    Finish(state, RawSize(blocks));
}

void ZstdDecompress(benchmark::State& state, std::string cls) {
    const auto& blocks = TheCorpus().classes.at(cls);
    const Prepared& p = Prepare(cls);
    ZSTD_DCtx* z = ZSTD_createDCtx();
    Bytes out(32768);
    for (auto _ : state) {
        for (const Bytes& c : p.zstd)
            if (ZSTD_decompressDCtx(z, out.data(), out.size(), c.data(), c.size()) != kBlock) {
                state.SkipWithError("zstd failed");
                return;
            }
        benchmark::ClobberMemory();
    }
    ZSTD_freeDCtx(z);
    Finish(state, RawSize(blocks));
}

void Memcpy(benchmark::State& state, std::string cls) {
    const auto& blocks = TheCorpus().classes.at(cls);
    Bytes out(kBlock);
    for (auto _ : state) {
        for (const Block& b : blocks) {
            std::memcpy(out.data(), b.data(), b.size());
            benchmark::DoNotOptimize(out.data());
        }
        benchmark::ClobberMemory();
    }
    Finish(state, RawSize(blocks));
}

// ---- The encoder A/B ----

// Aligned 4-byte groups that all share one hash of the ranked index, in random order (so some
// repeat and match), from `at` to the end of `b`.
void Collide(Block& b, std::size_t at, std::uint32_t seed) {
    static const std::vector<std::uint32_t> groups = [] {
        std::vector<std::uint32_t> g;
        std::mt19937 rng(7);
        while (g.size() < 64) {
            const std::uint32_t w = static_cast<std::uint32_t>(rng());
            if (kest::detail::RankedHash4(w) == 0x2468)
                g.push_back(w);
        }
        return g;
    }();
    std::mt19937 rng(seed);
    for (std::size_t i = at; i + 4 <= b.size(); i += 4) {
        const std::uint32_t w = groups[rng() % groups.size()];
        for (int k = 0; k < 4; ++k)
            b[i + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(w >> (8 * k));
    }
}

struct AbClass {
    std::string name;
    std::vector<Block> blocks;
};

std::vector<AbClass> AbClasses() {
    const Corpus& c = TheCorpus();
    std::vector<AbClass> out;
    for (const char* k : {"real", "text", "programs", "tables", "random"})
        out.push_back({k, c.classes.at(k)});
    AbClass all{"collisions throughout", {}}, late{"collisions in the last quarter", {}};
    std::uint32_t seed = 1;
    for (const Block& b : c.classes.at("text")) {
        Block x = b, y = b;
        Collide(x, 0, seed++);
        Collide(y, 3 * kBlock / 4, seed++);
        all.blocks.push_back(std::move(x));
        late.blocks.push_back(std::move(y));
    }
    out.push_back(std::move(all));
    out.push_back(std::move(late));
    return out;
}

double TimeEncoder(kest::detail::EncoderPath path, kest::EncoderState& state, int level,
                   const std::vector<Block>& blocks, Bytes& out) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const Block& b : blocks) {
        std::uint16_t cap =
            static_cast<std::uint16_t>(std::min<std::size_t>(b.size() + 2048, 65535));
        benchmark::DoNotOptimize(kest::detail::EncodeBlockBy(
            path, state, level, out.data(), cap, b.data(), static_cast<std::uint32_t>(b.size())));
        benchmark::DoNotOptimize(cap);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// False when a block's two payloads or results differ.
bool EncoderAb() {
    using kest::detail::EncoderPath;
    const char* roundsEnv = std::getenv("KEST_BENCH_AB_ROUNDS");
    const int rounds = roundsEnv != nullptr && std::atoi(roundsEnv) > 0 ? std::atoi(roundsEnv) : 11;
    const char* levelEnv = std::getenv("KEST_BENCH_AB_LEVEL");
    const int level = levelEnv != nullptr ? std::atoi(levelEnv) : 2;
    if (level < kest::ENCODE_MIN_LEVEL || level > kest::ENCODE_MAX_LEVEL)
        return false;
    auto state = std::make_unique<kest::EncoderState>();
    Bytes out(65535), other(65535);
    const std::vector<AbClass> classes = AbClasses();
    std::printf(
        "\nEncoder A/B at level %d: EncodeBlock against the chain walk, %d rounds in turns\n\n"
        "| class | blocks | differing | guard tripped | walk MB/s | EncodeBlock MB/s | "
        "speed-up, median | spread |\n|---|---:|---:|---:|---:|---:|---:|---|\n",
        level, rounds);
    bool same = true;
    for (const AbClass& c : classes) {
        std::size_t differing = 0, tripped = 0;
        for (const Block& b : c.blocks) {
            const auto len = static_cast<std::uint32_t>(b.size());
            std::uint16_t capA =
                static_cast<std::uint16_t>(std::min<std::size_t>(len + 2048, 65535));
            std::uint16_t capB = capA, capG = capA;
            const int ra = kest::detail::EncodeBlockBy(EncoderPath::Walk, *state, level, out.data(),
                                                       capA, b.data(), len);
            const int rb = kest::EncodeBlock(*state, level, other.data(), capB, b.data(), len);
            if (ra != rb || capA != capB ||
                (ra == 0 && std::memcmp(out.data(), other.data(), capA) != 0))
                ++differing;
            tripped +=
                kest::detail::EncodeBlockBy(EncoderPath::Guard, *state, level, other.data(), capG,
                                            b.data(), len) == kest::detail::ENCODE_GUARD_TRIPPED;
        }
        same = same && differing == 0;
        std::vector<double> walk, chosen, ratio;
        for (int r = 0; r < rounds; ++r) {
            double a, b;
            if (r % 2 == 0) {
                a = TimeEncoder(EncoderPath::Walk, *state, level, c.blocks, out);
                b = TimeEncoder(EncoderPath::Chosen, *state, level, c.blocks, out);
            } else {
                b = TimeEncoder(EncoderPath::Chosen, *state, level, c.blocks, out);
                a = TimeEncoder(EncoderPath::Walk, *state, level, c.blocks, out);
            }
            walk.push_back(a);
            chosen.push_back(b);
            ratio.push_back(a / b);
        }
        const double mb = static_cast<double>(RawSize(c.blocks)) / 1e6;
        const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
        std::printf("| %s | %zu | %zu | %zu | %.0f | %.0f | %.3fx | %.3f-%.3fx |\n", c.name.c_str(),
                    c.blocks.size(), differing, tripped, mb / Median(walk), mb / Median(chosen),
                    Median(ratio), *lo, *hi);
    }
    return same;
}

const char* const kClasses[] = {"real", "text", "programs", "tables", "random"};

struct Entry {
    const char* name;
    void (*fn)(benchmark::State&, std::string);
};
const Entry kEntries[] = {
    {"ours_encode_l2", OursCompress},     {"ours_decode", OursDecompress},
    {"legacy_decode", LegacyDecompress},  {"zlib1_deflate", ZlibDeflate},
    {"zlib_inflate", ZlibInflate},        {"lz4_compress", Lz4Compress},
    {"lz4_decompress", Lz4Decompress},    {"zstd1_compress", ZstdCompress},
    {"zstd1_decompress", ZstdDecompress}, {"memcpy", Memcpy},
};

// Keeps the median MB/s of every benchmark over its repetitions for the closing table: the
// repetitions run in random order, so every codec sees the same spread of machine load.
class Recorder : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> mbps;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred)
                continue;
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end())
                samples_[r.run_name.str()].push_back(it->second.value / 1e6);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        for (auto& [name, v] : samples_) {
            std::sort(v.begin(), v.end());
            mbps[name] =
                v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
        }
        ConsoleReporter::Finalize();
    }

private:
    std::map<std::string, std::vector<double>> samples_;
};

void PrintTable(const Recorder& rec) {
    auto get = [&](const std::string& name, const std::string& cls) {
        auto it = rec.mbps.find(name + "/" + cls);
        return it == rec.mbps.end() ? 0.0 : it->second;
    };
    std::printf("\nMB/s of raw bytes, 16384-byte blocks\n\n| codec |");
    for (const char* c : kClasses)
        std::printf(" %s |", c);
    std::printf("\n|---|");
    for (std::size_t i = 0; i < std::size(kClasses); ++i)
        std::printf("---:|");
    std::printf("\n");
    for (const Entry& e : kEntries) {
        std::printf("| %s |", e.name);
        for (const char* c : kClasses)
            std::printf(" %.0f |", get(e.name, c));
        std::printf("\n");
    }
    std::printf(
        "\nCompressed size, %% of raw (ours: as stored under the file-entry rule)\n\n| codec |");
    for (const char* c : kClasses)
        std::printf(" %s |", c);
    std::printf("\n|---|");
    for (std::size_t i = 0; i < std::size(kClasses); ++i)
        std::printf("---:|");
    std::printf("\n");
    const char* names[] = {"ours l2", "legacy (test encoder)", "zlib 1", "lz4", "zstd 1"};
    for (int k = 0; k < 5; ++k) {
        std::printf("| %s |", names[k]);
        for (const char* c : kClasses) {
            const Prepared& p = Prepare(c);
            const std::size_t sizes[] = {p.oursSize, p.legacySize, p.zlibSize, p.lz4Size,
                                         p.zstdSize};
            std::printf(" %.1f |",
                        100.0 * static_cast<double>(sizes[k]) / static_cast<double>(p.raw));
        }
        std::printf("\n");
    }
    struct Ratio {
        const char* what;
        const char* ours;
        const char* peer;
        double goal;
    };
    const Ratio ratios[] = {
        {"encoder vs zlib level 1 deflate", "ours_encode_l2", "zlib1_deflate", 2.5},
        {"encoder vs zstd level 1 compression", "ours_encode_l2", "zstd1_compress", 0.75},
        {"encoder vs LZ4 default compression", "ours_encode_l2", "lz4_compress", 0},
        {"decoder vs zlib inflate", "ours_decode", "zlib_inflate", 3.0},
        {"decoder vs zstd level 1 decompression", "ours_decode", "zstd1_decompress", 1.1},
        {"decoder vs LZ4 decompression", "ours_decode", "lz4_decompress", 0},
        {"legacy decoder vs zlib inflate", "legacy_decode", "zlib_inflate", 2.0},
    };
    std::printf(
        "\nOur speed over the peer's (real data pooled; then each class; random blocks apart)\n\n"
        "| what | real | text | programs | tables | random | goal |\n"
        "|---|---:|---:|---:|---:|---:|---:|\n");
    for (const Ratio& r : ratios) {
        std::printf("| %s |", r.what);
        for (const char* c : kClasses) {
            const double peer = get(r.peer, c);
            std::printf(" %.2fx |", peer > 0 ? get(r.ours, c) / peer : 0.0);
        }
        if (r.goal > 0)
            std::printf(" %.2fx |\n", r.goal);
        else
            std::printf(" - |\n");
    }
}

} // namespace

int main(int argc, char** argv) {
    // Unless told otherwise: five repetitions in random order, and the median of each.
    std::vector<char*> args(argv, argv + argc);
    bool repetitions = false;
    for (int i = 1; i < argc; ++i)
        repetitions = repetitions || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    std::string reps = "--benchmark_repetitions=5";
    std::string shuffle = "--benchmark_enable_random_interleaving=true";
    if (!repetitions) {
        args.push_back(reps.data());
        args.push_back(shuffle.data());
    }
    bool abOnly = false;
    for (auto it = args.begin(); it != args.end(); ++it)
        if (std::strcmp(*it, "--ab-only") == 0) {
            abOnly = true;
            args.erase(it);
            break;
        }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);

    const Corpus& c = TheCorpus();
    for (const char* cls : kClasses)
        std::printf("%s: %zu blocks\n", cls, c.classes.at(cls).size());
    if (!EncoderAb()) {
        std::printf("the two encoders differ\n");
        return 1;
    }
    if (abOnly)
        return 0;
    for (const char* cls : kClasses)
        Prepare(cls);
    for (const Entry& e : kEntries)
        for (const char* cls : kClasses)
            benchmark::RegisterBenchmark((std::string(e.name) + "/" + cls).c_str(), e.fn,
                                         std::string(cls));
    benchmark::Initialize(&count, args.data());
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    PrintTable(rec);
    benchmark::Shutdown();
    return 0;
}
