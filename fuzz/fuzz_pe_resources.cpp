// The checked PE view and the resource rewriter on arbitrary files: no read outside
// the file whatever its headers say, every leaf the view accepts lies inside the
// file and inside one section's raw data, and whenever a rewrite is accepted the
// new file must parse again and hold exactly the resource that was put in.
#include "fuzz/FuzzHelpers.h"
#include "platform/PeImage.h"
#include "platform/PeResources.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using namespace kest::platform;

bool InOneSection(const PeHeaders& h, const PeResourceLeaf& leaf) {
    for (const PeSection& s : h.sections) {
        if (leaf.fileOffset >= s.rawPtr &&
            leaf.fileOffset + leaf.size <= std::uint64_t{s.rawPtr} + s.rawSize) {
            return true;
        }
    }
    return false;
}

// Parses the image, walks its whole tree and reads every leaf's bytes.
void WalkView(const std::vector<std::uint8_t>& image) {
    PeImage pe;
    if (pe.Parse(image) != PeStatus::Ok) {
        return;
    }
    unsigned sum = 0; // every byte is read, so that a read outside the file is reported
    (void)pe.VisitBaseRelocations([&](std::uint64_t rva) { sum += static_cast<unsigned>(rva); });
    (void)pe.VisitDebugEntries([&](const PeDebugEntry& e) { sum += e.dataSize; });
    PeResourceTree tree;
    const PeStatus s = pe.ReadResourceTree(tree);
    kest::fuzz::Check(PeStatusName(s) != nullptr, "a status without a name");
    if (s != PeStatus::Ok) {
        kest::fuzz::Check(tree.types.empty(), "a refused tree left leaves behind");
        return;
    }
    for (const auto& [type, names] : tree.types) {
        for (const auto& [name, languages] : names) {
            for (const auto& [language, leaf] : languages) {
                kest::fuzz::Check(leaf.fileOffset + leaf.size <= image.size(),
                                  "an accepted leaf lies outside the image");
                kest::fuzz::Check(InOneSection(pe.Headers(), leaf),
                                  "an accepted leaf lies outside its section's raw data");
                const auto bytes = pe.LeafBytes(leaf);
                kest::fuzz::Check(bytes.size() == leaf.size, "a leaf's bytes are cut short");
                for (std::uint8_t b : bytes) {
                    sum += b;
                }
            }
            // The lookup by type and id picks the leaf that the view picks.
            if (!type.named && !name.named) {
                const PeResourceLeaf* picked =
                    PickResourceLanguage(languages, kAnyResourceLanguage);
                std::vector<std::uint8_t> found;
                const bool ok =
                    FindPeImageResource(image, type.id, name.id, kAnyResourceLanguage, found);
                if (picked == nullptr) {
                    kest::fuzz::Check(!ok, "a lookup found a leaf in an empty directory");
                    continue;
                }
                const auto expected = pe.LeafBytes(*picked);
                kest::fuzz::Check(
                    ok && std::equal(found.begin(), found.end(), expected.begin(), expected.end()),
                    "the lookup disagrees with the tree");
            }
        }
    }
    if (sum == 0xFFFFFFFFu) {
        std::fputc(0, stderr); // keeps the sum from being optimised away
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> image(data, data + size);
    WalkView(image);
    std::vector<std::uint8_t> bytes;
    FindPeImageResource(image, 16, 1, kAnyResourceLanguage, bytes);

    // The last input byte picks the size of the new resource: small ones fit
    // in place, large ones make the section grow.
    const std::size_t length = size == 0 ? 1 : 1 + std::size_t{data[size - 1]} * 97;
    PeResourceChange change{16, 1, 0x409, std::vector<std::uint8_t>(length, 0)};
    for (std::size_t i = 0; i < length; ++i) {
        change.data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    std::vector<std::uint8_t> out;
    if (!RewritePeImageResources(image, {&change, 1}, out)) {
        return 0;
    }
    WalkView(out);
    std::vector<std::uint8_t> back;
    std::vector<std::uint8_t> again;
    if (!FindPeImageResource(out, 16, 1, 0x409, back) || back != change.data ||
        !RewritePeImageResources(out, {}, again)) {
        kest::fuzz::Fail("Corruption! the rewritten file does not read back");
    }
    return 0;
}
