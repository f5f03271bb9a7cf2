// Which answers to a ranged GET come from another version of the file than the run's.
#include "download/engine/ResponseChecks.h"

#include <gtest/gtest.h>

namespace gde {
namespace {

using lumaris::platform::http::HeaderList;

TEST(ResponseChecks, OnlyQuotedETagsWithoutTheWeakPrefixAreStrong) {
    EXPECT_TRUE(isStrongETag("\"e1\""));
    EXPECT_TRUE(isStrongETag("\"\""));
    EXPECT_FALSE(isStrongETag("W/\"e1\""));
    EXPECT_FALSE(isStrongETag("e1"));
    EXPECT_FALSE(isStrongETag("\""));
    EXPECT_FALSE(isStrongETag(""));
}

TEST(ResponseChecks, AnotherVersionOfTheFile) {
    struct Case {
        const char* runETag;
        bool sentIfRange;
        long status;
        const char* etag;  // nullptr: the answer names none
        bool other;
    };
    const Case cases[] = {
        {"\"e1\"", true, 206, "\"e1\"", false},
        {"\"e1\"", true, 206, "\"e2\"", true},
        {"\"e1\"", true, 200, "\"e2\"", true},
        {"\"e1\"", true, 200, nullptr, true},
        {"\"e1\"", true, 200, "\"e1\"", false},  // the same file without ranges: not a change
        {"\"e1\"", true, 206, nullptr, false},
        {"W/\"e1\"", false, 200, nullptr, false},
        {"W/\"e1\"", false, 206, "W/\"e2\"", true},
        {"", false, 206, "\"e2\"", false},  // a run without an ETag ties nothing
    };
    for (const Case& c : cases) {
        HeaderList headers;
        if (c.etag != nullptr) headers.Add("etag", c.etag);
        EXPECT_EQ(isOtherVersion(c.runETag, c.sentIfRange, c.status, headers), c.other)
            << c.runETag << " " << c.status << " " << (c.etag != nullptr ? c.etag : "(none)");
    }
}

}  // namespace
}  // namespace gde
