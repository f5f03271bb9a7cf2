/*
 * Drives HttpCommunicator through real HTTP exchanges with a local fixture server and checks what
 * it delivers, how it classes failures and which requests reach the wire. A test scripts the
 * server's answers, binds a fresh communicator to a URL, arms a transfer or sends a HEAD, and
 * reads until the status is no longer kReadMoreData. Queued answers are used up first, one per
 * request, and then the file served at the same path answers. The fixture's preference, proxy
 * holder and communicator are shared by the helpers, so Bind has to come before ReadAll. Request
 * logs and connection counts show reuse and retries that the returned bytes alone would hide.
 */
#include "download/engine/HttpCommunicator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <thread>

#include "download/engine/EngineLog.h"
#include "download/engine/tests/TestSupport.h"
#include "foundation/StringUtils.h"
#include "platform/http/SharedCookies.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/TestPki.h"
#include "testing/support/ProfileScope.h"

namespace gde::DLEHTTPCommunicator {
namespace {

using lumaris::testing::Answer;
using lumaris::testing::FileAnswer;
using lumaris::testing::FileOptions;
using lumaris::testing::FixtureServer;
using lumaris::testing::LoggedRequest;
using lumaris::testing::TestPki;
using namespace std::chrono_literals;

// Makes letters whose value depends on their position, so bytes from a wrong offset rarely compare
// equal. Within a block of 251 bytes the letters repeat every 26, and i / 251 shifts each new
// block: index 0 gives 'a', 1 gives 'h', 26 gives 'a' again, and 251 gives 'q' where the unshifted
// sequence would give 'p'. The whole sequence repeats after 251 * 13 = 3263 bytes.
std::string Pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

// Starts from the default timings and overrides three of them. With passes of 100ms a read that
// gets no data comes back after about a second, which keeps the tests quick, while the probe limit
// of 10s is long enough not to end an attempt that the local server answers at once.
CommunicatorTimings FastTimings() {
    CommunicatorTimings timings;
    timings.waitPass = 100ms;
    timings.probeAttemptLimit = 10s;
    timings.stopWaitLimit = 3000ms;
    return timings;
}

// The answer to a request of range (a Range value) that stops after sent body bytes.
Answer CutRange(const std::string& content, const std::string& range, size_t sent) {
    // The answer is built for the full range first and only then limited, so its headers still
    // promise everything: "bytes=0-3999" with sent = 2500 announces 4000 bytes and delivers 2500.
    LoggedRequest request;
    request.range = range;
    Answer answer = FileAnswer(content, request);
    answer.sendBytes = sent;
    return answer;
}

// A communicator bound to a download of one URL, with a fixture server playing the origin.
class CommunicatorTest : public ::testing::Test {
protected:
    // Runs after each test body, while the fixture's members, the communicator among them, still
    // exist.
    void TearDown() override { closeEngineLog(); }

    // Binds the preference to url; the communicator is made afresh.
    HttpCommunicator& Bind(const std::string& url, DownloadPreference client = {}) {
        // EXPECT_TRUE is used for the parsing because googletest's ASSERT macros need a function
        // that returns void. Binding again replaces the communicator, so a reference from an
        // earlier call must not be used afterwards.
        DownloadInput input;
        input.serverfullpath = url;
        input.preference = client;
        EXPECT_TRUE(preference_.interpretInput(input));
        holder_.preference = &preference_;
        comm_ = std::make_unique<HttpCommunicator>();
        comm_->setTimings(FastTimings());
        comm_->initialize(holder_, preference_);
        return *comm_;
    }

    // Reads until the transfer ends; returns the last status and appends the bytes.
    ReadStatus ReadAll(std::string& out, uint64_t chunk = 4096) {
        // At most 1000 reads are made, so a transfer that never ends shows up as kReadMoreData
        // instead of hanging the test. The bound also limits the size: with chunk = 1000 no more
        // than 1000000 bytes can be collected. Bytes that come with a failing read are kept too,
        // which lets callers check how much arrived before a break.
        std::string buffer(chunk, '\0');
        for (int i = 0; i < 1000; ++i) {
            uint64_t n = 0;
            ReadStatus status = comm_->downloadRemainingData(buffer.data(), chunk, n);
            out.append(buffer.data(), n);
            if (status != kReadMoreData) return status;
        }
        return kReadMoreData;
    }

