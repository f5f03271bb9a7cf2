// Requests against local fixture servers: headers, bodies, statuses, transport errors, retries,
// cancellation, shutdown, proxies and certificates.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "signin/base/ZolPlatformErrorRegistry.h"
#include "signin/http/HttpRequest.h"
#include "signin/http/HttpRequestMac.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/SquidProxy.h"
#include "testing/fixtures/TestPki.h"
#include "testing/support/LoopbackPort.h"
#include "testing/support/ProfileScope.h"

namespace {

using namespace orvex::zol::internal;
using namespace std::chrono_literals;
using lumaris::testing::Answer;
using lumaris::testing::FixtureServer;
using lumaris::testing::HttpProfileKeys;
using lumaris::testing::ProfileScope;

// A one-shot latch.
class Latch {
public:
    // The flag changes under the mutex, so a waiter cannot test it, find it false and then miss
    // the notification before it sleeps. It is never cleared: a Wait that comes after Open returns
    // at once.
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Gives the last value of the flag, so false means that the time passed with the latch still
    // closed.
    bool Wait(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

class RequestRun : public ::testing::Test {
protected:
    // These settings outlive the request objects, so they are put back after each test. A shutdown
    // left on would have the next test's sends refused as cancelled, and an observer left in place
    // would write to local variables that are gone.
    void TearDown() override {
        HttpRequest::ResetShutdown();
        testhooks::SetBackoffUnit(std::chrono::seconds(1));
        testhooks::SetBackoffObserver({});
    }

    // Without a retry count there is a single attempt, so a test that says nothing about retries
    // sees the result of that one.
    HttpRequestStatus Send(HttpRequest& request, HttpRestResponseData& response, uint32_t timeout = 10,
                           uint32_t retries = 0) {
        return request.SendHttpRequestSync(response, timeout, retries);
    }
    // Nothing is expected to listen on the port, so the connection is refused quickly instead of
    // running into the time-out.
    std::string ClosedPortUrl() {
        return "http://127.0.0.1:" + std::to_string(lumaris::testing::UnusedLoopbackPort()) + "/x";
    }

    // A member of the fixture, so the profile is in force before a test body makes its first
    // request; the proxy test updates it later.
    ProfileScope profile_{HttpProfileKeys()};
};

TEST_F(RequestRun, PostSendsTheHeaderMapQueryAndBody) {
    FixtureServer server;
    server.Enqueue("/p", Answer::Status(200, R"({"ok":true})").With("X-Z", "3").With("X-A", "1"));
    // The map holds the awkward input: a Content-Length that does not fit the body, two names that
    // differ only in case, an empty name, and a value that is not valid UTF-8.
    auto request = HttpRestConnectorForPost(server.Url("/p"),
                                            {{"X-Client", "one"}, {"Content-Length", "999"}, {"x-client", "two"},
                                             {"", "nameless"}, {"X-Bad", "\xff\xfe"}},
                                            {{"a", "1"}, {"b", "x y"}}, "k=v&w=1");
    HttpRestResponseData response;
    EXPECT_EQ(Send(*request, response), HTTP_REQUEST_SUCCESS);
    EXPECT_EQ(response.status, HTTP_REQUEST_SUCCESS);
    EXPECT_EQ(response.httpCode, 200);
    EXPECT_EQ(response.body, R"({"ok":true})");
    // The connector was not asked for a copy here. The GET test passes true as the last argument
    // and finds bodyCopy equal to body.
    EXPECT_TRUE(response.bodyCopy.empty());
    EXPECT_TRUE(response.errors.Empty());
    // Response headers as they arrived.
    std::vector<std::string> names;
    for (const auto& [name, value] : response.headers)
        if (name.rfind("X-", 0) == 0) names.push_back(name + "=" + value);
    // The server was given X-Z before X-A, so this also pins the order in which the response
    // headers are walked: A comes before Z.
    EXPECT_EQ(names, (std::vector<std::string>{"X-A=1", "X-Z=3"}));

    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].query, "a=1&b=x+y");
    EXPECT_EQ(seen[0].body, "k=v&w=1");
    // The length of the real body, k=v&w=1, and not the 999 from the caller's map.
    EXPECT_EQ(seen[0].Header("Content-Length"), "7");
    EXPECT_EQ(seen[0].Header("X-Client"), "two");
    // Both spellings are counted over the whole list, since the two entries must leave as one
    // field, holding the value of the one given last.
    size_t clientFields = 0;
    for (const auto& [name, value] : seen[0].headers)
        if (name == "X-Client" || name == "x-client") ++clientFields;
    EXPECT_EQ(clientFields, 1u);
    EXPECT_FALSE(seen[0].HasHeader("X-Bad"));
    EXPECT_EQ(request->GetResponse().httpCode, 200);
}

TEST_F(RequestRun, GetAndDeleteSendAnEmptyBody) {
    FixtureServer server;
    // The length is passed explicitly because the body has a zero byte in the middle; built from
    // the literal alone, the string would end after the first letter.
    server.Enqueue("/g", Answer::Status(200, std::string("a\0b", 3)));
    server.Enqueue("/d", Answer::Status(204));
    // With no body to send, a Content-Length of 5 passed on as it stands would leave the server
    // waiting for bytes that never come. The server must see 0.
    auto get = HttpRestConnectorForGet(server.Url("/g"), {{"Content-Length", "5"}}, {}, "", true);
    HttpRestResponseData got;
    EXPECT_EQ(Send(*get, got), HTTP_REQUEST_SUCCESS);
    EXPECT_EQ(got.body, std::string("a\0b", 3));
    EXPECT_EQ(got.bodyCopy, got.body);
    auto del = HttpRestConnectorForDelete(server.Url("/d"), {}, {});
    HttpRestResponseData deleted;
    EXPECT_EQ(Send(*del, deleted), HTTP_REQUEST_SUCCESS);
    EXPECT_EQ(deleted.httpCode, 204);
    EXPECT_TRUE(deleted.body.empty());
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].Header("Content-Length"), "0");
    EXPECT_EQ(seen[1].method, "DELETE");
    EXPECT_EQ(seen[1].Header("Content-Length"), "0");
    EXPECT_TRUE(seen[1].body.empty());
}

