/*
 * Checks that a build with a test stub embeds it as a resource.
 */
#include "platform/Resources.h"

#include <gtest/gtest.h>

TEST(TestStub, Embedded) {
#if defined(KEST_HAVE_TEST_STUB)
    auto stub = kest::platform::FindAppResource(10, 3000);
    ASSERT_GT(stub.size(), 64u);
    EXPECT_EQ(stub[0], 'M');
#else
    GTEST_SKIP() << "no mingw-w64";
#endif
}