    // Members are destroyed in reverse order, so comm_ goes first, while the preference, the
    // holder and the server it was bound to are still alive. The profile scope comes first and so
    // covers the lifetime of all the others. Keep comm_ last when adding members.
    lumaris::testing::ProfileScope profile_{lumaris::testing::HttpProfileKeys()};
    FixtureServer server_;
    EnginePreference preference_;
    ProxyHolder holder_;
    std::unique_ptr<HttpCommunicator> comm_;
};

// One row of the URL table: the preference's fields as the engine would hold them and the exact
// URL they must produce. A scheme of 1 yields https and 0 yields http.
struct UrlCase {
    int32_t scheme;
    uint64_t port;
    const char* path;
    uint8_t escaped;
    const char* url;
};

// googletest finds this overload through the argument's namespace and uses it to describe a
// failing row. The escaped flag is not printed, so the two rows for "dir/a%20b c.zip" look the
// same here and differ by their index.
void PrintTo(const UrlCase& c, std::ostream* os) {
    *os << c.scheme << " " << c.port << " \"" << c.path << "\"";
}

class UrlTable : public ::testing::TestWithParam<UrlCase> {};

// Fills the preference directly rather than through interpretInput, which allows pairs such as
// http with port 443. The URL is read back after initialize, and no request is sent.
TEST_P(UrlTable, BuildsTheUrl) {
    const UrlCase& c = GetParam();
    EnginePreference preference;
    preference.scheme = c.scheme;
    preference.port = c.port;
    preference.host = "cdn.lumaris.test";
    preference.path = c.path;
    preference.preference.urlAlreadyEscaped = c.escaped;
    ProxyHolder holder;
    HttpCommunicator comm;
    comm.initialize(holder, preference);
    EXPECT_EQ(comm.defaultUrl(), c.url);
}

// The port is left out only when it is the scheme's own: 443 is dropped for https but written for
// http. An unescaped path is decoded and then encoded again, so "a%20b c" becomes "a%20b%20c"
// rather than "a%2520b%20c", and "%2F" in the query comes out as "/". The query separators stay,
// while '#' becomes "%23" so that it cannot start a fragment. With the escaped flag set the path
// passes unchanged, even its space.
INSTANTIATE_TEST_SUITE_P(
    Urls, UrlTable,
    ::testing::Values(
        UrlCase{1, 443, "a/b.zip", 0, "https://cdn.lumaris.test/a/b.zip"},
        UrlCase{0, 443, "a/b.zip", 0, "http://cdn.lumaris.test:443/a/b.zip"},
        UrlCase{1, 80, "a/b.zip", 0, "https://cdn.lumaris.test:80/a/b.zip"},
        UrlCase{0, 80, "a/b.zip", 0, "http://cdn.lumaris.test/a/b.zip"},
        UrlCase{1, 8443, "", 0, "https://cdn.lumaris.test:8443/"},
        UrlCase{1, 443, "dir/a%20b c.zip", 0, "https://cdn.lumaris.test/dir/a%20b%20c.zip"},
        UrlCase{1, 443, "dir/a%20b c.zip", 1, "https://cdn.lumaris.test/dir/a%20b c.zip"},
        UrlCase{1, 443, "d/\xC3\xBC.bin?x=1&y=a%2Fb", 0, "https://cdn.lumaris.test/d/%C3%BC.bin?x=1&y=a/b"},
        UrlCase{1, 443, "100%25 sure#1.zip", 0, "https://cdn.lumaris.test/100%25%20sure%231.zip"},
        UrlCase{1, 443, "bad%FF name", 0, "https://cdn.lumaris.test/bad%FF%20name"}));

// Both ends of a range are inclusive, so 1000 to 200999 is 200000 bytes. At 4096 bytes a read this
// takes at least 49 reads, which checks that the pieces join without gaps or repeats.
TEST_F(CommunicatorTest, RangedGetDeliversExactlyTheRange) {
    const std::string content = Pattern(300000);
    server_.ServeFile("/pkg/file.bin", content);
    DownloadPreference client;
    client.extraHeaders = {{"X-Client", "lumaris"}};
    HttpCommunicator& comm = Bind(server_.Url("/pkg/file.bin"), client);
    ASSERT_TRUE(comm.initHttpDownload(1000, 200999));
    std::string got;
    EXPECT_EQ(ReadAll(got), kReadComplete);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 200000 characters.
    EXPECT_TRUE(got == content.substr(1000, 200000));
    auto log = server_.Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].range, "bytes=1000-200999");
    EXPECT_EQ(log[0].Header("User-Agent"), "Lumaris");
    EXPECT_EQ(log[0].Header("X-Client"), "lumaris");
    EXPECT_EQ(comm.getErrorInfo().errorClass, ERROR_NONE_CLASS);
}

// One request for consecutive ranges: each range's reads complete at its end, the next range reads
// on from the same answer; a range elsewhere drops the rest of it and asks anew.
TEST_F(CommunicatorTest, ConsecutiveRangesAreReadFromOneRequest) {
    const std::string content = Pattern(300000);
    server_.ServeFile("/f", content);
    HttpCommunicator& comm = Bind(server_.Url("/f"));
    // The third argument is the last byte to ask the server for, beyond the end of the range being
    // read. The request therefore covers 0-249999 while the reads complete at 99999, leaving
    // 150000 bytes of the answer for later ranges.
    ASSERT_TRUE(comm.initHttpDownload(0, 99999, 249999));
    std::string first;
    // 65536 does not divide 100000, so the buffer has room left when the range ends. The read has
    // to stop at byte 99999 even though the answer goes on, or the first bytes of the next range
    // would be lost.
    EXPECT_EQ(ReadAll(first, 65536), kReadComplete);
    EXPECT_TRUE(first == content.substr(0, 100000));
    // A read after a finished range brings nothing.
    char byte = 0;
    // Starts at a nonzero value to show that the failing read sets the count itself.
    uint64_t n = 9;
    EXPECT_EQ(comm.downloadRemainingData(&byte, 1, n), kReadError);
    EXPECT_EQ(n, 0u);
    // Starts exactly where the previous range ended and lies within what was requested, so no new
    // request is needed. Reads of 7000 bytes again end unevenly: fourteen full ones and a last
    // 2000.
    ASSERT_TRUE(comm.initHttpDownload(100000, 199999, 249999));
    std::string second;
    EXPECT_EQ(ReadAll(second, 7000), kReadComplete);
    EXPECT_TRUE(second == content.substr(100000, 100000));
    ASSERT_EQ(server_.RequestCount(), 1u);
    EXPECT_EQ(server_.Requests()[0].range, "bytes=0-249999");
    EXPECT_EQ(comm.getErrorInfo().errorClass, ERROR_NONE_CLASS);

    // Not the bytes that come next: a request of its own.
    ASSERT_TRUE(comm.initHttpDownload(260000, 269999));
    std::string elsewhere;
    EXPECT_EQ(ReadAll(elsewhere), kReadComplete);
    EXPECT_TRUE(elsewhere == content.substr(260000, 10000));
    ASSERT_EQ(server_.RequestCount(), 2u);
    EXPECT_EQ(server_.Requests()[1].range, "bytes=260000-269999");
    // Taken after the separate request has been read to its end, so the reuse checks below are
    // independent of how many connections the dropped answer cost.
    const size_t connections = server_.ConnectionCount();

    // The last range of an answer ends it: the next request goes on the same connection.
    ASSERT_TRUE(comm.initHttpDownload(0, 9, 19));
    std::string a;
    std::string b;
    EXPECT_EQ(ReadAll(a), kReadComplete);
    ASSERT_TRUE(comm.initHttpDownload(10, 19));
    EXPECT_EQ(ReadAll(b), kReadComplete);
    EXPECT_TRUE(a + b == content.substr(0, 20));
    ASSERT_TRUE(comm.initHttpDownload(20, 29));
    std::string c;
    EXPECT_EQ(ReadAll(c), kReadComplete);
    EXPECT_TRUE(c == content.substr(20, 10));
    EXPECT_EQ(server_.RequestCount(), 4u);
    EXPECT_EQ(server_.ConnectionCount(), connections);
}

