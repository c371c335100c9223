// The conversion's report: what ended the run, and the one Result made where it ended, naming
// the real file (the missing volume, the table's copy), not the file the user gave.
#include "media/CVolumeSet.h"
#include "ops/JobConversion.h"
#include "packager/ConversionStream.h"
#include "platform/Bytes.h"
#include "platform/FaultInjection.h"
#include "platform/FileSystem.h"
#include "platform/Status.h"
#include "support/JobArchive.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using kest::ConversionFailure;
using kest::test::JobEntry;
using kest::test::ScratchDir;

// Makes conversions fail in known ways and checks the report that comes back: the kind of failure,
// the exit code, and the status, path and action of its result. SmallJob supplies three small
// tables, WriteSetWithout turns them into a volume set with a gap, and Convert runs ConvertJob
// with fixed options. The first test walks a table of cases whose setUp prepares the source and
// returns the destination. The second makes a write fail in the middle of the stream and also
// checks which temporary copies remain.
std::vector<JobEntry> SmallJob() {
    std::vector<JobEntry> job;
    const std::pair<const char*, std::size_t> tables[] = {
        {"~task.dat", 30000}, {"~evt.dat", 700}, {"~dbver.dat", 20000}};
    std::uint32_t seed = 1;
    for (const auto& [name, size] : tables) {
        JobEntry e;
        e.name = name;
        e.contents = kest::test::TableLikeBytes(size, seed++);
        job.push_back(e);
    }
    return job;
}

// The event callback is left empty, since these tests look only at the returned report. Media
// prompts are declined, so a missing volume comes back as a failure instead of a question.
kest::ConversionReport Convert(const std::string& src, const std::string& dst,
                               const std::string& tmp, bool keepCopies = true) {
    kest::JobConversionOptions o;
    o.source = src;
    o.destination = dst;
    o.tempDirectory = tmp;
    o.handleInterrupts = false;
    o.declineMediaPrompts = true;
    o.keepCopies = keepCopies;
    return kest::ConvertJob(o, {});
}

// A plain job cut into volumes of 10000 bytes, its volume `gone` removed.
void WriteSetWithout(const ScratchDir& work, const std::string& first, std::uint16_t gone) {
    // The ASSERT macros return only from this function, which is why it must be void; the caller's
    // setUp goes on and still returns its destination.
    constexpr std::uint32_t kVolumeSize = 10000;
    const std::string plain = work / "plain.bin";
    ASSERT_EQ(kest::test::WriteJobArchive(plain, SmallJob()), 0);
    auto bytes = kest::test::ReadFileBytes(plain);
    ASSERT_TRUE(kest::platform::RemoveFile(plain));
    // The plain file's own 12-byte volume header is dropped here, because every volume cut below
    // gets a new one.
    std::vector<std::uint8_t> data(bytes.begin() + 12, bytes.end());
    // Has to be set before the cut, while the archive header is still in one buffer; it ends up in
    // volume 0. Byte 788 here is byte 800 of the plain file.
    kest::StoreLE32(data.data() + 788, kVolumeSize); // the header's volume size
    std::uint16_t index = 0;
    for (std::size_t p = 0; p < data.size(); p += kVolumeSize, ++index) {
        // The last volume takes what is left and may be shorter. A full one is 10012 bytes on
        // disk: the header and 10000 bytes of data.
        const std::size_t n = std::min<std::size_t>(kVolumeSize, data.size() - p);
        std::vector<std::uint8_t> f(12 + n);
        kest::StoreLE16(f.data(), 0x00F1);
        // The same identifier goes into every volume, which makes them one set; only the index at
        // byte 6 differs.
        kest::StoreLE32(f.data() + 2, 0x5151);
        kest::StoreLE16(f.data() + 6, index);
        kest::StoreLE32(f.data() + 8, kVolumeSize);
        std::memcpy(f.data() + 12, data.data() + p, n);
        // Volume 0 keeps the name the user gives, later ones get a derived name: for job.bin,
        // volume 2 is job.2.
        const std::string name = index == 0 ? first : kest::VolumeFileName(first, index);
        ASSERT_TRUE(kest::test::WriteFileBytes(name, f));
    }
    // After the loop index is the number of volumes, so this proves that the one to remove was
    // written. Removing volume 2 needs at least three.
    ASSERT_GT(index, gone);
    ASSERT_TRUE(kest::platform::RemoveFile(kest::VolumeFileName(first, gone)));
}

