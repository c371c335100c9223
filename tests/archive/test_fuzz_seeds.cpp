// The seed corpus of the plain-archive fuzz target: small valid archives made
// by the test builder. Run with KEST_WRITE_FUZZ_SEEDS=1 to write them into
// fuzz/corpus/fuzz_archive_plain; every run checks that the stored seeds are
// still archives that open and enumerate to their end.
#include "ArchiveTestUtil.h"

#include <cstdlib>
#include <filesystem>

namespace kest::test {
namespace {

struct Seed {
    const char* file;
    std::size_t entries;
    ArchiveBuilder archive;
};

std::vector<Seed> MakeSeeds() {
    std::vector<Seed> seeds;
    seeds.push_back({"empty.bin", 0, ArchiveBuilder("empty")});

    ArchiveBuilder one("one");
    one.AddFile("~task.dat", TableLikeBytes(64, 1));
    seeds.push_back({"one-entry.bin", 1, one});

    ArchiveBuilder mixed("mixed");
    mixed.AddFile("~imgtask.dat", TableLikeBytes(40, 2));
    mixed.AddDescriptor(DESCRIPTOR_TYPE_DELETED, std::vector<std::uint8_t>(300, 0));
    mixed.AddFile("", {});
    mixed.AddFile("Sub\\Dir\\Name.TXT", RandomBytes(20, 3));
    seeds.push_back({"deleted-and-empty-names.bin", 3, mixed});

    ArchiveBuilder chained("chained");
    for (int i = 0; i < 130; ++i) {
        chained.AddFile("e" + std::to_string(i), {});
    }
    seeds.push_back({"two-blocks.bin", 130, chained});
    return seeds;
}

std::filesystem::path CorpusDir() {
    const char* source = std::getenv("KEST_SOURCE_DIR");
    return std::filesystem::path(source != nullptr ? source : ".") / "fuzz" / "corpus" /
           "fuzz_archive_plain";
}

TEST(FuzzSeeds, StoredSeedsAreArchivesThatEnumerateToTheirEnd) {
    const char* write = std::getenv("KEST_WRITE_FUZZ_SEEDS");
    for (const Seed& seed : MakeSeeds()) {
        const std::string path = (CorpusDir() / seed.file).string();
        if (write != nullptr && std::string(write) == "1") {
            ASSERT_TRUE(seed.archive.WritePlainFile(path)) << path;
        }
        CKestArchive archive;
        ASSERT_EQ(archive.OpenArchiveFile(path.c_str(), 1), KEST_OK) << path;
        const Listing listing = ListEntries(archive);
        EXPECT_EQ(listing.endStatus, KEST_NO_MORE_ENTRIES) << path;
        EXPECT_EQ(listing.names.size(), seed.entries) << path;
    }
}

} // namespace
} // namespace kest::test
