// The one description of a result.
#include "platform/LibraryInfo.h"
#include "platform/Result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using namespace kest::platform;
using namespace kest;

TEST(Describe, WordsActionPathAndReason) {
    const std::string denied = SystemReason(EACCES);
    ASSERT_FALSE(denied.empty());
    struct Case {
        Result result;
        std::string text;
    };
    // A nonzero system error supplies the reason, otherwise the status text does. Empty parts drop
    // out: "open" without a path gives "cannot open: " and the reason, while a path without an
    // action stands alone before the colon.
    const Case cases[] = {
        {Result::Failure(KEST_READ_FAILED, EACCES, "job.3", "open"),
         "cannot open job.3: " + denied},
        {Result::Failure(KEST_READ_FAILED, EACCES, "", "open"), "cannot open: " + denied},
        {Result::Failure(KEST_READ_FAILED, 0, "job.bin", "read"),
         "cannot read job.bin: " + StatusText(KEST_READ_FAILED)},
        {Result::Failure(KEST_NOT_ARCHIVE, 0, "job.bin"),
         "job.bin: " + StatusText(KEST_NOT_ARCHIVE)},
        {Result::Failure(KEST_NOT_ARCHIVE, 0), StatusText(KEST_NOT_ARCHIVE)},
        {Result::Success(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Describe(c.result), c.text);
    }
}

TEST(Describe, AnotherStatusKeepsTheReason) {
    const Result first = Result::Failure(KEST_READ_FAILED, ENOENT, "job.3", "open");
    // WithStatus leaves first as it was and returns another result. Both texts match although the
    // statuses differ, because ENOENT, not the status, gives the reason.
    const Result named = first.WithStatus(KEST_NOT_ARCHIVE);
    EXPECT_EQ(named.status, KEST_NOT_ARCHIVE);
    EXPECT_EQ(Describe(named), Describe(first));
    EXPECT_EQ(SystemReason(0), "");
}

} // namespace
