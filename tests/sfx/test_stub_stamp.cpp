// The version stamping of the real test stub (a mingw-w64 program embedded as
// RT_RCDATA 3000), checked by our reader and by an independent PE parser.
#include "media/CZNAFileSystem.h"
#include "platform/Bytes.h"
#include "platform/FileSystem.h"
#include "platform/PeResources.h"
#include "platform/Resources.h"
#include "platform/Status.h"
#include "sfx/CVersionResource.h"
#include "sfx/StubWriter.h"
#include "support/Process.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kest::sfx {
namespace {

using test::ReadFileBytes;
using test::ScratchDir;
using test::WriteFileBytes;

constexpr const char* kPython = "/usr/bin/python3";

// "name value" lines of pe_version_dump.py, in order.
using Dump = std::multimap<std::string, std::string>;

// A failed run leaves ran false, which tells it apart from a dump that is merely empty, so callers
// assert ran before they compare values.
struct PeDump {
    bool ran = false;
    Dump lines;
    // The multimap keeps equal names in the order they were inserted, so the result follows the
    // script's output and can be compared with an ordered list.
    std::vector<std::string> All(const std::string& name) const {
        std::vector<std::string> v;
        auto [a, b] = lines.equal_range(name);
        for (auto it = a; it != b; ++it) {
            v.push_back(it->second);
        }
        return v;
    }
    std::string One(const std::string& name) const {
        auto v = All(name);
        // A missing or repeated name yields text such as "0 values" or "2 values", so the
        // comparison in the caller fails and shows the count.
        return v.size() == 1 ? v[0] : std::to_string(v.size()).append(" values");
    }
};

// The cross-check runs on the Linux build; a Windows build (also under Wine)
// tests the system's resource calls and has no Debian python to ask.
bool PefileAvailable() {
#if defined(_WIN32)
    return false;
#endif
    // The static runs the probe once per process, and the path check comes first so that no
    // process is started where the interpreter is absent.
    static const bool available = platform::PathExists(kPython) &&
                                  test::RunProcess({kPython, "-c", "import pefile"}).exitCode == 0;
    return available;
}

// Runs the script on the file and splits its output into names and values. A nonzero exit records
// a failure but still returns, with ran left false.
PeDump DumpWithPefile(const std::string& path) {
    PeDump d;
    // Without the variable the script is looked up relative to the current directory, so the tests
    // then have to run from the source root.
    const char* source = std::getenv("KEST_SOURCE_DIR");
    const std::string script =
        std::string(source != nullptr ? source : ".") + "/tests/sfx/pe_version_dump.py";
    const auto r = test::RunProcess({kPython, script, path});
    if (r.exitCode != 0) {
        ADD_FAILURE() << "pefile could not read " << path << ":\n" << r.err;
        return d;
    }
    d.ran = true;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first space, because values such as "1 0x409 ..." contain spaces
        // themselves. A line without a space becomes a name with an empty value.
        const auto space = line.find(' ');
        d.lines.emplace(line.substr(0, space),
                        space == std::string::npos ? "" : line.substr(space + 1));
    }
    return d;
}

void SetEntry(EXE_VERSION_INFO& info, std::size_t i, const std::string& key,
              const std::string& value) {
    // strncpy may fill the copied range without a terminator. The last byte is left out of the
    // copy and stays zero from the value-initialised info_, so longer text is cut but still ends.
    std::strncpy(info.entries[i].key, key.c_str(), sizeof info.entries[i].key - 1);
    std::strncpy(info.entries[i].value, value.c_str(), sizeof info.entries[i].value - 1);
}

// Gives each test its own extracted stub, a copy of its bytes as a baseline, and zeroed version
// entries. A skip or fatal failure in SetUp keeps the test body from running.
class StubStamp : public ::testing::Test {
protected:
    void SetUp() override {
        if (platform::FindAppResource(platform::kResourceTypeRcData, kDefaultStubResourceId)
                .empty()) {
            GTEST_SKIP() << "no test stub (mingw-w64 was not found by the build)";
        }
        path_ = dir_ / "stub.exe";
        ASSERT_EQ(ExtractStubResource(path_.c_str()), KEST_OK);
        original_ = ReadFileBytes(path_);
    }

