/*
 * Checks how CVersionResource turns strings, translations and fixed version fields into a Windows
 * version resource and reads them back. The build tests compare sizes and fixed byte offsets, the
 * string tests follow what SetString does to the fixed fields, and the load tests feed built,
 * patched or shortened buffers to LoadFromResource. Blocks start on 4-byte boundaries and open
 * with three 16-bit words and a zero-terminated UTF-16 key, so the expected offsets follow from
 * the key lengths. A change in a key or in the block order shifts the offsets behind it.
 */
#include "sfx/CVersionResource.h"

#include "platform/Bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kest {
namespace {

// Reads UTF-16 units up to a zero unit or the end of the buffer, so a text without a terminator
// ends the loop as well.
std::u16string TextAt(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::u16string s;
    for (std::size_t p = at; p + 2 <= b.size() && LoadLE16(&b[p]) != 0; p += 2) {
        s.push_back(static_cast<char16_t>(LoadLE16(&b[p])));
    }
    return s;
}

// The three words at the start of a block. The length covers the nested blocks; valueLength counts
// bytes in binary blocks (type 0) and characters in text strings (type 1).
struct Block {
    std::uint16_t length, valueLength, type;
};
// Does no bounds check: at + 6 must lie inside the buffer, which is why the callers assert the
// size first.
Block BlockAt(const std::vector<std::uint8_t>& b, std::size_t at) {
    return {LoadLE16(&b[at]), LoadLE16(&b[at + 2]), LoadLE16(&b[at + 4])};
}

TEST(VersionResourceBuild, OneStringOneTranslationIs260Bytes) {
    CVersionResource v;
    v.SetString(u"FileVersion", u"1.0");
    v.AddTranslation(0x409, 1200);
    const auto b = v.BuildResource();
    // The root takes 40 bytes of header and key plus 52 of fixed info, which makes 92.
    // StringFileInfo adds 36 + 24 + 40 = 100 and VarFileInfo 32 + 36 = 68, together 260.
    ASSERT_EQ(b.size(), 260u);

    const Block root = BlockAt(b, 0);
    EXPECT_EQ(root.length, 260);
    EXPECT_EQ(root.valueLength, 52);
    EXPECT_EQ(root.type, 0);
    EXPECT_EQ(TextAt(b, 6), u"VS_VERSION_INFO");
    // The fixed info starts at 40: 6 bytes of words and 32 of key end at 38, and two bytes of
    // padding follow.
    EXPECT_EQ(LoadLE32(&b[40]), 0xFEEF04BDu);
    EXPECT_EQ(LoadLE32(&b[44]), 0x00010000u);
    EXPECT_EQ(LoadLE32(&b[48]), 0x00010000u); // defaults 1.0.0.1
    EXPECT_EQ(LoadLE32(&b[52]), 0x00000001u);
    EXPECT_EQ(LoadLE32(&b[72]), 4u); // file OS

    const Block info = BlockAt(b, 92);
    // 36 bytes of header and key, then the one string table of 64 bytes.
    EXPECT_EQ(info.length, 64 + 36);
    EXPECT_EQ(info.type, 1);
    EXPECT_EQ(TextAt(b, 98), u"StringFileInfo");

    const Block table = BlockAt(b, 128);
    EXPECT_EQ(table.length, 64);
    // The key is the language and the code page as four hex digits each: 0x0409 and 1200 = 0x04b0.
    EXPECT_EQ(TextAt(b, 134), u"040904b0");

    const Block str = BlockAt(b, 152);
    EXPECT_EQ(str.length, 40);
    // Three characters and the terminator. The 11-letter key ends at 6 + 24 = 30, so the value
    // starts at the next multiple of 4, which is 32.
    EXPECT_EQ(str.valueLength, 4);
    EXPECT_EQ(str.type, 1);
    EXPECT_EQ(TextAt(b, 158), u"FileVersion");
    EXPECT_EQ(TextAt(b, 152 + 32), u"1.0");

    const Block var = BlockAt(b, 192);
    EXPECT_EQ(var.length, 68);
    EXPECT_EQ(var.type, 1);
    EXPECT_EQ(TextAt(b, 198), u"VarFileInfo");
    const Block translation = BlockAt(b, 224);
    EXPECT_EQ(translation.length, 36);
    EXPECT_EQ(translation.valueLength, 4);
    EXPECT_EQ(translation.type, 0);
    EXPECT_EQ(TextAt(b, 230), u"Translation");
    // The translation is stored as two words, language first and then code page.
    EXPECT_EQ(LoadLE16(&b[256]), 0x409);
    EXPECT_EQ(LoadLE16(&b[258]), 1200);
}

TEST(VersionResourceBuild, NoTranslationUsesDefaultTableKeyAndNoVarFileInfo) {
    CVersionResource v;
    v.SetString(u"CompanyName", u"Kest");
    const auto b = v.BuildResource();
    // "CompanyName" (11) -> 32-byte header + 5 characters with terminator.
    ASSERT_EQ(b.size(), 128u + 24 + 44);
    EXPECT_EQ(BlockAt(b, 0).length, b.size());
    // The key falls back to 0x0409 and 1200, but no translation is written: StringFileInfo reaches
    // to the end of the resource.
    EXPECT_EQ(TextAt(b, 134), u"040904b0");
    EXPECT_EQ(BlockAt(b, 92).length, b.size() - 92);
}

TEST(VersionResourceBuild, NoStringsGiveAnEmptyTable) {
    CVersionResource v;
    v.AddTranslation(0x407, 1252);
    const auto b = v.BuildResource();
    ASSERT_EQ(b.size(), 128u + 24 + 68);
    // An empty table is still written, as a bare header of 6 bytes and a key of 18. VarFileInfo
    // follows right behind it at 152.
    EXPECT_EQ(BlockAt(b, 128).length, 24);
    EXPECT_EQ(TextAt(b, 134), u"040704e4");
    EXPECT_EQ(TextAt(b, 152 + 6), u"VarFileInfo");
}

TEST(VersionResourceBuild, EmptyValueHasNoValueBytes) {
    CVersionResource v;
    v.SetString(u"Comments", u"");
    const auto b = v.BuildResource();
    // "Comments" (8) -> header of 24 bytes and nothing else.
    ASSERT_EQ(b.size(), 128u + 24 + 24);
    EXPECT_EQ(BlockAt(b, 152).length, 24);
    // An empty value is stored without a terminator, so the count is 0 and not 1.
    EXPECT_EQ(BlockAt(b, 152).valueLength, 0);
}

TEST(VersionResourceBuild, TooLargeForTheFormatGivesNoBuffer) {
    CVersionResource v;
    const std::u16string value(2000, u'x');
    // Keys are compared without case, so the last eight, Keya to Keyh, replace KeyA to KeyH and 32
    // strings remain. At about 4020 bytes each they take some 128 KB, well past what a 16-bit
    // block length can hold.
    for (int i = 0; i < 40; ++i) {
        const std::u16string key = u"Key" + std::u16string(1, static_cast<char16_t>(u'A' + i));
        v.SetString(key.c_str(), value.c_str());
    }
    EXPECT_TRUE(v.BuildResource().empty());
    // The failed build leaves the object usable: without the strings it builds again.
    v.ClearStrings();
    EXPECT_FALSE(v.BuildResource().empty());
}

TEST(VersionResourceStrings, FixedVersionParsing) {
    struct Case {
        const char16_t* value;
        CVersionResource::Version expected;
    };
    const Case cases[] = {
        {u"2.5.0.17", {2, 5, 0, 17}},
        {u"2,5,0,17", {2, 5, 0, 17}},
        {u"2.5", {1, 0, 0, 1}},            // fewer than four numbers: unchanged
        {u"2.5,0,17", {1, 0, 0, 1}},       // separators are not mixed
        {u"3.4.5.6 (beta)", {3, 4, 5, 6}}, // text after the numbers is ignored
        {u" 7. 8. 9. 10", {7, 8, 9, 10}},  // white space before a number
        {u"65537.1.2.3", {1, 1, 2, 3}},    // cut to 16 bits
        {u"x1.2.3.4", {1, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        CVersionResource v;
        v.SetString(u"FileVersion", c.value);
        // The message narrows the text to char unit by unit, which suits these ASCII cases.
        EXPECT_EQ(v.FileVersion(), c.expected)
            << std::string(c.value, c.value + std::u16string(c.value).size());
        // Setting one version string must leave the other fixed version at its default.
        EXPECT_EQ(v.ProductVersion(), (CVersionResource::Version{1, 0, 0, 1}));
        ASSERT_EQ(v.Strings().size(), 1u);
        // The text is kept as given even when it does not parse into a version.
        EXPECT_EQ(v.Strings()[0].second, c.value);

        CVersionResource p;
        p.SetString(u"ProductVersion", c.value);
        EXPECT_EQ(p.ProductVersion(), c.expected);
        EXPECT_EQ(p.FileVersion(), (CVersionResource::Version{1, 0, 0, 1}));
    }
}

TEST(VersionResourceStrings, FixedVersionIsWrittenHighWordFirst) {
    CVersionResource v;
    v.SetString(u"FileVersion", u"2.5.0.17");
    const auto b = v.BuildResource();
    // Two numbers share a 32-bit word, the first in the upper half: 2.5 becomes 0x00020005, and
    // 0.17 becomes 17.
    EXPECT_EQ(LoadLE32(&b[48]), (2u << 16) | 5u);
    EXPECT_EQ(LoadLE32(&b[52]), 17u);
}

TEST(VersionResourceStrings, PrivateAndSpecialBuildFlags) {
    CVersionResource v;
    v.SetString(u"PrivateBuild", u"by hand");
    EXPECT_EQ(v.FileFlags(), CVersionResource::kFlagPrivateBuild);
    v.SetString(u"specialbuild", u"test");
    EXPECT_EQ(v.FileFlags(),
              CVersionResource::kFlagPrivateBuild | CVersionResource::kFlagSpecialBuild);
    auto b = v.BuildResource();
    // 0x28 is the private build flag 0x08 together with the special build flag 0x20.
    EXPECT_EQ(LoadLE32(&b[68]), 0x28u);

    // A null value removes the string and clears its flag with it.
    v.SetString(u"PrivateBuild", nullptr);
    EXPECT_EQ(v.FileFlags(), CVersionResource::kFlagSpecialBuild);
    ASSERT_EQ(v.Strings().size(), 1u);
    EXPECT_EQ(v.Strings()[0].first, u"specialbuild");
    b = v.BuildResource();
    EXPECT_EQ(LoadLE32(&b[68]), 0x20u);
}

TEST(VersionResourceStrings, CaseInsensitiveKeysKeepTheirFirstSpelling) {
    CVersionResource v;
    v.SetString(u"CompanyName", u"A");
    v.SetString(u"FileVersion", u"1.2.3.4");
    v.SetString(u"Comments", u"c");
    // Only the value and the parsed version change; position and spelling stay those of the first
    // call.
    v.SetString(u"fileversion", u"9.8.7.6");
    EXPECT_EQ(v.FileVersion(), (CVersionResource::Version{9, 8, 7, 6}));
    ASSERT_EQ(v.Strings().size(), 3u);
    EXPECT_EQ(v.Strings()[1].first, u"FileVersion");
    EXPECT_EQ(v.Strings()[1].second, u"9.8.7.6");

    // Removal keeps the order of the rest.
    v.SetString(u"FILEVERSION", nullptr);
    ASSERT_EQ(v.Strings().size(), 2u);
    EXPECT_EQ(v.Strings()[0].first, u"CompanyName");
    EXPECT_EQ(v.Strings()[1].first, u"Comments");
    // Removing the string does not reset the fixed version, unlike the build flags, which go with
    // their strings.
    EXPECT_EQ(v.FileVersion(), (CVersionResource::Version{9, 8, 7, 6}));
}

TEST(VersionResourceLoad, RoundTripThroughTheLoader) {
    CVersionResource v;
    v.SetString(u"FileVersion", u"2.5.0.17");
    v.SetString(u"ProductVersion", u"3,1,4,1");
    v.SetString(u"Comments", u"");
    v.SetString(u"PrivateBuild", u"x");
    v.AddTranslation(0x409, 1200);
    v.AddTranslation(0x407, 1252);

    CVersionResource w;
    // Loading replaces the strings, so this entry must not show up in the comparison below.
    w.SetString(u"Stale", u"removed by the load");
    ASSERT_EQ(w.LoadFromResource(v.BuildResource()), 1);
    EXPECT_EQ(w.FileVersion(), v.FileVersion());
    EXPECT_EQ(w.ProductVersion(), v.ProductVersion());
    EXPECT_EQ(w.FileFlags(), v.FileFlags());
    EXPECT_EQ(w.FileOS(), 4u);
    EXPECT_EQ(w.Strings(), v.Strings());
    EXPECT_EQ(w.Translations(), v.Translations());
    // Equal bytes also cover the order of strings and translations and the empty Comments value.
    EXPECT_EQ(w.BuildResource(), v.BuildResource());
}

// Neither resource has a translation, so StringFileInfo is the last block and a second table can
// be added by appending bytes. Key spelling comes from the first table, the value from the last
// one, and the version from the fixed info instead of either string.
TEST(VersionResourceLoad, FixedInfoOverridesStringsAndLastTableWins) {
    // Two string tables holding the same key, built by hand from two resources.
    CVersionResource a;
    a.SetString(u"FileVersion", u"9.9.9.9");
    CVersionResource b;
    b.SetString(u"fileversion", u"8.8.8.8");
    auto first = a.BuildResource();
    const auto second = b.BuildResource();
    // Append the second table (bytes 128..) behind the first and fix the lengths.
    const std::size_t tableLength = LoadLE16(&second[128]);
    first.insert(first.end(), second.begin() + 128,
                 second.begin() + 128 + static_cast<long>(tableLength));
    // The root and StringFileInfo both enclose the new table, so both lengths must grow or the
    // loader would not count it as theirs.
    StoreLE16(&first[0], static_cast<std::uint16_t>(first.size()));
    StoreLE16(&first[92], static_cast<std::uint16_t>(first.size() - 92));
    // Fixed info says 1.2.3.4.
    StoreLE32(&first[48], 0x00010002u);
    StoreLE32(&first[52], 0x00030004u);

    CVersionResource v;
    ASSERT_EQ(v.LoadFromResource(first), 1);
    ASSERT_EQ(v.Strings().size(), 1u);
    EXPECT_EQ(v.Strings()[0].first, u"FileVersion");
    EXPECT_EQ(v.Strings()[0].second, u"8.8.8.8");
    EXPECT_EQ(v.FileVersion(), (CVersionResource::Version{1, 2, 3, 4}));
    EXPECT_TRUE(v.Translations().empty());
}

TEST(VersionResourceLoad, HostileLengthsStayInsideTheResource) {
    CVersionResource good;
    good.SetString(u"CompanyName", u"Kest");
    good.SetString(u"FileVersion", u"1.2.3.4");
    good.AddTranslation(0x409, 1200);
    const auto base = good.BuildResource();
    // StringFileInfo starts at 92, so its end is where VarFileInfo begins.
    const std::size_t var = 92u + LoadLE16(&base[92]);

    struct Case {
        const char* name;
        std::size_t at;
        std::uint16_t value;
        std::size_t keep; // bytes kept (cut the resource short)
    };
    // Offsets 92, 128 and 152 are the length words of StringFileInfo, the table and the first
    // string. At var + 34 lies the value length of the Translation block, which starts at var +
    // 32. The cut cases write the root length back unchanged, so only the size of the buffer
    // differs; a keep of 0 means no cut.
    const Case cases[] = {
        {"string wLength 0", 152, 0, 0},
        {"string wLength 1", 152, 1, 0},
        {"table wLength 0", 128, 0, 0},
        {"table wLength 3", 128, 3, 0},
        {"info wLength huge", 92, 0xFFFF, 0},
        {"table wLength huge", 128, 0xFFFF, 0},
        {"string wLength huge", 152, 0xFFFF, 0},
        {"translation length huge", var + 34, 0xFFFF, 0},
        {"no room for VarFileInfo", 92, static_cast<std::uint16_t>(base.size() - 92 - 10), 0},
        {"cut inside a key", 0, LoadLE16(&base[0]), 160},
        {"cut inside the fixed info", 0, LoadLE16(&base[0]), 80},
        {"cut at 92", 0, LoadLE16(&base[0]), 92},
        {"cut inside the translations", 0, LoadLE16(&base[0]), base.size() - 2},
    };
    for (const Case& c : cases) {
        auto bytes = base;
        StoreLE16(&bytes[c.at], c.value);
        if (c.keep != 0) {
            bytes.resize(c.keep);
        }
        // Exactly the bytes of the resource, so that the sanitizer sees any
        // read behind them.
        std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
        exact.shrink_to_fit();
        CVersionResource v;
        // Damaged lengths do not fail the load: it still returns 1 with whatever could be read.
        EXPECT_EQ(v.LoadFromResource(exact), 1) << c.name;
        EXPECT_LE(v.Strings().size(), 4u) << c.name; // other blocks may read as strings
        EXPECT_LE(v.Translations().size(), 1u) << c.name;
    }
}

TEST(VersionResourceLoad, ShortResourceKeepsDefaults) {
    // 92 bytes end exactly behind the fixed info. Apart from the three fields set below the buffer
    // is zero, including the signature at 40.
    std::vector<std::uint8_t> bytes(92, 0);
    StoreLE32(&bytes[84], 0x11u);
    StoreLE32(&bytes[88], 0x22u);
    StoreLE32(&bytes[48], 0x00050006u);
    CVersionResource v;
    ASSERT_EQ(v.LoadFromResource(bytes), 1);
    EXPECT_EQ(v.FileDateMS(), 0x11u);
    EXPECT_EQ(v.FileDateLS(), 0x22u);
    // The version at 48 is not taken over, although the dates at 84 and 88 are.
    EXPECT_EQ(v.FileVersion(), (CVersionResource::Version{1, 0, 0, 1}));
    bytes.resize(10);
    ASSERT_EQ(v.LoadFromResource(bytes), 1);
    // The same object is loaded twice, so this shows that a load resets the dates of the one
    // before.
    EXPECT_EQ(v.FileDateMS(), 0u);
}

} // namespace
} // namespace kest
