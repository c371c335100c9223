// The one opener: each way a path can fail to be an archive is found once and comes
// back as a Result naming the real file (the missing volume, not the set), with the
// kind of refusal; a pipe is refused without being opened; media questions are asked
// or declined as the request says.
#include "ops/List.h"
#include "ops/Open.h"
#include "ops/Test.h"

#include "media/CVolumeSet.h"
#include "platform/Bytes.h"
#include "platform/FileSystem.h"
#include "platform/Prompt.h"
#include "platform/Status.h"
#include "support/ArchiveBuilder.h"
#include "support/JobArchive.h"
#include "support/TestSupport.h"
#include "support/VolumeSplit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace kest {
namespace {

using ops::OpenRefusal;

std::vector<test::JobEntry> SixEntries() {
    std::vector<test::JobEntry> entries;
    for (std::uint32_t i = 0; i < 6; ++i) {
        test::JobEntry e;
        e.name = "~t" + std::to_string(i) + ".dat";
        e.contents = test::TableLikeBytes(9000, i);
        e.attributes = 0x20;
        entries.push_back(std::move(e));
    }
    return entries;
}

void WriteVolumes(const std::string& plain, const std::string& base, std::uint32_t volumeSize) {
    ASSERT_TRUE(test::SplitIntoVolumes(plain, base, volumeSize));
}

// Records the media questions and answers each No.
class RecordingPrompts final : public platform::PromptHandler {
public:
    bool AskYesNo(std::string_view caption, std::string_view) override {
        asked.emplace_back(caption);
        return false;
    }
    void ShowMessage(std::string_view caption, std::string_view) override {
        asked.emplace_back(caption);
    }
    std::optional<std::string> ChooseFile(const platform::OpenFileDialog&) override {
        asked.emplace_back("choose");
        return std::nullopt;
    }
    std::vector<std::string> asked;
};

class PromptScope {
public:
    explicit PromptScope(platform::PromptHandler& h) : previous_(platform::SetPromptHandler(&h)) {}
    ~PromptScope() { (void)platform::SetPromptHandler(previous_); }
    PromptScope(const PromptScope&) = delete;
    PromptScope& operator=(const PromptScope&) = delete;

private:
    platform::PromptHandler* previous_;
};

class Open : public ::testing::Test {
protected:
    void SetUp() override {
        plain_ = dir_ / "plain.bin";
        ASSERT_EQ(test::WriteJobArchive(plain_, SixEntries()), KEST_OK);
    }

    // A volume set of `volumeSize` bytes a volume whose volume `gone` is missing.
    std::string SetWithout(std::uint32_t volumeSize, std::uint32_t gone) {
        const std::string base = dir_ / ("v" + std::to_string(volumeSize) + ".bin");
        WriteVolumes(plain_, base, volumeSize);
        EXPECT_TRUE(std::filesystem::remove(VolumeFileName(base, gone)));
        EXPECT_TRUE(platform::PathExists(VolumeFileName(base, gone + 1)));
        return base;
    }

