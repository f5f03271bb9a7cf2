/*
 * Sends requests through the SDK's executor and the reference host to a local fixture server, then
 * checks both ends: what the server logged and what the responder received. The parameterised
 * tests run once for each host mode and share post(), which builds the request, starts it and
 * waits for its end. The last test stands apart: it stops a request in flight, which needs the
 * Later mode, and controls the moment of the host's completion to rule out a race.
 */
#include "testing/vantrel/host/ReferenceHost.h"

#include <gtest/gtest.h>

#include <memory>

#include "testing/fixtures/FixtureServer.h"
#include "testing/fixtures/HttpProfile.h"
#include "testing/support/ProfileScope.h"
#include "testing/support/Wait.h"
#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/transfer/Executor.h"

namespace lumaris::testing {
namespace {

using vantrel::transfer::ExecutorImpl;
using vantrel::transfer::RequestHandle;
using vantrel::transfer::TransferEngine;
namespace vhttp = vantrel::http;

const std::string kBody = R"({"events":[{"name":"a","value":1},{"name":"b","value":"x"}]})";

// Member order matters: host_ installs the hooks before engine_ is fetched. Destruction runs
// backwards, so the engine reference goes first, then the server, and only then does the host wait
// for its threads and empty the hooks.
class ReferenceHostTest : public ::testing::TestWithParam<ReferenceHost::Mode> {
protected:
    ProfileScope profile_{HttpProfileKeys()};
    ScopedCaptureLogger log_{vantrel::LogLevel::warn};
    ReferenceHost host_{GetParam()};
    FixtureServer server_;
    std::shared_ptr<TransferEngine> engine_ = TransferEngine::instance();