    ScratchDir dir_;
    std::string path_;
    std::vector<std::uint8_t> original_;
    EXE_VERSION_INFO info_{};
};

TEST_F(StubStamp, OwnReaderSeesTheStubsResource) {
    CVersionResource v;
    ASSERT_EQ(v.LoadFromFile(path_.c_str(), 1), 1);
    EXPECT_EQ(v.FileVersion(), (CVersionResource::Version{1, 2, 3, 4}));
    EXPECT_EQ(v.ProductVersion(), (CVersionResource::Version{5, 6, 7, 8}));
    EXPECT_EQ(v.FileFlagsMask(), 0x3Fu);
    EXPECT_EQ(v.FileOS(), 0x40004u);
    EXPECT_EQ(v.FileType(), 1u);
    ASSERT_EQ(v.Strings().size(), 4u);
    EXPECT_EQ(v.Strings()[0].first, u"CompanyName");
    EXPECT_EQ(v.Strings()[0].second, u"Kest test stub");
    ASSERT_EQ(v.Translations().size(), 1u);
    EXPECT_EQ(v.Translations()[0], (CVersionResource::Translation{0x409, 1200}));

    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(platform::ReadPeResource(path_, 16, 1, 0x409, bytes));
    // Same type and name but another language: a specific language has to match exactly and does
    // not fall back to 0x409.
    EXPECT_FALSE(platform::ReadPeResource(path_, 16, 1, 0x407, bytes));
    EXPECT_FALSE(platform::ReadPeResource(path_, 16, 2, platform::kAnyResourceLanguage, bytes));
    // An absent resource name and an absent file both give 0.
    EXPECT_EQ(v.LoadFromFile(path_.c_str(), 2), 0);
    EXPECT_EQ(v.LoadFromFile((dir_ / "none.exe").c_str(), 1), 0);
}

TEST_F(StubStamp, StampedStubReadsBackWithPefile) {
    if (!PefileAvailable()) {
        GTEST_SKIP() << "python3-pefile is not installed";
    }
    // The four parts are packed as two 32-bit words: 2.5 becomes 2 << 16 | 5 = 0x20005, and 0.17
    // becomes 0x11.
    SetEntry(info_, 0, "FileVersion", "2.5.0.17");
    SetEntry(info_, 1, "CompanyName", "Acme");
    SetEntry(info_, 2, "", "no key: not used");
    SetEntry(info_, 3, "PrivateBuild", "nightly");
    SetEntry(info_, 4, "Comments", "beyond count: not used");
    // Indices 0 to 3 are in range, so entry 2 is dropped for its empty key and entry 4 for lying
    // outside the count.
    info_.count = 4;
    ASSERT_EQ(StampVersionInformation(path_.c_str(), info_), 1);

    const PeDump d = DumpWithPefile(path_);
    ASSERT_TRUE(d.ran);
    EXPECT_EQ(d.One("warnings"), "0");
    EXPECT_EQ(d.One("checksum"), "ok");
    EXPECT_EQ(d.One("FileVersionMS"), "0x20005");
    EXPECT_EQ(d.One("FileVersionLS"), "0x11");
    EXPECT_EQ(d.One("ProductVersionMS"), "0x50006"); // the stub's own
    EXPECT_EQ(d.One("ProductVersionLS"), "0x70008");
    // 0x8 is the private-build flag of the Windows version resource, matching the PrivateBuild
    // string stamped above.
    EXPECT_EQ(d.One("FileFlags"), "0x8");
    EXPECT_EQ(d.One("FileFlagsMask"), "0x3f");
    // The table name joins language 0409 and code page 04b0, which is 1200 in decimal, the same
    // pair as in the translation.
    EXPECT_EQ(d.One("table"), "040904b0");
    // The full list is compared: the stub's own four strings are replaced, not merged, and the new
    // ones keep the order of their entries.
    EXPECT_EQ(d.All("string"), (std::vector<std::string>{"FileVersion=2.5.0.17", "CompanyName=Acme",
                                                         "PrivateBuild=nightly"}));
    EXPECT_EQ(d.One("translation"), "0x0409 0x04b0");
    ASSERT_EQ(d.All("version_resource").size(), 1u);
    // rfind with position 0 tests for a prefix, so the rest of the line is not compared.
    EXPECT_EQ(d.All("version_resource")[0].rfind("1 0x409 ", 0), 0u);
}

