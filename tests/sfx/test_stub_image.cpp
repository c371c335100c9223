// The real stubs through the checked PE view: the headers and the whole resource
// tree parse, every leaf lies inside the file, and the version resource the view
// finds is the one the version-resource loader reads.
#include "platform/PeImage.h"
#include "platform/Resources.h"
#include "sfx/CVersionResource.h"
#include "sfx/StubWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kest::platform {
namespace {

void ExpectStubParses(std::span<const std::uint8_t> stub) {
    PeImage pe;
    ASSERT_EQ(pe.Parse(stub), PeStatus::Ok);
    EXPECT_GE(pe.Headers().sections.size(), 2u);
    PeResourceLocation loc;
    ASSERT_EQ(pe.LocateResources(loc), PeStatus::Ok);
    EXPECT_EQ(pe.Headers().sections[loc.section].va, pe.Headers().DirRva(kPeDirResource));

    PeResourceTree tree;
    ASSERT_EQ(pe.ReadResourceTree(tree), PeStatus::Ok);
    std::size_t leaves = 0;
    for (const auto& [type, names] : tree.types) {
        for (const auto& [name, languages] : names) {
            for (const auto& [language, leaf] : languages) {
                EXPECT_LE(leaf.fileOffset + leaf.size, stub.size());
                EXPECT_EQ(pe.LeafBytes(leaf).size(), leaf.size);
                ++leaves;
            }
        }
    }
    EXPECT_GT(leaves, 0u);

    PeResourceLeaf version;
    ASSERT_EQ(pe.FindResource(kResourceTypeVersion, 1, kAnyResourceLanguage, version),
              PeStatus::Ok);
    const auto bytes = pe.LeafBytes(version);
    ASSERT_GT(bytes.size(), 92u);
    // The root block's key, as UTF-16: the leaf points at the version resource itself.
    const std::u16string key = u"VS_VERSION_INFO";
    for (std::size_t i = 0; i < key.size(); ++i) {
        EXPECT_EQ(bytes[6 + 2 * i], key[i]) << i;
    }
    CVersionResource v;
    EXPECT_EQ(v.LoadFromResource(bytes), 1);
    EXPECT_FALSE(v.Strings().empty());
    EXPECT_FALSE(v.Translations().empty());
}

TEST(StubImage, TestStubParses) {
    const auto stub = FindAppResource(kResourceTypeRcData, sfx::kDefaultStubResourceId);
    if (stub.empty()) {
        GTEST_SKIP() << "no test stub (mingw-w64 was not found by the build)";
    }
    ExpectStubParses(stub);
}

TEST(StubImage, SelfExtractingStubParses) {
    const auto stub = FindAppResource(kResourceTypeRcData, 3001);
    if (stub.empty()) {
        GTEST_SKIP() << "no self-extracting stub (mingw-w64 was not found by the build)";
    }
    ExpectStubParses(stub);
}

} // namespace
} // namespace kest::platform
