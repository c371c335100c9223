// Proves that DecodeBlock (both of its versions) never reads or writes outside its buffers on any
// payload, and that it gives exactly the reference decoder's result and bytes. The first two input
// bytes pick the output capacity.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "compress/Decoder.h"
#include "compress/DecoderVersions.h"
#include "fuzz/FuzzHelpers.h"
#include "support/ReferenceCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint32_t taken = 0;
    if (!kest::fuzz::TakeLE16(data, size, taken))
        return 0;
    const auto capacity = static_cast<std::uint16_t>(taken);
    const kest::test::ReferenceDecodeResult want =
        kest::test::ReferenceDecode({data, size}, capacity);
    // DecodeBlock, and the version for every processor that it does not use where the
    // processor has BMI2.
    for (auto decode : {kest::DecodeBlock, kest::detail::DecodeBlockGeneric}) {
        std::vector<std::uint8_t> out(capacity); // exactly the capacity, so ASan sees overruns
        std::uint16_t produced = capacity;
        const int r = decode(out.data(), produced, data, static_cast<std::uint32_t>(size));
        if (r != want.result ||
            (r == 0 &&
             std::vector<std::uint8_t>(out.begin(), out.begin() + produced) != want.output)) {
            std::fprintf(stderr, "Decoder differs from the reference: %d vs %d\n", r, want.result);
            kest::fuzz::Fail("Corruption!");
        }
        kest::fuzz::Check(r == 0 || produced == capacity, "Capacity changed on failure");
    }
    return 0;
}
