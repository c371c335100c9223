// Job files in every storage form convert like plain ones: held in a container
// file, behind an executable stub, and with their data in external numbered
// volumes beside the container. The real travik writes a plain archive whose
// entries hold the same bytes, attributes and times.
#include "app/EntryList.h"
#include "archive/CKestArchive.h"
#include "archive/Records.h"
#include "media/CVolumeSet.h"
#include "packager/CFilePackager.h"
#include "platform/Bytes.h"
#include "platform/FileSystem.h"
#include "support/Container.h"
#include "support/HostFileSystem.h"
#include "support/JobArchive.h"
#include "support/Process.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kest::test::ScratchDir;

// The seed runs from 40 to 44 and decides everything about an entry. The sizes come out as 7000,
// 16000, 25000, 34000 and 43000 bytes, so there are entries of one block and of several.
std::vector<kest::test::JobEntry> SampleEntries() {
    std::vector<kest::test::JobEntry> entries;
    const char* names[] = {"~task.dat", "~imgtask.dat", "~dbver.dat", "~evt.dat", "~copyfile.dat"};
    std::uint32_t seed = 40;
    for (const char* n : names) {
        kest::test::JobEntry e;
        e.name = n;
        e.contents = kest::test::TableLikeBytes(7000 + 9000 * (seed % 5), seed);
        // Seeds 40, 42 and 44 give legacy blocks, 41 and 43 mixed ones, so each archive makes the
        // reader deal with both.
        e.form = seed % 2 == 0 ? kest::test::BlockForm::Legacy : kest::test::BlockForm::Mixed;
        // Of the seeds used only 42 is divisible by 3, so ~dbver.dat alone is read-only.
        e.attributes = seed % 3 == 0 ? 0x21 : 0x20;
        e.creation = 131000000000000000ULL + seed * 7777777ULL;
        e.lastAccess = e.creation + 123456789;
        e.lastWrite = e.creation + 98765;
        entries.push_back(std::move(e));
        ++seed;
    }
    return entries;
}

// The archive's logical bytes: a plain archive file without its 12-byte volume header.
std::vector<std::uint8_t> LogicalBytes(const ScratchDir& dir,
                                       const std::vector<kest::test::JobEntry>& entries) {
    // Written into the caller's directory and removed again, so that the plain file is not there
    // when travik runs on the container built from it. EXPECT is used because ASSERT cannot stand
    // in a function that returns a value.
    const std::string plain = dir / "plain-source.bin";
    EXPECT_EQ(kest::test::WriteJobArchive(plain, entries), 0);
    auto bytes = kest::test::ReadFileBytes(plain);
    EXPECT_TRUE(kest::platform::RemoveFile(plain));
    return std::vector<std::uint8_t>(bytes.begin() + 12, bytes.end());
}

// Builds one volume: a 12-byte header with the mark at 0, the set id at 2, the index at 6 and the
// volume size at 8, then `n` bytes of data. All numbers are little-endian. A volume size of 0
// stands for an unlimited volume.
std::vector<std::uint8_t> VolumeFile(std::uint32_t setId, std::uint16_t index,
                                     std::uint32_t volumeSize, const std::uint8_t* data,
                                     std::size_t n) {
    std::vector<std::uint8_t> f(12 + n);
    kest::StoreLE16(f.data(), 0x00F1);
    kest::StoreLE32(f.data() + 2, setId);
    kest::StoreLE16(f.data() + 6, index);
    kest::StoreLE32(f.data() + 8, volumeSize);
    // A volume without data is just its header. The copy is skipped, since `data` may then point
    // at nothing readable.
    if (n > 0) {
        std::memcpy(f.data() + 12, data, n);
    }
    return f;
}