    test::ScratchDir dir_;
    std::string plain_;
    RecordingPrompts prompts_;
    PromptScope scope_{prompts_};
};

TEST_F(Open, EachFailureIsFoundWhereItHappensAndNamesTheRealFile) {
    test::WriteFileBytes(dir_ / "text.bin", std::vector<std::uint8_t>(5000, 'x'));
    ASSERT_TRUE(platform::MakeDirectory(dir_ / "folder.bin"));
    struct Case {
        std::string what;
        std::string path; // what the request names
        OpenRefusal refusal;
        int status;
        bool systemError;       // the system's reason is carried
        std::string resultPath; // the file the failure concerns
        std::uint32_t volume = 0;
    };
    // 1000 bytes a volume: volume 2 holds the sub-header, so the opening itself fails.
    // 4000: volume 3 holds only entry data, found by the check of the volumes.
    const std::string early = SetWithout(1000, 2);
    const std::string late = SetWithout(4000, 3);
    const std::string wrong = dir_ / "w.bin";
    WriteVolumes(plain_, wrong, 4000);
    // Removed first: the mingw build's copy_file refuses to overwrite even when asked to.
    std::filesystem::remove(VolumeFileName(wrong, 3));
    std::filesystem::copy_file(VolumeFileName(wrong, 4), VolumeFileName(wrong, 3));
    std::vector<Case> cases = {
        {"missing", dir_ / "none.bin", OpenRefusal::NotFound, KEST_NOT_ARCHIVE, true,
         dir_ / "none.bin"},
        {"under a file", plain_ + "/x.bin", OpenRefusal::NotFound, KEST_NOT_ARCHIVE, true,
         plain_ + "/x.bin"},
        {"folder", dir_ / "folder.bin", OpenRefusal::Directory, KEST_NOT_ARCHIVE, false,
         dir_ / "folder.bin"},
        {"not an archive", dir_ / "text.bin", OpenRefusal::NotArchive, KEST_NOT_ARCHIVE, false,
         dir_ / "text.bin"},
        {"volume missing at the opening", early, OpenRefusal::MissingVolume, KEST_READ_FAILED,
         false, VolumeFileName(early, 2), 2},
        {"volume missing behind it", late, OpenRefusal::MissingVolume, KEST_READ_FAILED, false,
         VolumeFileName(late, 3), 3},
        {"another volume at its name", wrong, OpenRefusal::WrongVolume, KEST_READ_FAILED, false,
         VolumeFileName(wrong, 3), 3},
    };
#if !defined(_WIN32)
    // Opening a FIFO would wait for a writer: this test would hang if it were opened.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.bin").c_str(), 0600), 0);
    cases.push_back(
        {"fifo", dir_ / "fifo.bin", OpenRefusal::Pipe, KEST_NOT_ARCHIVE, false, dir_ / "fifo.bin"});
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socketPath = dir_ / "s.bin";
        ASSERT_LT(socketPath.size(), sizeof address.sun_path);
        std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        cases.push_back(
            {"socket", socketPath, OpenRefusal::Socket, KEST_NOT_ARCHIVE, false, socketPath});
    }
    if (::geteuid() != 0) { // root reads any file
        std::filesystem::copy_file(plain_, dir_ / "locked.bin");
        ASSERT_EQ(::chmod((dir_ / "locked.bin").c_str(), 0), 0);
        cases.push_back({"unreadable", dir_ / "locked.bin", OpenRefusal::Unreadable,
                         KEST_NOT_ARCHIVE, true, dir_ / "locked.bin"});
    }
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ops::OpenRequest request;
        request.path = c.path;
        request.declinePrompts = true;
        ops::OpenedArchive opened;
        const platform::Result r = ops::OpenArchive(request, opened);
        EXPECT_FALSE(r.Ok());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.systemError != 0, c.systemError) << r.systemError;
        EXPECT_EQ(r.path, c.resultPath);
        EXPECT_EQ(r.action, "open");
        EXPECT_EQ(opened.refusal, c.refusal);
        EXPECT_EQ(opened.volume, c.volume);
        EXPECT_EQ(opened.path, c.path);
        EXPECT_EQ(opened.result.status, r.status);
        EXPECT_EQ(opened.archive.IsOpen(), 0);
    }
    EXPECT_TRUE(prompts_.asked.empty()); // every question was declined by the request
}

TEST_F(Open, ASoundArchiveOpensReadOnlyOrForWritingAsAsked) {
    WriteVolumes(plain_, dir_ / "set.bin", 4000);
    for (const std::string& path : {plain_, dir_ / "set.bin"}) {
        for (const bool writable : {false, true}) {
            SCOPED_TRACE(path + (writable ? " writable" : " read-only"));
            ops::OpenRequest request;
            request.path = path;
            request.writable = writable;
            ops::OpenedArchive opened;
            const platform::Result r = ops::OpenArchive(request, opened);
            ASSERT_TRUE(r.Ok()) << r.status << " " << r.path;
            EXPECT_EQ(opened.refusal, OpenRefusal::None);
            EXPECT_EQ(opened.archive.IsOpen(), 1);
            EXPECT_EQ(opened.archive.IsReadOnly(), writable ? 0 : 1);
            char byte = 0;
            EXPECT_EQ(opened.archive.RawRead(20000, &byte, 1), KEST_OK);
            opened.Close();
            EXPECT_EQ(opened.archive.IsOpen(), 0);
        }
    }
    EXPECT_TRUE(prompts_.asked.empty());
}

