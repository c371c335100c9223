// Legacy LZS decoder. The bit reader keeps up to 64 bits with the next one at the top and
// refills eight bytes at a time (big-endian, as the stream is read from each byte's top
// bit); every token is checked against the bits the block really has, so a stream cut
// inside a token stops as one that ends. The decoder is compiled twice, the second time for
// processors with BMI2 (see CpuPaths.h).
#include "compress/LegacyDecoder.h"

#include <array>
#include <bit>
#include <cstring>

#include "compress/CpuPaths.h"
#include "compress/DecoderVersions.h"

namespace kest {
namespace {

inline std::uint64_t LoadBE64(const std::uint8_t* p) {
    // Compilers turn this into one load and a byte swap.
    return static_cast<std::uint64_t>(p[0]) << 56 | static_cast<std::uint64_t>(p[1]) << 48 |
           static_cast<std::uint64_t>(p[2]) << 40 | static_cast<std::uint64_t>(p[3]) << 32 |
           static_cast<std::uint64_t>(p[4]) << 24 | static_cast<std::uint64_t>(p[5]) << 16 |
           static_cast<std::uint64_t>(p[6]) << 8 | static_cast<std::uint64_t>(p[7]);
}

class BitReader {
public:
    BitReader(const std::uint8_t* in, std::uint32_t length)
        : in_(in), length_(length), bitsLeft_(static_cast<std::uint64_t>(length) * 8) {}

    // At least 56 bits buffered, or every remaining bit.
    void Refill() {
        if (Roomy()) {
            RefillFast();
        } else {
            while (count_ <= 56 && pos_ < length_) {
                buffer_ |= static_cast<std::uint64_t>(in_[pos_++]) << (56 - count_);
                count_ += 8;
            }
        }
    }

    // True while a refill can load eight whole bytes: every token but a long length code
    // then lies within the buffer, and no bounds test is needed.
    bool Roomy() const { return length_ - pos_ >= 8; }
    void RefillFast() {
        buffer_ |= LoadBE64(in_ + pos_) >> count_;
        pos_ += (63 - count_) >> 3;
        count_ |= 56;
    }

    std::uint64_t Peek() const { return buffer_; }
    std::uint64_t BitsLeft() const { return bitsLeft_; }
    void Skip(std::uint32_t bits) {
        buffer_ <<= bits;
        count_ -= bits;
        bitsLeft_ -= bits;
    }
    // Input bytes consumed, counting a partly used byte as consumed.
    std::uint32_t Position() const { return length_ - static_cast<std::uint32_t>(bitsLeft_ / 8); }

private:
    const std::uint8_t* in_;
    std::uint32_t length_;
    std::uint32_t pos_ = 0;
    std::uint64_t buffer_ = 0;
    std::uint32_t count_ = 0;
    std::uint64_t bitsLeft_;
};

// Repeats `length` bytes from `offset` back (offset <= bytes produced) with the overlap
// semantics of a byte-by-byte copy; `room` bytes may be written from `out` on.
inline void CopyBack(std::uint8_t* out, std::uint32_t offset, std::uint32_t length,
                     std::uint32_t room) {
    const std::uint8_t* from = out - offset;
    if (offset >= 8 && room - length >= 16) {
        // Each 8-byte step reads only bytes that are already final; two steps cover the
        // common short copies without a loop.
        std::memcpy(out, from, 8);
        std::memcpy(out + 8, from + 8, 8);
        for (std::uint32_t i = 16; i < length; i += 8)
            std::memcpy(out + i, from + i, 8);
    } else if (offset == 1) {
        std::memset(out, *from, length);
    } else {
        for (std::uint32_t i = 0; i < length; ++i)
            out[i] = from[i];
    }
}

enum class Stop { InputEnd, EndMarker, OutputFull, Invalid };

// Length codes by their first eight bits: the length in the low byte, the code bits above.
// Codes of up to eight bits (every short code, and 1111 with one further group that is not
// 1111) are whole in the table; 1111 1111 (a longer code) is marked by 0, for the loop.
constexpr std::array<std::uint16_t, 256> MakeLengthTable() {
    std::array<std::uint16_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        const std::uint32_t code4 = i >> 4;
        const std::uint32_t group = i & 15;
        if (code4 < 12)
            table[i] = static_cast<std::uint16_t>(0x200 | (2 + (code4 >> 2)));
        else if (code4 < 15)
            table[i] = static_cast<std::uint16_t>(0x400 | (5 + (code4 - 12)));
        else if (group < 15)
            table[i] = static_cast<std::uint16_t>(0x800 | (8 + group));
    }
    return table;
}
constexpr std::array<std::uint16_t, 256> kLength = MakeLengthTable();

} // namespace

