// Proves that EncodeBlock (the ranked matcher, with the chain walk where its guard trips) gives
// exactly the chain walk's result code, payload length and bytes, and so does the ranked matcher
// without its guard on inputs short enough for it. The first byte picks the level (0 to 10,
// the two ends invalid), the second the capacity (the largest, the worst case, the file-entry
// layer's, or the walk's payload length moved by the third byte) and whether the rest is laid
// end to end up to the longest input, which makes long periodic blocks from short inputs.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "compress/Encoder.h"
#include "compress/EncoderPaths.h"
#include "fuzz/FuzzHelpers.h"

namespace {

using kest::detail::EncoderPath;

struct Outcome {
    int result;
    std::uint16_t capacity;
};

Outcome Encode(EncoderPath path, kest::EncoderState& state, int level,
               std::vector<std::uint8_t>& out, std::uint32_t capacity,
               const std::vector<std::uint8_t>& in) {
    out.assign(std::max<std::uint32_t>(capacity, 1), 0);
    auto cap = static_cast<std::uint16_t>(capacity);
    const int r = kest::detail::EncodeBlockBy(path, state, level, out.data(), cap, in.data(),
                                              static_cast<std::uint32_t>(in.size()));
    return {r, cap};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    const int level = data[0] % 11;
    const std::uint8_t mode = data[1];
    const int shift = static_cast<int>(data[2] % 9) - 4;
    data += 3;
    size -= 3;
    std::vector<std::uint8_t> in(data, data + std::min<std::size_t>(size, kest::ENCODE_MAX_INPUT));
    if ((mode & 4) != 0 && !in.empty()) {
        const std::size_t period = in.size();
        in.resize(kest::ENCODE_MAX_INPUT);
        for (std::size_t i = period; i < in.size(); ++i)
            in[i] = in[i - period];
    }
    const auto len = static_cast<std::uint32_t>(in.size());
    static auto state = std::make_unique<kest::EncoderState>();
    static std::vector<std::uint8_t> want, got;

    std::uint32_t capacity = 65535;
    switch (mode & 3) {
    case 1:
        capacity = std::min(kest::EncodeBound(len), 65535u);
        break;
    case 2:
        capacity = std::min(len + 2048, 65535u);
        break;
    case 3: {
        const Outcome whole = Encode(EncoderPath::Walk, *state, level, want, 65535, in);
        if (whole.result == kest::ENCODE_OK)
            capacity = static_cast<std::uint32_t>(
                std::clamp(static_cast<int>(whole.capacity) + shift, 0, 65535));
        break;
    }
    default:
        break;
    }
    const Outcome ref = Encode(EncoderPath::Walk, *state, level, want, capacity, in);
    for (EncoderPath path : {EncoderPath::Chosen, EncoderPath::Ranked}) {
        // Without its guard the ranked matcher can be made quadratic: short inputs only.
        if (path == EncoderPath::Ranked && len > 8192)
            continue;
        const Outcome o = Encode(path, *state, level, got, capacity, in);
        if (o.result != ref.result)
            kest::fuzz::Fail("Result differs from the walk!");
        if (o.capacity != ref.capacity)
            kest::fuzz::Fail("Payload length differs from the walk!");
        if (o.result == kest::ENCODE_OK && std::memcmp(got.data(), want.data(), o.capacity) != 0)
            kest::fuzz::Fail("Payload differs from the walk!");
    }
    return 0;
}