TEST_F(RequestRun, HttpStatusesBecomeRequestStatuses) {
    struct Case {
        int code;
        HttpRequestStatus status;
    };
    // 418 and 506 have no status of their own and fall back to that of their class, client or
    // server error. The 302 counts as a success, because an answer did arrive.
    const Case cases[] = {{500, HTTP_REQUEST_SERVER_ERROR}, {418, HTTP_REQUEST_CLIENT_ERROR},
                          {506, HTTP_REQUEST_SERVER_ERROR}, {404, HTTP_REQUEST_NOT_FOUND},
                          {429, HTTP_REQUEST_TOO_MANY_REQUESTS}, {503, HTTP_REQUEST_SERVER_ERROR},
                          {302, HTTP_REQUEST_SUCCESS}};
    FixtureServer server;
    for (const Case& c : cases) {
        server.Enqueue("/s", Answer::Status(c.code, "body " + std::to_string(c.code)).With("X-Code", "yes"));
        auto request = HttpRestConnectorForPost(server.Url("/s"), {}, {}, "");
        HttpRestResponseData response;
        // Two retries are allowed on purpose: if a 503 or a 429 were retried, the request count at
        // the end would exceed the seven cases.
        EXPECT_EQ(Send(*request, response, 10, 2), c.status) << c.code;
        EXPECT_EQ(response.httpCode, c.code);
        EXPECT_EQ(response.body, "body " + std::to_string(c.code));
        std::string value;
        // The server sent X-Code and the lookup asks for x-code, so the search must ignore case.
        EXPECT_TRUE(FindHeaderValue(response.headers, "x-code", value)) << c.code;
    }
    // None of them was retried (a 302 without Location is not followed).
    EXPECT_EQ(server.RequestCount(), std::size(cases));
}