// An answer that breaks off in the range after the one being read: that range's bytes complete it;
// the next range fails (when the break is seen while reading it) or is asked for anew (when it was
// seen before), and is then read whole from a request of its own.
TEST_F(CommunicatorTest, AnAnswerThatBrokeOffIsNotReadOn) {
    const std::string content = Pattern(5000);
    server_.ServeFile("/f", content);
    server_.Enqueue("/f", CutRange(content, "bytes=0-3999", 2500));
    HttpCommunicator& comm = Bind(server_.Url("/f"));
    // The first range needs 2000 of the 2500 bytes that are sent, so it completes whatever happens
    // later. At most 500 bytes are then left for the range from 2000 to 3999.
    ASSERT_TRUE(comm.initHttpDownload(0, 1999, 3999));
    std::string first;
    EXPECT_EQ(ReadAll(first), kReadComplete);
    EXPECT_TRUE(first == content.substr(0, 2000));
    ASSERT_TRUE(comm.initHttpDownload(2000, 3999));
    std::string second;
    // Both outcomes are accepted because it depends on timing whether the break is noticed before
    // or after the second range is armed. The partial bytes must be cleared before the retry,
    // since ReadAll appends. Either way the server sees two requests, and the second starts at
    // 2000.
    if (ReadAll(second) == kReadError) {
        EXPECT_EQ(comm.getErrorInfo().errorClass, ERROR_HTTP_CONNECTION_ERR);
        EXPECT_LE(second.size(), 500u);
        second.clear();
        ASSERT_TRUE(comm.initHttpDownload(2000, 3999));
        EXPECT_EQ(ReadAll(second), kReadComplete);
    }
    EXPECT_TRUE(second == content.substr(2000, 2000));
    ASSERT_EQ(server_.RequestCount(), 2u);
    EXPECT_EQ(server_.Requests()[1].range, "bytes=2000-3999");
}

TEST_F(CommunicatorTest, ReadWithoutAnyDataReturnsMoreDataWithNothing) {
    Answer late = Answer::Status(206, "ab").With("Content-Range", "bytes 0-1/2");
    // Longer than a single read waits with the fast timings, so the read returns before the answer
    // comes. Nothing arriving yet is not an error: the status asks the caller to read again, and
    // the count is set to 0.
    late.delay = 3s;
    server_.Enqueue("/late", late);
    HttpCommunicator& comm = Bind(server_.Url("/late"));
    ASSERT_TRUE(comm.initHttpDownload(0, 1));
    char buffer[16];
    uint64_t n = 99;
    EXPECT_EQ(comm.downloadRemainingData(buffer, sizeof buffer, n), kReadMoreData);
    EXPECT_EQ(n, 0u);
}

TEST_F(CommunicatorTest, TruncatedRangeIsAnErrorAndTheRetryIsANewRequest) {
    const std::string content = Pattern(5000);
    server_.ServeFile("/f", content);
    // The range is 4000 bytes and 1500 are sent. The queued answer serves the first request only,
    // so the retry reaches the whole file.
    server_.Enqueue("/f", CutRange(content, "bytes=100-4099", 1500));
    HttpCommunicator& comm = Bind(server_.Url("/f"));
    ASSERT_TRUE(comm.initHttpDownload(100, 4099));
    std::string got;
    EXPECT_EQ(ReadAll(got), kReadError);
    EXPECT_EQ(comm.getErrorInfo().errorClass, ERROR_HTTP_CONNECTION_ERR);
    // An upper bound rather than an exact size, because bytes that arrived just before the break
    // need not have been handed out. A caller must not count on getting all of them.
    EXPECT_LE(got.size(), 1500u);

    // The failed transfer is not resumed by itself: the caller arms the range again and reads it
    // from its first byte.
    ASSERT_TRUE(comm.initHttpDownload(100, 4099));
    std::string again;
    EXPECT_EQ(ReadAll(again), kReadComplete);
    EXPECT_TRUE(again == content.substr(100, 4000));
    EXPECT_EQ(server_.RequestCount(), 2u);
}

// The first answer is reset after 10 of its 4000 bytes and the second is dropped with no answer at
// all. Both must give the same class, and the count of two shows that neither request was silently
// repeated.
TEST_F(CommunicatorTest, ResetAndDropAreConnectionErrors) {
    Answer reset = Answer::Status(206, Pattern(4000)).With("Content-Range", "bytes 0-3999/4000");
    reset.sendBytes = 10;
    reset.ending = Answer::Ending::Reset;
    server_.Enqueue("/f", reset);
    server_.Enqueue("/f", Answer::Dropped());
    HttpCommunicator& comm = Bind(server_.Url("/f"));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(comm.initHttpDownload(0, 3999));
        std::string got;
        EXPECT_EQ(ReadAll(got), kReadError) << i;
        EXPECT_EQ(comm.getErrorInfo().errorClass, ERROR_HTTP_CONNECTION_ERR) << i;
    }
    EXPECT_EQ(server_.RequestCount(), 2u);
}

// An answer that does not match the requested range 100-199. An empty contentRange means that the
// header is left out.
struct BadRangeCase {
    const char* name;
    int status;
    const char* contentRange;
    size_t bodySize;
};