    // Posts the body and waits for the end; the outcome is in the handle's response.
    std::shared_ptr<RequestHandle> post(int* completions, std::vector<std::error_code>* errors) {
        auto handle = std::make_shared<RequestHandle>();
        // The responder belongs to the handle, so its callback holds a plain pointer; a shared_ptr
        // captured there would make the handle keep itself alive. The completions and errors
        // pointers are copied too, so the caller's variables must outlive the request.
        RequestHandle* raw = handle.get();
        handle->setResponder(std::make_unique<vhttp::BasicResponder>(
            [=](const vhttp::Response& r) {
                ++*completions;
                raw->response = r;
            },
            [=](const std::error_code& e) { errors->push_back(e); }));
        vhttp::Request request;
        request.url = server_.Url("/ingest");
        request.method = vhttp::method::POST;
        request.headers = {{"X-Request-Id", "r-1"}, {"content-type", "application/json"}, {"Authorization", "Bearer t"}};
        request.body = kBody;
        ExecutorImpl executor(engine_);
        handle->setContext(executor.createContext(request));
        executor.executeRequestAsync(handle->context(), *handle->responder());
        // In Later mode the answer comes from a thread of the host, so the counters may be read
        // only after this wait.
        handle->waitForResponse();
        return handle;
    }
};

TEST_P(ReferenceHostTest, APostReachesTheFixtureAndItsAnswerTheResponder) {
    server_.Route("/ingest", [](const LoggedRequest&) {
        return Answer::Status(200, "{\"accepted\":2}").With("Content-Type", "application/json").With("X-Trace", "t1");
    });
    int completions = 0;
    std::vector<std::error_code> errors;
    auto handle = post(&completions, &errors);
    ASSERT_EQ(completions, 1);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(handle->response.status, 200);
    EXPECT_EQ(handle->response.body, "{\"accepted\":2}");
    // The fixture sent X-Trace; asking in lower case shows that the lookup does not depend on the
    // case of the name.
    EXPECT_EQ(handle->response.getHeader("x-trace"), "t1");
    EXPECT_EQ(handle->response.getHeader("content-type"), "application/json");

    const auto requests = server_.RequestsFor("/ingest");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_TRUE(requests[0].tls);
    EXPECT_EQ(requests[0].body, kBody);
    // Keeps just the headers that post() sets, since the transfer may add others. The comparison
    // is exact in name case and in order: Authorization comes first here although post() lists
    // X-Request-Id first.
    std::vector<std::string> ours;
    for (const auto& [name, value] : requests[0].headers)
        if (name == "Authorization" || name == "content-type" || name == "X-Request-Id") ours.push_back(name + "=" + value);
    EXPECT_EQ(ours, (std::vector<std::string>{"Authorization=Bearer t", "content-type=application/json",
                                              "X-Request-Id=r-1"}));
}

TEST_P(ReferenceHostTest, FailuresAndTheRetryRules) {
    // The answers are used up in turn: the first post gets 503, the second 400.
    server_.Enqueue("/ingest", {Answer::Status(503, "busy").With("Retry-After", "2"), Answer::Status(400, "bad")});
    std::vector<uint64_t> delays;
    // Records the delay and returns at once instead of sleeping, so the test checks the waiting
    // time without spending it.
    vhttp::RetryHandler retry(3, 0, [&](uint64_t ms, uint32_t) {
        delays.push_back(ms);
        return true;
    });

    int completions = 0;
    std::vector<std::error_code> errors;
    auto busy = post(&completions, &errors);
    EXPECT_EQ(busy->response.status, 503);
    EXPECT_EQ(busy->response.error, std::error_code(503, vhttp::httpCategory()));
    EXPECT_TRUE(retry.shouldRetry(busy->response));
    // The Retry-After value is in seconds and the handler's delay in milliseconds, so "2" becomes
    // 2000.
    EXPECT_EQ(delays, std::vector<uint64_t>{2000});

    auto bad = post(&completions, &errors);
    EXPECT_EQ(bad->response.status, 400);
    EXPECT_FALSE(retry.shouldRetry(bad->response));
    // Still the one delay from the 503: a refused retry must not call the wait function.
    EXPECT_EQ(delays.size(), 1u);
    EXPECT_TRUE(errors.empty()) << "HTTP failures complete; their error is in the response";
}

// With the server stopped the fetch yields no answer, so the host completes with 1 and a message.
// The responder must report that through its error callback as code 1 of the SDK's category, and
// its response callback must stay silent.
TEST_P(ReferenceHostTest, AFailedConnectionCompletesWithAMessage) {
    const std::string url = server_.Url("/ingest");
    server_.Stop();
    int completions = 0;
    std::vector<std::error_code> errors;
    post(&completions, &errors);
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(errors, std::vector<std::error_code>{std::error_code(1, vantrel::vantrelHttpCategory())});
}

// The generator puts the mode in the test name, so a failure reads
// Modes/ReferenceHostTest.FailuresAndTheRetryRules/Later and not /1.
INSTANTIATE_TEST_SUITE_P(Modes, ReferenceHostTest,
                         ::testing::Values(ReferenceHost::Mode::InsideHook, ReferenceHost::Mode::Later),
                         [](const auto& info) {
                             return info.param == ReferenceHost::Mode::InsideHook ? std::string("InsideHook")
                                                                                  : std::string("Later");
                         });

// Later only: a request run inside the hook is not registered for cancelling, so the host would
// answer 2 and not abort it.
TEST(ReferenceHostLater, StoppingARequestAbortsItsTransfer) {
    ProfileScope profile{HttpProfileKeys()};
    ScopedCaptureLogger log{vantrel::LogLevel::info};
    ReferenceHost host{ReferenceHost::Mode::Later};
    FixtureServer server;
    Signal arrived;
    server.Route("/slow", [&](const LoggedRequest&) {
        arrived.Notify();
        Answer answer = Answer::Status(200, "late");
        // The answer is held for an hour with none of its bytes sent, so within the test's time
        // only an abort can end the transfer.
        answer.ending = Answer::Ending::Hold;
        answer.sendBytes = 0;
        answer.holdFor = std::chrono::hours(1);
        return answer;
    });
    auto engine = TransferEngine::instance();
    // Declared outside the block below because the callbacks refer to them and the final checks
    // read them after the handle is gone.
    int completions = 0;
    std::vector<std::error_code> errors;
    {
        RequestHandle handle;
        handle.setResponder(std::make_unique<vhttp::BasicResponder>([&](const vhttp::Response&) { ++completions; },
                                                                    [&](const std::error_code& e) { errors.push_back(e); }));
        vhttp::Request request;
        request.url = server.Url("/slow");
        ExecutorImpl executor(engine);
        handle.setContext(executor.createContext(request));
        executor.executeRequestAsync(handle.context(), *handle.responder());
        // Stopping earlier could cancel before the transfer had begun, and the abort of a running
        // one would go untested.
        arrived.Wait("the request at the fixture server");
        // The host's thread may complete the request as soon as the cancel hook has returned; what
        // it sends before the stop has shut the callbacks would still reach the responder, so it
        // is held until the stop is done.
        ReferenceHost::HoldCancelledCompletions(true);
        handle.stop();
        ReferenceHost::HoldCancelledCompletions(false);
        // The host returns 3 for a request it found and woke; 1 is the first id of a new session.
        EXPECT_TRUE(log->has("Cancellation returned rc=vantrel_http_error:3 request=1"));
    }
    // The host's thread completes the aborted request with 4.
    WaitUntil([&] { return !log->messagesStartingWith("Request is cancelled.").empty(); },
              "the log line \"Request is cancelled.\" from the host's completion");
    // Gives up the test's engine reference before the last checks, so that a callback sent while
    // the engine goes away would be counted as well.
    engine.reset();
    EXPECT_EQ(completions, 0);
    EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace lumaris::testing
