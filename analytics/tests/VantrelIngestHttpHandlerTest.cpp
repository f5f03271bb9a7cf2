// The SDK's HTTP transport: requests of the SDK's transfer engine performed by HTTPConnector
// against an ingest fixture, their answers pushed back into the engine.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "analytics/IngestSettings.h"
#include "analytics/VantrelIngestHttpHandler.h"
#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/fixtures/SquidProxy.h"
#include "testing/support/LogCapture.h"
#include "testing/support/ProfileScope.h"
#include "testing/vantrel/ExecutorCall.h"
#include "vantrel/core/transfer/Executor.h"

namespace {

using lumaris::testing::Answer;
using lumaris::testing::FixtureServer;
using lumaris::testing::SquidProxy;
using lumaris::testing::TestPki;
using namespace vantrel;
using namespace std::chrono_literals;

// The certificate, the profile's host entry and the request URL all take this name, so requests
// for it reach the fixture's own server.
const std::string kIngestHost = IngestSettings().productionHost;

using Call = lumaris::testing::ExecutorCall;

http::Request Post(const std::string& url, std::string body = "{\"events\":[]}") {
    http::Request request;
    request.url = url;
    request.method = http::method::POST;
    request.headers = {{"x-api-key", "k"}, {"content-type", "application/json"}, {"x-batch", "7"}};
    request.body = std::move(body);
    return request;
}

// Members are built in the order of their declaration, and that order matters: scope_ is built
// from Keys(), which reads pki_ and server_, so both must stand above it. The callbacks and the
// handler singleton outlast a test, so each test sets them up afresh.
class IngestTransport : public ::testing::Test {
protected:
    IngestTransport() : scope_(Keys()) {
        vantrel_http_setNewSessionCallback(&VantrelIngestHttpHandler::onNewSession);
        vantrel_http_setDeleteSessionCallback(&VantrelIngestHttpHandler::onDeleteSession);
        vantrel_http_setSendRequestCallback(&VantrelIngestHttpHandler::onSendRequest);
        vantrel_http_setCancelRequestCallback(&VantrelIngestHttpHandler::onCancelRequest);
        // A clock that stands still: every wait of the back-off is recorded, none is slept.
        VantrelIngestHttpHandler::getInstance()->setClock(
            [] { return int64_t{1000}; }, [this](std::chrono::milliseconds d) { sleeps_.push_back(d); });
        engine_ = transfer::TransferEngine::instance();
    }
    // The engine reference goes first, while the callbacks are still set; then the callbacks are
    // cleared, and the handler goes last. The handler's clock is a lambda that holds this
    // fixture's address, so a handler left alive could later write to a destroyed sleeps_.
    ~IngestTransport() override {
        engine_.reset();
        vantrel_http_setNewSessionCallback(nullptr);
        vantrel_http_setDeleteSessionCallback(nullptr);
        vantrel_http_setSendRequestCallback(nullptr);
        vantrel_http_setCancelRequestCallback(nullptr);
        VantrelIngestHttpHandler::destroyInstance();
    }
    Json::Value Keys() {
        Json::Value keys = lumaris::testing::HttpProfileKeys(pki_);
        lumaris::testing::AddServiceHost(keys, kIngestHost, server_);
        return keys;
    }
    std::string IngestUrl() const { return "https://" + kIngestHost + "/ingest"; }

