/*
 * Tests how a caller's settings become the engine's own, without a network or files.
 * applyPreference merges a DownloadPreference into the EnginePreference: some fields are limited
 * to a range, some keep their earlier value when the new one is empty, and others are copied.
 * interpretInput applies the input's preference first and then derives host, port, path and file
 * names from the URL. Where log lines matter, an EngineLogLines is created before the call so that
 * it catches them, and the limits and URL forms are laid out as tables of cases.
 */
#include "download/engine/EnginePreference.h"

#include <gtest/gtest.h>

#include <ostream>

#include "download/engine/EngineLog.h"
#include "download/engine/tests/TestSupport.h"

namespace gde {
namespace {

TEST(EnginePreference, DefaultsDifferFromTheClientRecordInConnectionCount) {
    EnginePreference engine;
    DownloadPreference client;
    // The two records must not be taken for each other: the engine starts with 12 connections, the
    // caller's record with 0, which lies outside the accepted range and so does not mean 12.
    EXPECT_EQ(engine.preference.connectionCount, 12u);
    EXPECT_EQ(client.connectionCount, 0u);
    // 0x200000 is 2 MiB, well inside the range that the segment table below checks.
    EXPECT_EQ(engine.preference.segmentSize, 0x200000u);
    EXPECT_EQ(engine.maxRetryAfterValue, 60u);
    EXPECT_EQ(engine.freshDownload, 1);
}

// One row of the table: the size given, the size the engine must end up with, and the trace line
// that goes with it.
struct SegmentCase {
    uint64_t given;
    uint64_t expected;
    const char* trace;  // prefix of the expected trace line, or nullptr
};

// googletest finds this overload by argument-dependent lookup and uses it to name the case in a
// failure. Without it the struct would be printed as raw bytes.
void PrintTo(const SegmentCase& c, std::ostream* os) {
    *os << "segment " << c.given;
}

class SegmentClamp : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentClamp, ClampsToTheEngineRange) {
    // Created before applyPreference, whose trace line it has to catch.
    testing::EngineLogLines log;
    EnginePreference engine;
    DownloadPreference pref;
    pref.segmentSize = GetParam().given;
    engine.applyPreference(pref);
    EXPECT_EQ(engine.preference.segmentSize, GetParam().expected);
    if (GetParam().trace) {
        EXPECT_TRUE(log.hasPrefix(kEngineTrace, GetParam().trace));
    } else {
        // A value within the range must pass silently, so even the common start of both messages
        // is looked for.
        EXPECT_FALSE(log.hasPrefix(kEngineTrace, "preference segment size"));
    }
}

// Both limits belong to the range: 65536 and 4194304 pass unchanged, while 65535 and 4194305 are
// moved to the nearer limit. Zero counts as too small and does not select the default, and the
// largest 64-bit value shows that the comparison is unsigned.
INSTANTIATE_TEST_SUITE_P(
    Table, SegmentClamp,
    ::testing::Values(
        SegmentCase{0, 0x10000,
                    "preference segment size (0) is less than the minimum value and hence setting "
                    "the minimum value (65536) now"},
        SegmentCase{0xFFFF, 0x10000, "preference segment size (65535) is less than"},
        SegmentCase{0x10000, 0x10000, nullptr}, SegmentCase{0x200000, 0x200000, nullptr},
        SegmentCase{0x400000, 0x400000, nullptr},
        SegmentCase{0x400001, 0x400000,
                    "preference segment size (4194305) is more than the maximum value and hence "
                    "setting the maximum value (4194304) now"},
        SegmentCase{UINT64_MAX, 0x400000, "preference segment size (18446744073709551615) is more"}));

// The outcome depends on three inputs, so the value the engine held before is part of the row.
struct ConnectionCase {
    uint8_t adaptive;
    uint64_t current;  // the engine's value before
    uint64_t given;
    uint64_t expected;
};

void PrintTo(const ConnectionCase& c, std::ostream* os) {
    *os << "adaptive " << int(c.adaptive) << " current " << c.current << " given " << c.given;
}

class ConnectionClamp : public ::testing::TestWithParam<ConnectionCase> {};

TEST_P(ConnectionClamp, TakesInRangeValuesOnly) {
    testing::EngineLogLines log;
    EnginePreference engine;
    // Set directly, bypassing the limits, so that a value kept from before can be told from the
    // default of 12.
    engine.preference.connectionCount = GetParam().current;
    DownloadPreference pref;
    pref.useAdaptiveAlgorithm = GetParam().adaptive;
    pref.connectionCount = GetParam().given;
    engine.applyPreference(pref);
    EXPECT_EQ(engine.preference.connectionCount, GetParam().expected);
    // The line depends on the flag alone: it is written for a count in range and for one out of
    // range.
    EXPECT_EQ(log.has(kEngineInfo, "Using New Adaptive Algorithm"), GetParam().adaptive != 0);
}

// With the adaptive algorithm 1 to 50 are accepted and anything else becomes 40. Without it 1 to
// 15 are accepted and anything else leaves the current value: given 16, an engine at 12 stays at
// 12 and one at 7 stays at 7.
INSTANTIATE_TEST_SUITE_P(Table, ConnectionClamp,
                         ::testing::Values(ConnectionCase{1, 12, 0, 40}, ConnectionCase{1, 12, 51, 40},
                                           ConnectionCase{1, 12, 1, 1}, ConnectionCase{1, 12, 50, 50},
                                           ConnectionCase{0, 12, 0, 12}, ConnectionCase{0, 12, 16, 12},
                                           ConnectionCase{0, 7, 16, 7}, ConnectionCase{0, 12, 1, 1},
                                           ConnectionCase{0, 12, 15, 15}));

TEST(EnginePreference, EmptyCredentialsNeverClearEarlierOnes) {
    EnginePreference engine;
    DownloadPreference first;
    first.proxyUserName = "DOMAIN\\user";
    first.proxyPassword = "p1";
    first.serverUserName = "s";
    first.serverPassword = "p2";
    engine.applyPreference(first);
    DownloadPreference second;
    // Only this field is filled in the second record. It replaces p2, while the three empty ones
    // leave the earlier values alone.
    second.serverPassword = "p3";
    engine.applyPreference(second);
    EXPECT_EQ(engine.preference.proxyUserName, "DOMAIN\\user");
    EXPECT_EQ(engine.preference.proxyPassword, "p1");
    EXPECT_EQ(engine.preference.serverUserName, "s");
    EXPECT_EQ(engine.preference.serverPassword, "p3");
}

TEST(EnginePreference, HeadersMergeUnlessReplaced) {
    EnginePreference engine;
    DownloadPreference first;
    // Given out of order on purpose, since the merged list is expected sorted by name.
    first.extraHeaders = {{"Y", "1"}, {"A", "0"}};
    engine.applyPreference(first);

    DownloadPreference merge;
    merge.extraHeaders = {{"X", "2"}, {"A", "3"}};
    engine.applyPreference(merge);
    // A was 0 and takes the newer value 3, X is added and Y stays from the first call, all in
    // order of name.
    EXPECT_EQ(engine.requestHeaders, (std::vector<HTTPHeader>{{"A", "3"}, {"X", "2"}, {"Y", "1"}}));

    DownloadPreference replace;
    replace.replaceExtraHeaders = 1;
    replace.extraHeaders = {{"Z", "9"}};
    engine.applyPreference(replace);
    EXPECT_EQ(engine.requestHeaders, (std::vector<HTTPHeader>{{"Z", "9"}}));

    DownloadPreference clear;
    // With the replace flag an empty list is taken literally and removes the earlier headers,
    // which is how a caller gets rid of them.
    clear.replaceExtraHeaders = 1;
    engine.applyPreference(clear);
    EXPECT_TRUE(engine.requestHeaders.empty());
}

TEST(EnginePreference, CopiesThePlainFields) {
    EnginePreference engine;
    DownloadPreference pref;
    pref.GreyfinDownload = 1;
    pref.tailSegmentsFirst = 1;
    pref.urlAlreadyEscaped = 1;
    pref.greyfinReadSize = 4096;
    // This and the next value have all their low 32 bits zero, so a copy through a 32-bit type
    // would give 0 and be caught.
    pref.startAddress = 5ull << 32;
    pref.bytesToDownload = 3ull << 32;
    pref.isSingleStreamFileDownload = 1;
    pref.addCompressionHeader = 0;
    pref.noRetryOnSpecificHttpErrors = 1;
    pref.maxRetryAfterValue = 7;
    engine.applyPreference(pref);
    EXPECT_EQ(engine.preference.GreyfinDownload, 1);
    EXPECT_EQ(engine.preference.tailSegmentsFirst, 1);
    EXPECT_EQ(engine.preference.urlAlreadyEscaped, 1);
    EXPECT_EQ(engine.preference.greyfinReadSize, 4096u);
    EXPECT_EQ(engine.preference.startAddress, 5ull << 32);
    EXPECT_EQ(engine.preference.bytesToDownload, 3ull << 32);
    EXPECT_EQ(engine.preference.isSingleStreamFileDownload, 1);
    EXPECT_EQ(engine.preference.addCompressionHeader, 0);
    EXPECT_EQ(engine.preference.noRetryOnSpecificHttpErrors, 1);
    EXPECT_EQ(engine.preference.maxRetryAfterValue, 7u);
    // The working copies are set when a run is prepared, not here.
    EXPECT_EQ(engine.noRetryOnSpecificHttpErrors, 0);
    EXPECT_EQ(engine.maxRetryAfterValue, 60u);
}

// The expected parts of one URL. The path carries no leading slash in the ordinary forms, and
// scheme is 1 for https and 0 otherwise.
struct UrlCase {
    const char* url;
    const char* host;
    const char* path;
    uint64_t port;
    int32_t scheme;
    const char* fileName;
};

void PrintTo(const UrlCase& c, std::ostream* os) {
    *os << c.url;
}

class InputUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(InputUrl, SplitsHostPortPathAndName) {
    EnginePreference engine;
    DownloadInput input;
    input.serverfullpath = GetParam().url;
    input.targetFileName = "given.bin";  // so that every URL is accepted
    ASSERT_TRUE(engine.interpretInput(input));
    EXPECT_EQ(engine.host, GetParam().host);
    EXPECT_EQ(engine.path, GetParam().path);
    EXPECT_EQ(engine.port, GetParam().port);
    EXPECT_EQ(engine.scheme, GetParam().scheme);
    // The given target name hides the one from the URL in engine.fileName, so the URL's name is
    // worked out here from the split path.
    UrlParts parts = splitUrl(GetParam().url);
    // Takes what follows the last slash, or the whole path if there is none: in "dir/file.zip" the
    // slash is at 3, so the name starts at 4. A path that ends in a slash gives an empty name.
    std::string name =
        parts.path.substr(parts.path.rfind('/') == std::string::npos ? 0 : parts.path.rfind('/') + 1);
    EXPECT_EQ(name, GetParam().fileName);
}

// Without a port the default is 443 for https and 80 otherwise. The scheme is matched as written,
// so HTTPS in capitals counts as 0 with port 80. A port that is not a number gives 0, not the
// default. Colons inside the brackets of an IPv6 address do not start a port, and the brackets
// stay in the host.
INSTANTIATE_TEST_SUITE_P(
    Table, InputUrl,
    ::testing::Values(UrlCase{"https://host:8443/dir/file.zip", "host", "dir/file.zip", 8443, 1, "file.zip"},
                      UrlCase{"HTTPS://host/dir/file.zip", "host", "dir/file.zip", 80, 0, "file.zip"},
                      UrlCase{"HTTPS://host:444/f", "host", "f", 444, 0, "f"},
                      UrlCase{"https://cdn.example/a/b/c.pkg", "cdn.example", "a/b/c.pkg", 443, 1, "c.pkg"},
                      UrlCase{"http://h/x.bin", "h", "x.bin", 80, 0, "x.bin"},
                      UrlCase{"host/path/f.bin", "host", "path/f.bin", 80, 0, "f.bin"},
                      UrlCase{"host:81", "host", "", 81, 0, ""}, UrlCase{"https://", "https", "/", 0, 0, ""},
                      UrlCase{"https://h:abc/f", "h", "f", 0, 1, "f"},
                      UrlCase{"http://[::1]:8080/f", "[::1]", "f", 8080, 0, "f"},
                      UrlCase{"http://[::1]/f", "[::1]", "f", 80, 0, "f"},
                      UrlCase{"https://h/dir/", "h", "dir/", 443, 1, ""}));

TEST(EnginePreference, InterpretInputDerivesNames) {
    EnginePreference engine;
    DownloadInput input;
    input.serverfullpath = "https://host:8443/dir/file.zip";
    input.targetDirectory = "/tmp/work";
    input.keepResumeFile = 0;
    input.adaptiveThreadActivation = 0;
    ASSERT_TRUE(engine.interpretInput(input));
    EXPECT_EQ(engine.fileName, "file.zip");
    // The suffix is added to the whole name, so the original extension remains in the temporary
    // one.
    EXPECT_EQ(engine.temporaryFileName, "file.zip.okmdownload");
    // A slash is added to the directory, so that a file name can be appended directly.
    EXPECT_EQ(engine.targetDirectoryPath, "/tmp/work/");
    EXPECT_EQ(engine.serverfullpath, input.serverfullpath);
    // The input names no agent, so the default is used; the next test gives one and gets it back.
    EXPECT_EQ(engine.userAgent, "Lumaris");
    EXPECT_EQ(engine.keepResumeFile, 0);
    EXPECT_EQ(engine.adaptiveThreadActivation, 0);
    EXPECT_TRUE(engine.headCallPath.empty());
}

TEST(EnginePreference, TargetFileNameReplacesTheUrlName) {
    EnginePreference engine;
    DownloadInput input;
    input.serverfullpath = "https://h/dir/";
    input.targetFileName = "a.bin";
    input.userAgent = "Agent/1";
    ASSERT_TRUE(engine.interpretInput(input));
    EXPECT_EQ(engine.fileName, "a.bin");
    EXPECT_EQ(engine.temporaryFileName, "a.bin.okmdownload");
    // An empty directory stays empty. Adding the slash here as well would turn it into the root
    // folder.
    EXPECT_EQ(engine.targetDirectoryPath, "");
    EXPECT_EQ(engine.userAgent, "Agent/1");
}

TEST(EnginePreference, RefusesAnInputWithoutUrlOrName) {
    testing::EngineLogLines log;
    EnginePreference engine;
    DownloadInput input;
    // The URL is required even before a name is looked for, and its absence is logged as an error.
    EXPECT_FALSE(engine.interpretInput(input));
    EXPECT_TRUE(log.has(kEngineError, "ERROR: serverfullpath is empty in input structure of DLE"));

    // The same URL is accepted in the test above, where a target name is given. Here nothing
    // follows the last slash, so no name can be derived, and this refusal is logged at trace
    // level.
    input.serverfullpath = "https://h/dir/";
    EXPECT_FALSE(engine.interpretInput(input));
    EXPECT_TRUE(
        log.has(kEngineTrace,
                "target file name is not specified and no file name is detected in the url passed to GDE - "
                "https://h/dir/"));
}

TEST(EnginePreference, HeadCallUrlGivesItsPath) {
    testing::EngineLogLines log;
    EnginePreference engine;
    DownloadInput input;
    input.serverfullpath = "https://h/f.zip";
    input.serverfullpathForHeadCall = "https://other:9/meta/f.zip?x=1";
    ASSERT_TRUE(engine.interpretInput(input));
    // The query belongs to the path and is kept, while the host and port of this URL do not appear
    // in it.
    EXPECT_EQ(engine.headCallPath, "meta/f.zip?x=1");
    EXPECT_EQ(engine.serverfullpathForHeadCall, input.serverfullpathForHeadCall);
    EXPECT_TRUE(log.has(kEngineInfo, "INFO: serverfullpathForHeadCall is set in input structure of DLE"));
}

TEST(EnginePreference, InputPreferenceIsAppliedFirst) {
    EnginePreference engine;
    DownloadInput input;
    input.serverfullpath = "";
    input.preference.segmentSize = 1;
    // A refused input still leaves its mark: the segment size of 1 has already been raised to the
    // minimum and stored when the empty URL is found.
    EXPECT_FALSE(engine.interpretInput(input));
    EXPECT_EQ(engine.preference.segmentSize, kMinSegmentSize);
}

}  // namespace
}  // namespace gde
