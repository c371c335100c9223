// Proves that LegacyDecode (both of its versions) stays inside its buffers and terminates on any
// stream, never reports more output than the capacity, and leaves the work area so that the next
// block decodes exactly. The first two input bytes pick the output capacity.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compress/DecoderVersions.h"
#include "compress/LegacyDecoder.h"
#include "fuzz/FuzzHelpers.h"

namespace {

using kest::fuzz::Fail;
// 'a', a copy at offset 1 of length 23, the end marker: 24 bytes of 'a'.
const std::uint8_t kGood[] = {0x30, 0xE0, 0x7F, 0xC3, 0x00};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint32_t capacity = 0;
    if (!kest::fuzz::TakeLE16(data, size, capacity))
        return 0;
    static kest::LegacyWorkArea area;
    kest::LegacyDecoderInit(area);
    std::vector<std::uint8_t> out(capacity);
    std::uint32_t produced = 0, consumed = 0;
    const std::uint32_t outcome = kest::LegacyDecode(area, data, static_cast<std::uint32_t>(size),
                                                     out.data(), capacity, produced, consumed);
    if (produced > capacity || consumed > size || outcome > 7)
        Fail("Counts out of range!");
    if ((outcome & kest::LEGACY_INPUT_CONSUMED) != 0 && consumed != size)
        Fail("Consumed bit without consuming!");
    // The version for every processor, which LegacyDecode does not use where the processor
    // has BMI2, gives the same outcome.
    {
        static kest::LegacyWorkArea other;
        kest::LegacyDecoderInit(other);
        std::vector<std::uint8_t> out2(capacity);
        std::uint32_t produced2 = 0, consumed2 = 0;
        const std::uint32_t outcome2 =
            kest::detail::LegacyDecodeGeneric(other, data, static_cast<std::uint32_t>(size),
                                              out2.data(), capacity, produced2, consumed2);
        if (outcome2 != outcome || produced2 != produced || consumed2 != consumed ||
            (produced != 0 && std::memcmp(out.data(), out2.data(), produced) != 0))
            Fail("The two versions differ!");
    }
    std::vector<std::uint8_t> next(24);
    const std::uint32_t again =
        kest::LegacyDecode(area, kGood, sizeof kGood, next.data(), 24, produced, consumed);
    if ((again & kest::LEGACY_ACCEPTED) != kest::LEGACY_ACCEPTED || produced != 24 ||
        std::vector<std::uint8_t>(24, 'a') != next)
        Fail("State leaked into the next block!");
    return 0;
}
