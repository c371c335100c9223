// Proves that CompressBlock stays inside its buffers and that, under the file-entry rule (a
// framed block is kept only when it is strictly shorter than the input), DecompressBlock
// gives the input back. Stored-form frames are never decoded, as they never reach an archive.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compress/CBlockCodec.h"
#include "fuzz/FuzzHelpers.h"

namespace {

using kest::fuzz::Fail;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16384)
        return 0;
    static kest::CBlockCodec codec;
    const auto len = static_cast<std::uint32_t>(size);
    // The file-entry layer's sizes: capacity input + 2048 in an area of input + 4096.
    std::vector<char> framed(len + 4096);
    std::uint32_t framedLength = len + 2048;
    if (codec.CompressBlock(reinterpret_cast<const char*>(data), len, framed.data(),
                            framedLength) != kest::BLOCK_OK)
        Fail("CompressBlock failed!");
    if (framedLength > len + 4 || std::memcmp(framed.data(), "\x21\x17\x36\xDC", 4) != 0)
        Fail("Bad frame!");
    if (framedLength >= len)
        return 0;
    std::vector<char> back(32768);
    std::uint32_t produced = 32768;
    if (codec.DecompressBlock(framed.data(), framedLength, back.data(), produced) !=
            kest::BLOCK_OK ||
        produced != len || std::memcmp(back.data(), data, len) != 0)
        Fail("Corruption!");
    return 0;
}