TEST_F(StubStamp, NoEntriesKeepFixedInfoAndEmptyTheTable) {
    info_.count = 0;
    SetEntry(info_, 0, "FileVersion", "9.9.9.9");
    ASSERT_EQ(StampVersionInformation(path_.c_str(), info_), 1);
    std::vector<std::uint8_t> r;
    ASSERT_TRUE(platform::ReadPeResource(path_, 16, 1, 0x409, r));
    // 128 bytes are the root header and key padded to 40, 52 bytes of fixed info and 36 for the
    // StringFileInfo header and key. An empty string table takes 24, and VarFileInfo takes 32 plus
    // a 36-byte Translation block.
    ASSERT_EQ(r.size(), 128u + 24 + 68);
    // The table's length field counts its 6-byte header and the 18 bytes of its eight-character
    // key with terminator, so 24 means no strings follow.
    EXPECT_EQ(LoadLE16(&r[128]), 24);
    // The fixed info starts at offset 40 and its file version at 48. The words 0x00010002 and
    // 0x00030004 are still the stub's 1.2.3.4.
    EXPECT_EQ(LoadLE32(&r[48]), 0x00010002u);
    EXPECT_EQ(LoadLE32(&r[52]), 0x00030004u);
    // The language and code page pair is the last four bytes of the 68-byte VarFileInfo block, at
    // its offsets 64 and 66.
    EXPECT_EQ(LoadLE16(&r[128 + 24 + 64]), 0x409);
    EXPECT_EQ(LoadLE16(&r[128 + 24 + 66]), 1200);
}

TEST_F(StubStamp, CountAbove32IsLimitedTo32) {
    // Each slot gets a key, since entries with an empty key are skipped and would lower the number
    // of strings for another reason than the limit.
    for (std::size_t i = 0; i < kMaxVersionEntries; ++i) {
        SetEntry(info_, i, std::string("Key").append(std::to_string(i)), "v");
    }
    info_.count = 1000;
    ASSERT_EQ(StampVersionInformation(path_.c_str(), info_), 1);
    CVersionResource v;
    ASSERT_EQ(v.LoadFromFile(path_.c_str(), 1), 1);
    EXPECT_EQ(v.Strings().size(), 32u);
}