TEST_F(Open, TheVolumeCheckAndTheMediaQuestionsFollowTheRequest) {
    const std::string late = SetWithout(4000, 3);
    struct Case {
        bool checkVolumes;
        bool declinePrompts;
        bool opens;
        bool asks; // the handler in force hears a "Find Media" question
    };
    const std::vector<Case> cases = {
        {true, false, false, true},
        {true, true, false, false},
        {false, false, true, false}, // volume 3 is met only when its data is read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.checkVolumes) + std::to_string(c.declinePrompts));
        prompts_.asked.clear();
        ops::OpenRequest request;
        request.path = late;
        request.checkVolumes = c.checkVolumes;
        request.declinePrompts = c.declinePrompts;
        ops::OpenedArchive opened;
        EXPECT_EQ(ops::OpenArchive(request, opened).Ok(), c.opens);
        const bool asked = std::find(prompts_.asked.begin(), prompts_.asked.end(),
                                     std::string(kFindMediaCaption)) != prompts_.asked.end();
        EXPECT_EQ(asked, c.asks);
        if (!c.opens) {
            EXPECT_EQ(opened.refusal, OpenRefusal::MissingVolume);
            EXPECT_EQ(opened.result.path, VolumeFileName(late, 3));
        }
    }
    // The handler in force is back after a declining open.
    EXPECT_EQ(&platform::CurrentPromptHandler(), &prompts_);
}

TEST_F(Open, ADamagedChainStaysOpenOnlyWhenAsked) {
    // Two blocks claimed, but the first links nowhere: the chain does not load whole.
    std::vector<std::uint8_t> bytes = test::ReadFileBytes(plain_);
    const std::size_t blockCount = VOLUME_HEADER_SIZE + SUB_HEADER_OFFSET + 512;
    StoreLE32(bytes.data() + blockCount, 2);
    const std::string damaged = dir_ / "damaged.bin";
    ASSERT_TRUE(test::WriteFileBytes(damaged, bytes));
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        ops::OpenRequest request;
        request.path = damaged;
        request.keepDamagedChain = keep;
        ops::OpenedArchive opened;
        const platform::Result r = ops::OpenArchive(request, opened);
        EXPECT_EQ(r.Ok(), keep);
        EXPECT_EQ(opened.archive.IsOpen(), keep ? 1 : 0);
        EXPECT_EQ(opened.chainStatus, keep ? KEST_READ_FAILED : 0);
        if (!keep) {
            EXPECT_EQ(r.status, KEST_READ_FAILED);
            EXPECT_EQ(opened.refusal, OpenRefusal::NotArchive);
            EXPECT_EQ(r.path, damaged);
        }
    }
}

TEST_F(Open, TheMissingVolumeIsFoundFromTheFilesAlone) {
    const std::string early = SetWithout(1000, 2);
    const std::string late = SetWithout(4000, 3);
    for (const auto& [path, gone] :
         std::vector<std::pair<std::string, std::uint32_t>>{{early, 2}, {late, 3}}) {
        const std::optional<ops::VolumeProblem> p = ops::FindMissingVolume(path, 99);
        ASSERT_TRUE(p.has_value()) << path;
        EXPECT_EQ(p->refusal, OpenRefusal::MissingVolume);
        EXPECT_EQ(p->volume, gone);
        EXPECT_EQ(p->result.status, 99);
        EXPECT_EQ(p->result.path, VolumeFileName(path, gone));
    }
    WriteVolumes(plain_, dir_ / "whole.bin", 4000);
    EXPECT_FALSE(ops::FindMissingVolume(dir_ / "whole.bin", 7).has_value());
    EXPECT_FALSE(ops::FindMissingVolume(plain_, 7).has_value());
    EXPECT_TRUE(prompts_.asked.empty());
}

} // namespace
} // namespace kest