TEST_F(RequestRun, AnswersPastTheCapFailAsNetworkErrors) {
    const size_t cap = HttpRequestMac::kMaxAnswerBytes;
    struct Case {
        const char* name;
        size_t size;       // body bytes held by the server
        bool chunked;      // no length: the cap is found while reading
        uint64_t declared;  // 0: the body's size
        bool refused;
    };
    // The limit itself still passes and one byte more does not, with or without a length. In the
    // last row ten bytes could never reach the cap, so the refusal has to come from the declared
    // length.
    const Case cases[] = {
        {"exactly the cap", cap, false, 0, false},
        {"one byte more", cap + 1, false, 0, true},
        {"one byte more without a length", cap + 1, true, 0, true},
        {"a declared GiB, little sent", 10, false, 1ull << 30, true},
    };
    FixtureServer server;
    for (const Case& c : cases) {
        Answer big = Answer::Status(200, std::string(c.size, ' '));
        big.chunked = c.chunked;
        big.chunkSize = 1 << 20;
        if (c.declared) big.contentLength = c.declared;
        server.Enqueue("/big", big);
        auto request = HttpRestConnectorForGet(server.Url("/big"), {}, {}, "", true);
        HttpRestResponseData response;
        // The server and its request count are shared by all rows, so each row looks only at the
        // difference.
        const size_t before = server.RequestCount();
        const HttpRequestStatus status = Send(*request, response, 30, 2);
        // The same answer would come again: it is not asked for twice.
        EXPECT_EQ(server.RequestCount() - before, 1u) << c.name;
        if (!c.refused) {
            EXPECT_EQ(status, HTTP_REQUEST_SUCCESS) << c.name;
            EXPECT_EQ(response.body.size(), c.size) << c.name;
            continue;
        }
        EXPECT_EQ(status, HTTP_REQUEST_NETWORK_ERROR) << c.name;
        // What was read before the cap was passed is not handed out as a cut-off body: both fields
        // stay empty.
        EXPECT_TRUE(response.body.empty()) << c.name;
        EXPECT_TRUE(response.bodyCopy.empty()) << c.name;
        ASSERT_EQ(response.errors.Entries().size(), 1u) << c.name;
        // -1103 is the URL loading system's code for data longer than the maximum. It tells this
        // refusal from a lost connection, which would be a network error too.
        EXPECT_EQ(response.errors.Entries()[0].osStatus, -1103) << c.name;
    }
}

TEST_F(RequestRun, RedirectsLeavingTheOriginAreNotFollowed) {
    FixtureServer server;
    FixtureServer other;  // another port: another origin
    // Answers on any path with a 200, so a redirect that was followed would show up as a normal
    // answer with this body.
    other.SetDefaultHandler([](const lumaris::testing::LoggedRequest&) { return Answer::Status(200, "stolen"); });
    server.Route("/home", [](const lumaris::testing::LoggedRequest&) { return Answer::Status(200, "home"); });
    struct Case {
        int code;
        bool elsewhere;
        int httpCode;  // of the answer handed out
    };
    // A redirect to the other port is handed out as it came, with its own code. The last row stays
    // on the same server and is followed, so the caller sees the 200 from /home.
    const Case cases[] = {{307, true, 307}, {302, true, 302}, {308, true, 308}, {307, false, 200}};
    for (const Case& c : cases) {
        other.ClearLog();
        server.Enqueue("/token", Answer::Status(c.code).With("Location", c.elsewhere ? other.Url("/token") : "/home"));
        // The header and the body both carry a credential. A client that follows a 307 or 308
        // repeats the method and the body, so both could reach the other origin.
        auto request = HttpRestConnectorForPost(server.Url("/token"), {{"Authorization", "Bearer b1"}}, {},
                                                "grant_type=device&device_token=dt1");
        HttpRestResponseData response;
        EXPECT_EQ(Send(*request, response, 10, 0), HTTP_REQUEST_SUCCESS) << c.code;
        EXPECT_EQ(response.httpCode, c.httpCode) << c.code;
        EXPECT_EQ(other.RequestCount(), 0u) << c.code << ": the other origin was contacted";
        if (!c.elsewhere) EXPECT_EQ(response.body, "home");
    }
}

TEST_F(RequestRun, ADripEndsWithinTheSendDeadline) {
    testhooks::SetBackoffUnit(std::chrono::microseconds(1000));
    FixtureServer server;
    // 2.5 bytes a second: above the 1 byte/s minimum, so only the time limits end it.
    server.Route("/drip", [](const lumaris::testing::LoggedRequest&) {
        // Left alone, 200 bytes at one per 400 ms would take 80 s, well past the 30 s the test
        // waits.
        Answer drip = Answer::Status(200, std::string(200, 'd'));
        drip.chunkSize = 1;
        drip.chunkDelay = 400ms;
        return drip;
    });
    auto request = HttpRestConnectorForPost(server.Url("/drip"), {}, {}, "");
    HttpRestResponseData response;
    auto done = std::async(std::launch::async, [&] { return Send(*request, response, 1, 2); });
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the send did not end within 30 s";
    EXPECT_EQ(done.get(), HTTP_REQUEST_TIMED_OUT);
    // A time-out of 1 s gives each attempt at most 3 s, and the whole send as long plus the back-off:
    // the third attempt never starts.
    EXPECT_LE(server.RequestCount(), 2u);
}