TEST_F(StubStamp, ResourceLargerThanTheOldSectionStillStamps) {
    if (!PefileAvailable()) {
        GTEST_SKIP() << "python3-pefile is not installed";
    }
    const PeDump before = DumpWithPefile(path_);
    ASSERT_TRUE(before.ran);
    // 32 long strings: about 21 KiB against a .rsrc of 1 KiB, followed by .reloc.
    for (std::size_t i = 0; i < kMaxVersionEntries; ++i) {
        SetEntry(info_, i, std::string("LongKeyNumber").append(std::to_string(i)).append(40, 'k'),
                 std::string(250, static_cast<char>('a' + i % 26)));
    }
    info_.count = 32;
    ASSERT_EQ(StampVersionInformation(path_.c_str(), info_), 1);
    // A lower bound rather than an exact size: the values alone take 32 * 250 * 2 = 16000 bytes as
    // UTF-16, before keys, headers and padding.
    EXPECT_GT(test::FileSizeOf(path_), original_.size() + 16 * 1024);

    const PeDump after = DumpWithPefile(path_);
    ASSERT_TRUE(after.ran);
    EXPECT_EQ(after.One("warnings"), "0");
    EXPECT_EQ(after.One("checksum"), "ok");
    ASSERT_EQ(after.All("string").size(), 32u);
    // 31 % 26 is 5, hence the letter f. Comparing the last entry in full shows that neither key
    // nor value was cut.
    EXPECT_EQ(after.All("string")[31],
              "LongKeyNumber31" + std::string(40, 'k') + "=" + std::string(250, 'f'));
    // None of the keys is FileVersion, so the fixed version stays at the stub's 1.2.
    EXPECT_EQ(after.One("FileVersionMS"), "0x10002");
    // Code and relocations are where they were; the sections behind .rsrc moved.
    EXPECT_EQ(after.All("relocation"), before.All("relocation"));
    const auto sectionsBefore = before.All("section");
    const auto sectionsAfter = after.All("section");
    ASSERT_EQ(sectionsAfter.size(), sectionsBefore.size());
    // Leaves out the last two sections, .rsrc and .reloc, which are expected to change. Writing i
    // + 2 avoids the unsigned wrap that size() - 2 would have with fewer than two sections.
    for (std::size_t i = 0; i + 2 < sectionsBefore.size(); ++i) {
        EXPECT_EQ(sectionsAfter[i], sectionsBefore[i]);
    }
    EXPECT_NE(sectionsAfter.back(), sectionsBefore.back());
    // The image size has to be the end of the image rounded up to 4 KiB: an end of 0x9001 gives
    // 0xA000.
    EXPECT_EQ(after.One("size_of_image"),
              std::to_string((std::stoul(after.One("image_end")) + 0xFFF) & ~0xFFFul));

    CVersionResource v;
    ASSERT_EQ(v.LoadFromFile(path_.c_str(), 1), 1);
    EXPECT_EQ(v.Strings().size(), 32u);

    // Stamping the grown file again with less keeps it valid.
    info_.count = 1;
    ASSERT_EQ(StampVersionInformation(path_.c_str(), info_), 1);
    const PeDump again = DumpWithPefile(path_);
    ASSERT_TRUE(again.ran);
    EXPECT_EQ(again.One("warnings"), "0");
    EXPECT_EQ(again.One("checksum"), "ok");
    EXPECT_EQ(again.All("string").size(), 1u);
    EXPECT_EQ(again.All("relocation"), before.All("relocation"));
}

TEST_F(StubStamp, LanguageNeutralResourceIsKeptBeside) {
    if (!PefileAvailable()) {
        GTEST_SKIP() << "python3-pefile is not installed";
    }
    CVersionResource neutral;
    neutral.SetString(u"Comments", u"neutral");
    {
        // The inner scope destroys the updater before SaveToFile works on the same path. Language
        // 0 is a new entry next to the stub's 0x409 one.
        platform::PeResourceUpdater u;
        ASSERT_TRUE(u.Begin(path_));
        ASSERT_TRUE(u.Update(16, 1, 0, neutral.BuildResource()));
        ASSERT_TRUE(u.Commit());
    }

    CVersionResource v;
    v.SetString(u"Comments", u"stamped");
    ASSERT_EQ(v.SaveToFile(path_.c_str(), 1, 0x409), 1);
    const PeDump d = DumpWithPefile(path_);
    ASSERT_TRUE(d.ran);
    const auto resources = d.All("version_resource");
    // Two, not three: saving under 0x409 replaces the stub's resource of that language. Language
    // IDs are sorted in a PE directory, so 0 comes first.
    ASSERT_EQ(resources.size(), 2u);
    EXPECT_EQ(resources[0].rfind("1 0x0 ", 0), 0u);
    EXPECT_EQ(resources[1].rfind("1 0x409 ", 0), 0u);

    std::vector<std::uint8_t> r;
    ASSERT_TRUE(platform::ReadPeResource(path_, 16, 1, 0x409, r));
    CVersionResource back;
    back.LoadFromResource(r);
    ASSERT_EQ(back.Strings().size(), 1u);
    EXPECT_EQ(back.Strings()[0].second, u"stamped");
}

