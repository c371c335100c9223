// The first missing volume of a set, told from the volume files alone.
#include "archive/VolumeFiles.h"
#include "media/CVolumeSet.h"
#include "platform/Bytes.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace kest;

constexpr std::uint32_t kVolumeSize = 1000;

// A volume file: its header and `data` bytes of the set's data.
void WriteVolume(const std::string& name, std::uint32_t setId, std::uint16_t index,
                 std::size_t data) {
    const VOLUME_HEADER h{VOLUME_MARKER, setId, index, kVolumeSize};
    std::vector<std::uint8_t> file(VOLUME_HEADER_SIZE + data, 0x5A);
    StoreRecord(file.data(), h);
    ASSERT_TRUE(test::WriteFileBytes(name, file));
}

TEST(MissingVolumeFile, NamesTheFirstVolumeASetNeedsAndLacks) {
    struct Volume {
        std::uint16_t index;
        std::size_t data;
        std::uint32_t setId = 7;
    };
    struct Case {
        const char* what;
        std::vector<Volume> volumes;
        int missing; // the index named, -1 for none
    };
    const Case cases[] = {
        {"complete, the last volume short", {{0, 1000}, {1, 1000}, {2, 10}}, -1},
        {"complete, a header-only volume last", {{0, 1000}, {1, 1000}, {2, 0}}, -1},
        {"one volume only", {{0, 400}}, -1},
        {"a volume in the middle gone", {{0, 1000}, {1, 1000}, {3, 10}}, 2},
        {"the volume after a full one gone", {{0, 1000}, {1, 1000}}, 2},
        {"another set's volume at the name", {{0, 1000}, {1, 1000, 8}, {2, 10}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchDir dir;
        const std::string first = dir / "job.bin";
        for (const Volume& v : c.volumes) {
            WriteVolume(v.index == 0 ? first : VolumeFileName(first, v.index), v.setId, v.index,
                        v.data);
        }
        const std::string expected =
            c.missing < 0 ? std::string() : dir / ("job." + std::to_string(c.missing));
        EXPECT_EQ(MissingVolumeFile(first), expected);
    }
    // A volume at its name that says it is another index of the set.
    test::ScratchDir dir;
    const std::string first = dir / "job.bin";
    WriteVolume(first, 7, 0, 1000);
    WriteVolume(VolumeFileName(first, 1), 7, 2, 10);
    EXPECT_EQ(MissingVolumeFile(first), dir / "job.1");
}

TEST(MissingVolumeFile, NothingForWhatIsNoVolumeSet) {
    test::ScratchDir dir;
    ASSERT_TRUE(test::WriteFileBytes(dir / "plain.bin", std::vector<std::uint8_t>(5000, 0)));
    EXPECT_EQ(MissingVolumeFile(dir / "plain.bin"), "");
    EXPECT_EQ(MissingVolumeFile(dir / "nothing.bin"), "");
    // A volume header with no volume size: one file, nothing else to need.
    const VOLUME_HEADER h{VOLUME_MARKER, 7, 0, 0};
    std::vector<std::uint8_t> file(3000, 0);
    StoreRecord(file.data(), h);
    ASSERT_TRUE(test::WriteFileBytes(dir / "one.bin", file));
    EXPECT_EQ(MissingVolumeFile(dir / "one.bin"), "");
}

} // namespace