void LegacyDecoderInit(LegacyWorkArea& area) {
    area.bitBuffer = 0;
    area.bitCount = 0;
    area.inputPosition = 0;
    area.produced = 0;
}

namespace {

// The decoder itself, compiled into both versions below.
KEST_DECODER_LOOP std::uint32_t Decode(LegacyWorkArea& area, const std::uint8_t* input,
                                       std::uint32_t length, std::uint8_t* output,
                                       std::uint32_t capacity, std::uint32_t& produced,
                                       std::uint32_t& consumed) {
    if (input == nullptr)
        length = 0;
    if (output == nullptr)
        capacity = 0;
    // Every block starts from the initial state, even if a caller left it otherwise.
    LegacyDecoderInit(area);
    BitReader bits(input, length);
    std::uint32_t done = 0;
    Stop stop;
    for (;;) {
        // Fast path: whole tokens that fit, with room for their output. Anything else (the
        // end marker, a long length code, a full output, a bad offset, the last bytes of
        // the input) is left to the careful path below, one token at a time.
        while (bits.Roomy()) {
            bits.RefillFast();
            const std::uint64_t top = bits.Peek();
            if ((top >> 63) == 0) {
                if (capacity - done < 6) {
                    if (done == capacity)
                        break;
                    output[done++] = static_cast<std::uint8_t>(top >> 55);
                    bits.Skip(9);
                    continue;
                }
                // A run of up to six literals at once (at least 56 bits are buffered): all
                // six bytes are stored, the count moves past the real ones only.
                std::uint8_t* o = output + done;
                const std::uint32_t flags =
                    static_cast<std::uint32_t>((top >> 54 & 1) | (top >> 44 & 2) | (top >> 34 & 4) |
                                               (top >> 24 & 8) | (top >> 14 & 16) | 32);
                const std::uint32_t n = 1 + static_cast<std::uint32_t>(std::countr_zero(flags));
                o[0] = static_cast<std::uint8_t>(top >> 55);
                o[1] = static_cast<std::uint8_t>(top >> 46);
                o[2] = static_cast<std::uint8_t>(top >> 37);
                o[3] = static_cast<std::uint8_t>(top >> 28);
                o[4] = static_cast<std::uint8_t>(top >> 19);
                o[5] = static_cast<std::uint8_t>(top >> 10);
                done += n;
                bits.Skip(9 * n);
                continue;
            }
            // Near and far copies differ only in the offset's width (7 or 11 bits): select
            // the fields by arithmetic rather than branch.
            const std::uint32_t narrow = 4 * static_cast<std::uint32_t>((top >> 62) & 1);
            const std::uint32_t offset =
                static_cast<std::uint32_t>(top >> (51 + narrow)) & (0x7FFu >> narrow);
            const std::uint32_t used = 13 - narrow;
            const std::uint32_t entry = kLength[static_cast<std::uint32_t>(top << used >> 56)];
            std::uint32_t len, codeBits;
            if (entry != 0) {
                len = entry & 0xFF;
                codeBits = entry >> 8;
            } else {
                // At least 56 - 21 bits follow the second group: up to eight more groups.
                len = 23;
                codeBits = 8;
                std::uint32_t group;
                do {
                    group = static_cast<std::uint32_t>(top << (used + codeBits) >> 60);
                    codeBits += 4;
                    len += group;
                } while (group == 15 && codeBits < 40);
                if (group == 15)
                    break;
            }
            if (offset == 0 || offset > done || len > capacity - done)
                break;
            bits.Skip(used + codeBits);
            CopyBack(output + done, offset, len, capacity - done);
            done += len;
        }
        bits.Refill();
        const std::uint64_t left = bits.BitsLeft();
        if (left == 0) {
            stop = Stop::InputEnd;
            break;
        }
        const std::uint64_t top = bits.Peek();
        if ((top >> 63) == 0) {
            if (left < 9) {
                stop = Stop::InputEnd;
                break;
            }
            if (done == capacity) {
                stop = Stop::OutputFull;
                break;
            }
            output[done++] = static_cast<std::uint8_t>(top >> 55);
            bits.Skip(9);
            continue;
        }
        std::uint32_t offset;
        std::uint32_t used;
        if ((top >> 62) & 1) {
            if (left < 9) {
                stop = Stop::InputEnd;
                break;
            }
            offset = static_cast<std::uint32_t>(top >> 55) & 0x7F;
            if (offset == 0) {
                bits.Skip(9);
                stop = Stop::EndMarker;
                break;
            }
            used = 9;
        } else {
            if (left < 13) {
                stop = Stop::InputEnd;
                break;
            }
            offset = static_cast<std::uint32_t>(top >> 51) & 0x7FF;
            used = 13;
        }
        // Length code: 2 or 4 bits, then 4-bit groups while they are 1111.
        std::uint64_t len;
        const std::uint32_t code4 = static_cast<std::uint32_t>(top << used >> 60);
        if (code4 < 12) {
            if (left < used + 2) {
                stop = Stop::InputEnd;
                break;
            }
            len = 2 + (code4 >> 2);
            bits.Skip(used + 2);
        } else {
            if (left < used + 4) {
                stop = Stop::InputEnd;
                break;
            }
            bits.Skip(used + 4);
            if (code4 < 15) {
                len = 5 + (code4 - 12);
            } else {
                len = 8;
                bool cut = false;
                for (;;) {
                    bits.Refill();
                    if (bits.BitsLeft() < 4) {
                        cut = true;
                        break;
                    }
                    const std::uint32_t group = static_cast<std::uint32_t>(bits.Peek() >> 60);
                    bits.Skip(4);
                    if (group != 15) {
                        len += group;
                        break;
                    }
                    len += 15;
                }
                if (cut) {
                    stop = Stop::InputEnd;
                    break;
                }
            }
        }
        if (offset == 0 || offset > done) {
            stop = Stop::Invalid;
            break;
        }
        const std::uint32_t room = capacity - done;
        if (len > room) {
            CopyBack(output + done, offset, room, room);
            done = capacity;
            stop = Stop::OutputFull;
            break;
        }
        CopyBack(output + done, offset, static_cast<std::uint32_t>(len), room);
        done += static_cast<std::uint32_t>(len);
    }

    std::uint32_t outcome = 0;
    const std::uint32_t position = stop == Stop::InputEnd ? length : bits.Position();
    if (position == length)
        outcome |= LEGACY_INPUT_CONSUMED;
    if (stop == Stop::OutputFull || done == capacity)
        outcome |= LEGACY_OUTPUT_FULL;
    if (stop == Stop::EndMarker)
        outcome |= LEGACY_END_MARKER;
    produced = done;
    consumed = position;
    LegacyDecoderInit(area);
    return outcome;
}

} // namespace