    TestPki pki_{{kIngestHost}};
    FixtureServer server_{FixtureServer::Scheme::Https, &pki_};
    lumaris::testing::ProfileScope scope_;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::shared_ptr<transfer::TransferEngine> engine_;
};

TEST_F(IngestTransport, APostReachesTheIngestServiceAndItsAnswerFlowsBack) {
    // The products i * 7, cut to eight bits, run through all 256 values, as 7 is odd: i = 1 gives
    // 7, i = 37 gives 259 - 256 = 3. Zero bytes come at i = 0, 256 and so on, so a body handled as
    // a C string would arrive cut short.
    std::string body(50000, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7);
    server_.Enqueue("/ingest", Answer::Status(200, "{\"accepted\":1}").With("X-Trace", "t1"));
    Call call;
    call.start(engine_, Post(IngestUrl(), body));
    // Nothing waits between start and this check, so the test counts on start returning after the
    // request has ended.
    ASSERT_EQ(call.completions, 1);
    EXPECT_TRUE(call.errors.empty());
    const http::Response& response = call.collected();
    EXPECT_EQ(response.status, 200);
    EXPECT_FALSE(response.error);
    EXPECT_EQ(response.body, "{\"accepted\":1}");
    EXPECT_EQ(response.getHeader("x-trace"), "t1");

    const auto requests = server_.RequestsFor("/ingest");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(requests[0].Header("x-api-key"), "k");
    EXPECT_EQ(requests[0].Header("content-type"), "application/json");
    EXPECT_EQ(requests[0].Header("x-batch"), "7");
    EXPECT_TRUE(sleeps_.empty());
}

TEST_F(IngestTransport, EveryHttpAnswerCompletesWithItsOwnStatus) {
    // A refusal is still an answer: it completes without a transfer error, and its status appears
    // twice, as a number and as an error_code of the HTTP category.
    for (int status : {400, 403, 503}) {
        SCOPED_TRACE(status);
        server_.Enqueue("/ingest", Answer::Status(status, "refused"));
        Call call;
        call.start(engine_, Post(IngestUrl()));
        ASSERT_EQ(call.completions, 1);
        EXPECT_TRUE(call.errors.empty());
        EXPECT_EQ(call.collected().status, status);
        EXPECT_EQ(call.collected().error, std::error_code(status, http::httpCategory()));
        EXPECT_EQ(call.collected().body, "refused");
    }
}

TEST_F(IngestTransport, ConsecutiveFailuresWaitLongerAndASuccessResetsTheCount) {
    lumaris::testing::LogCapture log;
    server_.Enqueue("/ingest", {Answer::Status(500, "a"), Answer::Status(502, "b"), Answer::Status(503, "c"),
                                Answer::Status(200, "ok"), Answer::Status(500, "d")});
    for (int i = 0; i < 5; ++i) {
        Call call;
        call.start(engine_, Post(IngestUrl()));
        EXPECT_EQ(call.completions, 1);
    }
    // Three failures in a row ask for two waits, 1000 ms and then 2000 ms. The 200 ends that run,
    // so the last 500 counts as a first failure again: no third wait is recorded and the count
    // stands at 1, not 4.
    EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms}));
    EXPECT_EQ(VantrelIngestHttpHandler::getInstance()->failCount(), 1u);
    EXPECT_TRUE(log.Has("Inside sendHttpRequest, failed with Error 503"));
    // The clock gives 1000 at every call, so timeDiff comes out as 0 and nothing is taken off the
    // 2000 ms.
    EXPECT_TRUE(log.Has("Inside sendHttpRequest, waitTime 2000, timeDiff 0"));
}

TEST_F(IngestTransport, ANetworkFailureEndsTheRequestAsATransferFailure) {
    server_.Enqueue("/ingest", Answer::Dropped());
    Call call;
    call.start(engine_, Post(IngestUrl()));
    // A dropped connection leaves no status to complete with, yet it counts as a failure for the
    // back-off just as a 500 does.
    EXPECT_EQ(call.completions, 0);
    ASSERT_EQ(call.errors.size(), 1u);
    EXPECT_EQ(call.errors[0], std::error_code(1, vantrelHttpCategory()));
    EXPECT_EQ(VantrelIngestHttpHandler::getInstance()->failCount(), 1u);
}

