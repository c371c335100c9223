// Every write, flush, rename and create of a small conversion made to fail in
// turn: each run either fails and leaves the source (in place) or the old
// destination as it was, or succeeds with the right result; and the next good
// run leaves nothing of the failed one behind.
#include "ops/JobConversion.h"
#include "ops/JobTables.h"
#include "packager/ConversionStream.h"
#include "platform/FaultInjection.h"
#include "platform/FileSystem.h"
#include "platform/RunLock.h"
#include "support/JobArchive.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using kest::platform::FaultOp;
using kest::test::JobEntry;
using kest::test::ScratchDir;

std::vector<JobEntry> SmallJob() {
    std::vector<JobEntry> job;
    const std::pair<const char*, std::size_t> tables[] = {
        {"~task.dat", 40000}, {"~evt.dat", 700}, {"~dbver.dat", 20000}};
    std::uint32_t seed = 1;
    for (const auto& [name, size] : tables) {
        JobEntry e;
        e.name = name;
        e.contents = kest::test::TableLikeBytes(size, seed++);
        e.creation = 132000000000000000ULL + seed;
        job.push_back(e);
    }
    return job;
}

bool ConvertedCorrectly(const std::string& path, const std::vector<JobEntry>& job) {
    const auto a = kest::test::ReadJobArchive(path);
    if (a.status != 0 || a.entries.size() != job.size()) {
        return false;
    }
    // The destination holds the tables in list order.
    std::size_t at = 0;
    for (auto name : kest::kJobTableNames) {
        for (const auto& e : job) {
            if (e.name == name) {
                if (a.entries[at].name != e.name || a.entries[at].contents != e.contents) {
                    return false;
                }
                ++at;
            }
        }
    }
    return true;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& p : std::filesystem::directory_iterator(dir)) {
        out.push_back(p.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

kest::JobConversionResult Convert(const std::string& src, const std::string& dst,
                                  const std::string& tmp) {
    kest::JobConversionOptions o;
    o.source = src;
    o.destination = dst;
    o.tempDirectory = tmp;
    o.handleInterrupts = false;
    return kest::RunJobConversion(o, {});
}

TEST(FaultInjection, EveryFailingCallLosesNothingAndLeavesNothing) {
    const auto job = SmallJob();
    ScratchDir fixture;
    const std::string pristine = fixture / "job.bin";
    ASSERT_EQ(kest::test::WriteJobArchive(pristine, job), 0);
    const auto sourceBytes = kest::test::ReadFileBytes(pristine);
    const std::vector<std::uint8_t> oldDestination = {'o', 'l', 'd'};

    const FaultOp ops[] = {FaultOp::Write, FaultOp::Flush, FaultOp::Rename, FaultOp::Create,
                           FaultOp::Read};
    const char* opNames[] = {"write", "flush", "rename", "create", "read"};
    for (const bool inPlace : {true, false}) {
        for (int k = 0; k < 5; ++k) {
            const FaultOp op = ops[k];
            ScratchDir work;
            ScratchDir tmp;
            const std::string src = work / "job.bin";
            const std::string dst = inPlace ? src : work / "out.bin";
            const auto reset = [&] {
                ASSERT_TRUE(kest::test::WriteFileBytes(src, sourceBytes));
                if (!inPlace) {
                    ASSERT_TRUE(kest::test::WriteFileBytes(dst, oldDestination));
                }
            };
            // How many calls of this kind a good run makes.
            reset();
            kest::platform::ArmFault(op, 0);
            ASSERT_EQ(Convert(src, dst, tmp.path()).exitCode, 0);
            const std::uint64_t calls = kest::platform::FaultCallCount(op);
            ASSERT_GT(calls, 0u) << opNames[k];
            const auto settled = Names(work.path());
            const auto settledTmp = Names(tmp.path());

            for (std::uint64_t n = 1; n <= calls; ++n) {
                SCOPED_TRACE(std::string(inPlace ? "in place, " : "out of place, ") + opNames[k] +
                             " " + std::to_string(n) + " of " + std::to_string(calls));
                reset();
                kest::platform::ArmFault(op, n);
                const auto r = Convert(src, dst, tmp.path());
                const bool fired = kest::platform::FaultFired();
                kest::platform::DisarmFaults();
                EXPECT_TRUE(fired);
                if (r.exitCode != 0) {
                    EXPECT_FALSE(r.message.empty());
                    EXPECT_EQ(kest::test::ReadFileBytes(src), sourceBytes);
                    if (!inPlace) {
                        EXPECT_EQ(kest::test::ReadFileBytes(dst), oldDestination);
                    }
                } else {
                    EXPECT_TRUE(ConvertedCorrectly(dst, job));
                }
                // The next good run converts and leaves only what a good run leaves.
                reset();
                ASSERT_EQ(Convert(src, dst, tmp.path()).exitCode, 0);
                EXPECT_TRUE(ConvertedCorrectly(dst, job));
                EXPECT_EQ(Names(work.path()), settled);
                EXPECT_EQ(Names(tmp.path()), settledTmp);
            }
        }
    }
}

TEST(FaultInjection, AFailedRunReportsTheSystemsReason) {
    ScratchDir work;
    ScratchDir tmp;
    const std::string src = work / "job.bin";
    ASSERT_EQ(kest::test::WriteJobArchive(src, SmallJob()), 0);
    // The write after the first block of the new archive was made is that block's (~dbver.dat
    // comes first in list order).
    bool armed = false;
    kest::SetStreamBlockHook(
        [](std::uint64_t, void* context) {
            bool& done = *static_cast<bool*>(context);
            if (!done) {
                done = true;
                kest::platform::ArmFault(FaultOp::Write, 1);
            }
        },
        &armed);
    kest::platform::DisarmFaults();
    const auto r = Convert(src, work / "out.bin", tmp.path());
    kest::SetStreamBlockHook(nullptr, nullptr);
    kest::platform::DisarmFaults();
    EXPECT_EQ(r.exitCode, kest::kJobExitAddFailed);
    EXPECT_EQ(r.status, 6);
    EXPECT_NE(r.systemError, 0);
    EXPECT_EQ(r.message,
              "Error 6 adding file '" +
                  kest::JobTableCopyPath(kest::JobTableCopyFolder(tmp.path()), "~dbver.dat") +
                  "' to archive '" + work / "out.bin" +
                  "': " + kest::platform::ErrorText(r.systemError));
}

} // namespace

namespace {

// The staged archive is read once more before it replaces the destination: a byte of it
// changed after it was written (what a bad disk or a lost write would look like from here)
// stops the run before the destination is replaced.
TEST(ReadBack, ADifferenceKeepsTheOldDestination) {
#if defined(_WIN32)
    // The run holds the staged archive open without write sharing while it writes it,
    // so no other handle can change a byte of it there.
    GTEST_SKIP() << "the staged archive cannot be changed from outside while it is written";
#endif
    ScratchDir work;
    ScratchDir tmp;
    const std::string src = work / "job.bin";
    ASSERT_EQ(kest::test::WriteJobArchive(src, SmallJob()), 0);
    const std::string dst = work / "out.bin";
    const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
    ASSERT_TRUE(kest::test::WriteFileBytes(dst, old));
    kest::JobConversionOptions o;
    o.source = src;
    o.destination = dst;
    o.tempDirectory = tmp.path();
    o.handleInterrupts = false;
    int packaged = 0;
    const auto r = kest::RunJobConversion(o, [&](const kest::JobConversionEvent& e) {
        // Once the tables are read, the first (~dbver.dat) is in the staged archive: a byte of
        // its first block's payload is changed there.
        if (e.kind == kest::JobConversionEvent::PackageEntry && ++packaged == 2) {
            for (const auto& p : std::filesystem::directory_iterator(work.path())) {
                if (p.path().filename().string().rfind(".travik-", 0) != 0) {
                    continue;
                }
                std::fstream staged(p.path() / "out.bin",
                                    std::ios::in | std::ios::out | std::ios::binary);
                ASSERT_TRUE(staged.is_open());
                // Volume header, header, sub-header, first descriptor block, record, block header.
                staged.seekg(12 + 2080 + 540 + 4145 + 292 + 16 + 100);
                char c = 0;
                staged.read(&c, 1);
                c = static_cast<char>(c ^ 1);
                staged.seekp(12 + 2080 + 540 + 4145 + 292 + 16 + 100);
                staged.write(&c, 1);
                ASSERT_TRUE(staged.good());
            }
        }
    });
    EXPECT_EQ(r.exitCode, kest::kJobExitWriteFailed);
    EXPECT_EQ(r.message, "Error 6 writing archive '" + dst +
                             "': the new archive does not read back as written (~dbver.dat: "
                             "contents); nothing was changed");
    EXPECT_EQ(kest::test::ReadFileBytes(dst), old);
    EXPECT_EQ(Names(work.path()), (std::vector<std::string>{"job.bin", "out.bin"}));
}

} // namespace
