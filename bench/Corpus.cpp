/*
 * Builds the byte buffers the codec benchmarks run on and cuts them into equal blocks. Text and
 * programs come from files on disk: one walker lists each root, reads a bounded head of the files
 * it picks, and lets a predicate accept or reject what was read. Tables and random bytes are
 * computed from a seed and touch no files. The functions share no state, so they can be called in
 * any order. File data may come back shorter than asked, while generated data has exactly the
 * requested length.
 */
#include "Corpus.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>

namespace kest::bench {

namespace {

namespace fs = std::filesystem;

// Control bytes other than 9 to 13 must stay under 1%: a 65536-byte sample passes with 655 of them
// and fails with 656. Bytes from 128 up are not counted, so UTF-8 passes.
bool LooksLikeText(const Bytes& b) {
    std::size_t odd = 0;
    for (std::uint8_t c : b) {
        odd += (c < 9 || (c > 13 && c < 32)) ? 1 : 0;
    }
    return !b.empty() && odd * 100 < b.size();
}

bool IsElf(const Bytes& b) {
    return b.size() > 4 && b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F';
}

bool EndsWith(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Up to `limit` bytes of a file; gzip files are unpacked.
Bytes ReadUpTo(const fs::path& path, std::size_t limit) {
    // The limit applies to unpacked bytes. A file that can't be opened or read gives an empty
    // buffer, which both predicates reject.
    Bytes b(limit);
    if (EndsWith(path.string(), ".gz")) {
        gzFile f = gzopen(path.c_str(), "rb");
        if (f == nullptr) {
            return {};
        }
        const int n = gzread(f, b.data(), static_cast<unsigned>(limit));
        gzclose(f);
        // gzread returns -1 on error, which must not reach the cast to an unsigned size.
        b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return b;
    }
    std::ifstream f(path, std::ios::binary);
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(limit));
    b.resize(static_cast<std::size_t>(f.gcount()));
    return b;
}

// Up to `total` bytes from regular files under `roots` (an equal share each), in sorted
// order, the picks spread over each whole tree, keeping the files `keep` accepts.
template <class Keep>
Bytes Collect(std::initializer_list<const char*> roots, std::size_t total, std::size_t perFile,
              Keep keep) {
    Bytes all;
    std::size_t part = 0;
    for (const char* root : roots) {
        // A running target, not a per-root one, so what one root lacks is made up by later ones.
        // With 2097152 bytes and six roots the first stops at 349525 and the last at the full
        // total.
        const std::size_t upTo = total * ++part / roots.size();
        std::vector<fs::path> files;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(
                 root, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) {
                break;
            }
            // is_regular_file follows links, so links are excluded separately.
            if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->file_size(ec) >= 1024) {
                files.push_back(it->path());
            }
        }
        // Directory order is unspecified; sorting makes the picks repeatable.
        std::sort(files.begin(), files.end());
        // Take every step-th file so that the whole tree contributes, then fill up in order.
        const std::size_t need =
            (upTo - std::min(upTo, all.size())) / std::max<std::size_t>(1, perFile / 4);
        // Assumes a file yields a quarter of perFile: 349525 bytes at 65536 each needs 21 files,
        // so 2100 files give a step of 100.
        const std::size_t step =
            std::max<std::size_t>(1, files.size() / std::max<std::size_t>(1, need));
        // The first pass takes files 0, 100, 200; later passes start at 1, 2 and so on, so no file
        // is read twice.
        for (std::size_t start = 0; start < step && all.size() < upTo; ++start) {
            for (std::size_t i = start; i < files.size() && all.size() < upTo; i += step) {
                Bytes b = ReadUpTo(files[i], std::min(perFile, upTo - all.size()));
                if (keep(b)) {
                    all.insert(all.end(), b.begin(), b.end());
                }
            }
        }
    }
    return all;
}

} // namespace

Bytes TextBytes(std::size_t total, std::size_t perFile) {
    return Collect({"/usr/include", "/usr/share/doc", "/usr/share/man/man1", "/usr/share/man/man3",
                    "/usr/lib/python3", "/usr/share/perl"},
                   total, perFile, LooksLikeText);
}

Bytes ProgramBytes(std::size_t total, std::size_t perFile) {
    return Collect({"/usr/bin", "/usr/lib/x86_64-linux-gnu"}, total, perFile, IsElf);
}

Bytes TableBytes(std::size_t total, std::uint32_t seed) {
    static const char* const names[] = {
        "DEPLOY-BASE",  "IMAGE-CAPTURE", "SYSPREP",   "DOMAIN-JOIN", "DRIVER-PACK", "OFFICE-2019",
        "PATCH-ROLLUP", "BIOS-UPDATE",   "BITLOCKER", "USER-STATE",  "REBOOT",      "SCRIPT"};
    static const char* const states[] = {"OK", "FAILED", "PENDING", "SKIPPED"};
    std::mt19937 engine(seed);
    auto rng = [&engine] { return static_cast<unsigned>(engine()); };
    Bytes out;
    // Room for the last row's overshoot, which the final resize cuts off, perhaps mid-row.
    out.reserve(total + 128);
    std::uint32_t id = 1000;
    char row[160];
    while (out.size() < total) {
        id += 1 + rng() % 3;
        const unsigned day = 1 + rng() % 28;
        const unsigned month = 1 + rng() % 12;
        const unsigned year = 2015 + rng() % 9;
        const unsigned minutes = rng() % 1440;
        const int n = std::snprintf(
            row, sizeof row,
            "%08u|%04u-%02u-%02u %02u:%02u|%-14s|%-8s|%6u|%10.2f|%3u|\\\\SRV%02u\\JOBS\\%u\r\n", id,
            year, month, day, minutes / 60, minutes % 60, names[rng() % 12], states[rng() % 4],
            rng() % 65536, (rng() % 1000000) / 100.0, rng() % 100, rng() % 8, id % 97);
        out.insert(out.end(), row, row + n);
    }
    out.resize(total);
    return out;
}

Bytes RandomBytes(std::size_t total, std::uint64_t seed) {
    Bytes b(total);
    // Xorshift never leaves zero, so the state is forced odd; seeds 2 and 3 therefore give the
    // same bytes.
    std::uint64_t x = seed | 1;
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

std::vector<Bytes> Blocks(const Bytes& data, std::size_t block) {
    std::vector<Bytes> blocks;
    // A tail is dropped: 40000 bytes in blocks of 16384 give two blocks and lose 7232 bytes. The
    // block size must not be zero, or the offset would never advance.
    for (std::size_t off = 0; off + block <= data.size(); off += block) {
        blocks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(off),
                            data.begin() + static_cast<std::ptrdiff_t>(off + block));
    }
    return blocks;
}

} // namespace kest::bench
