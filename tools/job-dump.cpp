// job-dump: prints what a job archive holds, one fact per line, through the
// test-support reader (independent of the file packager), so that two
// archives can be compared with diff.
//
//   job-dump ARCHIVE
//
// Per entry: its name, size, a hash of its contents, attributes, the three
// times, and per block its flag, length, payload length and payload hash.
// Exit 0, or 1 when the archive cannot be read.
#include "support/JobArchive.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

namespace {

std::uint64_t Fnv1a(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::uint8_t b : bytes) {
        h = (h ^ b) * 0x100000001b3ULL;
    }
    return h;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: job-dump ARCHIVE\n");
        return 2;
    }
    const kest::test::ReadArchive archive = kest::test::ReadJobArchive(argv[1]);
    if (archive.status != 0) {
        std::fprintf(stderr, "job-dump: %s: status %d\n", argv[1], archive.status);
        return 1;
    }
    for (const auto& e : archive.entries) {
        std::printf("entry %s\n", e.name.c_str());
        std::printf("  size %zu\n", e.contents.size());
        std::printf("  contents %016" PRIx64 "\n", Fnv1a(e.contents));
        std::printf("  attributes 0x%" PRIx32 "\n", e.attributes);
        std::printf("  creation %" PRIu64 "\n", e.creation);
        std::printf("  lastAccess %" PRIu64 "\n", e.lastAccess);
        std::printf("  lastWrite %" PRIu64 "\n", e.lastWrite);
        for (std::size_t i = 0; i < e.blockLengths.size(); ++i) {
            std::printf("  block %zu flag %" PRIu32 " length %" PRIu32 " payload %" PRIu32
                        " %016" PRIx64 "\n",
                        i, e.blockFlags[i], e.blockLengths[i], e.payloadLengths[i],
                        i < e.payloads.size() ? Fnv1a(e.payloads[i]) : 0);
        }
    }
    return 0;
}