// Header in "KEDATA", everything from 2080 on in the volume set "<base>.0",
// "<base>.1", ... beside the container file.
std::vector<std::uint8_t> SpannedKedata(const ScratchDir& dir, const std::string& base,
                                        std::vector<std::uint8_t> logical,
                                        std::uint32_t volumeSize) {
    // `logical` must hold at least the 2080 header bytes, or the size computed for the rest would
    // wrap around. The header is changed in a copy and stored back, and only that header is
    // returned; the data goes to files.
    kest::ARCHIVE_HEADER h;
    kest::LoadRecord(h, logical.data());
    h.flags |= kest::FLAG_SPANNED | kest::FLAG_SELF_EXTRACTING;
    h.volume_size = volumeSize;
    // Cleared first so that no characters of the earlier name remain behind a shorter new one. The
    // new name with its ".0" must fit the field, because the copy below checks no length.
    std::memset(h.volume_name, 0, sizeof h.volume_name);
    std::strcpy(h.volume_name, (base + ".0").c_str());
    std::vector<std::uint8_t> header(sizeof h);
    kest::StoreRecord(header.data(), h);
    const std::uint8_t* rest = logical.data() + 2080;
    const std::size_t restSize = logical.size() - 2080;
    // Every file of the set carries the same id, which marks them as belonging together.
    const std::uint32_t setId = 0x5E7A11;
    // Size 0 needs its own branch: as the loop's step it would never advance.
    if (volumeSize == 0) {
        EXPECT_TRUE(kest::test::WriteFileBytes(dir / (base + ".0"),
                                               VolumeFile(setId, 0, 0, rest, restSize)));
    } else {
        std::uint16_t index = 0;
        // For 45000 bytes and a volume size of 20000 this writes 20000, 20000 and 5000. The test
        // for index 0 makes sure that volume 0 exists even when nothing follows the header.
        for (std::size_t p = 0; p < restSize || index == 0; p += volumeSize, ++index) {
            const std::size_t n = std::min<std::size_t>(volumeSize, restSize - p);
            EXPECT_TRUE(
                kest::test::WriteFileBytes(dir / (base + "." + std::to_string(index)),
                                           VolumeFile(setId, index, volumeSize, rest + p, n)));
        }
    }
    return header;
}

// Compares by name, not by position, since the destination has its own order. An ASSERT failing in
// here ends only this helper, not the calling test.
void ExpectSameEntries(const std::string& converted,
                       const std::vector<kest::test::JobEntry>& entries) {
    const auto out = kest::test::ReadJobArchive(converted);
    ASSERT_EQ(out.status, 0);
    // Equal counts, together with each expected name being found, rule out extra entries, as the
    // names in the sample are distinct.
    ASSERT_EQ(out.entries.size(), entries.size());
    for (const auto& e : entries) {
        bool found = false;
        for (const auto& g : out.entries) {
            if (g.name != e.name) {
                continue;
            }
            found = true;
            EXPECT_EQ(g.contents, e.contents) << e.name;
            EXPECT_EQ(g.attributes, e.attributes) << e.name;
            if (kest::test::KeepsCreationTimes()) {
                EXPECT_EQ(g.creation, e.creation) << e.name;
            }
            EXPECT_EQ(g.lastAccess, e.lastAccess) << e.name;
            EXPECT_EQ(g.lastWrite, e.lastWrite) << e.name;
            // Whatever form the source blocks had, framed blocks in the result must be in the
            // current form.
            EXPECT_TRUE(g.allFramedAreCurrent) << e.name;
        }
        EXPECT_TRUE(found) << e.name;
    }
    // The result is a plain archive: volume header, then the archive header.
    const auto bytes = kest::test::ReadFileBytes(converted);
    // Makes sure that both the mark at 0 and the four bytes at 12 can be read.
    ASSERT_GT(bytes.size(), 12u + 4u);
    EXPECT_EQ(kest::LoadLE16(bytes.data()), 0x00F1);
    EXPECT_EQ(kest::LoadLE32(bytes.data() + 12), kest::ARCHIVE_MAGIC);
}

