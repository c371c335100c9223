// Small helpers for tests: a private temporary directory that removes itself,
// and whole-file reads and writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kest::test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<std::uint8_t> ReadFileBytes(const std::string& path);
bool WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::uint64_t FileSizeOf(const std::string& path); // ~0 when missing

// Deterministic pseudo-random bytes.
std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t seed);
// Text-like bytes that compress (table rows with repeated words).
std::vector<std::uint8_t> TableLikeBytes(std::size_t n, std::uint32_t seed);

} // namespace kest::test
