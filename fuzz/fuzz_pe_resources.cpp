// The checked PE view and the resource rewriter on arbitrary files: no read outside
// the file whatever its headers say, every leaf the view accepts lies inside the
// file and inside one section's raw data, and whenever a rewrite is accepted the
// new file must parse again and hold exactly the resource that was put in (or no
// longer hold the one deleted). The input's last bytes choose the change.
#include "fuzz/FuzzHelpers.h"
#include "platform/PeImage.h"
#include "platform/PeResources.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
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

// The change a rewrite makes, chosen by the input's last eight bytes: the type (one of
// the common ones or any number), the id, the language, the size and whether the
// resource is deleted instead of replaced.
struct Choice {
    PeResourceChange change;
    bool remove = false;
};

Choice TakeChoice(const std::uint8_t* data, std::size_t& size) {
    Choice c;
    c.change = {16, 1, 0x409, {}};
    std::size_t length = 1;
    if (size >= 8) {
        const std::uint8_t* p = data + size - 8;
        size -= 8;
        static constexpr std::uint32_t kTypes[] = {16, 3, 14, 24, 10, 6};
        c.change.type = p[0] < 240 ? kTypes[p[0] % 6] : p[0];
        c.change.id = static_cast<std::uint32_t>(p[1] | p[2] << 8);
        c.change.language = static_cast<std::uint16_t>(p[3] | p[4] << 8);
        length = static_cast<std::size_t>(p[5] | p[6] << 8);
        c.remove = (p[7] & 1) != 0;
    } else if (size != 0) {
        length = 1 + std::size_t{data[size - 1]} * 97;
    }
    if (!c.remove) {
        c.change.data.resize(length == 0 ? 1 : length);
        for (std::size_t i = 0; i < c.change.data.size(); ++i) {
            c.change.data[i] = static_cast<std::uint8_t>(i * 7 + 1);
        }
    }
    return c;
}

// The bytes of every other language of (type, id) in `image`.
std::map<std::uint32_t, std::vector<std::uint8_t>>
OtherLanguages(const std::vector<std::uint8_t>& image, const PeResourceChange& change) {
    std::map<std::uint32_t, std::vector<std::uint8_t>> others;
    PeImage pe;
    PeResourceTree tree;
    if (pe.Parse(image) != PeStatus::Ok || pe.ReadResourceTree(tree) != PeStatus::Ok) {
        return others;
    }
    const auto type = tree.types.find(PeResourceKey{false, change.type, {}});
    if (type == tree.types.end()) {
        return others;
    }
    const auto name = type->second.find(PeResourceKey{false, change.id, {}});
    if (name == type->second.end()) {
        return others;
    }
    for (const auto& [language, leaf] : name->second) {
        if (!language.named && language.id != change.language) {
            const auto bytes = pe.LeafBytes(leaf);
            others[language.id].assign(bytes.begin(), bytes.end());
        }
    }
    return others;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> whole(data, data + size);
    WalkView(whole);
    const Choice choice = TakeChoice(data, size);
    const std::vector<std::uint8_t> image(data, data + size);
    WalkView(image);
    std::vector<std::uint8_t> bytes;
    FindPeImageResource(image, 16, 1, kAnyResourceLanguage, bytes);

    std::vector<std::uint8_t> out;
    if (!RewritePeImageResources(image, {&choice.change, 1}, out)) {
        return 0;
    }
    WalkView(out);
    std::vector<std::uint8_t> back;
    std::vector<std::uint8_t> again;
    const PeResourceChange& change = choice.change;
    const bool found = FindPeImageResource(out, change.type, change.id, change.language, back);
    if (choice.remove ? found : (!found || back != change.data)) {
        kest::fuzz::Fail(choice.remove ? "Corruption! a deleted resource is still there"
                                       : "Corruption! the rewritten file does not read back");
    }
    // Other languages of the same resource are kept as they were.
    for (const auto& [language, expected] : OtherLanguages(image, change)) {
        std::vector<std::uint8_t> kept;
        if (!FindPeImageResource(out, change.type, change.id, language, kept) || kept != expected) {
            kest::fuzz::Fail("Corruption! another language of the resource changed");
        }
    }
    if (!RewritePeImageResources(out, {}, again)) {
        kest::fuzz::Fail("Corruption! the rewritten file cannot be rewritten again");
    }
    return 0;
}