TEST_F(RequestRun, BasicChallengeGivesUnauthorized) {
    FixtureServer server;
    // The challenge ends as an ordinary answer: the caller gets the 401 itself next to the status,
    // not a failed transfer.
    server.Enqueue("/auth", Answer::Status(401, "who?").With("WWW-Authenticate", "Basic realm=\"r\""));
    auto request = HttpRestConnectorForGet(server.Url("/auth"), {}, {}, "", true);
    HttpRestResponseData response;
    EXPECT_EQ(Send(*request, response), HTTP_REQUEST_UNAUTHORIZED);
    EXPECT_EQ(response.httpCode, 401);
}

TEST_F(RequestRun, ClosedPortIsANetworkErrorRegisteredForTheThread) {
    auto request = HttpRestConnectorForPost(ClosedPortUrl(), {}, {}, "x");
    HttpRestResponseData response;
    EXPECT_EQ(Send(*request, response), HTTP_REQUEST_NETWORK_ERROR);
    EXPECT_EQ(response.status, HTTP_REQUEST_NETWORK_ERROR);
    // No HTTP answer came, so httpCode holds 65535 in place of a status code. The time-out test
    // expects the same.
    EXPECT_EQ(response.httpCode, 65535);
    ASSERT_EQ(response.errors.Entries().size(), 1u);
    const ZolPlatformError& entry = response.errors.Entries()[0];
    EXPECT_EQ(entry.category, 1);
    // -1004 is the URL loading system's code for a host that cannot be connected to.
    EXPECT_EQ(entry.osStatus, -1004);
    EXPECT_EQ(entry.libraryError, 5);
    EXPECT_FALSE(entry.message.empty());
    EXPECT_EQ(request->GetPlatformErrors(), response.errors);
    ZolPlatformErrorList registered;
    // The registry is asked by thread id. The send was made from this thread, so this thread's
    // entry must match the list in the response.
    ZolPlatformErrorRegistry::GetInstance()->GetNetworkErrors(GetCurrentThreadId(), registered);
    EXPECT_EQ(registered, response.errors);
}

TEST_F(RequestRun, SilentServerTimesOut) {
    FixtureServer server;
    Answer slow = Answer::Status(200, "late");
    // Five seconds of silence against a time-out of one, so the answer cannot arrive in time.
    slow.delay = 5s;
    server.Enqueue("/slow", slow);
    auto request = HttpRestConnectorForPost(server.Url("/slow"), {}, {}, "");
    HttpRestResponseData response;
    EXPECT_EQ(Send(*request, response, 1, 0), HTTP_REQUEST_TIMED_OUT);
    ASSERT_EQ(response.errors.Entries().size(), 1u);
    EXPECT_EQ(response.errors.Entries()[0].osStatus, -1001);
    EXPECT_EQ(response.httpCode, 65535);
}

