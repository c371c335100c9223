// Archives of arbitrary entry names, sizes and damaged blocks (duplicate names too)
// extracted with --overwrite into a real scratch folder that holds a link to a folder
// outside. Proves that nothing is ever written outside the target, that every entry
// reported extracted is on disk with its recorded size and bytes, and that an entry that
// fails never destroys the file an earlier entry of the same name wrote.
#include "archive/CKestArchive.h"
#include "fuzz/FuzzHelpers.h"
#include "ops/Extraction.h"
#include "platform/FileSystem.h"
#include "platform/Status.h"
#include "support/JobArchive.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using kest::fuzz::Check;
namespace test = kest::test;

// Makes the bytes of the last framed block of each entry marked in `damage` no longer
// decode, in one read and one write of the archive; clears the mark of an entry that
// has no framed block to spoil.
void Damage(const std::string& path, std::vector<bool>& damage) {
    const test::ReadArchive read = test::ReadJobArchive(path);
    auto bytes = kest::fuzz::ReadBytes(path);
    bool changed = false;
    for (std::size_t entry = 0; entry < damage.size(); ++entry) {
        if (!damage[entry]) {
            continue;
        }
        damage[entry] = false;
        if (read.status != 0 || entry >= read.entries.size()) {
            continue;
        }
        const test::ReadEntry& e = read.entries[entry];
        for (std::size_t b = e.payloads.size(); b-- > 0;) {
            if (e.blockFlags[b] == 1 && e.payloads[b].size() > 8) {
                const auto& payload = e.payloads[b];
                auto at = std::search(bytes.begin(), bytes.end(), payload.begin(), payload.end());
                if (at != bytes.end()) {
                    std::fill(at + 4, at + static_cast<std::ptrdiff_t>(payload.size()),
                              std::uint8_t{0xFF});
                    damage[entry] = changed = true;
                }
                break;
            }
        }
    }
    if (changed && !test::WriteFileBytes(path, bytes)) {
        kest::fuzz::Fail("cannot write the damaged archive");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static test::ScratchDir dir;
    if (size > 2048) {
        return 0;
    }
    const std::string archivePath = dir / "job.bin";
    const std::string target = dir / "target";
    const std::string outside = dir / "outside";
    std::error_code ec;
    std::filesystem::remove_all(target, ec);
    std::filesystem::remove_all(outside, ec);
    std::filesystem::create_directories(target);
    std::filesystem::create_directories(outside);
    std::filesystem::create_directory_symlink(outside, target + "/lnk");

    // Records: a flags byte (bit 0: damage the entry; bit 1: store its blocks raw unless
    // damaged, which spares the encoder), a size byte (x 32 bytes of table-like data, in
    // blocks of 2 KiB: up to 4 of them), the name up to the next NUL.
    std::vector<test::JobEntry> entries;
    std::vector<bool> damaged;
    std::size_t i = 0;
    while (i + 2 <= size && entries.size() < 8) {
        const std::uint8_t flags = data[i];
        const std::uint8_t units = data[i + 1];
        i += 2;
        std::string name;
        while (i < size && data[i] != 0) {
            name.push_back(static_cast<char>(data[i++]));
        }
        ++i;
        test::JobEntry e;
        e.name = name.substr(0, 250);
        e.contents = test::TableLikeBytes(std::size_t{units} * 32, static_cast<std::uint32_t>(i));
        e.form = (flags & 3) == 2 ? test::BlockForm::Raw : test::BlockForm::Current;
        e.blockSize = 2048;
        e.attributes = 0x20;
        e.lastWrite = 133604082000000000ull;
        entries.push_back(std::move(e));
        damaged.push_back((flags & 1) != 0);
    }
    if (entries.empty() || test::WriteJobArchive(archivePath, entries) != 0) {
        return 0;
    }
    Damage(archivePath, damaged);

    kest::CKestArchive archive;
    if (archive.OpenArchiveFile(archivePath.c_str(), 1) != 0) {
        return 0;
    }
    // The bytes each output path holds after the last entry extracted to it.
    std::map<std::string, std::vector<std::uint8_t>> expected;
    std::size_t index = 0;
    kest::ExtractOptions options;
    options.overwrite = kest::OverwritePolicy::Always;
    options.recordEntries = false;
    options.archivePath = archivePath;
    options.onEntry = [&](const kest::ExtractEntryResult& r) {
        // Storage order is the order written; find this one from where the last ended.
        while (index < entries.size() && entries[index].name != r.name) {
            ++index;
        }
        Check(index < entries.size(), "a result for an entry that was not written");
        const test::JobEntry& e = entries[index++];
        if (r.outcome == kest::ExtractOutcome::Extracted) {
            Check(!damaged[index - 1], "a damaged entry was reported extracted");
            struct stat st {};
            Check(::lstat(r.outputPath.c_str(), &st) == 0 && S_ISREG(st.st_mode),
                  "an extracted entry is not a regular file");
            Check(r.size == e.contents.size() &&
                      static_cast<std::uint64_t>(st.st_size) == e.contents.size(),
                  "an extracted file does not have its recorded size");
            Check(kest::fuzz::ReadBytes(r.outputPath) == e.contents,
                  "an extracted file does not hold the entry's bytes");
            // "a\\\\b" and "a\\.\\b" are one file: keyed by the path's normal form.
            expected[std::filesystem::path(r.outputPath).lexically_normal().string()] = e.contents;
        }
    };
    kest::ExtractSummary summary;
    (void)kest::ExtractEntries(archive, target, options, summary);
    (void)archive.Close();

    Check(std::filesystem::is_empty(outside), "something was written outside the target");
    for (const auto& [path, bytes] : expected) {
        Check(kest::fuzz::ReadBytes(path) == bytes,
              "a later entry of the same name destroyed an extracted file");
    }
    return 0;
}
