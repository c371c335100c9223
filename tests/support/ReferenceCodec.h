// Plain reference implementation of the current block format, kept for the tests.
//
// It follows the algorithm step by step, one field at a time, with 32-bit tables and no
// shortcuts: the library's tuned encoder and decoder must give exactly its bytes and
// results on every input. Slow and simple on purpose; never part of the library.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kest::test {

struct ReferenceEncodeResult {
    int result = 0;                    // 0, 1, 2 or 4 as EncodeBlock
    std::vector<std::uint8_t> payload; // on result 0
};

// Encodes `input` at `level` with at most `capacity` output bytes.
ReferenceEncodeResult ReferenceEncode(int level, std::span<const std::uint8_t> input,
                                      std::uint32_t capacity = 65535);

struct ReferenceDecodeResult {
    int result = 0;                   // 0, 1 or 3 as DecodeBlock
    std::vector<std::uint8_t> output; // on result 0
};

// Decodes `payload` with an output capacity of `capacity` bytes.
ReferenceDecodeResult ReferenceDecode(std::span<const std::uint8_t> payload,
                                      std::uint32_t capacity = 65535);

// One token of the current format, for building fixtures and reading payloads.
struct Token {
    enum Kind { Literal, Near, Far } kind = Literal;
    std::uint32_t value = 0;  // literal byte, or distance
    std::uint32_t length = 0; // match length (3 to 258)
    std::uint32_t at = 0;     // output position where the token starts (ParseTokens)
    bool operator==(const Token& o) const {
        return kind == o.kind && value == o.value && length == o.length;
    }
};
inline Token Lit(std::uint8_t byte) {
    return {Token::Literal, byte, 0, 0};
}
inline Token Match(std::uint32_t distance, std::uint32_t length) {
    return {distance < 512 ? Token::Near : Token::Far, distance, length, 0};
}

// Packs tokens into a payload: fields as written (distance and length unchecked), the last
// word zero-filled, then the count byte.
std::vector<std::uint8_t> PackTokens(const std::vector<Token>& tokens);

// Reads the tokens of a well-formed payload (empty on a malformed one).
std::vector<Token> ParseTokens(std::span<const std::uint8_t> payload);

} // namespace kest::test
