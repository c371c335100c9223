/*
 * Gives tests a disposable directory, whole-file access and reproducible input data. A ScratchDir
 * creates its directory on construction, keeps the name in path_ and deletes the tree on
 * destruction, through a separate routine on Windows. The file helpers signal trouble by their
 * return value. The two generators share no state: each call seeds its own engine, so equal
 * arguments give equal bytes.
 */
#include "support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

namespace kest::test {

ScratchDir::ScratchDir() {
    std::error_code ec;
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::filesystem::path root = base != nullptr && base[0] != '\0'
                                     ? std::filesystem::path(base)
                                     : std::filesystem::temp_directory_path(ec);
    std::random_device rd;
    std::mt19937_64 rng((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    for (int attempt = 0; attempt < 100; ++attempt) {
        static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::string name = "kest-test-";
        for (int i = 0; i < 10; ++i) {
            // The -1 leaves out the terminating NUL, so the pick is among 36 characters.
            name.push_back(chars[rng() % (sizeof chars - 1)]);
        }
        const auto candidate = root / name;
        // create_directory returns false for a directory that already exists, so a name in use
        // leads to another try and two objects never share a directory.
        if (std::filesystem::create_directory(candidate, ec) && !ec) {
            path_ = candidate.string();
            return;
        }
    }
    std::perror("cannot create a scratch directory");
    // Every constructed object therefore owns a directory it made itself, and callers need no
    // check.
    std::abort();
}

#if defined(_WIN32)
namespace detail {
void RemoveScratchTree(const std::string& path); // TestSupportWin32.cpp
}

// std::filesystem::remove_all can loop for ever on names Windows would not
// have made (Wine keeps a trailing dot of "x..").
ScratchDir::~ScratchDir() {
    detail::RemoveScratchTree(path_);
}
#else
ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Clear read-only bits first so that everything can go.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Runs before the iterator advances, so a directory gains owner access before the walk
        // enters it. nofollow keeps the change off the target of a symbolic link.
        std::filesystem::permissions(
            it->path(), std::filesystem::perms::owner_all,
            std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ec);
    }
    std::filesystem::remove_all(path_, ec);
}
#endif

std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
    // A file that cannot be opened gives an empty vector, just like an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
}

bool WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::uint64_t FileSizeOf(const std::string& path) {
    std::error_code ec;
    auto s = std::filesystem::file_size(path, ec);
    return ec ? ~std::uint64_t{0} : static_cast<std::uint64_t>(s);
}

std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) {
        // Keeps the low 8 bits of each draw; the standard fixes the mt19937 sequence, so the bytes
        // are the same on every platform.
        b = static_cast<std::uint8_t>(rng());
    }
    return v;
}

std::vector<std::uint8_t> TableLikeBytes(std::size_t n, std::uint32_t seed) {
    static const char* const words[] = {"TaskID",    "Name",   "Enabled",   "0",
                                        "1",         "Deploy", "Image",     "C:\\Images\\base.img",
                                        "Sysprep",   "Domain", "WORKGROUP", "Reboot",
                                        "Partition", "NTFS",   "Computer",  "Script"};
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v;
    v.reserve(n);
    unsigned row = 0;
    while (v.size() < n) {
        std::string line = std::to_string(row++) + "\t";
        // Three to eight words follow the row number, separated by tabs and closed by a newline.
        int fields = 3 + static_cast<int>(rng() % 6);
        for (int f = 0; f < fields; ++f) {
            line += words[rng() % (sizeof words / sizeof words[0])];
            line += (f + 1 < fields) ? '\t' : '\n';
        }
        for (char c : line) {
            // The last row is cut wherever needed to give exactly n bytes.
            if (v.size() == n) {
                break;
            }
            v.push_back(static_cast<std::uint8_t>(c));
        }
    }
    return v;
}

} // namespace kest::test
