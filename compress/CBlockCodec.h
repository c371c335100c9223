// CBlockCodec: turns one raw block of a file entry into a framed block and back.
//
// A framed block of the current format is BLOCK_MAGIC (bytes 21 17 36 DC) followed by a
// payload: either a bit stream of the block encoder (compress/Encoder.h) or, in the stored
// form that CompressBlock falls back to when compression does not pay, a copy of the raw
// bytes. Nothing inside a framed block tells the two apart; the file-entry layer keeps a
// framed block only when it is strictly shorter than the raw block, so a stored-form frame
// never reaches an archive. A block that does not begin with BLOCK_MAGIC is a legacy LZS
// stream (compress/LegacyDecoder.h), which is read but never written. The codec owns all the
// working state of the encoder and both decoders, allocated once at construction: blocks
// allocate nothing, and two codecs may be used on two threads at the same time. One codec is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Export.h"

namespace kest {

// First four bytes of every framed block of the current format, stored little-endian.
inline constexpr std::uint32_t BLOCK_MAGIC = 0xDC361721u;
inline constexpr std::uint32_t BLOCK_MAGIC_SIZE = 4;

// CompressBlock accepts at most this many input bytes (the file-entry layer passes 1 to 16384).
inline constexpr std::uint32_t BLOCK_MAX_INPUT = 65535;

// Results of CompressBlock, DecompressBlock and DecompressLegacyBlock.
inline constexpr int BLOCK_OK = 0;
inline constexpr int BLOCK_LEGACY_UNUSABLE = 1; // legacy block, but the codec has no work area
inline constexpr int BLOCK_FAILED = 2;

struct BlockCodecWorkspace;

class KEST_API CBlockCodec {
public:
    // Obtains and initialises the work area. Never fails: when the work area cannot be
    // obtained the codec is still constructed, holds none, and usable() is false.
    CBlockCodec();
    // A codec that holds no work area, exactly as after a failed allocation.
    struct NoWorkArea {};
    explicit CBlockCodec(NoWorkArea);
    virtual ~CBlockCodec();

    CBlockCodec(const CBlockCodec&) = delete;
    CBlockCodec& operator=(const CBlockCodec&) = delete;

    // True when the work area was obtained and initialised.
    bool usable() const noexcept { return usable_; }

    // Frames `inputLength` bytes (0 to BLOCK_MAX_INPUT) of `input` into `output`.
    // On entry `length` is the capacity offered to the encoder (values above 65535 count as
    // 65535); `output` must hold max(length, inputLength) + 4 bytes. On success `length` is
    // the framed block's length: 4 + payload when the data compressed to fewer bytes than
    // the input, else 4 + inputLength (stored form: the magic and a copy of the input).
    // The worst case is therefore inputLength + 4.
    // Returns BLOCK_OK, or BLOCK_FAILED (length unchanged) for a null pointer with a
    // nonzero length, or an input longer than BLOCK_MAX_INPUT. Without a work area
    // (usable() false) every block takes the stored form.
    [[nodiscard]] int CompressBlock(const char* input, std::uint32_t inputLength, char* output,
                                    std::uint32_t& length);

    // Decodes a framed block of `blockLength` bytes into `output`, whose capacity is
    // `length` on entry; on success `length` is the number of raw bytes produced.
    // A block that begins with BLOCK_MAGIC is a current-format payload (output limited to
    // 65535 bytes); any other block goes to DecompressLegacyBlock.
    // Returns BLOCK_OK; BLOCK_LEGACY_UNUSABLE for a legacy block on a codec without a work
    // area; BLOCK_FAILED for a malformed block, output that does not fit, or a null
    // pointer. After a failure `length` is unchanged and `output` holds nothing usable.
    [[nodiscard]] int DecompressBlock(const char* block, std::uint32_t blockLength, char* output,
                                      std::uint32_t& length);

    // Decodes a legacy LZS block (the whole block is one stream). Accepted only when the
    // stream's end marker is reached and every byte of the block is consumed by it.
    // Same arguments and results as DecompressBlock.
    [[nodiscard]] int DecompressLegacyBlock(const char* block, std::uint32_t blockLength,
                                            char* output, std::uint32_t& length);

private:
    std::unique_ptr<BlockCodecWorkspace> work_;
    bool usable_ = false;
};

} // namespace kest
