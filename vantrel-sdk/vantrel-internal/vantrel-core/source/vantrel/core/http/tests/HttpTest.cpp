/*
 * Exercises the HTTP records without a network: status names and classes, the header and body
 * rules of Response, the callbacks of BasicResponder and the decisions of RetryHandler. The
 * objects are driven by hand, in the order a transfer would call them, and several tests loop over
 * tables of cases. A capture logger is installed where the tested code logs, so that messages can
 * be checked too.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "testing/vantrel/CaptureLogger.h"
#include "vantrel/core/http/Http.h"
#include "vantrel/core/types/ErrorCategories.h"

namespace vantrel::http {
namespace {

using lumaris::testing::ScopedCaptureLogger;

std::string nameOf(Status status) {
    std::ostringstream out;
    statusName(out, status);
    return out.str();
}

TEST(HttpStatus, NamesAndCategoryMessages) {
    EXPECT_EQ(nameOf(503), "503 ServiceUnavailable");
    EXPECT_EQ(nameOf(101), "101 SwitchingProtocls");
    // 299 has no entry in the name table, whereas 0 has one of its own.
    EXPECT_EQ(nameOf(299), "299 unknown");
    EXPECT_EQ(nameOf(0), "0 None");
    EXPECT_STREQ(httpCategory().name(), "http_error");
    EXPECT_EQ(httpCategory().message(0), "None");
    EXPECT_EQ(httpCategory().message(404), "NotFound");
    EXPECT_EQ(httpCategory().message(522), "CloudFlareConnectionTimedOut");
    // 302 has a name but lies outside 400 to 599; 419 lies inside but has no name. Both get the
    // same fallback text.
    EXPECT_EQ(httpCategory().message(302), "Unrecognized HTTP status code 302");
    EXPECT_EQ(httpCategory().message(419), "Unrecognized HTTP status code 419");
    std::ostringstream methods;
    methodName(methods, method::GET);
    // The bars keep the outputs apart, so the nothing written for method 3 shows as an empty tail.
    methods << '|';
    methodName(methods, method::POST);
    methods << '|';
    methodName(methods, 3);
    EXPECT_EQ(methods.str(), "GET|POST|");
}

TEST(HttpStatus, Classification) {
    struct Case {
        std::error_code code;
        bool clientOrServer, server, forbidden;
    };
    // 403 and 404 also appear under other categories, where nothing may match. 399, 499, 500 and
    // 600 probe the edges: 600 is past the joint range, yet isServerError has no upper bound and
    // accepts it.
    const std::vector<Case> cases = {
        {{404, httpCategory()}, true, false, false},
        {{404, vantrelCategory()}, false, false, false},
        {{600, httpCategory()}, false, true, false},
        {{500, httpCategory()}, true, true, false},
        {{499, httpCategory()}, true, false, false},
        {{403, httpCategory()}, true, false, true},
        {{403, vantrelHttpCategory()}, false, false, false},
        {{399, httpCategory()}, false, false, false},
    };
    for (const auto& c : cases) {
        // Names the failing row, for example "http_error:404".
        SCOPED_TRACE(c.code.category().name() + std::string(":") + std::to_string(c.code.value()));
        EXPECT_EQ(isClientOrServerError(c.code), c.clientOrServer);
        EXPECT_EQ(isServerError(c.code), c.server);
        EXPECT_EQ(isForbidden(c.code), c.forbidden);
    }
}

TEST(HttpResponse, StatusSetsTheErrorOnlyForFailures) {
    Response response(200);
    response.setStatus(200);
    EXPECT_EQ(response.error.value(), 0);
    response.setStatus(503);
    EXPECT_EQ(response.error, std::error_code(503, httpCategory()));
    response.setStatus(200);
    EXPECT_EQ(response.error, std::error_code(503, httpCategory()));
    // The constructor only stores the status; it is setStatus that derives the error.
    EXPECT_EQ(Response(404).error.value(), 0);
}

TEST(HttpResponse, HeaderNamesIgnoreCaseAndTheFirstValueStays) {
    Response response;
    response.addHeaders({{"Content-Type", "text/plain"}});
    // "content-type" meets the existing "Content-Type", so its value is dropped and only "X-B" is
    // new, which makes two entries.
    response.addHeaders({{"content-type", "application/json"}, {"X-B", "b"}});
    EXPECT_EQ(response.headers.size(), 2u);
    EXPECT_EQ(response.getHeader("CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(response.getHeader("missing"), "");
    // Iteration follows the lower-cased names, but the keys come back as they were written.
    Headers ordered{{"b", "1"}, {"A", "2"}, {"ab", "3"}};
    std::vector<std::string> names;
    for (const auto& entry : ordered) names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "ab", "b"}));
}

TEST(HttpResponse, BodyChunksAppendAndOverlapsOrGapsAreRefused) {
    ScopedCaptureLogger log;
    Response response;
    EXPECT_TRUE(response.addBodyChunk(0, "hello", 5));
    EXPECT_TRUE(response.addBodyChunk(5, "abc", 3));
    EXPECT_EQ(response.body, "helloabc");
    // The body holds 8 bytes, so offset 10 would leave two bytes undefined, while offset 2 further
    // down falls inside what is already there.
    EXPECT_FALSE(response.addBodyChunk(10, "zz", 2));
    EXPECT_TRUE(log->has("Missing chunk of the response body. Asked to insert 'zz' at offset 10, but our body "
                         "only has length 8"));
    EXPECT_FALSE(response.addBodyChunk(2, "XY", 2));
    EXPECT_EQ(response.body, "helloabc");
}

TEST(HttpBasicResponder, CollectsTheAnswerAndAGapEndsItAsAnError) {
    struct Case {
        std::vector<std::pair<uint64_t, std::string>> chunks;
        bool completes;
        std::string body;
    };
    // In the second row the overlap at offset 1 is refused, but the body still has length 2 and
    // "cd" continues it. In the third, offset 5 against length 2 is a gap, so completion turns
    // into an error.
    const std::vector<Case> cases = {
        {{{0, "ab"}, {2, "cd"}}, true, "abcd"},
        {{{0, "ab"}, {1, "zz"}, {2, "cd"}}, true, "abcd"},
        {{{0, "ab"}, {5, "cd"}}, false, "ab"},
    };
    ScopedCaptureLogger log;
    for (const auto& c : cases) {
        // Starts with status 0, so finding 200 in it later proves that the completion callback
        // ran.
        Response completed;
        std::error_code failed;
        BasicResponder responder([&](const Response& r) { completed = r; }, [&](const std::error_code& e) { failed = e; });
        responder.onStatusLine(200);
        responder.onResponseHeaders({{"A", "1"}});
        for (const auto& [offset, text] : c.chunks) responder.onResponseBody(offset, text.data(), text.size());
        EXPECT_TRUE(responder.acceptsBody());
        responder.onCompletion();
        EXPECT_EQ(responder.response().body, c.body);
        if (c.completes) {
            EXPECT_EQ(completed.status, 200);
            EXPECT_EQ(completed.body, c.body);
            EXPECT_EQ(completed.getHeader("a"), "1");
            EXPECT_FALSE(failed);
        } else {
            EXPECT_EQ(failed, std::error_code(http_errc::unknown, vantrelHttpCategory()));
            EXPECT_EQ(responder.response().error, failed);
        }
    }
    // Without callbacks both endings throw, so an outcome cannot get lost unnoticed.
    BasicResponder empty(nullptr, nullptr);
    EXPECT_THROW(empty.onCompletion(), std::bad_function_call);
    EXPECT_THROW(empty.onError(std::error_code(4, vantrelHttpCategory())), std::bad_function_call);
}

TEST(HttpRetry, RetryAfterHeader) {
    ScopedCaptureLogger log;
    struct Case {
        const char* value;  // null: no header
        int32_t seconds;
    };
    // Leading digits are enough, so "5abc" reads as 5. The date form starts with a letter and
    // gives -1 along with a log line.
    for (const Case& c : std::vector<Case>{{nullptr, 0}, {"120", 120}, {"5abc", 5},
                                           {"Wed, 21 Oct 2015 07:28:00 GMT", -1}}) {
        Response response(503);
        if (c.value) response.addHeaders({{"Retry-After", c.value}});
        EXPECT_EQ(retryAfter(response), c.seconds) << (c.value ? c.value : "none");
    }
    EXPECT_TRUE(log->has("stoi failed: invalid str=Wed, 21 Oct 2015 07:28:00 GMT"));
}

TEST(HttpRetry, Decisions) {
    struct Case {
        Status status;
        const char* retryAfterValue;
        bool callbackAnswer;
        bool expected;
        int calls;
        uint64_t delay;
    };
    // The handler's default delay is 7 ms, which "0" and a missing header both yield. 400 and 404
    // are not in the retry set and 200 carries no error, so for these the callback is not asked
    // and delay stays 0.
    const std::vector<Case> cases = {
        {503, "2", true, true, 1, 2000},
        {503, nullptr, true, true, 1, 7},
        {503, "0", true, true, 1, 7},
        {429, "3000000", true, true, 1, 3000000000ull},  // wraps in 32 bits
        {503, "2", false, false, 1, 2000},
        {400, "2", true, false, 0, 0},
        {404, nullptr, true, false, 0, 0},
        {200, nullptr, true, false, 0, 0},
    };
    ScopedCaptureLogger log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        int calls = 0;
        uint64_t delay = 0;
        // A new handler for each case, hence the attempt number is 0 every time.
        RetryHandler handler(3, 7, [&](uint64_t ms, uint32_t attempt) {
            EXPECT_EQ(attempt, 0u);
            ++calls;
            delay = ms;
            return c.callbackAnswer;
        });
        Response response;
        response.setStatus(c.status);
        if (c.retryAfterValue) response.addHeaders({{"retry-after", c.retryAfterValue}});
        // The logger is shared by all cases; without clearing, a message from an earlier row could
        // satisfy the last check.
        log->clear();
        EXPECT_EQ(handler.shouldRetry(response), c.expected);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(delay, c.delay);
        // A retry the callback turns down is not counted.
        EXPECT_EQ(handler.attempts(), c.expected ? 1u : 0u);
        // The message belongs to a callback that was asked and said no; an error outside the retry
        // set is turned away silently.
        EXPECT_EQ(log->has("Cancelled during wait before retry, erroring out"), c.calls == 1 && !c.callbackAnswer);
    }
}

TEST(HttpRetry, AddedTransportErrorsAreRetriedAndAttemptsGrow) {
    std::vector<uint32_t> attempts;
    RetryHandler handler(0, 0, [&](uint64_t, uint32_t attempt) {
        attempts.push_back(attempt);
        return true;
    });
    Response response;
    // Transport codes are not in the set from the start, so this one is refused until it has been
    // added.
    response.setTransportError(std::error_code(1, vantrelHttpCategory()));
    EXPECT_FALSE(handler.shouldRetry(response));
    handler.addRetriableError(std::error_code(1, vantrelHttpCategory()));
    EXPECT_TRUE(handler.shouldRetry(response));
    EXPECT_TRUE(handler.shouldRetry(response));
    // The refused first call never reached the callback, so the numbering begins with the first
    // granted retry.
    EXPECT_EQ(attempts, (std::vector<uint32_t>{0, 1}));
}

}  // namespace
}  // namespace vantrel::http
