// Real data for the benchmarks, gathered at run time from this machine's files.
//
// Three classes of data, as job files and their tables hold: text (headers, documentation,
// manual pages (the compressed ones unpacked) and scripts), programs (ELF executables and shared
// libraries) and tables (fixed-width rows of numbers, dates, names and codes from a small seeded
// generator). Files are taken from sorted walks of their folders, spread over the whole tree,
// at most `perFile` bytes from each, so a run on the same machine sees the same bytes. Random
// bytes are a class of their own and never part of the real data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kest::bench {

using Bytes = std::vector<std::uint8_t>;

// About `total` bytes of text, programs or tables (fewer when the machine has less).
Bytes TextBytes(std::size_t total, std::size_t perFile);
Bytes ProgramBytes(std::size_t total, std::size_t perFile);
Bytes TableBytes(std::size_t total, std::uint32_t seed);
Bytes RandomBytes(std::size_t total, std::uint64_t seed);

// `data` cut into blocks of `block` bytes (whole blocks only).
std::vector<Bytes> Blocks(const Bytes& data, std::size_t block);

} // namespace kest::bench