TEST_F(RequestRun, RetriesWaitTwoFourThenFiveBackoffSeconds) {
    // The waits below add up to 21 units, so at 200 microseconds each they take about 4 ms instead
    // of 21 s.
    testhooks::SetBackoffUnit(std::chrono::microseconds(200));
    std::vector<uint32_t> waits;
    // The observer is given the planned seconds and not the scaled time, so the schedule can be
    // compared as it stands.
    testhooks::SetBackoffObserver([&](uint32_t seconds) { waits.push_back(seconds); });
    auto request = HttpRestConnectorForPost(ClosedPortUrl(), {}, {}, "");
    HttpRestResponseData response;
    EXPECT_EQ(Send(*request, response, 10, 5), HTTP_REQUEST_NETWORK_ERROR);
    // Five retries mean six attempts with one wait before each retry. The wait doubles from 2 to 4
    // and is then held at 5, where doubling again would give 8.
    EXPECT_EQ(waits, (std::vector<uint32_t>{2, 4, 5, 5, 5}));
    EXPECT_EQ(HttpRequest::InFlightCount(), 0u);

    // No retry at all with 0, and 408 is retried as a time-out.
    waits.clear();
    // The same object is sent again: a request that failed, unlike one that was cancelled, can be
    // reused.
    EXPECT_EQ(Send(*request, response, 10, 0), HTTP_REQUEST_NETWORK_ERROR);
    EXPECT_TRUE(waits.empty());
    FixtureServer server;
    server.Route("/busy", [](const lumaris::testing::LoggedRequest&) { return Answer::Status(408); });
    auto busy = HttpRestConnectorForPost(server.Url("/busy"), {}, {}, "");
    EXPECT_EQ(Send(*busy, response, 10, 1), HTTP_REQUEST_TIMED_OUT);
    EXPECT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(waits, (std::vector<uint32_t>{2}));
}

// The one run with the real back-off: two and four seconds.
TEST_F(RequestRun, TimedOutEveryTimeIsTriedThreeTimes) {
    FixtureServer server;
    server.Route("/t", [](const lumaris::testing::LoggedRequest&) { return Answer::Status(408); });
    std::vector<uint32_t> waits;
    testhooks::SetBackoffObserver([&](uint32_t seconds) { waits.push_back(seconds); });
    auto request = HttpRestConnectorForPost(server.Url("/t"), {}, {}, "");
    HttpRestResponseData response;
    EXPECT_EQ(Send(*request, response, 10, 2), HTTP_REQUEST_TIMED_OUT);
    EXPECT_EQ(server.RequestCount(), 3u);
    // Three attempts have two waits between them; after the last one the status is returned
    // without a further wait.
    EXPECT_EQ(waits, (std::vector<uint32_t>{2, 4}));
}

TEST_F(RequestRun, ShutdownDuringTheTransferCancelsWithoutRetry) {
    FixtureServer server;
    Answer slow = Answer::Status(200, "late");
    slow.delay = 30s;
    server.Route("/slow", [slow](const lumaris::testing::LoggedRequest&) { return slow; });
    server.Enqueue("/fast", Answer::Status(200, "now"));
    auto request = HttpRestConnectorForPost(server.Url("/slow"), {}, {}, "");
    HttpRestResponseData response;
    auto sent = std::async(std::launch::async, [&] { return Send(*request, response, 20, 3); });
    // Cancelling before the request has reached the server would test a send that never started,
    // so the log is awaited first.
    ASSERT_TRUE(server.WaitForRequests(1, 10s));
    HttpRequest::CancelAllRequests();
    // Three retries were left, and the single request counted below shows that none was used.
    EXPECT_EQ(sent.get(), HTTP_REQUEST_CANCELLED);
    EXPECT_EQ(response.status, HTTP_REQUEST_CANCELLED);
    ASSERT_EQ(response.errors.Entries().size(), 1u);
    // -999 is the URL loading system's code for a cancelled load.
    EXPECT_EQ(response.errors.Entries()[0].osStatus, -999);
    EXPECT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(HttpRequest::InFlightCount(), 0u);

    // Later sends are refused at once, without touching the network or the caller's record.
    auto later = HttpRestConnectorForPost(server.Url("/fast"), {}, {}, "");
    HttpRestResponseData untouched;
    EXPECT_EQ(Send(*later, untouched), HTTP_REQUEST_CANCELLED);
    // The status a fresh record starts with, which shows that the refused send wrote nothing into
    // it.
    EXPECT_EQ(untouched.status, HTTP_REQUEST_UNKNOWN);
    EXPECT_EQ(server.RequestCount(), 1u);
    HttpRequest::ResetShutdown();
    // The refusal left no mark on this object: once the shutdown is reset, the same request goes
    // through.
    EXPECT_EQ(Send(*later, untouched), HTTP_REQUEST_SUCCESS);
    EXPECT_EQ(untouched.body, "now");
    // The cancelled object stays cancelled.
    EXPECT_EQ(Send(*request, response), HTTP_REQUEST_CANCELLED);
    // One request for /slow and one for /fast; the send refused just above added none.
    EXPECT_EQ(server.RequestCount(), 2u);
}

