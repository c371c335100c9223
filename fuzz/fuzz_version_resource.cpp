// The version-resource loader on arbitrary resource bytes: it must read nothing
// outside them and end every walk, and what it loaded must survive a round
// trip through BuildResource unchanged.
#include "fuzz/FuzzHelpers.h"
#include "sfx/CVersionResource.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact copy, so that a read one byte behind the resource is reported.
    const std::vector<std::uint8_t> resource(data, data + size);
    kest::CVersionResource v;
    v.LoadFromResource(resource);
    const std::vector<std::uint8_t> built = v.BuildResource();
    if (built.empty()) {
        return 0; // too large for the 16-bit lengths of the format
    }
    kest::CVersionResource w;
    w.LoadFromResource(built);
    if (w.Strings() != v.Strings() || w.Translations() != v.Translations() ||
        w.FileVersion() != v.FileVersion() || w.FileFlags() != v.FileFlags() ||
        w.BuildResource() != built) {
        kest::fuzz::Fail("Corruption! the built resource does not load back");
    }
    return 0;
}
