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

// Only an answer that names another validator proves a change (another tag, weak or strong); a failed
// request, the weak form of the same tag or an absent one proves nothing.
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
        {{"\"e1\"", "", true, 5}, FileVersion{"W/\"e2\"", "", false, 0}, V::Changed},
        {{"W/\"e1\"", "", true, 5}, FileVersion{"\"e2\"", "", false, 0}, V::Changed},
        {{"W/\"e1\"", "", true, 5}, FileVersion{"W/\"e2\"", "", false, 0}, V::Changed},
        {{"W/\"e1\"", "", true, 5}, FileVersion{"W/\"e1\"", "", false, 0}, V::Unknown},
        {{"\"e1\"", "", true, 5}, FileVersion{"e2", "", false, 0}, V::Unknown},  // not a tag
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

// Another length proves a kept pair stale only from an answer that names a validator of its own, none
// of which agrees with the pair's: a bare length (a 200 of length 0 and nothing else) is no file's.
TEST(ResponseChecks, OnlyAnAnswerNamingAnotherValidatorProvesByItsLength) {
    const char* d1 = "Tue, 01 Dec 2026 10:00:00 GMT";
    const char* d2 = "Tue, 01 Dec 2026 10:00:05 GMT";
    const FileVersion stored{"\"e1\"", d1, true, 100};
    struct Case {
        const char* etag;
        const char* date;
        bool proves;
    };
    const Case cases[] = {
        {"", "", false},              // bare
        {"\"e1\"", "", false},        // the pair's own ETag
        {"W/\"e1\"", "", false},      // its weak form
        {"", d1, false},              // the pair's own date
        {"\"e2\"", d1, false},        // one of them agrees
        {"W/\"e2\"", "", false},      // another tag, weak: compareValidators tells, not its length
        {"W/\"e2\"", d2, true},       // weak, with another date
        {"", d2, true},               // another date
        {"\"e2\"", "", true},
        {"\"e2\"", d2, true},
    };
    for (const Case& c : cases) {
        const FileVersion answer{c.etag, c.date, true, 0};
        EXPECT_EQ(lengthProvesChange(stored, answer), c.proves) << c.etag << " " << c.date;
    }
    // A pair without a date: an answer naming only a date names nothing that agrees.
    EXPECT_TRUE(lengthProvesChange(FileVersion{"\"e1\"", "", true, 100}, FileVersion{"", d1, true, 0}));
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
        AnswerVersion expected;
    };
    constexpr AnswerVersion R = AnswerVersion::Run, O = AnswerVersion::Other, C = AnswerVersion::Contradicting;
    const Case cases[] = {
        {"\"e1\"", "", true, true, 206, "\"e1\"", nullptr, "bytes 0-9/100", R},
        {"\"e1\"", "", true, true, 206, "\"e2\"", nullptr, "bytes 0-9/100", O},
        {"\"e1\"", "", true, true, 200, "\"e2\"", nullptr, nullptr, O},
        {"\"e1\"", "", true, true, 200, nullptr, nullptr, nullptr, O},
        {"\"e1\"", "", true, true, 200, "\"e1\"", nullptr, nullptr, R},  // no ranges: not a change
        {"\"e1\"", "", true, true, 206, nullptr, nullptr, "bytes 0-9/100", R},
        {"W/\"e1\"", "", true, false, 200, nullptr, nullptr, nullptr, R},
        // Another tag, weak too, is another version, in a 206 as in a 200 to a tied range.
        {"W/\"e1\"", "", true, false, 206, "W/\"e2\"", nullptr, "bytes 0-9/100", O},
        {"\"e1\"", "", true, true, 206, "W/\"e2\"", nullptr, "bytes 0-9/100", O},
        {"\"e1\"", "", true, true, 200, "W/\"e2\"", nullptr, nullptr, O},
        // The weak form of the run's strong ETag, as compressing proxies send it, proves no change (a
        // whole file for the range says nothing either then).
        {"\"e1\"", "", true, true, 206, "W/\"e1\"", nullptr, "bytes 0-9/100", R},
        {"\"e1\"", "", true, true, 200, "W/\"e1\"", nullptr, nullptr, R},
        {"\"e1\"", "", false, false, 200, "W/\"e1\"", nullptr, "100", R},
        {"", "", true, false, 206, "\"e2\"", nullptr, "bytes 0-9/100", R},  // nothing to compare with
        // Last-Modified only.
        {"", d1, true, true, 206, nullptr, d1, "bytes 0-9/100", R},
        {"", d1, true, true, 206, nullptr, d2, "bytes 0-9/100", O},
        {"", d1, true, true, 200, nullptr, nullptr, nullptr, O},
        {"W/\"e1\"", d1, true, true, 206, "W/\"e1\"", d2, "bytes 0-9/100", O},
        // Neither: the length the answer states for the whole file.
        {"", "", true, false, 206, nullptr, nullptr, "bytes 0-9/100", R},
        {"", "", true, false, 206, nullptr, nullptr, "bytes 0-9/101", O},
        {"", "", true, false, 206, nullptr, nullptr, "bytes 0-9/*", R},
        // Whole-file answers.
        {"\"e1\"", "", false, false, 200, "\"e1\"", nullptr, "100", R},
        // The run's ETag with another length: the validators and the length contradict each other,
        // which proves nothing (a lying Content-Length under the file's own ETag).
        {"\"e1\"", "", false, false, 200, "\"e1\"", nullptr, "99", C},
        {"\"e1\"", "", false, false, 200, "\"e1\"", nullptr, "101", C},
        {"\"e1\"", "", false, false, 200, "\"e1\"", nullptr, "150", C},
        {"\"e1\"", "", true, true, 206, "\"e1\"", nullptr, "bytes 0-9/101", C},
        {"\"e1\"", "", false, false, 200, "W/\"e1\"", nullptr, "101", C},
        {"", d1, false, false, 200, nullptr, d1, "101", C},
        {"", d1, true, true, 206, nullptr, d1, "bytes 0-9/101", C},
        // Nothing that agrees: the length tells.
        {"\"e1\"", "", false, false, 200, nullptr, nullptr, "101", O},
        {"\"e1\"", "", false, false, 200, "W/\"e2\"", nullptr, "101", O},
        {"\"e1\"", "", false, false, 200, "\"e2\"", nullptr, "100", O},
        {"", d1, false, false, 200, nullptr, d2, "100", O},
        {"", "", false, false, 200, nullptr, nullptr, nullptr, R},
    };
    for (const Case& c : cases) {
        HeaderList headers;
        if (c.etag != nullptr) headers.Add("etag", c.etag);
        if (c.date != nullptr) headers.Add("last-modified", c.date);
        if (c.length != nullptr) headers.Add(c.status == 206 ? "Content-Range" : "Content-Length", c.length);
        const FileVersion run{c.runETag, c.runDate, true, 100};
        EXPECT_EQ(checkAnswerVersion(run, c.ranged, c.sentIfRange, c.status, headers), c.expected)
            << c.runETag << " " << c.runDate << " " << c.status << " " << (c.etag != nullptr ? c.etag : "(none)")
            << " " << (c.date != nullptr ? c.date : "(none)") << " " << (c.length != nullptr ? c.length : "(none)");
    }
    // A run that does not know the size compares no length.
    HeaderList headers;
    headers.Add("Content-Length", "99");
    EXPECT_EQ(checkAnswerVersion(FileVersion{"", "", false, 0}, false, false, 200, headers), AnswerVersion::Run);
}

}  // namespace
}  // namespace gde