TEST(ConversionForms, ContainerStubAndExternalVolumes) {
    struct Case {
        const char* what;
        int form; // 0 bare container, 1 behind a stub, 2 spanned unlimited, 3 spanned in volumes of
                  // 20000
    };
    const Case cases[] = {{"bare container", 0},
                          {"behind an MZ stub", 1},
                          {"external volume", 2},
                          {"external volumes", 3}};
    const auto entries = SampleEntries();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir tmp;
        ScratchDir work;
        // The same logical bytes serve all four forms, so a difference in the result can only come
        // from how they are wrapped.
        const auto logical = LogicalBytes(work, entries);
        std::vector<std::uint8_t> kedata = logical;
        // Forms 2 and 3 put only the changed header into the container and the data into files
        // named job.0, job.1 and so on in `work`. Form 2 passes 0 and gets a single file.
        if (c.form >= 2) {
            kedata = SpannedKedata(work, "job", logical, c.form == 3 ? 20000 : 0);
        }
        // Another member stands before KEDATA, so the archive has to be found by its name and not
        // by being first.
        auto container = kest::test::BuildContainer(
            {{"README.TXT", {'h', 'i'}, 0, 1}, {"KEDATA", kedata, 0, 1}});
        // The spanned forms are put behind a stub as well, not just form 1, so only form 0 starts
        // with the container itself.
        if (c.form >= 1) {
            container = kest::test::WrapInStub(container, 3);
        }
        const std::string src = work / (c.form >= 1 ? "job.exe" : "job.zna");
        ASSERT_TRUE(kest::test::WriteFileBytes(src, container));
        const std::string dst = work / "converted.bin";
        // Run from another directory: external volumes are found beside the source.
        ScratchDir elsewhere;
        auto r =
            kest::test::RunProcess({KEST_TRAVIK_PATH, src, dst},
                                   kest::test::TempDirEnvironment(tmp.path()), elsewhere.path());
        ASSERT_EQ(r.exitCode, 0) << r.out;
        ExpectSameEntries(dst, entries);
    }
}

TEST(ConversionForms, MissingExternalVolumeEndsWithAStatus) {
    ScratchDir tmp;
    ScratchDir work;
    const auto entries = SampleEntries();
    const auto kedata = SpannedKedata(work, "job", LogicalBytes(work, entries), 20000);
    // Volume 0 holds the data from logical offset 2080 on, while the header still reads well from
    // KEDATA. The run therefore ends during opening, with exit code 4, and not during extraction.
    ASSERT_TRUE(kest::platform::RemoveFile(work / "job.0"));
    const std::string src = work / "job.exe";
    ASSERT_TRUE(kest::test::WriteFileBytes(
        src, kest::test::WrapInStub(kest::test::BuildContainer({{"KEDATA", kedata, 0, 1}}), 2)));
    const std::string dst = work / "converted.bin";
    // No terminal: the prompt for the missing volume is answered "No".
    auto r = kest::test::RunProcess({KEST_TRAVIK_PATH, src, dst},
                                    kest::test::TempDirEnvironment(tmp.path()));
    EXPECT_EQ(r.exitCode, 4) << r.out;
    EXPECT_NE(r.out.find("Error 7 opening archive"), std::string::npos) << r.out;
    // A failed opening must not leave even an empty destination.
    EXPECT_FALSE(kest::platform::PathExists(dst));
}

