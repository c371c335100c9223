// The container file system on arbitrary files: the input is the file, bare
// or behind an "MZ" stub (chosen by the first byte), which is attached,
// searched, and every entry found opened and read with short (cached) and long
// (direct) reads; some inputs also create and write an entry. Proves that no
// directory, name, offset or length from the file makes a call leave its
// buffers or loop without end.
#include "fuzz/FuzzHelpers.h"
#include "media/CZNAFileSystem.h"

#include "media/NamePattern.h"
#include "support/Container.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using kest::fuzz::Check;

void ReadEntry(kest::CZNAFileSystem& fs, const char* name, std::uint8_t seed) {
    const int h = fs.ZNAopen(name, 1);
    Check(h >= -1 && h < kest::ZNA_MAX_HANDLES, "bad handle from ZNAopen");
    if (h < 0) {
        return;
    }
    static std::array<char, 9000> buffer;
    static constexpr unsigned kSizes[] = {1, 13, 4095, 4096, 9000};
    unsigned total = 0;
    for (int round = 0; round < 16 && total < 200000; ++round) {
        const unsigned count = kSizes[(seed + round) % 5];
        const int n = fs.ZNAread(h, buffer.data(), count);
        Check(n >= -1 && n <= static_cast<int>(count), "ZNAread delivered more than asked");
        if (n <= 0) {
            break;
        }
        total += static_cast<unsigned>(n);
    }
    // The same bytes through the cache (small reads) and in one read (direct
    // from 4096 bytes on).
    static std::array<char, 5000> small;
    static std::array<char, 5000> whole;
    if (fs.ZNAlseek(h, 0, 0) == 0) {
        int got = 0;
        while (got < 5000) {
            const int n = fs.ZNAread(h, small.data() + got, std::min(100, 5000 - got));
            if (n <= 0) {
                break;
            }
            got += n;
        }
        Check(fs.ZNAlseek(h, 0, 0) == 0, "seek back to 0");
        const int once = fs.ZNAread(h, whole.data(), 5000);
        Check(once == got, "cached and single reads disagree on the length");
        Check(std::memcmp(small.data(), whole.data(), static_cast<std::size_t>(got)) == 0,
              "cached and single reads disagree on the bytes");
    }
    (void)fs.ZNAlseek(h, seed, 0);        // the fuzzer only asks that the call stays in bounds
    (void)fs.ZNAlseek(h, 0xFFFFFFFFu, 1); // the fuzzer only asks that the call stays in bounds
    Check(fs.ZNAread(h, buffer.data(), 100) <= 100, "ZNAread after seek");
    (void)fs.ZNAclose(h); // the fuzzer only asks that the call stays in bounds
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    static kest::test::ScratchDir dir;
    static const std::string path = dir / "fuzz.zna";
    const std::uint8_t mode = data[0];
    std::vector<std::uint8_t> file(data + 1, data + size);
    if ((mode & 1) != 0) {
        file = kest::test::WrapInStub(file, static_cast<std::uint16_t>(1 + ((mode >> 1) & 3)));
    }
    if (!kest::test::WriteFileBytes(path, file)) {
        return 0;
    }
    const bool write = (mode & 0x80) != 0;

    // One object for every run (it holds 20 caches); each run detaches at its end.
    static auto fs = std::make_unique<kest::CZNAFileSystem>();
    if (fs->ZNAopenFile(path.c_str(), write ? 0 : 1) != 0) {
        Check(fs->IsAttached() == 0, "attached after a failed open");
        return 0;
    }
    const char* patterns[] = {"*", "kedata", "?*[a-m]*", "\x1A.dat"};
    for (const char* pattern : patterns) {
        kest::ZNA_FIND_DATA find{};
        int found = 0;
        for (int r = fs->ZNAfindfirst(pattern, &find, (mode & 0x40) != 0 ? 1 : 0); r == 0;
             r = fs->ZNAfindnext(&find)) {
            Check(std::memchr(find.name, '\0', sizeof find.name) != nullptr,
                  "unterminated name reported");
            Check(kest::MatchName(pattern, find.name) == 1, "reported a name that does not match");
            // Opening rescans the directory: read the first few entries only.
            if (found < 6) {
                ReadEntry(*fs, find.name, static_cast<std::uint8_t>(mode + found));
            }
            Check(++found <= 65536, "search did not end");
        }
    }
    if (write) {
        const int h = fs->ZNAcreat("fuzzed", 7, 2);
        Check(h >= -1 && h < kest::ZNA_MAX_HANDLES, "bad handle from ZNAcreat");
        if (h >= 0) {
            // A fresh entry ends the file, so it can always grow.
            Check(fs->ZNAwrite(h, "0123456789", 10) == 10, "fresh entry did not grow");
            (void)fs->ZNAlseek(h, 4, 0);  // the fuzzer only asks that the call stays in bounds
            (void)fs->ZNAwrite(h, "", 0); // the fuzzer only asks that the call stays in bounds
            (void)fs->ZNAclose(h);        // the fuzzer only asks that the call stays in bounds
            ReadEntry(*fs, "FUZZED", mode);
        }
    }
    (void)fs->ZNAcloseFileHandle(); // the fuzzer only asks that the call stays in bounds
    return 0;
}
