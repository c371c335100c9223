/*
 * Checks the two steps that put a stub in front of an archive: ExtractStubResource copies a
 * registered resource to a file byte for byte, then WriteZNAHeader pads that file to a whole KiB,
 * stores the padded size in KiB at offset 18 and appends a 20-byte header. The order matters,
 * since the second step opens the file that the first one made. The remaining tests pin the status
 * codes for bad input and the largest position that the 16-bit field can hold.
 */
#include "media/CZNAFileSystem.h"
#include "sfx/StubWriter.h"

#include "platform/Bytes.h"
#include "platform/CrtFile.h"
#include "platform/FileSystem.h"
#include "platform/Resources.h"
#include "platform/Status.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kest::sfx {
namespace {

using test::ReadFileBytes;
using test::ScratchDir;

// Must differ from 3000, the default id of ExtractStubResource, and from 3999, which a test below
// expects to find unregistered.
constexpr std::uint32_t kTestId = 3901;

// Registers a resource for the life of the object.
class RegisteredStub {
public:
    RegisteredStub(std::uint32_t id, std::vector<std::uint8_t> bytes)
        : id_(id), bytes_(std::move(bytes)) {
        platform::RegisterAppResource(platform::kResourceTypeRcData, id_, bytes_);
    }
    // Replaces the entry with an empty vector, so that the bytes do not carry over into the next
    // test or loop pass.
    ~RegisteredStub() { platform::RegisterAppResource(platform::kResourceTypeRcData, id_, {}); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::uint32_t id_;
    std::vector<std::uint8_t> bytes_;
};

// The size doubles as the seed, so stubs of different sizes get different seeds. A 1-byte stub
// goes without the MZ mark, which would not fit.
std::vector<std::uint8_t> FakeStub(std::size_t size) {
    auto bytes = test::RandomBytes(size, static_cast<std::uint32_t>(size));
    if (size >= 2) {
        bytes[0] = 'M';
        bytes[1] = 'Z';
    }
    for (auto& b : bytes) {
        b = b == 0 ? 1 : b; // so that padding is told apart from the stub
    }
    return bytes;
}

TEST(StubPlacement, PadsRecordsPositionAndAppendsHeader) {
    struct Case {
        std::size_t stub;
        std::size_t padded;
    };
    // 40 KiB is already a whole number of KiB and gets no padding, while 1025 is one byte over and
    // grows to 2048. With 1 byte the position word at 18 falls into the padding; with 20 bytes it
    // replaces the last two bytes of the stub.
    const Case cases[] = {
        {39 * 1024 + 64, 40 * 1024}, {40 * 1024, 40 * 1024}, {1, 1024}, {20, 1024}, {1025, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stub);
        ScratchDir dir;
        const std::string path = dir / "a.exe";
        RegisteredStub stub(kTestId, FakeStub(c.stub));
        ASSERT_EQ(ExtractStubResource(path.c_str(), kTestId), KEST_OK);
        // Extraction alone must not pad; the file grows only in WriteZNAHeader.
        ASSERT_EQ(ReadFileBytes(path), stub.bytes());
        ASSERT_EQ(WriteZNAHeader(path.c_str()), KEST_OK);

        const auto file = ReadFileBytes(path);
        ASSERT_EQ(file.size(), c.padded + 20);
        for (std::size_t i = 0; i < c.stub; ++i) {
            if (i != 18 && i != 19) {
                ASSERT_EQ(file[i], stub.bytes()[i]) << i;
            }
        }
        // Starts no lower than 20, because for the 1-byte stub offsets 18 and 19 hold the position
        // and not padding.
        for (std::size_t i = std::max<std::size_t>(c.stub, 20); i < c.padded; ++i) {
            ASSERT_EQ(file[i], 0) << i;
        }
        EXPECT_EQ(LoadLE16(&file[18]), c.padded / 1024);
        EXPECT_EQ(std::memcmp(&file[c.padded], "ZNAF", 4), 0);
        EXPECT_EQ(LoadLE32(&file[c.padded + 4]), 0x00010000u);
        EXPECT_EQ(LoadLE32(&file[c.padded + 8]), 0u);
        EXPECT_EQ(LoadLE32(&file[c.padded + 12]), 0u);
        EXPECT_EQ(LoadLE32(&file[c.padded + 16]), 1u);
    }
}

TEST(StubPlacement, ResourceIdUsesLow16BitsAndDefaultIs3000) {
    ScratchDir dir;
    const std::string path = dir / "a.exe";
    RegisteredStub stub(kTestId, FakeStub(100));
    // 0x10000 + 3901 keeps 3901 in its low 16 bits, so the same stub is found.
    EXPECT_EQ(ExtractStubResource(path.c_str(), 0x10000u + kTestId), KEST_OK);
    EXPECT_EQ(ReadFileBytes(path), stub.bytes());

    // The path still holds the 100 bytes from above, so the 77-byte stub must replace the whole
    // file and leave no old tail.
    RegisteredStub byDefault(3000, FakeStub(77));
    EXPECT_EQ(ExtractStubResource(path.c_str()), KEST_OK);
    EXPECT_EQ(ReadFileBytes(path), byDefault.bytes());
}

TEST(StubPlacement, MissingResourceWritesNothing) {
    ScratchDir dir;
    const std::string path = dir / "a.exe";
    EXPECT_EQ(ExtractStubResource(path.c_str(), 3999), KEST_STUB_MISSING);
    EXPECT_FALSE(platform::PathExists(path));
}

TEST(StubPlacement, UncreatableTargetGivesStatus1) {
    ScratchDir dir;
    // With the stub registered, the failure can only come from the target. It shares its status
    // with a missing resource.
    RegisteredStub stub(kTestId, FakeStub(100));
    const std::string path = dir / "missing/a.exe";
    EXPECT_EQ(ExtractStubResource(path.c_str(), kTestId), KEST_STUB_MISSING);
    EXPECT_EQ(ExtractStubResource(nullptr, kTestId), KEST_STUB_MISSING);
}

TEST(StubPlacement, WriteZNAHeaderFailures) {
    ScratchDir dir;
    EXPECT_EQ(WriteZNAHeader((dir / "none.exe").c_str()), KEST_INPUT_NOT_OPENED);
    EXPECT_EQ(WriteZNAHeader(nullptr), KEST_INPUT_NOT_OPENED);
    EXPECT_EQ(WriteZNAHeader(dir.path().c_str()), KEST_INPUT_NOT_OPENED); // a directory
}

TEST(StubPlacement, PositionMustFitSixteenBits) {
    struct Case {
        std::int64_t length;
        int status;
    };
    // The first length gets 5 bytes of padding and ends at exactly 65535 KiB. One byte over that
    // limit rounds up to 65536, which no longer fits in 16 bits.
    const Case cases[] = {
        {65535LL * 1024 - 5, KEST_OK},           // padded to 65535 KiB: the largest position
        {65535LL * 1024 + 1, KEST_WRITE_FAILED}, // would need 65536
        {65536LL * 1024, KEST_WRITE_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        ScratchDir dir;
        const std::string path = dir / "big.exe";
        const int fd = platform::CrtOpen(path, platform::kCrtReadWrite | platform::kCrtCreate |
                                                   platform::kCrtBinary);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(platform::CrtWrite(fd, "MZ", 2), 2);
        ASSERT_EQ(platform::CrtChangeSize(fd, c.length), 0); // sparse
        ASSERT_EQ(platform::CrtClose(fd), 0);

        EXPECT_EQ(WriteZNAHeader(path.c_str()), c.status);
        const auto size = test::FileSizeOf(path);
        if (c.status == KEST_OK) {
            EXPECT_EQ(size, 65535ULL * 1024 + 20);
            const int rd = platform::CrtOpen(path, platform::kCrtReadOnly | platform::kCrtBinary);
            std::uint8_t word[2] = {};
            ASSERT_EQ(platform::CrtSeek(rd, 18, platform::kCrtSeekSet), 18);
            ASSERT_EQ(platform::CrtRead(rd, word, 2), 2);
            EXPECT_EQ(platform::CrtClose(rd), 0);
            EXPECT_EQ(LoadLE16(word), 0xFFFF);
        } else {
            // Only the length is compared here: a refused file gets neither padding nor header.
            EXPECT_EQ(size, static_cast<std::uint64_t>(c.length)); // untouched
        }
    }
}

} // namespace
} // namespace kest::sfx