TEST_F(StubStamp, WholeStubPartOfASelfExtractingFile) {
    if (!PefileAvailable()) {
        GTEST_SKIP() << "python3-pefile is not installed";
    }
    // Commas separate version parts as dots do: 3,0 becomes 0x30000 in the fixed info, while the
    // string itself keeps its commas.
    SetEntry(info_, 0, "ProductVersion", "3,0,0,1");
    info_.count = 1;
    ASSERT_EQ(StampVersionInformation(path_.c_str(), info_), 1);
    // Taken before WriteZNAHeader lengthens the file, because the padding below is computed from
    // the size of the stamped program.
    const auto stamped = test::FileSizeOf(path_);
    ASSERT_EQ(WriteZNAHeader(path_.c_str()), KEST_OK);
    const auto file = ReadFileBytes(path_);
    // Rounds up to whole KiB: 5000 bytes become 5120. The 20 bytes after that are the container's
    // header, starting with ZNAF.
    const std::size_t padded = (stamped + 1023) / 1024 * 1024;
    ASSERT_EQ(file.size(), padded + 20);
    // The 16-bit field at offset 18 of the file holds the padded stub size in KiB, 5 for 5120
    // bytes, which is where the container starts.
    EXPECT_EQ(LoadLE16(&file[18]), padded / 1024);
    EXPECT_EQ(std::memcmp(&file[padded], "ZNAF", 4), 0);

    // Still a PE file (the container is its overlay), with the stamped strings.
    const PeDump d = DumpWithPefile(path_);
    ASSERT_TRUE(d.ran);
    EXPECT_EQ(d.One("ProductVersionMS"), "0x30000");
    EXPECT_EQ(d.All("string"), (std::vector<std::string>{"ProductVersion=3,0,0,1"}));
}

// Files the rewriter must refuse, leaving them as they were.
TEST_F(StubStamp, UnsafeOrBrokenFilesAreRefusedAndLeftAlone) {
#if defined(_WIN32)
    GTEST_SKIP() << "the system's resource updater has rules of its own";
#endif
    // Takes the bytes by value, so each case patches its own copy and original_ stays intact for
    // the next one.
    auto patch32 = [](std::vector<std::uint8_t> b, std::size_t at, std::uint32_t v) {
        StoreLE32(&b[at], v);
        return b;
    };
    // Offset 0x3C of the DOS header holds the position of the PE signature. The optional header
    // follows 4 signature and 20 file header bytes later, and its size at pe + 20 leads to the
    // section table.
    const std::uint32_t pe = LoadLE32(&original_[0x3C]);
    const std::size_t opt = pe + 24;
    const std::size_t sections = opt + LoadLE16(&original_[pe + 20]);
    const std::size_t relocHeader = sections + 4 * 40; // fifth section: .reloc
    // The cases patch this header by a fixed index, so a stub with another section order must stop
    // here rather than have the wrong section changed.
    ASSERT_EQ(std::memcmp(&original_[relocHeader], ".reloc", 6), 0);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // In a PE32 file the data directories start 96 bytes into the optional header, 8 bytes each:
    // index 2 is resources, index 4 certificates. In a section header, 16 is the raw data size and
    // 36 the flags, where 0x40000040 lacks the discardable bit.
    const Case cases[] = {
        {"not a PE file", test::RandomBytes(4096, 1)},
        {"cut short", {original_.begin(), original_.begin() + 0xB00}},
        {"headers only", {original_.begin(), original_.begin() + 0x200}},
        {"section after .rsrc is not discardable",
         patch32(original_, relocHeader + 36, 0x40000040)},
        {"certificate table",
         patch32(patch32(original_, opt + 96 + 8 * 4, 0x2000), opt + 96 + 8 * 4 + 4, 8)},
        {"resource directory far outside", patch32(original_, opt + 96 + 8 * 2, 0x7FFF0000)},
        {"raw data past the end", patch32(original_, relocHeader + 16, 0x10000)},
        {"symbol table past the end", patch32(original_, pe + 12, 0xFFFFFFFF)},
    };
    // Strings that make .rsrc grow, so that .reloc behind it has to move.
    for (std::size_t i = 0; i < kMaxVersionEntries; ++i) {
        SetEntry(info_, i, std::string("Key").append(std::to_string(i)), std::string(250, 'v'));
    }
    info_.count = 32;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFileBytes(path_, c.bytes));
        CVersionResource v;
        // 8000 characters are 16000 bytes as UTF-16, so this direct save also needs a larger
        // .rsrc, as the stamping below does.
        v.SetString(u"Comments", std::u16string(8000, u'x').c_str());
        EXPECT_EQ(v.SaveToFile(path_.c_str(), 1, 0x409), 0);
        // Compared after each of the two calls, so a change made by the first one cannot be put
        // down to the second.
        EXPECT_EQ(ReadFileBytes(path_), c.bytes);
        EXPECT_EQ(StampVersionInformation(path_.c_str(), info_), 0);
        EXPECT_EQ(ReadFileBytes(path_), c.bytes);
    }
    // Saving into a missing file must fail without creating it.
    EXPECT_EQ(CVersionResource().SaveToFile((dir_ / "none.exe").c_str(), 1, 0x409), 0);
    EXPECT_FALSE(platform::PathExists(dir_ / "none.exe"));
}

} // namespace
} // namespace kest::sfx

