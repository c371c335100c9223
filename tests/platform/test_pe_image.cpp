// The checked PE view: a small well-formed image built here reads back, and each
// kind of damage to it gives its own status instead of a read outside the bytes.
#include "platform/Bytes.h"
#include "platform/PeImage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace kest::platform {
namespace {

// Layout of the image below (PE32, one section ".rsrc").
constexpr std::size_t kPeAt = 0x40;
// Each header starts where the one before it ends: the 4-byte signature puts the COFF header at
// 0x44, its 20 bytes put the optional header at 0x58, and 0xE0 more put the section table at
// 0x138. With its one 40-byte entry the table ends at 0x160, below the section data at 0x200.
constexpr std::size_t kCoffAt = kPeAt + 4;
constexpr std::size_t kOptAt = kCoffAt + 20;
// 96 bytes of fixed PE32 fields plus 16 data directories of 8 bytes each: 96 + 128 = 0xE0. This
// has to agree with the directory count of 16 stored in SmallImage.
constexpr std::size_t kOptSize = 0xE0;
constexpr std::size_t kSectionAt = kOptAt + kOptSize;
constexpr std::size_t kResourceDirAt = kOptAt + 96 + 8 * kPeDirResource;
constexpr std::uint32_t kRsrcVa = 0x1000;
constexpr std::uint32_t kRsrcRaw = 0x200;
constexpr std::uint32_t kRsrcRawSize = 0x200;
// Inside .rsrc: root (type 16) -> name directory (id 1) -> language 0x409 -> data.
constexpr std::size_t kRoot = kRsrcRaw;
// A directory with one entry takes 16 + 8 = 0x18 bytes, so the directories follow each other in
// steps of 0x18. The data entry at 0x48 takes 16 bytes, which is why the data starts at 0x58.
constexpr std::size_t kTypeDir = kRoot + 0x18;
constexpr std::size_t kNameDir = kRoot + 0x30;
constexpr std::size_t kDataEntry = kRoot + 0x48;
constexpr std::uint32_t kDataRel = 0x58;
constexpr std::uint32_t kDataSize = 8;

// Writes only the fields that matter for a single entry; the count of named entries stays as it
// is, so the buffer must be zero there beforehand. The top bit of target makes the entry lead to a
// subdirectory, without it to a data entry. The offset counts from the resource root, not from
// this directory.
void PutDirectory(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t id,
                  std::uint32_t target) {
    StoreLE16(&b[at + 14], 1); // one integer entry
    StoreLE32(&b[at + 16], id);
    StoreLE32(&b[at + 20], target);
}

// The headers have the first 0x200 bytes and .rsrc the other 0x200, so the file ends exactly where
// the section's raw data does. The damage cases patch this image through the same offsets, so a
// change of layout here shifts what they hit.
std::vector<std::uint8_t> SmallImage() {
    std::vector<std::uint8_t> b(0x400, 0);
    b[0] = 'M';
    b[1] = 'Z';
    StoreLE32(&b[0x3C], kPeAt);
    StoreLE32(&b[kPeAt], 0x00004550u);
    StoreLE16(&b[kCoffAt], 0x14C);
    StoreLE16(&b[kCoffAt + 2], 1);
    StoreLE16(&b[kCoffAt + 16], kOptSize);
    StoreLE16(&b[kOptAt], 0x10B);
    StoreLE32(&b[kOptAt + 32], 0x1000);
    StoreLE32(&b[kOptAt + 36], 0x200);
    // The section starts at 0x1000 and its 0x60 bytes take up one 0x1000 alignment unit, hence
    // 0x2000.
    StoreLE32(&b[kOptAt + 56], 0x2000);
    StoreLE32(&b[kOptAt + 60], 0x200);
    StoreLE32(&b[kOptAt + 92], 16);
    StoreLE32(&b[kResourceDirAt], kRsrcVa);
    StoreLE32(&b[kResourceDirAt + 4], kDataRel + kDataSize);
    std::memcpy(&b[kSectionAt], ".rsrc", 5);
    StoreLE32(&b[kSectionAt + 8], kDataRel + kDataSize);
    StoreLE32(&b[kSectionAt + 12], kRsrcVa);
    StoreLE32(&b[kSectionAt + 16], kRsrcRawSize);
    StoreLE32(&b[kSectionAt + 20], kRsrcRaw);
    StoreLE32(&b[kSectionAt + 36], 0x40000040u);
    // The chain of offsets is 0x18, 0x30, 0x48; the last has no top bit because it names the data
    // entry that ends the tree.
    PutDirectory(b, kRoot, 16, 0x80000000u | (kTypeDir - kRoot));
    PutDirectory(b, kTypeDir, 1, 0x80000000u | (kNameDir - kRoot));
    PutDirectory(b, kNameDir, 0x409, kDataEntry - kRoot);
    // Unlike the directory offsets, a data entry holds an RVA: 0x1000 + 0x58 = 0x1058, found in
    // the file at 0x200 + 0x58 = 0x258.
    StoreLE32(&b[kDataEntry], kRsrcVa + kDataRel);
    StoreLE32(&b[kDataEntry + 4], kDataSize);
    StoreLE32(&b[kDataEntry + 8], 1252);
    for (std::uint32_t i = 0; i < kDataSize; ++i) {
        b[kRoot + kDataRel + i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    return b;
}

// Parses `image` and, when the headers are sound, reads its tree: the first
// fault of either step.
PeStatus ReadAll(const std::vector<std::uint8_t>& image) {
    PeImage pe;
    // The tree is read only after the headers pass, so a case aimed at the resources must leave
    // the headers acceptable to Parse.
    if (PeStatus s = pe.Parse(image); s != PeStatus::Ok) {
        return s;
    }
    PeResourceTree tree;
    return pe.ReadResourceTree(tree);
}

TEST(PeImage, SmallImageReadsBack) {
    const auto image = SmallImage();
    PeImage pe;
    ASSERT_EQ(pe.Parse(image), PeStatus::Ok);
    const PeHeaders& h = pe.Headers();
    EXPECT_FALSE(h.pe32plus);
    EXPECT_EQ(h.fileAlignment, 0x200u);
    EXPECT_EQ(h.sectionAlignment, 0x1000u);
    EXPECT_EQ(h.sizeOfImage, 0x2000u);
    ASSERT_EQ(h.sections.size(), 1u);
    EXPECT_EQ(h.sections[0].rawPtr, kRsrcRaw);
    // RVA 0x1010 is 0x10 into the section, so it maps to 0x210. A range has to fit as a whole: the
    // next one starts at 0x11FE, inside the raw data, but its last two bytes lie beyond 0x11FF.
    EXPECT_EQ(pe.FileOffset(kRsrcVa + 0x10, 4), std::optional<std::uint64_t>{kRsrcRaw + 0x10});
    EXPECT_EQ(pe.FileOffset(kRsrcVa + kRsrcRawSize - 2, 4), std::nullopt); // crosses the end
    EXPECT_EQ(pe.FileOffset(0x10, 4), std::nullopt);                       // in no section

    PeResourceLeaf leaf;
    ASSERT_EQ(pe.FindResource(16, 1, kAnyResourceLanguage, leaf), PeStatus::Ok);
    EXPECT_EQ(leaf.rva, kRsrcVa + kDataRel);
    EXPECT_EQ(leaf.fileOffset, kRoot + kDataRel);
    EXPECT_EQ(leaf.codePage, 1252u);
    const auto bytes = pe.LeafBytes(leaf);
    ASSERT_EQ(bytes.size(), kDataSize);
    EXPECT_EQ(bytes[0], 0xA0);
    EXPECT_EQ(bytes[kDataSize - 1], 0xA7);
    // One miss for each level of the tree: an unknown name, then an unknown language, then an
    // unknown type.
    EXPECT_EQ(pe.FindResource(16, 2, kAnyResourceLanguage, leaf), PeStatus::ResourceNotFound);
    EXPECT_EQ(pe.FindResource(16, 1, 0x407, leaf), PeStatus::ResourceNotFound);
    EXPECT_EQ(pe.FindResource(3, 1, kAnyResourceLanguage, leaf), PeStatus::ResourceNotFound);
}

TEST(PeImage, EachDamageGivesItsStatus) {
    using Patch = std::function<void(std::vector<std::uint8_t>&)>;
    // The patch captures by value because it runs after the helper has returned and its parameters
    // are gone.
    auto put32 = [](std::size_t at, std::uint32_t v) -> Patch {
        return [=](std::vector<std::uint8_t>& b) { StoreLE32(&b[at], v); };
    };
    auto put16 = [](std::size_t at, std::uint16_t v) -> Patch {
        return [=](std::vector<std::uint8_t>& b) { StoreLE16(&b[at], v); };
    };
    auto cut = [](std::size_t size) -> Patch {
        return [=](std::vector<std::uint8_t>& b) { b.resize(size); };
    };
    constexpr std::uint32_t kDir = 0x80000000u;
    struct Case {
        const char* name;
        Patch patch;
        PeStatus expected;
    };
    // The values sit close to the bound they test. 96 sections pass the count check but need 3840
    // bytes of table, while 97 fail on the count. A directory at 0x1F8 needs 16 bytes and would
    // end at 0x208, past the section's 0x200. The 80 MiB leaf would overrun the file too, so its
    // status shows that the size limit is tested before the file bounds.
    const Case cases[] = {
        {"truncated DOS header", cut(63), PeStatus::TruncatedDosHeader},
        {"no MZ", put16(0, 0x5A4E), PeStatus::BadDosSignature},
        {"e_lfanew past the end", put32(0x3C, 0x400), PeStatus::PeHeaderOutsideFile},
        {"e_lfanew far past the end", put32(0x3C, 0xFFFFFFFFu), PeStatus::PeHeaderOutsideFile},
        {"COFF header cut off", cut(kCoffAt + 10), PeStatus::PeHeaderOutsideFile},
        {"no PE signature", put32(kPeAt, 0x00004551u), PeStatus::BadPeSignature},
        {"no section", put16(kCoffAt + 2, 0), PeStatus::BadSectionCount},
        {"too many sections", put16(kCoffAt + 2, 97), PeStatus::BadSectionCount},
        {"optional header past the end", put16(kCoffAt + 16, 0x400),
         PeStatus::OptionalHeaderOutsideFile},
        {"unknown optional-header magic", put16(kOptAt, 0x107), PeStatus::BadOptionalHeaderMagic},
        {"optional header too short for its fields", put16(kCoffAt + 16, 0x40),
         PeStatus::OptionalHeaderTooShort},
        {"data directories past the optional header", put16(kCoffAt + 16, 96 + 8),
         PeStatus::OptionalHeaderTooShort},
        {"section table past the end", cut(kSectionAt + 20), PeStatus::SectionTableOutsideFile},
        {"section count past the end", put16(kCoffAt + 2, 96), PeStatus::SectionTableOutsideFile},
        {"no resource directory", put32(kResourceDirAt, 0), PeStatus::NoResourceDirectory},
        {"resource directory of size 0", put32(kResourceDirAt + 4, 0),
         PeStatus::NoResourceDirectory},
        {"resource directory in no section", put32(kResourceDirAt, 0x5000),
         PeStatus::ResourceDirectoryNotInSection},
        {"resource section behind the end of the file", put32(kSectionAt + 20, 0x10000),
         PeStatus::ResourceSectionOutsideFile},
        {"root directory cut off by the file", cut(kRoot + 8), PeStatus::ResourceEntryOutOfRange},
        {"entry pointing outside the section", put32(kRoot + 20, kDir | 0x1F8),
         PeStatus::ResourceEntryOutOfRange},
        {"entry count past the section", put16(kRoot + 14, 0x40),
         PeStatus::ResourceEntryOutOfRange},
        {"name outside the section", put32(kTypeDir + 16, kDir | 0x1FF),
         PeStatus::ResourceEntryOutOfRange},
        {"data entry outside the section", put32(kNameDir + 20, 0x1F8),
         PeStatus::ResourceEntryOutOfRange},
        {"type entry back to the root", put32(kRoot + 20, kDir | 0),
         PeStatus::ResourceDirectoryLoop},
        {"name entry back to the root", put32(kTypeDir + 20, kDir | 0),
         PeStatus::ResourceDirectoryLoop},
        {"name entry back to its own directory",
         put32(kTypeDir + 20, kDir | static_cast<std::uint32_t>(kTypeDir - kRoot)),
         PeStatus::ResourceDirectoryLoop},
        {"a fourth level", put32(kNameDir + 20, kDir | 0x48), PeStatus::ResourceTreeTooDeep},
        {"data at the type level", put32(kRoot + 20, 0x48), PeStatus::ResourceTreeTooShallow},
        {"leaf data outside the file", put32(kDataEntry + 4, 0x1000),
         PeStatus::ResourceDataOutsideFile},
        {"leaf data in no section", put32(kDataEntry, 0x3000), PeStatus::ResourceDataOutsideFile},
        {"leaf data behind the file though inside the section's raw size",
         [](std::vector<std::uint8_t>& b) {
             // The section now claims file bytes 0x200 to 0x600, though the file ends at 0x400.
             // The leaf at 0x300 into it passes the section check but would be read at 0x500, so
             // the file size must be checked separately.
             StoreLE32(&b[kSectionAt + 16], 0x400); // raw data runs 0x200 past the file
             StoreLE32(&b[kDataEntry], kRsrcVa + 0x300);
         },
         PeStatus::ResourceDataOutsideFile},
        {"more leaf data than the limit", put32(kDataEntry + 4, 80u << 20),
         PeStatus::ResourceTreeTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh image for each case keeps one damage from hiding or causing the next.
        auto image = SmallImage();
        c.patch(image);
        // Comparing names instead of enum values makes a failure readable; the std::string on one
        // side makes it compare text, not pointers.
        EXPECT_EQ(PeStatusName(ReadAll(image)), std::string(PeStatusName(c.expected)));
    }
}

// The relocation and debug scans the rewriter's refusals rest on: what they
// report of a sound directory, and the status of a damaged one.
TEST(PeImage, RelocationAndDebugDirectories) {
    constexpr std::size_t kRelocDirAt = kOptAt + 96 + 8 * kPeDirBaseReloc;
    constexpr std::size_t kDebugDirAt = kOptAt + 96 + 8 * kPeDirDebug;
    constexpr std::uint32_t kRel = 0x100; // both tables lie in .rsrc's raw data here
    auto image = SmallImage();
    // The section's virtual size is still 0x60, so a table at 0x100 is found only because the
    // lookup reaches over the raw data.
    StoreLE32(&image[kRelocDirAt], kRsrcVa + kRel);
    // An 8-byte block header and two 2-byte entries make 12, so a single block fills the directory
    // exactly.
    StoreLE32(&image[kRelocDirAt + 4], 12);
    // This page lies beyond the image size of 0x2000 and is still expected in the result: the
    // visitor reports the address without checking that it maps.
    StoreLE32(&image[kRoot + kRel], 0x3000);      // page
    StoreLE32(&image[kRoot + kRel + 4], 12);      // block size
    StoreLE16(&image[kRoot + kRel + 8], 0x3ABC);  // HIGHLOW at page + 0xABC
    StoreLE16(&image[kRoot + kRel + 10], 0x0000); // padding: patches nothing
    StoreLE32(&image[kDebugDirAt], kRsrcVa + kRel + 0x40);
    // 38 bytes hold one 28-byte entry; the 10 left over are expected to be skipped without an
    // error.
    StoreLE32(&image[kDebugDirAt + 4], 28 + 10); // one whole entry and a partial one
    StoreLE32(&image[kRoot + kRel + 0x40 + 16], 0x55);
    // RVA 0x1800 is outside the section's raw data, yet the visit returns Ok, so the entry's
    // fields are handed on as stored.
    StoreLE32(&image[kRoot + kRel + 0x40 + 20], 0x1800);
    StoreLE32(&image[kRoot + kRel + 0x40 + 24], 0x380);

    PeImage pe;
    ASSERT_EQ(pe.Parse(image), PeStatus::Ok);
    std::vector<std::uint64_t> patched;
    EXPECT_EQ(pe.VisitBaseRelocations([&](std::uint64_t rva) { patched.push_back(rva); }),
              PeStatus::Ok);
    EXPECT_EQ(patched, std::vector<std::uint64_t>{0x3ABC});
    std::vector<PeDebugEntry> entries;
    EXPECT_EQ(pe.VisitDebugEntries([&](const PeDebugEntry& e) { entries.push_back(e); }),
              PeStatus::Ok);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].dataSize, 0x55u);
    EXPECT_EQ(entries[0].dataRva, 0x1800u);
    EXPECT_EQ(entries[0].dataRaw, 0x380u);

    // Each case states both results, to show that damage to one directory leaves the scan of the
    // other unaffected.
    struct Case {
        const char* name;
        std::size_t at;
        std::uint32_t value;
        PeStatus relocations;
        PeStatus debug;
    };
    const Case cases[] = {
        {"relocation block shorter than its header", kRoot + kRel + 4, 4,
         PeStatus::BadRelocationBlock, PeStatus::Ok},
        {"relocation block longer than the directory", kRoot + kRel + 4, 16,
         PeStatus::BadRelocationBlock, PeStatus::Ok},
        {"relocation directory in no section", kRelocDirAt, 0x9000, PeStatus::DirectoryOutsideFile,
         PeStatus::Ok},
        {"debug directory past the section's raw data", kDebugDirAt + 4, 0x200, PeStatus::Ok,
         PeStatus::DirectoryOutsideFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto damaged = image;
        StoreLE32(&damaged[c.at], c.value);
        PeImage d;
        // Parse accepts every one of these images; the faults come to light only when the
        // directory is visited.
        ASSERT_EQ(d.Parse(damaged), PeStatus::Ok);
        EXPECT_STREQ(PeStatusName(d.VisitBaseRelocations([](std::uint64_t) {})),
                     PeStatusName(c.relocations));
        EXPECT_STREQ(PeStatusName(d.VisitDebugEntries([](const PeDebugEntry&) {})),
                     PeStatusName(c.debug));
    }
}

// With neither neutral nor US English present, {0x40C, 0x407} gives 0x407, so the first means
// first in the map and not first inserted. A language asked for by number has no fallback: 0x407
// is not replaced by 0x409 or 0.
TEST(PeImage, AnyLanguagePicksNeutralThenUsEnglishThenTheFirst) {
    struct Case {
        std::vector<std::uint32_t> languages;
        std::uint32_t asked;
        std::uint32_t picked; // 0xFFFF: none
    };
    const Case cases[] = {
        {{0x407, 0x409, 0}, kAnyResourceLanguage, 0},
        {{0x407, 0x409}, kAnyResourceLanguage, 0x409},
        {{0x40C, 0x407}, kAnyResourceLanguage, 0x407},
        {{}, kAnyResourceLanguage, 0xFFFF},
        {{0x407, 0x409, 0}, 0x407, 0x407},
        {{0x409, 0}, 0x407, 0xFFFF},
    };
    for (const Case& c : cases) {
        PeLanguageMap languages;
        for (std::uint32_t l : c.languages) {
            languages[PeResourceKey{false, l, {}}].codePage = l; // marks the leaf
        }
        const PeResourceLeaf* leaf = PickResourceLanguage(languages, c.asked);
        EXPECT_EQ(leaf == nullptr ? 0xFFFFu : leaf->codePage, c.picked)
            << "asked " << c.asked << " of " << c.languages.size();
    }
}

// A read of 4 bytes at 4 ends exactly at 8 and succeeds; at 5 it would need a ninth byte and gives
// nullopt.
TEST(ByteView, ReadsOnlyInsideAndWindowsKeepTheirOrigin) {
    const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5, 6, 7, 8};
    const ByteView v(bytes);
    EXPECT_EQ(v.U32(4), std::optional<std::uint32_t>{0x08070605u});
    EXPECT_EQ(v.U32(5), std::nullopt);
    EXPECT_EQ(v.U16(6), std::optional<std::uint16_t>{0x0807});
    // Offset and length near the 64-bit maximum would wrap if simply added: the maximum plus 2
    // becomes 1, which looks inside. The bounds check has to refuse them all the same.
    EXPECT_EQ(v.U16(std::numeric_limits<std::uint64_t>::max()), std::nullopt);
    EXPECT_FALSE(v.Has(1, std::numeric_limits<std::uint64_t>::max()));
    EXPECT_TRUE(v.Has(8, 0));
    // Bytes gives all or nothing: one byte is left at 7, but two were asked for, so the result is
    // empty. Window, in contrast, shortens.
    EXPECT_TRUE(v.Bytes(7, 2).empty());
    EXPECT_EQ(v.Bytes(6, 2).size(), 2u);

    const ByteView w = v.Window(3, 100); // cut short at the end
    EXPECT_EQ(w.size(), 5u);
    EXPECT_EQ(w.Origin(), 3u);
    EXPECT_EQ(w.U16(0), std::optional<std::uint16_t>{0x0504});
    // The origin adds up through nested windows, 3 + 2 = 5, so it stays an offset into the
    // outermost bytes. Reads stop at the window's own end: U16(1) fails although the parent has
    // the next byte.
    const ByteView x = w.Window(2, 2);
    EXPECT_EQ(x.size(), 2u);
    EXPECT_EQ(x.Origin(), 5u);
    EXPECT_EQ(x.U16(1), std::nullopt);
    // A start past the end gives an empty window; 8 - 9 must not wrap to a huge size.
    EXPECT_EQ(v.Window(9, 1).size(), 0u);
}

} // namespace
} // namespace kest::platform