// A numbered volume of a plain volume set that is not there is named, wherever in the
// set it is missing; nothing is written.
TEST(ConversionForms, MissingVolumeOfAPlainSetIsNamed) {
    const auto entries = SampleEntries();
    constexpr std::uint32_t kVolumeSize = 10000;
    for (const std::uint16_t gone : {std::uint16_t{1}, std::uint16_t{2}}) {
        SCOPED_TRACE(gone);
        ScratchDir tmp;
        ScratchDir work;
        std::vector<std::uint8_t> data = LogicalBytes(work, entries);
        // Changed before the data is cut up, so that the archive header inside volume 0 agrees
        // with the size written in each volume's own header.
        kest::StoreLE32(data.data() + 788, kVolumeSize); // the header's volume size
        const std::string src = work / "job.bin";
        std::uint16_t index = 0;
        // Volume k receives the logical bytes from k * 10000 up to (k + 1) * 10000, and the last
        // one whatever remains.
        for (std::size_t p = 0; p < data.size(); p += kVolumeSize, ++index) {
            const std::size_t n = std::min<std::size_t>(kVolumeSize, data.size() - p);
            // The first volume is the job file itself; the following ones get numbered names
            // beside it, such as job.1 and job.2.
            const std::string name = index == 0 ? src : kest::VolumeFileName(src, index);
            ASSERT_TRUE(kest::test::WriteFileBytes(
                name, VolumeFile(0x5151, index, kVolumeSize, data.data() + p, n)));
        }
        // After the loop `index` is the number of volumes. With more than three, volumes 1 and 2
        // both exist and neither is the last, so the gap is in the middle of the set.
        ASSERT_GT(index, 3);
        ASSERT_TRUE(kest::platform::RemoveFile(kest::VolumeFileName(src, gone)));
        const std::string dst = work / "converted.bin";
        // No terminal: the prompt for the missing volume is answered "No".
        auto r = kest::test::RunProcess({KEST_TRAVIK_PATH, src, dst},
                                        kest::test::TempDirEnvironment(tmp.path()));
        // Exit code 5 and not 4: volume 0 is present and opens, and the gap is reported
        // afterwards.
        EXPECT_EQ(r.exitCode, 5) << r.out;
        EXPECT_NE(r.out.find("volume file '" + work / ("job." + std::to_string(gone)) +
                             "' is missing; nothing was written"),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(kest::platform::PathExists(dst));
    }
}

#if defined(KEST_HAVE_TEST_STUB)
// Self-extracting archives written by the library itself (the stub behind
// resource 3000), with and without external volumes, convert as well.
TEST(ConversionForms, SelfExtractingArchivesMadeByTheLibrary) {
    struct Case {
        const char* what;
        std::uint32_t flags;
        std::uint32_t volumeSize;
    };
    const Case cases[] = {
        {"self-extracting", kest::FLAG_SELF_EXTRACTING, 0},
        {"self-extracting, external volume", kest::FLAG_SELF_EXTRACTING | kest::FLAG_SPANNED, 0},
        {"self-extracting, volumes of 30000", kest::FLAG_SELF_EXTRACTING | kest::FLAG_SPANNED,
         30000},
    };
    const auto entries = SampleEntries();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir tmp;
        ScratchDir work;
        ScratchDir files;
        const std::string src = work / "job.exe";
        {
            // The archive is declared before the packager, which keeps a pointer to it, and so
            // outlives it. The block ends both before the file is read back and converted.
            kest::CKestArchive archive;
            kest::ARCHIVE_HEADER header{};
            header.flags = c.flags;
            header.volume_size = c.volumeSize;
            ASSERT_EQ(archive.CreateArchive(src.c_str(), &header), 0);
            kest::CFilePackager packager(&archive);
            for (const auto& e : entries) {
                const std::string local = files / e.name;
                ASSERT_TRUE(kest::test::WriteFileBytes(local, e.contents));
                {
                    // The times are set after the contents, because writing would change them
                    // again. The inner block closes the file before its attributes are set, and
                    // those come last since a read-only file could not be opened for writing.
                    kest::platform::File f;
                    ASSERT_TRUE(f.Open(local, kest::platform::Access::ReadWrite,
                                       kest::platform::Share::Read,
                                       kest::platform::Disposition::OpenExisting));
                    ASSERT_TRUE(f.SetTimes({e.creation, e.lastAccess, e.lastWrite}));
                }
                ASSERT_TRUE(kest::platform::SetAttributes(local, e.attributes));
                ASSERT_EQ(packager.AddFile(local.c_str(), files.path().c_str()), 0) << e.name;
            }
            // Closed explicitly so that an error while finishing the archive fails the test here
            // and does not turn up later as a puzzling conversion error.
            ASSERT_EQ(archive.Close(), 0);
        }
        const auto image = kest::test::ReadFileBytes(src);
        // Guards the two index reads below. The letters M and Z show that the file starts with the
        // executable stub and not with a bare archive.
        ASSERT_GT(image.size(), 1024u);
        EXPECT_EQ(image[0], 'M');
        EXPECT_EQ(image[1], 'Z');
        const std::string dst = work / "converted.bin";
        auto r = kest::test::RunProcess({KEST_TRAVIK_PATH, src, dst},
                                        kest::test::TempDirEnvironment(tmp.path()));
        ASSERT_EQ(r.exitCode, 0) << r.out;
        ExpectSameEntries(dst, entries);
    }
}
#endif

} // namespace
