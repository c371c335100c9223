// Proves that DecompressBlock stays inside its buffers on any framed block, current or
// legacy, and that the codec decodes the next block exactly after any outcome. The first
// two input bytes pick the output capacity.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compress/CBlockCodec.h"
#include "fuzz/FuzzHelpers.h"

namespace {

using kest::fuzz::Fail;
// 'a', a legacy copy at offset 1 of length 23, the end marker.
const char kLegacy[] = {0x30, static_cast<char>(0xE0), 0x7F, static_cast<char>(0xC3), 0x00};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint32_t capacity = 0;
    if (!kest::fuzz::TakeLE16(data, size, capacity))
        return 0;
    static kest::CBlockCodec codec;
    std::vector<char> out(capacity);
    std::uint32_t length = capacity;
    const int r = codec.DecompressBlock(reinterpret_cast<const char*>(data),
                                        static_cast<std::uint32_t>(size), out.data(), length);
    if (r != kest::BLOCK_OK && r != kest::BLOCK_FAILED)
        Fail("Unexpected result!");
    if ((r == kest::BLOCK_OK && length > capacity) || (r != kest::BLOCK_OK && length != capacity))
        Fail("Bad length!");
    std::vector<char> next(24);
    std::uint32_t n = 24;
    if (codec.DecompressBlock(kLegacy, sizeof kLegacy, next.data(), n) != kest::BLOCK_OK ||
        n != 24 || std::memcmp(next.data(), std::string(24, 'a').data(), 24) != 0)
        Fail("State leaked into the next block!");
    return 0;
}
