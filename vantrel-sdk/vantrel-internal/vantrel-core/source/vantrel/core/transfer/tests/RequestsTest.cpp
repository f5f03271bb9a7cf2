/*
 * Checks what a caller receives from getEntity and performRequestWithBasicResponder when a
 * scripted host answers. The host is declared before the engine because making an engine asks it
 * for a session, and destruction in reverse order then lets the engine return that session while
 * the host still exists. The first test answers inside the send hook, the second afterwards
 * through the kept context.
 */
#include <gtest/gtest.h>

#include <unordered_map>

#include "ScriptedHost.h"
#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/json/JsonParser.h"
#include "vantrel/core/transfer/Requests.h"

namespace vantrel::transfer {
namespace {

using lumaris::testing::ScopedCaptureLogger;
using testing::ScriptedHost;
using Map = std::unordered_map<std::string, std::string>;

http::Request get() {
    http::Request request;
    request.url = "https://127.0.0.1/profile";
    return request;
}

TEST(TransferRequests, GetEntityParsesSuccessesAndReportsFailures) {
    struct Case {
        int32_t status;
        std::string body;
        int calls;
        Map entity;
        std::error_code error;
    };
    // A 404 with a well-formed body still gives an empty entity, as the body counts only on
    // success. A 200 with JSON cut off reports the parser's error 3, and a 302 never reaches the
    // callback.
    const std::vector<Case> cases = {
        {200, R"({"a":"1","b":"2"})", 1, {{"a", "1"}, {"b", "2"}}, {}},
        {404, R"({"a":"1"})", 1, {}, std::error_code(404, http::httpCategory())},
        {200, R"({"a":)", 1, {}, std::error_code(3, jsonCategory())},
        {302, "", 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ScopedCaptureLogger log;
        ScriptedHost host;
        auto engine = host.makeEngine();
        host.send = [&](vantrel_http_request_context context, uint64_t* id) {
            // Answering inside the hook means the callback has run by the time getEntity returns,
            // so the counts below need no waiting.
            host.answer(context, c.status, {}, c.body);
            *id = 1;
            return 0;
        };
        ExecutorImpl executor(engine);
        int calls = 0;
        Map entity;
        std::error_code error;
        auto handle = getEntity<Map, StringMapParser>(executor, get(), [&](const Map& e, const http::Response& r) {
            ++calls;
            entity = e;
            error = r.error;
        });
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(entity, c.entity);
        if (c.calls) {
            EXPECT_EQ(error.value(), c.error.value());
            EXPECT_EQ(handle->response.error.value(), c.error.value());
            if (c.error) {
                EXPECT_EQ(&error.category(), &c.error.category());
            }
        }
        EXPECT_EQ(log->has("HTTP status 302 Found was neither success nor failure. We expect redirection to be "
                           "handled transparently by the HTTP library"),
                  c.status == 302);
    }
}

TEST(TransferRequests, BasicRequestsDeliverToAHandleThatStillExists) {
    ScopedCaptureLogger log;
    ScriptedHost host;
    auto engine = host.makeEngine();
    ExecutorImpl executor(engine);
    host.acceptAndKeep(2);
    // A reference, so it follows the host: after each new request it names that request's context.
    auto& kept = host.kept;
    std::vector<http::Response> delivered;
    auto handle = performRequestWithBasicResponder(executor, get(), [&](const http::Response& r) { delivered.push_back(r); });
    host.answer(kept, 204, {{"A", "1"}}, "");
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].status, 204);
    // The header was sent as "A" and is found as "a", because lookup ignores case.
    EXPECT_EQ(handle->response.getHeader("a"), "1");

    auto failing = performRequestWithBasicResponder(executor, get(), [&](const http::Response& r) { delivered.push_back(r); });
    vantrel_http_onCompletion(host.session(), 1, "reset", kept);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[1].error, std::error_code(1, vantrelHttpCategory()));
    EXPECT_EQ(failing->response.error, std::error_code(1, vantrelHttpCategory()));

    // With 3 the host ignores the cancel and the engine does not end the request itself, so the
    // context can still take the late answer below.
    host.cancel = [](uint64_t) { return 3; };
    auto dropped = performRequestWithBasicResponder(executor, get(), [&](const http::Response& r) { delivered.push_back(r); });
    // Dropping the last handle stops the request. The 200 that follows must not reach the
    // callback, so the count stays at 2.
    dropped.reset();
    host.answer(kept, 200, {}, "late");
    EXPECT_EQ(delivered.size(), 2u);
}

}  // namespace
}  // namespace vantrel::transfer
