// Arbitrary bytes opened through the media object, as a file of their own or
// as the entry "KEDATA" of a container (bare or behind an "MZ" stub), with
// raw reads and writes at offsets taken from the input. Proves that no header
// (volume names and sizes included) makes the media loop, touch memory outside
// its buffers, or report a transfer it did not make.
//
// Input: byte 0 chooses the form (bits 0-1: plain file / bare container /
// container behind a stub) and read-only (bit 2); bytes 1-16 are four
// transfer offsets (little-endian 32-bit); the rest is the file or the entry.
#include "fuzz/FuzzHelpers.h"
#include "media/CArchiveMedia.h"
#include "platform/Prompt.h"
#include "platform/Status.h"
#include "support/Container.h"
#include "support/DeclinePrompts.h"
#include "support/TestSupport.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using kest::fuzz::Check;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kest::test::ScratchDir dir;
    static kest::test::DeclineEverything decline;
    kest::platform::SetPromptHandler(&decline);
    if (size < 17) {
        return 0;
    }
    const std::uint8_t mode = data[0];
    std::array<std::uint32_t, 4> offsets{};
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        offsets[i] = static_cast<std::uint32_t>(data[1 + 4 * i]) |
                     static_cast<std::uint32_t>(data[2 + 4 * i]) << 8 |
                     static_cast<std::uint32_t>(data[3 + 4 * i]) << 16 |
                     static_cast<std::uint32_t>(data[4 + 4 * i]) << 24;
    }
    std::vector<std::uint8_t> body(data + 17, data + size);
    switch (mode & 3) {
    case 1:
        body = kest::test::BuildContainer({{"KEDATA", body, 0, 1}});
        break;
    case 2:
        body = kest::test::WrapInStub(kest::test::BuildContainer({{"KEDATA", body, 0, 1}}), 1);
        break;
    default:
        break;
    }
    // Volumes made by an earlier run must not answer for this one.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path(), ec)) {
        std::filesystem::remove_all(entry.path(), ec);
    }
    const std::string path = dir / "input.bin";
    kest::test::WriteFileBytes(path, body);
    const int readOnly = (mode & 4) != 0 ? 1 : 0;

    kest::CArchiveMedia media;
    if (media.OpenArchiveFile(path.c_str(), readOnly) != kest::KEST_OK) {
        Check(media.IsOpen() == 0, "a failed open left the media open");
        return 0;
    }
    kest::ARCHIVE_HEADER header;
    Check(media.ReadArchiveHeader(&header) == kest::KEST_OK,
          "the header read at open failed later");
    // Small volumes turn every transfer into many volume files (made on the fly
    // when writable): keep the transfers within a few volumes then.
    std::uint32_t volumeSize = 0;
    if ((mode & 3) == 0 && body.size() >= 12) {
        volumeSize =
            static_cast<std::uint32_t>(body[8]) | static_cast<std::uint32_t>(body[9]) << 8 |
            static_cast<std::uint32_t>(body[10]) << 16 | static_cast<std::uint32_t>(body[11]) << 24;
    } else if ((header.flags & kest::FLAG_SPANNED) != 0) {
        volumeSize = header.volume_size;
    }
    std::uint32_t span = 0x40000;
    if (volumeSize != 0 && volumeSize < span / 8) {
        span = volumeSize * 8;
    }
    std::array<char, 4096> buffer{};
    for (std::uint32_t offset : offsets) {
        const std::uint32_t count = (offset >> 18) % std::min<std::uint32_t>(span, buffer.size());
        const std::int64_t at = offset % span;
        (void)media.RawRead(at, buffer.data(),
                            count); // the fuzzer only asks that the call stays in bounds
        if (readOnly == 0) {
            const std::int64_t before = media.GetEndPosition();
            const int status = media.RawWrite(at, buffer.data(), count);
            Check(status != kest::KEST_OK || media.GetEndPosition() >= at + count,
                  "a write did not raise the end position");
            Check(media.GetEndPosition() >= before, "the end position went down");
        } else {
            Check(media.RawWrite(at, buffer.data(), 1) == kest::KEST_READ_ONLY,
                  "a read-only media accepted a write");
        }
    }
    Check(media.Close() == kest::KEST_OK, "close failed");
    return 0;
}
