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

TEST(ResponseChecks, IfRangeIsTheStrongETagElseTheDate) {
    const std::string date = "Tue, 01 Dec 2026 10:00:00 GMT";
    EXPECT_EQ(ifRangeFor(FileVersion{"\"e1\"", date, true, 5}), "\"e1\"");
    EXPECT_EQ(ifRangeFor(FileVersion{"W/\"e1\"", date, true, 5}), date);
    EXPECT_EQ(ifRangeFor(FileVersion{"", date, false, 0}), date);
    EXPECT_EQ(ifRangeFor(FileVersion{"W/\"e1\"", "", true, 5}), "");
}

// Only an answer that names another validator proves a change; a failed request, a weak ETag or an
// absent one proves nothing.
TEST(ResponseChecks, OneReadingOfValidators) {
    const char* d1 = "Tue, 01 Dec 2026 10:00:00 GMT";
    const char* d2 = "Tue, 01 Dec 2026 10:00:05 GMT";
    using V = ValidatorVerdict;
    struct Case {
        FileVersion stored;
        std::optional<FileVersion> answer;
        V verdict;
    };
    const Case cases[] = {
        {{"\"e1\"", d1, true, 5}, std::nullopt, V::Unknown},
        {{"\"e1\"", "", true, 5}, FileVersion{"\"e1\"", "", false, 0}, V::Same},
        {{"\"e1\"", "", true, 5}, FileVersion{"\"e2\"", "", false, 0}, V::Changed},
        {{"\"e1\"", "", true, 5}, FileVersion{"W/\"e1\"", "", false, 0}, V::Unknown},
        {{"\"e1\"", "", true, 5}, FileVersion{"W/\"e2\"", "", false, 0}, V::Unknown},
        {{"W/\"e1\"", "", true, 5}, FileVersion{"W/\"e1\"", "", false, 0}, V::Unknown},
        {{"\"e1\"", "", true, 5}, FileVersion{"", "", false, 0}, V::Unknown},
        {{"\"e1\"", d1, true, 5}, FileVersion{"\"e1\"", d2, false, 0}, V::Same},  // the strong ETag decides
        {{"W/\"e1\"", d1, true, 5}, FileVersion{"W/\"e1\"", d2, false, 0}, V::Changed},
        {{"", d1, true, 5}, FileVersion{"", d1, false, 0}, V::Unknown},  // a date never proves sameness
        {{"", d1, true, 5}, FileVersion{"", "", false, 0}, V::Unknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compareValidators(c.stored, c.answer), c.verdict)
            << c.stored.etag << " " << c.stored.lastModified << " / "
            << (c.answer ? c.answer->etag + " " + c.answer->lastModified : std::string("no answer"));
    }
}

TEST(ResponseChecks, AnotherVersionOfTheFile) {
    const char* d1 = "Tue, 01 Dec 2026 10:00:00 GMT";
    const char* d2 = "Tue, 01 Dec 2026 10:00:05 GMT";
    struct Case {
        const char* runETag;
        const char* runDate;  // "": none
        bool ranged;
        bool sentIfRange;
        long status;
        const char* etag;     // nullptr: the answer names none
        const char* date;     // nullptr: the answer names none
        const char* length;   // Content-Range of a 206, Content-Length of a 200; nullptr: none
        bool other;
    };
    const Case cases[] = {
        {"\"e1\"", "", true, true, 206, "\"e1\"", nullptr, "bytes 0-9/100", false},
        {"\"e1\"", "", true, true, 206, "\"e2\"", nullptr, "bytes 0-9/100", true},
        {"\"e1\"", "", true, true, 200, "\"e2\"", nullptr, nullptr, true},
        {"\"e1\"", "", true, true, 200, nullptr, nullptr, nullptr, true},
        {"\"e1\"", "", true, true, 200, "\"e1\"", nullptr, nullptr, false},  // no ranges: not a change
        {"\"e1\"", "", true, true, 206, nullptr, nullptr, "bytes 0-9/100", false},
        {"W/\"e1\"", "", true, false, 200, nullptr, nullptr, nullptr, false},
        // A weak ETag proves no change: another weak one, or the weak form of the run's strong one as
        // compressing proxies send it (a whole file for the range says nothing either then).
        {"W/\"e1\"", "", true, false, 206, "W/\"e2\"", nullptr, "bytes 0-9/100", false},
        {"\"e1\"", "", true, true, 206, "W/\"e1\"", nullptr, "bytes 0-9/100", false},
        {"\"e1\"", "", true, true, 200, "W/\"e1\"", nullptr, nullptr, false},
        {"\"e1\"", "", false, false, 200, "W/\"e1\"", nullptr, "100", false},
        {"", "", true, false, 206, "\"e2\"", nullptr, "bytes 0-9/100", false},  // nothing to compare with
        // Last-Modified only.
        {"", d1, true, true, 206, nullptr, d1, "bytes 0-9/100", false},
        {"", d1, true, true, 206, nullptr, d2, "bytes 0-9/100", true},
        {"", d1, true, true, 200, nullptr, nullptr, nullptr, true},
        {"W/\"e1\"", d1, true, true, 206, "W/\"e1\"", d2, "bytes 0-9/100", true},
        // Neither: the length the answer states for the whole file.
        {"", "", true, false, 206, nullptr, nullptr, "bytes 0-9/100", false},
        {"", "", true, false, 206, nullptr, nullptr, "bytes 0-9/101", true},
        {"", "", true, false, 206, nullptr, nullptr, "bytes 0-9/*", false},
        // Whole-file answers.
        {"\"e1\"", "", false, false, 200, "\"e1\"", nullptr, "100", false},
        {"\"e1\"", "", false, false, 200, "\"e1\"", nullptr, "99", true},
        {"\"e1\"", "", false, false, 200, "\"e1\"", nullptr, "101", true},
        {"\"e1\"", "", false, false, 200, "\"e2\"", nullptr, "100", true},
        {"", d1, false, false, 200, nullptr, d2, "100", true},
        {"", "", false, false, 200, nullptr, nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        HeaderList headers;
        if (c.etag != nullptr) headers.Add("etag", c.etag);
        if (c.date != nullptr) headers.Add("last-modified", c.date);
        if (c.length != nullptr) headers.Add(c.status == 206 ? "Content-Range" : "Content-Length", c.length);
        const FileVersion run{c.runETag, c.runDate, true, 100};
        EXPECT_EQ(isOtherVersion(run, c.ranged, c.sentIfRange, c.status, headers), c.other)
            << c.runETag << " " << c.runDate << " " << c.status << " " << (c.etag != nullptr ? c.etag : "(none)")
            << " " << (c.date != nullptr ? c.date : "(none)") << " " << (c.length != nullptr ? c.length : "(none)");
    }
    // A run that does not know the size compares no length.
    HeaderList headers;
    headers.Add("Content-Length", "99");
    EXPECT_FALSE(isOtherVersion(FileVersion{"", "", false, 0}, false, false, 200, headers));
}

}  // namespace
}  // namespace gde