void PrintTo(const BadRangeCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds the parameter to a fixture that already derives from ::testing::Test;
// TestWithParam would bring in a second Test base.
class BadRangeTest : public CommunicatorTest, public ::testing::WithParamInterface<BadRangeCase> {};

TEST_P(BadRangeTest, IsNeverAGoodSegment) {
    const BadRangeCase& c = GetParam();
    Answer answer = Answer::Status(c.status, Pattern(c.bodySize));
    if (*c.contentRange) answer.With("Content-Range", c.contentRange);
    server_.Enqueue("/f", answer);
    HttpCommunicator& comm = Bind(server_.Url("/f"));
    // Arming succeeds because the answer is judged while reading. The mismatch then has to be
    // found before a single byte is handed out, since a caller could already have written those
    // bytes at the wrong place in its file. The error code carries the HTTP status even when that
    // is 200 or 206.
    ASSERT_TRUE(comm.initHttpDownload(100, 199));
    std::string got;
    EXPECT_EQ(ReadAll(got), kReadError);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(comm.getErrorInfo().errorClass, ERROR_HTTP_INTERMITTENT);
    EXPECT_EQ(comm.getErrorInfo().errorCode, c.status);
}

// The requested range is 100 bytes long. A right length does not excuse a wrong position, as in
// "bytes 0-99/1000", nor does a right Content-Range excuse a wrong length, as with a body of 150
// bytes. The names become part of the test names, so they may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(Answers, BadRangeTest,
                         ::testing::Values(BadRangeCase{"WholeFileInstead", 200, "", 1000},
                                           BadRangeCase{"OtherRange", 206, "bytes 0-99/1000", 100},
                                           BadRangeCase{"LongerRange", 206, "bytes 100-299/1000", 200},
                                           BadRangeCase{"RangeRightLengthWrong", 206, "bytes 100-199/1000",
                                                        150},
                                           BadRangeCase{"NoContentRange", 206, "", 100},
                                           BadRangeCase{"GarbledContentRange", 206, "bytes 100/1000", 100}),
                         [](const auto& info) { return std::string(info.param.name); });

// A status with the two preference flags that influence its class, and the error expected from
// them. An empty retryAfter means that no such header is sent.
struct StatusCase {
    int status;
    const char* retryAfter;
    uint8_t singleStream;
    uint8_t noRetry;
    uint32_t errorClass;
    uint64_t retryAfterSeconds;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.status << " single " << int(c.singleStream) << " noRetry " << int(c.noRetry);
}

class StatusTest : public CommunicatorTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTest, ReachesItsErrorClass) {
    const StatusCase& c = GetParam();
    // "error page" is 10 bytes, exactly the length of the range 0-9 asked for below, so the length
    // alone cannot give the answer away: the status has to decide.
    Answer answer = Answer::Status(c.status, "error page");
    if (*c.retryAfter) answer.With("Retry-After", c.retryAfter);
    server_.Route("/f", [answer](const LoggedRequest&) { return answer; });
    HttpCommunicator& comm = Bind(server_.Url("/f"));
    // Set after Bind, so the expected classes depend on the communicator seeing changes made to
    // the preference after initialize.
    preference_.singleStream = c.singleStream;
    preference_.noRetryOnSpecificHttpErrors = c.noRetry;
    ASSERT_TRUE(comm.initHttpDownload(0, 9));
    std::string got;
    EXPECT_EQ(ReadAll(got), kReadError);
    EXPECT_TRUE(got.empty());
    TransferErrorInfo error = comm.getErrorInfo();
    EXPECT_EQ(error.errorClass, c.errorClass);
    EXPECT_EQ(error.errorCode, c.status);
    EXPECT_EQ(error.retryAfterSeconds, c.retryAfterSeconds);
    EXPECT_EQ(comm.statusCode(), static_cast<uint32_t>(c.status));
}

// Retry-After counts only for a single stream: 503 with "30" is intermittent with 0 seconds
// otherwise, and a backoff of 30 seconds with it. A wait of 120 seconds turns the error fatal but
// is still reported. 429 with "7" backs off for a single stream and is fatal without it, and
// noRetry makes a 503 fatal.
INSTANTIATE_TEST_SUITE_P(Statuses, StatusTest,
                         ::testing::Values(StatusCase{404, "", 0, 0, ERROR_HTTP_NOT_FOUND, 0},
                                           StatusCase{401, "", 0, 0, ERROR_HTTP_AUTHENTICATION, 0},
                                           StatusCase{500, "", 0, 0, ERROR_HTTP_FATAL, 0},
                                           StatusCase{304, "", 0, 0, ERROR_HTTP_FATAL, 0},
                                           StatusCase{412, "", 1, 0, ERROR_HTTP_FATAL, 0},
                                           StatusCase{503, "30", 0, 0, ERROR_HTTP_INTERMITTENT, 0},
                                           StatusCase{503, "30", 1, 0, http_backoff_error, 30},
                                           StatusCase{503, "120", 1, 0, ERROR_HTTP_FATAL, 120},
                                           StatusCase{503, "", 1, 1, ERROR_HTTP_FATAL, 0},
                                           StatusCase{429, "7", 1, 0, http_backoff_error, 7},
                                           StatusCase{429, "7", 0, 0, ERROR_HTTP_FATAL, 0},
                                           StatusCase{408, "", 0, 0, http_timeout_error, 0},
                                           StatusCase{407, "", 0, 0, ERROR_HTTP_PROXY_AUTHENTICATION_REQUIRED,
                                                      0}));

TEST_F(CommunicatorTest, WholeFileGet) {
    const std::string content = Pattern(70000);
    server_.ServeFile("/whole.bin", content);
    DownloadPreference client;
    client.extraHeaders = {{"Accept-Encoding", "gzip"}};
    HttpCommunicator& comm = Bind(server_.Url("/whole.bin"), client);
    // Created before the transfer is armed so that it can catch the line logged while arming.
    testing::EngineLogLines log;
    ASSERT_TRUE(comm.initHttpDownloadWholeFile());
    EXPECT_TRUE(log.has(kEngineTrace, "Stream status 1"));
    std::string got;
    EXPECT_EQ(ReadAll(got, 1000), kReadComplete);
    EXPECT_TRUE(got == content);
    auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // No Range header may be sent for a whole file, since a server could then answer with partial
    // content. The caller's own Accept-Encoding goes out unchanged.
    EXPECT_EQ(requests[0].range, "");
    EXPECT_EQ(requests[0].Header("Accept-Encoding"), "gzip");
}