namespace kest {
namespace {

// The listing workflow: the one opener first (its failure is the report's), then the
// entries streamed to the observer, the report saying whether the walk reached the end.
TEST_F(Open, TheListingReportsTheOpenersFailureOrStreamsEveryEntry) {
    const std::string late = SetWithout(4000, 3);
    struct Case {
        std::string path;
        bool opened;
        std::size_t entries;
        std::string resultPath; // empty: a success
    };
    const std::vector<Case> cases = {
        {plain_, true, 6, ""},
        {late, false, 0, VolumeFileName(late, 3)},
        {dir_ / "none.bin", false, 0, dir_ / "none.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ops::ListRequest request;
        request.open.path = c.path;
        request.open.declinePrompts = true;
        std::size_t heads = 0;
        std::vector<std::string> names;
        ListingVisitor observer;
        observer.head = [&](const ArchiveListing&) { ++heads; };
        observer.entry = [&](const ListingEntry& e) { names.push_back(e.name); };
        const ops::ListReport report = ops::List(request, observer);
        EXPECT_EQ(report.opened, c.opened);
        EXPECT_EQ(report.complete, c.opened);
        EXPECT_EQ(report.result.Ok(), c.resultPath.empty());
        EXPECT_EQ(report.result.path, c.resultPath);
        EXPECT_EQ(report.open.result.path, c.opened ? "" : c.resultPath);
        EXPECT_EQ(heads, c.opened ? 1u : 0u);
        EXPECT_EQ(names.size(), c.entries);
        EXPECT_EQ(report.summary.totals.files, c.entries);
        EXPECT_TRUE(report.summary.entries.empty()); // they went to the observer
    }
}

} // namespace
} // namespace kest

namespace kest {
namespace {

// The test workflow opens what the listing refuses (a set whose volume is gone behind
// the opening, a damaged chain): the pass reports the damage and names the volume.
TEST_F(Open, TheTestPassNamesTheVolumeItCouldNotReachAndKeepsADamagedChainOpen) {
    const std::string late = SetWithout(4000, 3);
    std::vector<std::uint8_t> bytes = test::ReadFileBytes(plain_);
    StoreLE32(bytes.data() + VOLUME_HEADER_SIZE + SUB_HEADER_OFFSET + 512, 2); // block count
    const std::string damaged = dir_ / "damaged.bin";
    ASSERT_TRUE(test::WriteFileBytes(damaged, bytes));
    struct Case {
        std::string path;
        bool opened;
        int chainStatus;
        bool sound;
        std::string missing; // the volume named, or empty
    };
    const std::vector<Case> cases = {
        {plain_, true, 0, true, ""},
        {late, true, 0, false, VolumeFileName(late, 3)},
        {damaged, true, KEST_READ_FAILED, true, ""}, // the blocks before the damage are sound
        {dir_ / "none.bin", false, 0, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ops::TestRequest request;
        request.open.path = c.path;
        request.open.declinePrompts = true;
        request.measureTotal = true;
        std::uint64_t total = 0;
        int starts = 0;
        ops::TestObserver observer;
        observer.start = [&](std::uint64_t t) {
            total = t;
            ++starts;
        };
        const ops::TestReport report = ops::Test(request, observer);
        EXPECT_EQ(report.opened, c.opened);
        EXPECT_EQ(starts, c.opened ? 1 : 0);
        EXPECT_EQ(report.chainStatus, c.chainStatus);
        if (c.opened) {
            EXPECT_EQ(report.summary.problemCount == 0 && report.status == 0, c.sound);
        }
        EXPECT_EQ(report.missingVolume ? report.missingVolume->result.path : "", c.missing);
        if (c.path == plain_) {
            EXPECT_EQ(total, 6u * 9000u);
        }
        if (!c.opened) {
            EXPECT_EQ(report.open.refusal, OpenRefusal::NotFound);
        }
    }
}

} // namespace
} // namespace kest
