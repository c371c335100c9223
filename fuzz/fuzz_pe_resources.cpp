// The PE resource reader and rewriter on arbitrary files: no read outside the
// file whatever its headers say, and whenever a rewrite is accepted the new file
// must parse again and hold exactly the resource that was put in.
#include "fuzz/FuzzHelpers.h"
#include "platform/PeResources.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> image(data, data + size);
    std::vector<std::uint8_t> bytes;
    kest::platform::FindPeImageResource(image, 16, 1, kest::platform::kAnyResourceLanguage, bytes);

    // The last input byte picks the size of the new resource: small ones fit
    // in place, large ones make the section grow.
    const std::size_t length = size == 0 ? 1 : 1 + std::size_t{data[size - 1]} * 97;
    kest::platform::PeResourceChange change{16, 1, 0x409, std::vector<std::uint8_t>(length, 0)};
    for (std::size_t i = 0; i < length; ++i) {
        change.data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    std::vector<std::uint8_t> out;
    if (!kest::platform::RewritePeImageResources(image, {&change, 1}, out)) {
        return 0;
    }
    std::vector<std::uint8_t> back;
    std::vector<std::uint8_t> again;
    if (!kest::platform::FindPeImageResource(out, 16, 1, 0x409, back) || back != change.data ||
        !kest::platform::RewritePeImageResources(out, {}, again)) {
        kest::fuzz::Fail("Corruption! the rewritten file does not read back");
    }
    return 0;
}
