// Writes a plain job file of many entries whose descriptors all point at one data area:
// the first entry is written whole (the given file's bytes, in current-format blocks),
// every other descriptor is a copy of its descriptor. A small file that lists as a huge
// one, for measuring that the read-only commands need memory by the work, not by the
// number of entries.
//
//   make-shared-area-job <output.bin> <entries> [<content file>]
#include "archive/Records.h"
#include "media/ArchiveHeader.h"
#include "platform/Bytes.h"
#include "support/JobArchive.h"
#include "support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: make-shared-area-job <output.bin> <entries> [<content>]\n");
        return 2;
    }
    const std::string out = argv[1];
    const unsigned long count = std::strtoul(argv[2], nullptr, 10);
    if (count == 0 || count > 100000000ul) {
        std::fprintf(stderr, "make-shared-area-job: entries must be 1 to 100000000\n");
        return 2;
    }
    kest::test::JobEntry e;
    e.name = "~task.dat";
    e.contents =
        argc == 4 ? kest::test::ReadFileBytes(argv[3]) : kest::test::TableLikeBytes(40000, 1);
    e.form = kest::test::BlockForm::Current;
    if (kest::test::WriteJobArchive(out, {e}) != 0) {
        std::fprintf(stderr, "make-shared-area-job: cannot write %s\n", out.c_str());
        return 1;
    }
    std::vector<std::uint8_t> file = kest::test::ReadFileBytes(out);
    constexpr std::size_t kVolumeHeader = 12;
    std::uint8_t* logical = file.data() + kVolumeHeader;
    kest::DESCRIPTOR first{};
    kest::LoadRecord(first, logical + kest::SlotOffset(kest::FIRST_BLOCK_OFFSET, 0));

    // Block 0 keeps its place at 2620; the others follow the data, 128 slots each.
    const unsigned long blocks = (count + 127) / 128;
    std::vector<std::int64_t> offsets{kest::FIRST_BLOCK_OFFSET};
    std::int64_t end = static_cast<std::int64_t>(file.size() - kVolumeHeader);
    for (unsigned long b = 1; b < blocks; ++b) {
        offsets.push_back(end);
        end += kest::DESCRIPTOR_BLOCK_SIZE;
    }
    file.resize(kVolumeHeader + static_cast<std::size_t>(end));
    logical = file.data() + kVolumeHeader;
    for (unsigned long b = 0; b < blocks; ++b) {
        const unsigned long used = b + 1 < blocks ? 128 : count - 128 * b;
        kest::DESCRIPTOR_BLOCK_HEADER head{};
        head.next_block_offset = b + 1 < blocks ? offsets[b + 1] : 0;
        head.used_count = static_cast<std::uint8_t>(used);
        kest::StoreRecord(logical + offsets[b], head);
        for (unsigned long s = 0; s < used; ++s) {
            kest::StoreRecord(logical + kest::SlotOffset(offsets[b], static_cast<std::uint32_t>(s)),
                              first);
        }
    }
    kest::ARCHIVE_SUB_HEADER sub{};
    kest::LoadRecord(sub, logical + 2080);
    sub.block_count = static_cast<std::uint32_t>(blocks);
    sub.last_block_offset = offsets.back();
    sub.end_offset = end;
    sub.last_block_used = static_cast<std::uint32_t>(count - 128 * (blocks - 1));
    sub.last_block_index = static_cast<std::uint32_t>(blocks - 1);
    kest::StoreRecord(logical + 2080, sub);
    if (!kest::test::WriteFileBytes(out, file)) {
        std::fprintf(stderr, "make-shared-area-job: cannot write %s\n", out.c_str());
        return 1;
    }
    std::printf("%s: %lu entries in %lu descriptor blocks, %zu bytes\n", out.c_str(), count, blocks,
                file.size());
    return 0;
}