namespace kest::sfx {
namespace {

TEST_F(StubStamp, UpdaterCommitsOnlyAWholeNewFile) {
    // These bytes are no valid version resource. The updater has to store them as they are,
    // without reading meaning into them.
    const std::vector<std::uint8_t> data(100, 7);
    {
        // The file's directory is gone by the time of the commit: nothing can be
        // written, so the commit must say so.
        ScratchDir other;
        const std::string path = other / "a.exe";
        ASSERT_TRUE(WriteFileBytes(path, original_));
        platform::PeResourceUpdater u;
        ASSERT_TRUE(u.Begin(path));
        ASSERT_TRUE(u.Update(16, 1, 0x409, data));
        ASSERT_TRUE(platform::RemoveFile(path));
        // remove deletes a directory only when it is empty, so the file goes first. Success here
        // also shows that Begin and Update left nothing else in it.
        ASSERT_TRUE(std::filesystem::remove(other.path()));
        EXPECT_FALSE(u.Commit());
        EXPECT_FALSE(platform::PathExists(path));
        // Puts back the directory that other still refers to before it goes out of scope.
        ASSERT_TRUE(platform::MakeDirectory(other.path()));
    }
    {
        platform::PeResourceUpdater u;
        EXPECT_FALSE(u.Update(16, 1, 0x409, data)); // not begun
        EXPECT_FALSE(u.Commit());
        ASSERT_TRUE(u.Begin(path_));
        ASSERT_TRUE(u.Update(16, 1, 0x409, data));
        // Discard ends the update just as a commit does: the later Commit fails and the file keeps
        // its original bytes.
        u.Discard();
        EXPECT_FALSE(u.Commit());
        EXPECT_EQ(ReadFileBytes(path_), original_);
    }
    {
        platform::PeResourceUpdater u;
        ASSERT_TRUE(u.Begin(path_));
        ASSERT_TRUE(u.Update(16, 1, 0x409, data));
        ASSERT_TRUE(u.Update(10, 77, 0, data)); // a new type as well
        ASSERT_TRUE(u.Commit());
        EXPECT_FALSE(u.Commit()); // the update is over
        std::vector<std::uint8_t> back;
        ASSERT_TRUE(platform::ReadPeResource(path_, 16, 1, 0x409, back));
        EXPECT_EQ(back, data);
        ASSERT_TRUE(platform::ReadPeResource(path_, 10, 77, 0, back));
        EXPECT_EQ(back, data);
        // No temporary file is left beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                                std::filesystem::directory_iterator()),
                  1);
    }
#if !defined(_WIN32) // Wine's resource updater keeps a resource given no data
    {
        // An empty update deletes the resource.
        platform::PeResourceUpdater u;
        // Works on the file committed by the block above, which must have added resource 10/77
        // first.
        ASSERT_TRUE(u.Begin(path_));
        ASSERT_TRUE(u.Update(10, 77, 0, {}));
        ASSERT_TRUE(u.Commit());
        std::vector<std::uint8_t> back;
        EXPECT_FALSE(platform::ReadPeResource(path_, 10, 77, 0, back));
        // The deletion must leave the file's other resource readable.
        EXPECT_TRUE(platform::ReadPeResource(path_, 16, 1, 0x409, back));
    }
#endif
}

} // namespace
} // namespace kest::sfx
