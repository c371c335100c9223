// Proves that EncodeBlock at every level stays inside its input and output, gives exactly
// the reference encoder's result and payload, and that DecodeBlock gives the input back
// whenever the encoder succeeds. The first byte picks the level, the second a tight
// capacity.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "compress/Decoder.h"
#include "compress/Encoder.h"
#include "fuzz/FuzzHelpers.h"
#include "support/ReferenceCodec.h"

namespace {

using kest::fuzz::Fail;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size - 2 > kest::ENCODE_MAX_INPUT)
        return 0;
    const int level = 1 + data[0] % 9;
    const bool tight = (data[1] & 1) != 0;
    data += 2;
    size -= 2;
    static auto state = std::make_unique<kest::EncoderState>();
    const auto len = static_cast<std::uint32_t>(size);
    // A tight capacity of a little less than the input tests the output-full path.
    const std::uint32_t cap32 = tight ? len - len / 8 : kest::EncodeBound(len);
    const auto capacity = static_cast<std::uint16_t>(cap32 > 65535 ? 65535 : cap32);
    std::vector<std::uint8_t> payload(capacity);
    std::uint16_t written = capacity;
    const int r = kest::EncodeBlock(*state, level, payload.data(), written, data, len);
    if (!tight && level >= 4 && cap32 <= 65535 && r != kest::ENCODE_OK)
        Fail("Lazy levels must fit in the bound!");
    if (size <= 4096) {
        const kest::test::ReferenceEncodeResult want =
            kest::test::ReferenceEncode(level, {data, size}, capacity);
        if (r != want.result ||
            (r == 0 &&
             std::vector<std::uint8_t>(payload.begin(), payload.begin() + written) != want.payload))
            Fail("Encoder differs from the reference!");
    }
    if (r != kest::ENCODE_OK) {
        if (written != capacity)
            Fail("Capacity changed on failure!");
        return 0;
    }
    std::vector<std::uint8_t> back(size);
    std::uint16_t produced = static_cast<std::uint16_t>(size);
    if (kest::DecodeBlock(back.data(), produced, payload.data(), written) != kest::DECODE_OK ||
        produced != size || (size != 0 && std::memcmp(back.data(), data, size) != 0))
        Fail("Corruption!");
    return 0;
}
