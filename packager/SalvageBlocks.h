// Following one entry's blocks for salvage (internal to packager/): each block header
// and payload in bounds, each framed payload decoded, until the recorded size.
#pragma once

#include "archive/SalvageSource.h"
#include "compress/CBlockCodec.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kest::salvage {

inline constexpr std::uint32_t kBlockHeaderSize = 16;
inline constexpr std::uint32_t kBlockHeaderMagic = 0xA1B2AAAAu;
// What an extracting reader accepts per block: raw bytes out of a block, framed payload.
inline constexpr std::uint32_t kRawCapacity = 32768;
inline constexpr std::uint32_t kFramedLimit = 32768 + 4096;

// The outcome of following one entry's blocks.
struct BlockWalk {
    bool sound = false;
    std::uint32_t failedBlock = 0; // 1-based
    std::string reason;
    std::uint32_t goodBlocks = 0; // sound blocks ahead of the failure
    std::uint32_t goodSize = 0;   // their raw bytes
    std::int64_t end = 0;         // one past the last block read (sound: the entry's end)
};

// Buffers and codec of the walks (one block at a time).
struct WalkState {
    CBlockCodec codec;
    std::vector<char> payload = std::vector<char>(kBlockHeaderSize + kFramedLimit);
    std::vector<char> output = std::vector<char>(kRawCapacity);
};

// Follows the blocks that start at `start` until they yield `fileSize` raw bytes, each
// decoded. `areaLimit`, when given, is the size the descriptor gives the blocks: they
// must fill it exactly. `firstMagic` requires the block magic in the first header (the
// scan's key). `maxBlocks` stops early, sound, after that many blocks (a partial copy).
// `sink` gets each block's header and payload as stored; false from it ends the walk.
BlockWalk WalkBlocks(SourceReader& reader, const SalvageSource& source, WalkState& state,
                     std::int64_t start, std::uint32_t fileSize,
                     std::optional<std::uint32_t> areaLimit, bool firstMagic,
                     std::uint32_t maxBlocks = 0xFFFFFFFFu,
                     const std::function<bool(const char*, std::uint32_t)>& sink = {});

} // namespace kest::salvage
