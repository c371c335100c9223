// Block framing over the encoder and the two decoders.
#include "compress/CBlockCodec.h"

#include <cstring>
#include <new>

#include "compress/Decoder.h"
#include "compress/Encoder.h"
#include "compress/LegacyDecoder.h"
#include "platform/Bytes.h"

namespace kest {

// Everything the codec needs per block, obtained once.
struct BlockCodecWorkspace {
    EncoderState encoder;
    LegacyWorkArea legacy;
};

namespace {
constexpr int kLevel = 2;
constexpr std::uint32_t kMaxCount = 65535; // the encoder and decoder count in 16 bits

bool HasMagic(const std::uint8_t* block, std::uint32_t length) {
    return length >= BLOCK_MAGIC_SIZE && LoadLE32(block) == BLOCK_MAGIC;
}
} // namespace

CBlockCodec::CBlockCodec() {
    try {
        work_ = std::make_unique<BlockCodecWorkspace>();
    } catch (const std::bad_alloc&) {
        return; // a codec without a work area stores every block and reads no legacy block
    }
    LegacyDecoderInit(work_->legacy);
    usable_ = true;
}

CBlockCodec::CBlockCodec(NoWorkArea) {}

CBlockCodec::~CBlockCodec() = default;

int CBlockCodec::CompressBlock(const char* input, std::uint32_t inputLength, char* output,
                               std::uint32_t& length) {
    if (output == nullptr || (input == nullptr && inputLength != 0) ||
        inputLength > BLOCK_MAX_INPUT)
        return BLOCK_FAILED;
    auto* out = reinterpret_cast<std::uint8_t*>(output);
    const auto* in = reinterpret_cast<const std::uint8_t*>(input);
    StoreLE32(out, BLOCK_MAGIC);
    if (usable_) {
        std::uint16_t capacity =
            static_cast<std::uint16_t>(length > kMaxCount ? kMaxCount : length);
        const int result =
            EncodeBlock(work_->encoder, kLevel, out + BLOCK_MAGIC_SIZE, capacity, in, inputLength);
        // Output full and not worthwhile take the stored form, as does a payload that is no
        // smaller than the input. The encoder leaves the capacity in place of the payload
        // length on failure.
        if (result != ENCODE_OUTPUT_FULL && result != ENCODE_NOT_WORTHWHILE &&
            capacity < inputLength) {
            if (result != ENCODE_OK)
                return BLOCK_FAILED;
            length = capacity + BLOCK_MAGIC_SIZE;
            return BLOCK_OK;
        }
    }
    if (inputLength != 0)
        std::memcpy(out + BLOCK_MAGIC_SIZE, in, inputLength);
    length = inputLength + BLOCK_MAGIC_SIZE;
    return BLOCK_OK;
}

int CBlockCodec::DecompressBlock(const char* block, std::uint32_t blockLength, char* output,
                                 std::uint32_t& length) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(block);
    if (in == nullptr || (output == nullptr && length != 0))
        return BLOCK_FAILED;
    if (!HasMagic(in, blockLength))
        return DecompressLegacyBlock(block, blockLength, output, length);
    std::uint16_t capacity = static_cast<std::uint16_t>(length > kMaxCount ? kMaxCount : length);
    if (DecodeBlock(reinterpret_cast<std::uint8_t*>(output), capacity, in + BLOCK_MAGIC_SIZE,
                    blockLength - BLOCK_MAGIC_SIZE) != DECODE_OK)
        return BLOCK_FAILED;
    length = capacity;
    return BLOCK_OK;
}

int CBlockCodec::DecompressLegacyBlock(const char* block, std::uint32_t blockLength, char* output,
                                       std::uint32_t& length) {
    if (!usable_)
        return BLOCK_LEGACY_UNUSABLE;
    if (block == nullptr || (output == nullptr && length != 0))
        return BLOCK_FAILED;
    std::uint32_t produced = 0;
    std::uint32_t consumed = 0;
    const std::uint32_t outcome =
        LegacyDecode(work_->legacy, reinterpret_cast<const std::uint8_t*>(block), blockLength,
                     reinterpret_cast<std::uint8_t*>(output), length, produced, consumed);
    if ((outcome & LEGACY_ACCEPTED) != LEGACY_ACCEPTED)
        return BLOCK_FAILED;
    length = produced;
    return BLOCK_OK;
}

} // namespace kest