TEST(ConversionReport, EachFailureNamesItsFileItsActionAndGivesItsExitCode) {
    struct Case {
        const char* what;
        // Makes the source (and whatever else the case needs); returns the destination.
        std::function<std::string(const ScratchDir& work, const std::string& src)> setUp;
        ConversionFailure failure;
        int exitCode;
        // A negative value accepts any status but 0; zero or more must match exactly. The two
        // cases with 0 fail without an archive status.
        int status;
        // The file the result names, relative to the work folder ("" for the source).
        std::string path;
        const char* action;
    };
    const Case cases[] = {
        {"no source", [](const ScratchDir& w, const std::string&) { return w / "out.bin"; },
         ConversionFailure::SourceNotFound, 2, 0, "", "locate"},
        {"a folder as source",
         [](const ScratchDir& w, const std::string& src) {
             // The folder takes the source's own path, so the source exists but cannot be read as
             // an archive, which sets this case apart from "no source".
             EXPECT_TRUE(kest::platform::MakeDirectory(src));
             return w / "out.bin";
         },
         ConversionFailure::SourceNotArchive, 4, kest::KEST_NOT_ARCHIVE, "", "open"},
        {"not an archive",
         [](const ScratchDir& w, const std::string& src) {
             EXPECT_TRUE(kest::test::WriteFileBytes(src, std::vector<std::uint8_t>(5000, 'x')));
             return w / "out.bin";
         },
         ConversionFailure::SourceNotArchive, 4, kest::KEST_NOT_ARCHIVE, "", "open"},
        {"a volume of the set missing",
         [](const ScratchDir& w, const std::string& src) {
             WriteSetWithout(w, src, 2);
             return w / "out.bin";
         },
         ConversionFailure::SourceDamaged, 5, -1, "job.2", "verify"},
        {"a destination in a missing folder",
         [](const ScratchDir& w, const std::string& src) {
             // The source is sound here, so that the missing folder of the destination is the only
             // thing that can end the run.
             EXPECT_EQ(kest::test::WriteJobArchive(src, SmallJob()), 0);
             return w / "none/out.bin";
         },
         ConversionFailure::Destination, 9, 0, "none/out.bin", "check the destination"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir work;
        ScratchDir tmp;
        const std::string src = work / "job.bin";
        const std::string dst = c.setUp(work, src);
        const kest::ConversionReport r = Convert(src, dst, tmp.path());
        EXPECT_EQ(r.failure, c.failure) << r.message;
        EXPECT_EQ(kest::ConversionExitCode(r), c.exitCode);
        if (c.status >= 0) {
            EXPECT_EQ(r.result.status, c.status);
        } else {
            EXPECT_NE(r.result.status, 0);
        }
        EXPECT_EQ(r.result.path, c.path.empty() ? src : work / c.path);
        EXPECT_EQ(r.result.action, c.action);
        EXPECT_FALSE(r.message.empty());
    }
}

// A write of the new archive that fails: the add failure names the table and its copy, with
// the system's reason taken where the write failed. The copies stay for the user unless the
// caller says it removes its temporary directory itself.
TEST(ConversionReport, AFailedAddNamesTheTableAndItsCopy) {
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "copies kept" : "copies not kept");
        ScratchDir work;
        ScratchDir tmp;
        const std::string src = work / "job.bin";
        ASSERT_EQ(kest::test::WriteJobArchive(src, SmallJob()), 0);
        bool armed = false;
        // The fault is armed from inside the stream, at the first block, so that writes made
        // before it are not hit. The hook is a plain function without captures, so its state
        // travels through the context pointer; armed makes later blocks leave the fault alone.
        kest::SetStreamBlockHook(
            [](std::uint64_t, void* context) {
                bool& done = *static_cast<bool*>(context);
                if (!done) {
                    done = true;
                    kest::platform::ArmFault(kest::platform::FaultOp::Write, 1);
                }
            },
            &armed);
        kest::platform::DisarmFaults();
        const kest::ConversionReport r = Convert(src, work / "out.bin", tmp.path(), keep);
        // The hook holds a pointer to armed, a local of this pass, and must be removed before that
        // goes out of scope.
        kest::SetStreamBlockHook(nullptr, nullptr);
        // A fault still armed would strike the next pass, whose first step writes a new source
        // archive.
        kest::platform::DisarmFaults();
        EXPECT_EQ(r.failure, ConversionFailure::Add);
        EXPECT_EQ(kest::ConversionExitCode(r), kest::kJobExitAddFailed);
        EXPECT_EQ(kest::ConversionStage(r), kest::JobStage::Package);
        // SmallJob lists this table last, yet it is the one being added when the write fails:
        // packaging follows the conversion's own table order, not that of the source.
        EXPECT_EQ(r.table, "~dbver.dat");
        EXPECT_EQ(r.result.status, kest::KEST_WRITE_FAILED);
        EXPECT_NE(r.result.systemError, 0);
        const std::string copy =
            kest::JobTableCopyPath(kest::JobTableCopyFolder(tmp.path()), "~dbver.dat");
        // The result names the copy in both passes, even when the copies are not kept and the file
        // is already gone by the time the report is read.
        EXPECT_EQ(r.result.path, copy);
        EXPECT_EQ(r.result.action, "add");
        EXPECT_FALSE(kest::platform::PathExists(work / "out.bin"));
        EXPECT_EQ(kest::platform::PathExists(copy), keep);
        // The folder goes together with its copies; without keepCopies neither may remain.
        EXPECT_EQ(kest::platform::PathExists(kest::JobTableCopyFolder(tmp.path())), keep);
    }
}

} // namespace
