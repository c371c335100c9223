// The decoders' versions for every processor (compress/CpuPaths.h): DecodeBlock and
// LegacyDecode use them where the processor lacks BMI2. Inside the library and not
// installed, so that tests and fuzz targets can hold both versions to the same results.
#pragma once

#include "compress/Decoder.h"
#include "compress/LegacyDecoder.h"

#include <cstdint>

namespace kest::detail {

// DecodeBlock for every processor.
int DecodeBlockGeneric(std::uint8_t* output, std::uint16_t& capacity, const std::uint8_t* payload,
                       std::uint32_t length);

// LegacyDecode for every processor.
std::uint32_t LegacyDecodeGeneric(LegacyWorkArea& area, const std::uint8_t* input,
                                  std::uint32_t length, std::uint8_t* output,
                                  std::uint32_t capacity, std::uint32_t& produced,
                                  std::uint32_t& consumed);

} // namespace kest::detail
