// Replays saved inputs through a fuzz target's entry point without libFuzzer, so that
// every corpus (and every reproducer added to it) runs in the ordinary test run.
//   <program> <file or folder>...
// A folder stands for the regular files in it, taken in name order. Each input is
// copied into a buffer of exactly its size, as libFuzzer does, so that a read past its
// end is caught by the sanitizers. A target reports a broken property by aborting.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool AddInputs(const std::filesystem::path& path, std::vector<std::filesystem::path>& inputs) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) {
        inputs.push_back(path);
        return true;
    }
    if (!std::filesystem::is_directory(path, ec)) {
        std::fprintf(stderr, "%s: not a file or folder\n", path.string().c_str());
        return false;
    }
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            files.push_back(it->path());
        }
    }
    if (ec) {
        std::fprintf(stderr, "%s: %s\n", path.string().c_str(), ec.message().c_str());
        return false;
    }
    std::sort(files.begin(), files.end());
    inputs.insert(inputs.end(), files.begin(), files.end());
    return true;
}

bool ReadInput(const std::filesystem::path& path, std::vector<char>& bytes) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!AddInputs(argv[i], inputs)) {
            return 2;
        }
    }
    // A corpus that is gone or empty would pass without proving anything.
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 2;
    }
    std::vector<char> bytes;
    for (const auto& path : inputs) {
        if (!ReadInput(path, bytes)) {
            std::fprintf(stderr, "%s: cannot read\n", path.string().c_str());
            return 2;
        }
        const std::size_t size = bytes.size();
        auto exact = std::make_unique<std::uint8_t[]>(size);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        std::fprintf(stderr, "replaying %s (%zu bytes)\n", path.string().c_str(), size);
        (void)LLVMFuzzerTestOneInput(exact.get(), size);
    }
    std::fprintf(stderr, "replayed %zu inputs\n", inputs.size());
    return 0;
}
