// Test-support writer of legacy LZS streams, for fixtures and sample data.
//
// The library only reads this format; tests, the sample-job generator and the conversion
// tests need streams to read. LzsWriter emits exactly the tokens it is told (any length
// code, either offset form, an end marker with fill bits of 0 or 1, stray bits), so a
// fixture can hold the case it tests; EncodeLzs compresses whole data into one complete
// block with a greedy matcher. Never part of the library.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kest::test {

enum class LzsForm {
    Auto, // near for offsets 1 to 127, far otherwise
    Near, // 7-bit offset (0 to 127)
    Far,  // 11-bit offset (0 to 2047), also for small offsets
};

class LzsWriter {
public:
    void Literal(std::uint8_t byte);
    // A copy token; offset and length are written as given (unchecked, for bad fixtures).
    void Copy(std::uint32_t offset, std::uint64_t length, LzsForm form = LzsForm::Auto);
    // Only the length code of a copy.
    void Length(std::uint64_t length);
    // The end marker, then fill bits (all 0 or all 1) up to the byte boundary.
    void EndMarker(bool fillWithOnes = false);
    // Any bits, most significant first.
    void Bits(std::uint64_t value, int count);
    // The stream so far; a partial last byte is filled with zero bits.
    std::vector<std::uint8_t> Bytes() const;
    std::uint64_t BitCount() const { return bits_; }

private:
    std::vector<std::uint8_t> out_;
    std::uint64_t bits_ = 0;
};

struct LzsOptions {
    LzsForm form = LzsForm::Auto;
    std::uint32_t maxLength = 0; // longest copy; 0 for no limit
    std::uint32_t maxOffset = 2047;
    bool endMarker = true;
    bool fillWithOnes = false;
    int chainDepth = 32; // candidates tried per position
};

// One complete legacy block holding `data`.
std::vector<std::uint8_t> EncodeLzs(std::span<const std::uint8_t> data,
                                    const LzsOptions& options = {});

} // namespace kest::test