TEST_F(RequestRun, ShutdownDuringTheBackoffReturnsTheLastStatus) {
    Latch waiting;
    // Tells the test that the first attempt has failed and the back-off has been reached. The unit
    // is still a real second here, so the wait of two seconds leaves time to cancel within it.
    testhooks::SetBackoffObserver([&](uint32_t) { waiting.Open(); });
    auto request = HttpRestConnectorForPost(ClosedPortUrl(), {}, {}, "");
    HttpRestResponseData response;
    auto sent = std::async(std::launch::async, [&] { return Send(*request, response, 10, 3); });
    ASSERT_TRUE(waiting.Wait(10s));
    HttpRequest::CancelAllRequests();
    // There is no transfer to cancel at this point, so the result is that of the attempt already
    // made and not HTTP_REQUEST_CANCELLED.
    EXPECT_EQ(sent.get(), HTTP_REQUEST_NETWORK_ERROR);
    EXPECT_EQ(response.httpCode, 65535);
    EXPECT_EQ(HttpRequest::InFlightCount(), 0u);
}

TEST_F(RequestRun, UnknownCertificateAuthorityIsRefused) {
    // The server's certificate comes from an authority made just for this test.
    lumaris::testing::TestPki other({}, "Another CA");
    FixtureServer server(FixtureServer::Scheme::Https, &other);
    server.Enqueue("/p", Answer::Status(200, "secret"));
    auto request = HttpRestConnectorForPost(server.Url("/p"), {}, {}, "");
    HttpRestResponseData response;
    EXPECT_EQ(Send(*request, response), HTTP_REQUEST_UNKNOWN);
    ASSERT_EQ(response.errors.Entries().size(), 1u);
    const int64_t code = response.errors.Entries()[0].osStatus;
    // The codes from -1200 to -1206 are the TLS failures of the URL loading system; an untrusted
    // certificate is -1202. The range is accepted because the exact code is not what matters here.
    EXPECT_TRUE(code <= -1200 && code >= -1206) << code;
    // The handshake fails before any HTTP is sent, so the server has no request to log.
    EXPECT_EQ(server.RequestCount(), 0u);
}

class ProxyRun : public RequestRun {
protected:
    // A skip in SetUp keeps the test body from running, so a machine without a usable proxy
    // reports the reason instead of a failure.
    void SetUp() override {
        std::string why = lumaris::testing::SquidProxy::Unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

TEST_F(ProxyRun, CredentialsAnswerABasicProxy) {
    lumaris::testing::SquidProxy squid({lumaris::testing::SquidProxy::Auth::Basic, "carol", "s3cret"});
    ASSERT_TRUE(squid.Running()) << squid.Error();
    Json::Value keys = HttpProfileKeys();
    lumaris::testing::SetProxy(keys, squid.Url());
    // The proxy's address is known only once it runs, so the profile is updated after the start
    // and before the first request is made.
    profile_.Update(keys);
    FixtureServer plain(FixtureServer::Scheme::Http);
    FixtureServer secure;
    plain.Route("/p", [](const lumaris::testing::LoggedRequest&) { return Answer::Status(200, "plain"); });
    secure.Route("/s", [](const lumaris::testing::LoggedRequest&) { return Answer::Status(200, "secure"); });

    // The two URLs take different ways through the proxy: plain HTTP is forwarded, while HTTPS
    // first asks for a tunnel with CONNECT. A refusal must give the same status on both.
    for (const std::string& url : {plain.Url("/p"), secure.Url("/s")}) {
        auto anonymous = HttpRestConnectorForPost(url, {}, {}, "");
        HttpRestResponseData response;
        EXPECT_EQ(Send(*anonymous, response), HTTP_REQUEST_PROXY_ERROR) << url;

        auto known = HttpRestConnectorForPost(url, {}, {}, "");
        known->SetProxyCredentials("carol", "s3cret");
        EXPECT_EQ(Send(*known, response), HTTP_REQUEST_SUCCESS) << url;
        EXPECT_EQ(response.httpCode, 200);
    }
    // The anonymous requests ended at the proxy, so each server has seen only the one with
    // credentials.
    EXPECT_EQ(plain.RequestCount(), 1u);
    EXPECT_EQ(secure.RequestCount(), 1u);
}

}  // namespace
