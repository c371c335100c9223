// Legacy LZS decoder. The bit reader keeps up to 64 bits with the next one at the top and
// refills eight bytes at a time (big-endian, as the stream is read from each byte's top
// bit); every token is checked against the bits the block really has, so a stream cut
// inside a token stops as one that ends.
#include "compress/LegacyDecoder.h"

#include <cstring>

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
        if (length_ - pos_ >= 8) {
            buffer_ |= LoadBE64(in_ + pos_) >> count_;
            pos_ += (63 - count_) >> 3;
            count_ |= 56;
        } else {
            while (count_ <= 56 && pos_ < length_) {
                buffer_ |= static_cast<std::uint64_t>(in_[pos_++]) << (56 - count_);
                count_ += 8;
            }
        }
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
    if (offset >= 8 && room - length >= 8) {
        for (std::uint32_t i = 0; i < length; i += 8)
            std::memcpy(out + i, from + i, 8);
    } else if (offset == 1) {
        std::memset(out, *from, length);
    } else {
        for (std::uint32_t i = 0; i < length; ++i)
            out[i] = from[i];
    }
}

enum class Stop { InputEnd, EndMarker, OutputFull, Invalid };

} // namespace

void LegacyDecoderInit(LegacyWorkArea& area) {
    area.bitBuffer = 0;
    area.bitCount = 0;
    area.inputPosition = 0;
    area.produced = 0;
}

std::uint32_t LegacyDecode(LegacyWorkArea& area, const std::uint8_t* input, std::uint32_t length,
                           std::uint8_t* output, std::uint32_t capacity, std::uint32_t& produced,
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

} // namespace kest
