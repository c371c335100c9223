// Little-endian loads and stores on byte buffers.
//
// Every on-disk integer of the archive formats is little-endian. These helpers
// read and write them through byte pointers with no alignment assumptions, so
// records may lie at any offset of a buffer (descriptors start at byte 49 of
// their block). The callers check the bounds; these helpers only move bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace kest {

static_assert(
    std::endian::native == std::endian::little,
    "the on-disk records are read and written in host order; a little-endian host is required");

inline std::uint16_t LoadLE16(const void* p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline std::uint32_t LoadLE32(const void* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline std::uint64_t LoadLE64(const void* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void StoreLE16(void* p, std::uint16_t v) {
    std::memcpy(p, &v, sizeof v);
}
inline void StoreLE32(void* p, std::uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}
inline void StoreLE64(void* p, std::uint64_t v) {
    std::memcpy(p, &v, sizeof v);
}

// Copies a packed record out of / into raw bytes.
template <class T> inline void LoadRecord(T& rec, const void* src) {
    std::memcpy(&rec, src, sizeof(T));
}
template <class T> inline void StoreRecord(void* dst, const T& rec) {
    std::memcpy(dst, &rec, sizeof(T));
}

} // namespace kest