// The first answer announces 70000 bytes and ends after 30000, which is a connection error just as
// for a range. The second arrives complete but with the wrong status, so it must fail before any
// of its 10 bytes are delivered.
TEST_F(CommunicatorTest, WholeFileCutShortOrPartialIsAnError) {
    Answer cut = Answer::Status(200, Pattern(70000));
    cut.sendBytes = 30000;
    server_.Enqueue("/whole.bin", cut);
    server_.Enqueue("/whole.bin", Answer::Status(206, Pattern(10)).With("Content-Range", "bytes 0-9/70000"));
    HttpCommunicator& comm = Bind(server_.Url("/whole.bin"));
    ASSERT_TRUE(comm.initHttpDownloadWholeFile());
    std::string got;
    EXPECT_EQ(ReadAll(got, 1000), kReadError);
    EXPECT_EQ(comm.getErrorInfo().errorClass, ERROR_HTTP_CONNECTION_ERR);
    ASSERT_TRUE(comm.initHttpDownloadWholeFile());
    got.clear();
    EXPECT_EQ(ReadAll(got, 1000), kReadError);
    // Partial content answers no request for the whole file: a failed request, as any unlisted status.
    EXPECT_EQ(comm.getErrorInfo().errorClass, ERROR_HTTP_FATAL);
    EXPECT_EQ(comm.getErrorInfo().errorCode, 206);
    EXPECT_EQ(got, "");
    EXPECT_EQ(server_.RequestCount(), 2u);
}

TEST_F(CommunicatorTest, RemoteFileSizeAndEtag) {
    FileOptions options;
    options.etag = "\"etag-1\"";
    // The two files differ in size, so 123456 can only come from the bound URL.
    // createAndSendRequest takes a path of its own, without a leading slash, and asks the same
    // server for it.
    server_.ServeFile("/files/big.bin", Pattern(123456), options);
    server_.ServeFile("/head/big.bin", Pattern(654321), options);
    HttpCommunicator& comm = Bind(server_.Url("/files/big.bin"));
    uint64_t size = 0;
    ASSERT_TRUE(comm.getRemoteFileSize(size));
    EXPECT_EQ(size, 123456u);
    ASSERT_TRUE(comm.createAndSendRequest("head/big.bin"));
    std::string etag;
    comm.getResponseHeaderValue("ETag", etag);
    EXPECT_EQ(etag, "\"etag-1\"");
    // A header that is absent empties the output string, so a caller never mistakes an earlier
    // value for the answer's.
    std::string missing = "x";
    comm.getResponseHeaderValue("X-Missing", missing);
    EXPECT_EQ(missing, "");
    auto log = server_.Requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "HEAD");
    EXPECT_EQ(log[1].path, "/head/big.bin");
}