namespace detail {

std::uint32_t LegacyDecodeGeneric(LegacyWorkArea& area, const std::uint8_t* input,
                                  std::uint32_t length, std::uint8_t* output,
                                  std::uint32_t capacity, std::uint32_t& produced,
                                  std::uint32_t& consumed) {
    return Decode(area, input, length, output, capacity, produced, consumed);
}

#if KEST_HAVE_BMI2_PATH
KEST_TARGET_BMI2 std::uint32_t LegacyDecodeBmi2(LegacyWorkArea& area, const std::uint8_t* input,
                                                std::uint32_t length, std::uint8_t* output,
                                                std::uint32_t capacity, std::uint32_t& produced,
                                                std::uint32_t& consumed) {
    return Decode(area, input, length, output, capacity, produced, consumed);
}
#endif

} // namespace detail

std::uint32_t LegacyDecode(LegacyWorkArea& area, const std::uint8_t* input, std::uint32_t length,
                           std::uint8_t* output, std::uint32_t capacity, std::uint32_t& produced,
                           std::uint32_t& consumed) {
#if KEST_HAVE_BMI2_PATH
    if (detail::ProcessorHasBmi2())
        return detail::LegacyDecodeBmi2(area, input, length, output, capacity, produced, consumed);
#endif
    return detail::LegacyDecodeGeneric(area, input, length, output, capacity, produced, consumed);
}

} // namespace kest
