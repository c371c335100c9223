// Helpers of the tests that run the real kest binary.
#pragma once

#include "support/JobArchive.h"
#include "support/Process.h"
#include "support/TestSupport.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kest::test {

// kest with `args`, in `cwd` when given.
inline ProcessResult Kest(const std::vector<std::string>& args, const std::string& cwd = {},
                          const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{KEST_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, env, cwd);
}

// Parses kest's standard output as JSON, keys in document order; a discarded value when it
// does not parse.
inline nlohmann::ordered_json ParseJson(const std::string& text) {
    return nlohmann::ordered_json::parse(text, nullptr, false);
}

// A job-table-like entry with distinct times and contents.
inline JobEntry TestEntry(const std::string& name, std::size_t size, std::uint32_t seed,
                          BlockForm form = BlockForm::Current) {
    JobEntry e;
    e.name = name;
    e.contents = TableLikeBytes(size, seed);
    e.form = form;
    e.creation = 132000000000000000ULL + seed * 1000003ULL;
    e.lastAccess = e.creation + 5000000000ULL + 17;
    e.lastWrite = e.creation + 2000000000ULL + 3;
    e.attributes = 0x20;
    return e;
}

} // namespace kest::test

#include "compress/CBlockCodec.h"
#include "media/CVolumeSet.h"
#include "platform/Bytes.h"
#include "support/ArchiveBuilder.h"
#include "support/Container.h"
#include "support/HostFileSystem.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace kest::test {

// The environment of a kest run: the C locale (names convert the same everywhere) and
// a temporary directory of the test's own.
inline std::vector<std::string> KestEnvironment(const std::string& tempDir) {
    std::vector<std::string> env = TempDirEnvironment(tempDir);
    env.push_back("LC_ALL=C");
    return env;
}

// FILETIME as ISO 8601 with seven decimals, through the standard calendar (not kest's).
inline std::string IsoOf(std::uint64_t filetime) {
    using namespace std::chrono;
    const auto ticks = static_cast<std::int64_t>(filetime);
    const std::int64_t unixSeconds = ticks / 10000000 - 11644473600LL;
    const sys_seconds t{seconds{unixSeconds}};
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{t - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%07lldZ",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<long long>(hms.hours().count()),
                  static_cast<long long>(hms.minutes().count()),
                  static_cast<long long>(hms.seconds().count()),
                  static_cast<long long>(ticks % 10000000));
    return buf;
}

// The storage forms of one archive made from the same logical bytes: the plain file
// as written, the archive in a bare container, behind a stub, and split into volumes.
struct FormFiles {
    std::string plain, container, sfx, volumes;
};

inline FormFiles WriteEveryForm(const std::string& dir, const std::vector<JobEntry>& entries,
                                std::uint32_t volumeSize) {
    FormFiles f{dir + "/plain.bin", dir + "/container.bin", dir + "/sfx.bin", dir + "/vol.bin"};
    if (WriteJobArchive(f.plain, entries) != 0) {
        return {};
    }
    const std::vector<std::uint8_t> logical = LogicalBytes(ReadFileBytes(f.plain));
    const std::vector<std::uint8_t> container = BuildContainer({{"KEDATA", logical, 0, 1}});
    WriteFileBytes(f.container, container);
    WriteFileBytes(f.sfx, WrapInStub(container, 4));
    // Volumes: each file a 12-byte volume header and volumeSize bytes of the data.
    std::vector<std::uint8_t> data = logical;
    StoreRecord(data.data() + 788, volumeSize); // the header's volume size
    for (std::uint32_t i = 0; i * std::size_t{volumeSize} < data.size(); ++i) {
        VOLUME_HEADER h{VOLUME_MARKER, 0x12345678u, static_cast<std::uint16_t>(i), volumeSize};
        const std::size_t begin = i * std::size_t{volumeSize};
        const std::size_t end = std::min(data.size(), begin + volumeSize);
        std::vector<std::uint8_t> file(sizeof h + (end - begin));
        StoreRecord(file.data(), h);
        std::copy(data.begin() + static_cast<std::ptrdiff_t>(begin),
                  data.begin() + static_cast<std::ptrdiff_t>(end), file.begin() + sizeof h);
        WriteFileBytes(VolumeFileName(f.volumes, i), file);
    }
    return f;
}

} // namespace kest::test