// Whether the HEAD was answered by the URL it was sent to: a redirect elsewhere (another server, or
// another path) leads to another URL's validators; one back to the same URL does not.
TEST_F(CommunicatorTest, TellsWhetherTheHeadWasAnsweredWhereItWasSent) {
    FixtureServer other;
    other.ServeFile("/files/big.bin", Pattern(100));
    server_.ServeFile("/files/big.bin", Pattern(100));
    server_.ServeFile("/files/moved.bin", Pattern(100));
    // The queued redirect is used once, and the HEAD that follows it to the same URL gets the
    // file. A route in its place would redirect forever.
    server_.Enqueue("/files/self.bin", Answer::Status(307).With("Location", server_.Url("/files/self.bin")));
    server_.ServeFile("/files/self.bin", Pattern(100));
    server_.Route("/files/away.bin", [&other](const LoggedRequest&) {
        return Answer::Status(307).With("Location", other.Url("/files/big.bin"));
    });
    server_.Route("/files/aside.bin", [this](const LoggedRequest&) {
        return Answer::Status(302).With("Location", server_.Url("/files/moved.bin"));
    });
    const struct {
        const char* path;
        bool whereSent;
    } cases[] = {
        {"/files/big.bin", true},
        {"/files/away.bin", false},
        {"/files/aside.bin", false},
        {"/files/self.bin", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HttpCommunicator& comm = Bind(server_.Url(c.path));
        uint64_t size = 0;
        ASSERT_TRUE(comm.getRemoteFileSize(size));
        // Every target is 100 bytes long, so the size is the same wherever the HEAD ends up and
        // only headAnsweredWhereSent tells the cases apart.
        EXPECT_EQ(size, 100u);
        EXPECT_EQ(comm.headAnsweredWhereSent(), c.whereSent);
    }
}

// Nothing is served at /files/real.bin, so a size of 777 proves that the HEAD went to the separate
// URL. Bind takes a single URL, which is why the input is built here.
TEST_F(CommunicatorTest, HeadCallPathIsUsedForTheSize) {
    server_.ServeFile("/alt/size.bin", Pattern(777));
    DownloadInput input;
    input.serverfullpath = server_.Url("/files/real.bin");
    input.serverfullpathForHeadCall = server_.Url("/alt/size.bin");
    ASSERT_TRUE(preference_.interpretInput(input));
    HttpCommunicator comm;
    comm.initialize(holder_, preference_);
    testing::EngineLogLines log;
    uint64_t size = 0;
    ASSERT_TRUE(comm.getRemoteFileSize(size));
    EXPECT_EQ(size, 777u);
    EXPECT_TRUE(log.has(kEngineInfo, "setting head call url as " + server_.Url("/alt/size.bin")));
}

// A HEAD answered with anything but a success fails, for the size and for the validators alike, and
// none of the answer's fields is read as the file's (a 304's or 412's ETag, date and length of 0).
TEST_F(CommunicatorTest, HeadAnsweredWithAnErrorFails) {
    struct Case {
        int status;
        uint32_t errorClass;
    };
    for (const Case c : {Case{404, ERROR_HTTP_NOT_FOUND}, Case{500, ERROR_HTTP_FATAL}, Case{304, ERROR_HTTP_FATAL},
                         Case{412, ERROR_HTTP_FATAL}, Case{201, ERROR_HTTP_FATAL}, Case{202, ERROR_HTTP_FATAL},
                         Case{203, ERROR_HTTP_FATAL}, Case{204, ERROR_HTTP_FATAL}, Case{205, ERROR_HTTP_FATAL},
                         Case{206, ERROR_HTTP_FATAL}}) {
        SCOPED_TRACE(c.status);
        // Builds a fresh answer for each of the two requests of a pass, one for the validators and
        // one for the size. Its length of 0 would look like an empty file if it were believed.
        const auto answer = [&c] {
            Answer a = Answer::Status(c.status).With("ETag", "\"stale\"");
            a.With("Last-Modified", "Tue, 03 Jun 2025 10:00:00 GMT");
            a.contentLength = 0;
            return a;
        };
        server_.Enqueue("/gone", answer());
        HttpCommunicator& comm = Bind(server_.Url("/gone"));
        EXPECT_FALSE(comm.createAndSendRequest("gone"));
        EXPECT_EQ(comm.getErrorInfo().errorClass, c.errorClass);
        EXPECT_EQ(comm.getErrorInfo().errorCode, c.status);
        // Filled beforehand so that an untouched string can be told from one that was emptied.
        std::string etag = "x", date = "x";
        comm.getResponseHeaderValue("ETag", etag);
        comm.getResponseHeaderValue("Last-Modified", date);
        EXPECT_EQ(etag, "");
        EXPECT_EQ(date, "");
        uint64_t size = 1;
        server_.Enqueue("/gone", answer());
        EXPECT_FALSE(comm.getRemoteFileSize(size));
        EXPECT_EQ(comm.getErrorInfo().errorClass, c.errorClass);
        // A failed size request leaves the caller's variable alone, unlike the header lookups,
        // which clear theirs.
        EXPECT_EQ(size, 1u);
    }
}

// The probe of the last two bytes is answered by their 206 (ranges honoured) or a 200 (ranges
// refused); any other success is a failed request, never "ranges refused": it says nothing of ranges.
TEST_F(CommunicatorTest, OnlyA206OrA200AnswersTheRangeProbe) {
    struct Case {
        int status;
        bool answered;  // the probe reads the answer, and ranges are refused
    };
    for (const Case c : {Case{200, true}, Case{201, false}, Case{202, false}, Case{203, false}, Case{204, false},
                         Case{205, false}, Case{304, false}}) {
        SCOPED_TRACE(c.status);
        // The HEAD succeeds in each pass, so the result depends on the probe's GET. The route is
        // set again for each case because the lambda refers to that pass's c. 204 and 304 get an
        // empty body, as HTTP allows them none.
        server_.Route("/p", [&c](const LoggedRequest& r) {
            if (r.method == "HEAD") return FileAnswer(Pattern(100), r);
            return Answer::Status(c.status, c.status == 204 || c.status == 304 ? "" : "hello");
        });
        HttpCommunicator& comm = Bind(server_.Url("/p"));
        EXPECT_FALSE(comm.checkByteRangeAcceptanceByServer(100, true));
        if (c.answered) {
            EXPECT_EQ(comm.getErrorInfo().errorClass, ERROR_HTTP_INTERMITTENT);
        } else {
            EXPECT_EQ(comm.getErrorInfo().errorClass, ERROR_HTTP_FATAL);
            EXPECT_EQ(comm.getErrorInfo().errorCode, c.status);
        }
    }
}

TEST_F(CommunicatorTest, FailedHeadLeavesNoEarlierHeaders) {
    FileOptions options;
    options.etag = "\"old\"";
    server_.ServeFile("/f", Pattern(10), options);
    HttpCommunicator& comm = Bind(server_.Url("/f"));
    ASSERT_TRUE(comm.createAndSendRequest("f"));
    std::string etag;
    comm.getResponseHeaderValue("ETag", etag);
    // Without a first answer that did carry the ETag, finding it empty later would prove nothing.
    ASSERT_EQ(etag, "\"old\"");
    // A kept-alive connection that dies unanswered is tried once more on a new one.
    server_.Enqueue("/f", {Answer::Dropped(), Answer::Dropped()});
    EXPECT_FALSE(comm.createAndSendRequest("f"));
    EXPECT_EQ(comm.getErrorInfo().errorClass, ERROR_HTTP_CONNECTION_ERR);
    comm.getResponseHeaderValue("ETag", etag);
    EXPECT_EQ(etag, "");
}

// Before initialize each call reports failure by its return value, with a class of its own, and
// sends nothing. The code 0 and the empty message show that neither HTTP nor the transport was
// involved.
TEST_F(CommunicatorTest, NotInitialised) {
    HttpCommunicator comm;
    uint64_t size = 0;
    EXPECT_FALSE(comm.getRemoteFileSize(size));
    EXPECT_EQ(comm.getErrorInfo().errorClass, ERROR_HTTP_NOT_INITIALIZED);
    EXPECT_EQ(comm.getErrorInfo().errorCode, 0);
    EXPECT_EQ(comm.getErrorInfo().message, "");
    EXPECT_FALSE(comm.initHttpDownload(0, 1));
    char buffer[4];
    uint64_t n = 0;
    EXPECT_EQ(comm.downloadRemainingData(buffer, sizeof buffer, n), kReadError);
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(CommunicatorTest, UnknownCaIsRefused) {
    // A certificate authority that the communicator has not been told about signs this server's
    // certificate.
    TestPki other({}, "Unknown CA");
    FixtureServer stranger(FixtureServer::Scheme::Https, &other);
    stranger.ServeFile("/f", Pattern(100));
    HttpCommunicator& comm = Bind(stranger.Url("/f"));
    uint64_t size = 0;
    EXPECT_FALSE(comm.getRemoteFileSize(size));
    EXPECT_EQ(comm.getErrorInfo().errorClass, ERROR_HTTP_FATAL);
    // No HTTP status exists yet when the handshake fails, so the code is libcurl's. The class is
    // fatal rather than a connection error, which keeps it apart from breaks that are worth
    // retrying.
    EXPECT_EQ(comm.getErrorInfo().errorCode, CURLE_PEER_FAILED_VERIFICATION);
    // Arming a transfer succeeds even here, and the refusal arrives with the reads. The server
    // logs no request because the handshake ends before one is sent.
    ASSERT_TRUE(comm.initHttpDownload(0, 9));
    std::string got;
    EXPECT_EQ(ReadAll(got), kReadError);
    EXPECT_EQ(comm.getErrorInfo().errorClass, ERROR_HTTP_FATAL);
    EXPECT_EQ(stranger.RequestCount(), 0u);
}

TEST_F(CommunicatorTest, CookiesAndRedirects) {
    // The cookies outlive a communicator, so they are cleared before the test to start from none
    // and after it to leave none for other tests.
    lumaris::platform::http::ClearSharedCookies();
    server_.Route("/old.bin", [&](const LoggedRequest&) {
        return Answer::Status(302)
            .With("Location", server_.Url("/new.bin"))
            .With("Set-Cookie", "edge=xyz; Path=/");
    });
    server_.ServeFile("/new.bin", Pattern(4321));
    HttpCommunicator& comm = Bind(server_.Url("/old.bin"));
    uint64_t size = 0;
    ASSERT_TRUE(comm.getRemoteFileSize(size));
    EXPECT_EQ(size, 4321u);
    ASSERT_TRUE(comm.initHttpDownload(0, 9));
    std::string got;
    EXPECT_EQ(ReadAll(got), kReadComplete);
    auto log = server_.RequestsFor("/new.bin");
    // The redirect is followed twice, first by the HEAD and then by the ranged GET. The cookie set
    // along the first redirect has to be on the GET, which shows that it is kept from one request
    // to the next.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].Header("Cookie"), "edge=xyz");
    lumaris::platform::http::ClearSharedCookies();
}

TEST_F(CommunicatorTest, ProbeSmallFilesNeedNoRangeRequest) {
    server_.ServeFile("/one", "x");
    HttpCommunicator& comm = Bind(server_.Url("/one"));
    testing::EngineLogLines log;
    // A file of one byte or none has no last two bytes to ask for, so support is assumed. The test
    // allows HEAD requests but no GET.
    EXPECT_TRUE(comm.checkByteRangeAcceptanceByServer(1, false));
    EXPECT_TRUE(comm.checkByteRangeAcceptanceByServer(0, false));
    EXPECT_TRUE(log.has(
        kEngineTrace,
        "Inside checkByteRangeAcceptanceByServer. File size is 1byte. Assuming byte range is supported"));
    for (const LoggedRequest& request : server_.Requests())
        EXPECT_EQ(request.method, "HEAD");
}

TEST_F(CommunicatorTest, ProbeAcceptsExactlyTheLastTwoBytes) {
    server_.ServeFile("/f", Pattern(10000));
    HttpCommunicator& comm = Bind(server_.Url("/f"));
    uint64_t size = 0;
    ASSERT_TRUE(comm.getRemoteFileSize(size));
    // The probe asks for size - 2 to size - 1, here 9998-9999. Such a small range tests the
    // server's handling without fetching the file.
    EXPECT_TRUE(comm.checkByteRangeAcceptanceByServer(size, false));
    auto log = server_.Requests();
    ASSERT_EQ(log.size(), 2u);  // the HEAD is reused
    EXPECT_EQ(log[1].range, "bytes=9998-9999");
}

TEST_F(CommunicatorTest, ProbeRefusesAServerThatIgnoresRanges) {
    FileOptions options;
    options.honourRanges = false;
    server_.ServeFile("/f", Pattern(10000), options);
    HttpCommunicator& comm = Bind(server_.Url("/f"));
    testing::EngineLogLines log;
    // A 200 with the whole file is a clear refusal, so one GET settles it. Only failed attempts
    // are repeated, as the next tests show.
    EXPECT_FALSE(comm.checkByteRangeAcceptanceByServer(10000, true));
    EXPECT_TRUE(
        log.has(kEngineWarn,
                "Status Code: 200 and Content-Length: 10000 does not match the criteria of byte range "
                "acceptance by server"));
    EXPECT_EQ(server_.RequestsFor("/f").size(), 2u);  // HEAD and one GET
}

TEST_F(CommunicatorTest, ProbeRetriesWithNewRequests) {
    server_.ServeFile("/f", Pattern(10000));
    server_.Enqueue("/f", Answer::Status(200));  // the HEAD
    // A 503 and a dropped connection say nothing about ranges, so the probe goes on. The queue is
    // then empty and the file answers: one HEAD and three GETs make four requests, each GET for
    // the same two bytes.
    server_.Enqueue("/f", {Answer::Status(503), Answer::Dropped()});
    HttpCommunicator& comm = Bind(server_.Url("/f"));
    EXPECT_TRUE(comm.checkByteRangeAcceptanceByServer(10000, true));
    auto log = server_.Requests();
    ASSERT_EQ(log.size(), 4u);
    for (size_t i = 1; i < log.size(); ++i)
        EXPECT_EQ(log[i].range, "bytes=9998-9999");
}

TEST_F(CommunicatorTest, ProbeGivesUpAfterFiveTwoByteRequests) {
    server_.Route("/f", [](const LoggedRequest& request) {
        return request.method == "HEAD" ? Answer::Status(200) : Answer::Status(503);
    });
    HttpCommunicator& comm = Bind(server_.Url("/f"));
    testing::EngineLogLines log;
    EXPECT_FALSE(comm.checkByteRangeAcceptanceByServer(10000, true));
    // One HEAD and five two-byte GETs. A change to the retry limit changes this number and the
    // logged text.
    EXPECT_EQ(server_.RequestCount(), 6u);
    EXPECT_TRUE(log.hasPrefix(kEngineWarn, "Byte-Range Call: Retry Count: 5 reached"));
}

TEST_F(CommunicatorTest, ProbeTimesOutWithoutAnswer) {
    // The first queued answer is for the HEAD, so the silent one meets the GET. It would be a
    // correct answer if it came in time.
    server_.Enqueue("/f", Answer::Status(200));
    Answer silent = Answer::Status(206, "ab").With("Content-Range", "bytes 9998-9999/10000");
    silent.delay = 30s;
    server_.Enqueue("/f", silent);
    HttpCommunicator& comm = Bind(server_.Url("/f"));
    CommunicatorTimings timings = FastTimings();
    timings.probeAttemptLimit = 1s;
    // Replaces the timings set by Bind and has to come before the probe starts. With one second
    // per attempt the probe must end well before the 30s delay is over, which the 20s bound
    // checks.
    comm.setTimings(timings);
    testing::EngineLogLines log;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(comm.checkByteRangeAcceptanceByServer(10000, true));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(
        log.has(kEngineError,
                "Inside checkByteRangeAcceptanceByServer. Two byte call timed-out. Breaking from the loop."));
}

TEST_F(CommunicatorTest, StopFromAnotherThreadEndsAReadPromptly) {
    Answer held = Answer::Status(206, Pattern(100000)).With("Content-Range", "bytes 0-99999/100000");
    held.sendBytes = 1000;
    // Sends 1000 of 100000 bytes and keeps the connection open, so a reader gets neither more data
    // nor an error until it is stopped.
    held.ending = Answer::Ending::Hold;
    held.holdFor = 60s;
    server_.Enqueue("/f", held);
    server_.ServeFile("/f", Pattern(100000));
    HttpCommunicator& comm = Bind(server_.Url("/f"));
    CommunicatorTimings slow = FastTimings();
    slow.waitPass = 10s;  // a read would otherwise wait 100 seconds
    comm.setTimings(slow);
    ASSERT_TRUE(comm.initHttpDownload(0, 99999));
    std::string first;
    std::vector<char> buffer(100000);
    uint64_t n = 0;
    // Read on this thread first, so the transfer is known to be under way before the second thread
    // takes over.
    ASSERT_EQ(comm.downloadRemainingData(buffer.data(), buffer.size(), n), kReadMoreData);
    // The reader shares buffer, which must outlive it and stay untouched until it finishes. The
    // future is declared after the buffer, and a std::async future waits in its destructor, so an
    // early return from the test cannot free the buffer under the reader.
    auto reader = std::async(std::launch::async, [&] {
        uint64_t count = 0;
        ReadStatus status = kReadMoreData;
        while (status == kReadMoreData)
            status = comm.downloadRemainingData(buffer.data(), buffer.size(), count);
        return status;
    });
    // Gives the reader time to be waiting inside a read. The 5s limits below are shorter than the
    // 10s pass, so they hold only if the stop interrupts the wait.
    std::this_thread::sleep_for(300ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(comm.stopDownload());
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), kReadError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(comm.stopDownload());  // a second stop returns at once

    // Armed again, the instance sends a new request.
    comm.setTimings(FastTimings());
    // A stopped communicator is made usable again by initialize. The second request then finds the
    // queue empty and gets the whole file.
    comm.initialize(holder_, preference_);
    ASSERT_TRUE(comm.initHttpDownload(0, 99999));
    std::string got;
    EXPECT_EQ(ReadAll(got), kReadComplete);
    EXPECT_EQ(got.size(), 100000u);
    EXPECT_EQ(server_.RequestCount(), 2u);
}

TEST_F(CommunicatorTest, StopEndsAHeadInProgress) {
    Answer slow = Answer::Status(200);
    slow.delay = 30s;
    server_.Enqueue("/f", slow);
    HttpCommunicator& comm = Bind(server_.Url("/f"));
    auto size = std::async(std::launch::async, [&] {
        uint64_t value = 0;
        return comm.getRemoteFileSize(value);
    });
    // Waits until the HEAD has reached the server, so the stop meets a request in progress and not
    // one still to be sent. The answer is held for 30s, so ending within 5s is due to the stop.
    ASSERT_TRUE(server_.WaitForRequests(1, 10s));
    auto start = std::chrono::steady_clock::now();
    comm.stopDownload();
    ASSERT_EQ(size.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(size.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A fixture server standing in for a proxy that never accepts the credentials.
TEST_F(CommunicatorTest, ProxyAuthenticationStormEndsInTheProxyClass) {
    FixtureServer proxy(FixtureServer::Scheme::Http);
    // A request through a proxy to a plain http URL carries the full URL, so the route is
    // registered under that and not under a path. The origin itself is never contacted.
    const std::string origin = "http://origin.lumaris.test/pkg/file.bin";
    proxy.Route(origin, [](const LoggedRequest&) {
        return Answer::Status(407, "denied").With("Proxy-Authenticate", "Basic realm=\"test\"");
    });
    Json::Value keys = lumaris::testing::HttpProfileKeys();
    // The profile names the proxy and the holder gets a manager. Both are in place before Bind,
    // which passes the holder to the communicator.
    lumaris::testing::SetProxy(keys, proxy.Origin());
    profile_.Update(keys);
    holder_.manager = std::make_shared<ProxyManager>();
    DownloadPreference client;
    client.proxyUserName = "CORP\\dave";
    client.proxyPassword = "pw";
    HttpCommunicator& comm = Bind(origin, client);
    ASSERT_TRUE(comm.initHttpDownload(0, 99));
    std::string got;
    EXPECT_EQ(ReadAll(got), kReadError);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(comm.getErrorInfo().errorClass, ERROR_HTTP_PROXY_AUTHENTICATION_REQUIRED);
    auto log = proxy.Requests();
    ASSERT_EQ(log.size(), 3u);  // the request and two credential passes
    std::string expected = "Basic ";
    // The encoded text must be added after "Basic " for the comparison to work. The domain is left
    // out of the credentials: "CORP\dave" with "pw" is sent as "dave:pw", which is 7 characters.
    OOBEUtils::utilEncodeDataInBase64("dave:pw", 7, expected);
    EXPECT_FALSE(log[0].HasHeader("Proxy-Authorization"));
    EXPECT_EQ(log[1].Header("Proxy-Authorization"), expected);
    EXPECT_EQ(log[2].Header("Proxy-Authorization"), expected);
    // The Host header names the origin even though the connection goes to the proxy.
    EXPECT_EQ(log[0].Header("Host"), "origin.lumaris.test");
}

// The profile names a proxy just as in the test before, but holder_.manager stays unset. The
// request must reach the file's server directly and leave the proxy's log empty.
TEST_F(CommunicatorTest, WithoutProxyManagerRequestsGoDirect) {
    FixtureServer proxy(FixtureServer::Scheme::Http);
    Json::Value keys = lumaris::testing::HttpProfileKeys();
    lumaris::testing::SetProxy(keys, proxy.Origin());
    profile_.Update(keys);
    server_.ServeFile("/f", Pattern(100));
    HttpCommunicator& comm = Bind(server_.Url("/f"));
    uint64_t size = 0;
    ASSERT_TRUE(comm.getRemoteFileSize(size));
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(proxy.RequestCount(), 0u);
}

}  // namespace
}  // namespace gde::DLEHTTPCommunicator