// A request that got no answer of the service fails as a transfer, and its message says why: not a
// proxy's page, not an empty text.
TEST_F(IngestTransport, AFailedTransferSaysWhatHappened) {
    struct Case {
        std::vector<Answer> answers;
        std::string failure;
    };
    // The fixture plays the refusing proxy. The first case queues this answer three times, so up
    // to three attempts in a row meet the same 407, and its page must not become the failure text.
    const Answer proxyWants =
        Answer::Status(407, "<html>proxy page</html>").With("Proxy-Authenticate", "Basic realm=\"proxy\"");
    const Case cases[] = {
        {{proxyWants, proxyWants, proxyWants}, "the proxy wants credentials (407), error 191"},
        {{Answer::Dropped()}, "no answer, error 65"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        server_.Enqueue("/ingest", c.answers);
        Call call;
        call.start(engine_, Post(IngestUrl()));
        EXPECT_EQ(call.completions, 0);
        ASSERT_EQ(call.errors.size(), 1u);
        // Both cases end with the same code 1, so only the failure text tells a proxy that wants
        // credentials from a lost connection.
        EXPECT_EQ(call.errors[0], std::error_code(1, vantrelHttpCategory()));
        EXPECT_EQ(call.collected().failure, c.failure);
    }
}

TEST_F(IngestTransport, RequestsThatCannotBePreparedAreNotSent) {
    lumaris::testing::LogCapture log;
    // Built without Post because it must have no body: fetching the body from the engine then
    // fails, and the request ends with code 2 before anything is sent.
    http::Request get;
    get.url = IngestUrl();
    get.method = http::method::GET;
    get.headers = {{"x-api-key", "k"}};
    Call call;
    call.start(engine_, get);
    EXPECT_EQ(call.completions, 0);
    ASSERT_EQ(call.errors.size(), 1u);
    EXPECT_EQ(call.errors[0], std::error_code(2, vantrelHttpCategory()));
    EXPECT_TRUE(log.Has("Inside getRequestBody, vantrel_http_onRequestBody failed"));

    // Starts at 9 so that the 0 checked below proves the refused call writes the id.
    uint64_t id = 9;
    // Goes past the engine, straight to the handler, to pass a request type that it does not
    // support.
    EXPECT_EQ(VantrelIngestHttpHandler::onSendRequest(VantrelIngestHttpHandler::onNewSession(), 3,
                                                      "https://x/", 2, nullptr, &id),
              2);
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(log.Has("Inside getRequestType, RequestType not supported: 3"));
    EXPECT_EQ(VantrelIngestHttpHandler::onCancelRequest(nullptr, 1), 3);
    EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(IngestTransport, ConcurrentRequestsKeepTheirOwnHeadersAndBodies) {
    // The answer is made of what arrived, key and body joined, so a header or body that slips into
    // another request shows up as a wrong pair, such as key-2:body-4.
    server_.Route("/ingest", [](const lumaris::testing::LoggedRequest& r) {
        return Answer::Status(200, r.Header("x-api-key") + ":" + r.body);
    });
    std::vector<std::thread> threads;
    std::vector<std::string> answers(6);
    for (size_t t = 0; t < answers.size(); ++t) {
        // t is captured by value because the loop changes it while the threads run. Each thread
        // writes only its own element of answers, so no lock is needed there, and the route
        // answers 200 throughout, so no back-off adds to the unguarded sleeps_.
        threads.emplace_back([&, t] {
            http::Request request = Post(IngestUrl(), "body-" + std::to_string(t));
            request.headers["x-api-key"] = "key-" + std::to_string(t);
            Call call;
            call.start(engine_, request);
            answers[t] = call.collected().body;
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (size_t t = 0; t < answers.size(); ++t)
        EXPECT_EQ(answers[t], "key-" + std::to_string(t) + ":body-" + std::to_string(t));
}

// Runs outside the fixture, with a proxy in its profile, so it has to set and clear the callbacks
// itself. Where Squid is unavailable the test is skipped with the reason.
TEST(IngestTransportProxy, TheStoredProxyCredentialsOpenTheTunnel) {
    const std::string why = SquidProxy::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    SquidProxy squid({SquidProxy::Auth::Basic, "carol", "s3cret"});
    ASSERT_TRUE(squid.Running()) << squid.Error();
    FixtureServer origin;
    origin.Enqueue("/ingest", Answer::Status(200, "through"));
    Json::Value keys = lumaris::testing::HttpProfileKeys();
    lumaris::testing::SetProxy(keys, squid.Url());
    lumaris::testing::ProfileScope scope(keys);
    lumaris::testing::LogCapture log;

    vantrel_http_setNewSessionCallback(&VantrelIngestHttpHandler::onNewSession);
    vantrel_http_setSendRequestCallback(&VantrelIngestHttpHandler::onSendRequest);
    VantrelIngestHttpHandler::getInstance()->setProxyCredentials("carol", "s3cret");
    {
        // The engine reference lives in this block only, so it is released before the callbacks
        // are cleared and the handler is destroyed, as in the fixture's destructor.
        auto engine = transfer::TransferEngine::instance();
        Call call;
        call.start(engine, Post(origin.Url("/ingest")));
        ASSERT_EQ(call.completions, 1);
        EXPECT_EQ(call.collected().status, 200);
        EXPECT_EQ(call.collected().body, "through");
    }
    EXPECT_EQ(origin.RequestCount(), 1u);
    const std::string target = "CONNECT 127.0.0.1:" + std::to_string(origin.Port());
    // Squid logs from a process of its own, so the entry is waited for, up to 10 s. It shows a
    // tunnel to the origin's port opened for carol; the 200 above would not by itself prove that
    // the proxy was used.
    EXPECT_TRUE(squid.WaitForAccessLog({"TCP_TUNNEL/200", target, " carol "}, 10s));
    for (const auto& line : log.Lines())
        EXPECT_EQ(line.message.find("s3cret"), std::string::npos);
    vantrel_http_setNewSessionCallback(nullptr);
    vantrel_http_setSendRequestCallback(nullptr);
    VantrelIngestHttpHandler::destroyInstance();
}

}  // namespace
