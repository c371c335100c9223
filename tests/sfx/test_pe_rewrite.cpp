// Our own PE resource rewriter on its fuzz corpus and on layouts it must refuse:
// whatever it accepts must read back and be accepted again, and a layout it
// cannot keep sound is refused the first time.
#include "platform/Bytes.h"
#include "platform/PeResources.h"
#include "platform/Resources.h"
#include "sfx/StubWriter.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kest::platform {
namespace {

#if !defined(_WIN32) // the image-level rewriter is the POSIX backend's

std::filesystem::path CorpusDir() {
    const char* source = std::getenv("KEST_SOURCE_DIR");
    return std::filesystem::path(source != nullptr ? source : ".") / "fuzz" / "corpus" /
           "fuzz_pe_resources";
}

PeResourceChange VersionOfSize(std::size_t length) {
    PeResourceChange change{16, 1, 0x409, std::vector<std::uint8_t>(length)};
    for (std::size_t i = 0; i < length; ++i) {
        change.data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    return change;
}

// Rewrites `image` with a version resource of `length` bytes; when accepted, the
// result must hold exactly that resource and take a second rewrite (of another size
// too) that again reads back.
void ExpectRewriteIsStable(const std::vector<std::uint8_t>& image, std::size_t length) {
    const PeResourceChange change = VersionOfSize(length);
    std::vector<std::uint8_t> out;
    if (!RewritePeImageResources(image, {&change, 1}, out)) {
        EXPECT_TRUE(out.empty());
        return;
    }
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(FindPeImageResource(out, 16, 1, 0x409, back));
    EXPECT_EQ(back, change.data);
    std::vector<std::uint8_t> again;
    ASSERT_TRUE(RewritePeImageResources(out, {}, again))
        << "accepted once, refused the second time";
    EXPECT_EQ(again, out) << "a rewrite without changes must not move anything";
    const PeResourceChange bigger = VersionOfSize(length * 3 + 5000);
    ASSERT_TRUE(RewritePeImageResources(out, {&bigger, 1}, again));
    ASSERT_TRUE(FindPeImageResource(again, 16, 1, 0x409, back));
    EXPECT_EQ(back, bigger.data);
}

TEST(PeRewrite, EveryCorpusFileThatIsAcceptedIsAcceptedAgain) {
    const auto dir = CorpusDir();
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    std::size_t files = 0;
    for (const auto& item : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(item.path().filename().string());
        const auto image = test::ReadFileBytes(item.path().string());
        ASSERT_FALSE(image.empty());
        ++files;
        // Sizes that fit in place and sizes that make .rsrc grow; the last one is the
        // fuzz target's choice for this input (last byte * 97 + 1).
        for (std::size_t length : {std::size_t{1}, std::size_t{600}, std::size_t{9000},
                                   std::size_t{image.back()} * 97 + 1}) {
            SCOPED_TRACE(length);
            ExpectRewriteIsStable(image, length);
        }
    }
    EXPECT_GT(files, 0u);
}

// The fuzz finding: raw offsets that are not multiples of FileAlignment (0x800). The
// rewrite used to grow .rsrc by whole alignment units from an unaligned size, so its
// raw data reached into the addresses of the moved .reloc, and the relocations then
// read as .rsrc bytes: the result could not be rewritten again. It is refused now.
TEST(PeRewrite, RawDataOffTheFileAlignmentIsRefused) {
    const auto image =
        test::ReadFileBytes((CorpusDir() / "pe-rewrite-not-rewritable-again.bin").string());
    ASSERT_EQ(image.size(), 4096u);
    const PeResourceChange change = VersionOfSize(std::size_t{image.back()} * 97 + 1);
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(RewritePeImageResources(image, {&change, 1}, out));
    EXPECT_TRUE(out.empty());
}

// The same rule on the real test stub: its last section moved off the file alignment.
TEST(PeRewrite, StubWithUnsoundSectionLayoutIsRefused) {
    const auto stub = FindAppResource(kResourceTypeRcData, sfx::kDefaultStubResourceId);
    if (stub.empty()) {
        GTEST_SKIP() << "no test stub (mingw-w64 was not found by the build)";
    }
    const std::vector<std::uint8_t> original(stub.begin(), stub.end());
    const std::uint32_t pe = LoadLE32(&original[0x3C]);
    const std::size_t opt = pe + 24;
    const std::uint32_t fileAlignment = LoadLE32(&original[opt + 36]);
    const std::size_t sections = opt + LoadLE16(&original[pe + 20]);
    const std::uint16_t count = LoadLE16(&original[pe + 6]);
    ASSERT_GE(count, 2);
    const std::size_t last = sections + (count - 1) * 40u;
    auto patch32 = [&](std::size_t at, std::uint32_t v) {
        std::vector<std::uint8_t> b = original;
        StoreLE32(&b[at], v);
        return b;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"raw size off the alignment",
         patch32(last + 16, LoadLE32(&original[last + 16]) - fileAlignment / 2)},
        {"raw pointer off the alignment",
         patch32(last + 20, LoadLE32(&original[last + 20]) + fileAlignment / 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t length : {std::size_t{100}, std::size_t{20000}}) {
            const PeResourceChange change = VersionOfSize(length);
            std::vector<std::uint8_t> out;
            EXPECT_FALSE(RewritePeImageResources(c.bytes, {&change, 1}, out));
        }
    }
    // The unpatched stub takes both.
    ExpectRewriteIsStable(original, 100);
    ExpectRewriteIsStable(original, 20000);
}

#endif

} // namespace
} // namespace kest::platform
