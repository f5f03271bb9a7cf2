/*
 * Runs the engine and executor against a scripted host and checks how a request ends: by an
 * answer, a host failure, a refused send, a stop or a cancel, including host calls that are stray,
 * out of order or made from other threads. Most tests build a host, make an engine on it and start
 * a Call, which records completions and errors. When the script answers inside the send hook, the
 * outcome is ready once start returns; otherwise the test answers later through the kept context.
 * Threaded tests use signals to fix the order of events, and join before the objects they share go
 * away.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ScriptedHost.h"
#include "testing/support/Countdown.h"
#include "testing/support/Wait.h"
#include "testing/vantrel/CaptureLogger.h"
#include "testing/vantrel/ExecutorCall.h"
#include "vantrel/core/transfer/Executor.h"

namespace vantrel::transfer {
namespace {

using lumaris::testing::ScopedCaptureLogger;
using testing::ScriptedHost;
using Pairs = std::vector<std::pair<std::string, std::string>>;

using Call = lumaris::testing::ExecutorCall;

http::Request post(std::string body = "{\"events\":[]}") {
    http::Request request;
    request.url = "https://127.0.0.1/ingest";
    request.method = http::method::POST;
    // Given out of order and in mixed case on purpose. The host pulls them as authorization,
    // Content-Type, X-Api-Key, which is order without regard to case; plain byte order would put
    // the lower-case name last.
    request.headers = {{"X-Api-Key", "k"}, {"Content-Type", "application/json"}, {"authorization", "Bearer t"}};
    request.body = std::move(body);
    return request;
}

// Comparing error codes compares categories too, so the 7 of a stopped engine here differs from
// the 7 of a missing hook in vantrelCategory.
std::error_code httpError(int value) { return {value, vantrelHttpCategory()}; }

TEST(TransferEngine, CreationNeedsTheNewSessionHookAndASession) {
    ScopedCaptureLogger log;
    try {
        // No ScriptedHost exists yet, so no new-session hook is set and creation has to throw.
        TransferEngine::instance();
        FAIL() << "no hook";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(7, vantrelCategory()));
        EXPECT_NE(std::string(e.what()).find("http new session callback not set"), std::string::npos);
    }
    // Now the hook is there but yields a null session, which is told apart from a missing hook by
    // code 8 instead of 7.
    vantrel_http_setNewSessionCallback([]() -> vantrel_http_session_handle { return nullptr; });
    try {
        TransferEngine::instance();
        FAIL() << "null session";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(8, vantrelCategory()));
        EXPECT_NE(std::string(e.what()).find("failed to create http session"), std::string::npos);
    }
    vantrel_http_setNewSessionCallback(nullptr);
    {
        ScriptedHost host;
        // The returned pointer is dropped at once, so the engine dies within this statement and
        // its session is deleted before the next line counts.
        host.makeEngine();
        EXPECT_EQ(host.sessionsDeleted, 1);
        vantrel_http_setDeleteSessionCallback(nullptr);
        host.makeEngine();
        EXPECT_TRUE(log->has("http delete session callback not set"));

        // An installed factory makes the engine over the host's session.
        vantrel_http_session_handle given = nullptr;
        // The factory outlives this statement as static state while it refers to a local, so it
        // must be replaced before the block ends.
        TransferEngine::setFactory([&](vantrel_http_session_handle session) {
            given = session;
            return std::make_shared<TransferEngineImpl>(session);
        });
        auto made = TransferEngine::instance();
        EXPECT_EQ(given, host.session());
        TransferEngine::setFactory(nullptr);
        // Cleared so that the next instance() shows whether the old factory still runs: it would
        // set given again.
        given = nullptr;
        TransferEngine::instance();
        EXPECT_EQ(given, nullptr);
    }
}

TEST(TransferEngine, AHostAnsweringInsideItsHookCompletesBeforeTheStartReturns) {
    ScopedCaptureLogger log(LogLevel::info);
    ScriptedHost host;
    auto engine = host.makeEngine();
    // Larger than the 20480 bytes pullBody asks for at a time, so the body has to be served over
    // several offsets.
    const std::string body(50000, 'b');
    Pairs pulledHeaders;
    std::string pulledBody;
    host.send = [&](vantrel_http_request_context context, uint64_t* id) {
        pulledHeaders = host.pullHeaders(context);
        pulledBody = host.pullBody(context);
        // The request completes here, before the id is written below, so the engine must cope with
        // a completion for a request whose id it does not know yet.
        host.answer(context, 200, {{"Content-Type", "text/plain"}, {"content-type", "other"}, {"X-B", "2"}}, "done");
        *id = 17;
        return 0;
    };
    Call call;
    call.start(engine, post(body));
    ASSERT_EQ(call.completions, 1);
    EXPECT_TRUE(call.errors.empty());
    EXPECT_EQ(pulledHeaders, (Pairs{{"authorization", "Bearer t"}, {"Content-Type", "application/json"}, {"X-Api-Key", "k"}}));
    EXPECT_EQ(pulledBody, body);
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].verb, 1u);
    EXPECT_EQ(host.sent[0].always2, 2);
    EXPECT_EQ(host.sent[0].url, "https://127.0.0.1/ingest");
    const http::Response response = call.handle->waitForResponse();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "done");
    EXPECT_EQ(response.getHeader("CONTENT-TYPE"), "text/plain");
    // Three headers were pushed, but content-type repeats Content-Type without regard to case, so
    // the first value stays and two remain.
    EXPECT_EQ(response.headers.size(), 2u);
    // No entry may be left behind although the completion came before the send hook returned.
    EXPECT_EQ(engine->pendingCount(), 0u);

    http::Request get = post("");
    get.method = http::method::GET;
    Call second;
    second.start(engine, get);
    EXPECT_EQ(host.sent[1].verb, 2u);
    // A method the engine does not recognise is still sent, with the same verb 2 as GET, and
    // leaves a log line.
    get.method = 3;
    Call third;
    third.start(engine, get);
    EXPECT_EQ(host.sent[2].verb, 2u);
    EXPECT_TRUE(log->has("Unrecognized HTTP verb "));
}

// A request whose headers do not all reach the host fails with "invalid input" (2), whatever the
// host reports: one too long for its slot is failed before the host is asked to send; too many for
// the host's slots fail it when the host pulls them.
TEST(TransferEngine, RequestHeaderSlots) {
    struct Case {
        std::string name;
        size_t nameSize, valueSize;
        uint32_t capacity;
        bool sent;       // the host was asked to send it
        uint32_t count;  // filled slots
        bool completes;  // else it fails with invalid input
    };
    // post() brings three headers and each case adds one, so four slots are exactly enough and
    // three are one short. The longest value that passes is 8191 bytes and the longest name 1023;
    // one byte more fails the request before the hook is called. Too few slots give a count of 0,
    // not 3, so the host never works with part of the headers.
    const std::vector<Case> cases = {
        {"value of 8191 bytes", 4, 8191, 4, true, 4, true},
        {"value of 8192 bytes", 4, 8192, 4, false, 0, false},
        {"name of 1023 bytes", 1023, 4, 4, true, 4, true},
        {"name of 1024 bytes", 1024, 4, 4, false, 0, false},
        {"capacity equals the count", 4, 4, 4, true, 4, true},
        {"one header more than the capacity", 4, 4, 3, true, 0, false},
        {"capacity 0", 4, 4, 0, true, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedCaptureLogger log;
        ScriptedHost host;
        auto engine = host.makeEngine();
        http::Request request = post();
        // The leading Z sorts the added header after the other three, so it is the one that needs
        // the fourth slot.
        const std::string longName = "Z" + std::string(c.nameSize - 1, 'n');
        request.headers.emplace(longName, std::string(c.valueSize, 's'));
        uint32_t count = 99;
        Pairs pulled;
        bool asked = false;
        host.send = [&](vantrel_http_request_context context, uint64_t* id) {
            asked = true;
            pulled = host.pullHeaders(context, c.capacity, &count);
            host.answer(context, 200, {}, "");
            *id = 1;
            return 0;
        };
        Call call;
        call.start(engine, request);
        EXPECT_EQ(asked, c.sent);
        if (c.sent) {
            EXPECT_EQ(count, c.count);
            EXPECT_EQ(pulled.size(), c.count);
        }
        EXPECT_EQ(call.completions, c.completes ? 1 : 0);
        EXPECT_EQ(call.errors, c.completes ? std::vector<std::error_code>{} : std::vector<std::error_code>{httpError(2)});
        // The two failure paths log different lines: one when the send is held back, the other
        // when the host's pull is refused. They are gathered so the checks below serve both.
        auto lines = log->messagesStartingWith("Request not sent");
        for (const auto& line : log->messagesStartingWith("Request headers refused")) lines.push_back(line);
        EXPECT_EQ(lines.empty(), c.completes);
        // Header values can carry credentials, so the log may name a header but must not show what
        // it holds.
        for (const auto& line : lines) EXPECT_EQ(line.find("sss"), std::string::npos) << "no value in the log";
        if (!c.sent) {
            EXPECT_NE(lines.at(0).find("Znnn"), std::string::npos) << "the name shows";
        }
        if (c.capacity < 4) {
            // The line names authorization, which sorts first, even where three slots would have
            // had room for it.
            EXPECT_NE(lines.at(0).find("authorization"), std::string::npos);
        }
        EXPECT_EQ(engine->pendingCount(), 0u);
    }
}

TEST(TransferEngine, CompletionCodesAndSynchronousFailures) {
    ScopedCaptureLogger log;
    ScriptedHost host;
    auto engine = host.makeEngine();
    std::vector<std::pair<std::error_code, std::string>> engineErrors;
    engine->setErrorHandler([&](const std::error_code& e, const std::string& m) { engineErrors.emplace_back(e, m); });
    struct Case {
        uint32_t completion;
        std::error_code responderError;
        size_t engineErrorCount;
    };
    // Completion 4 is a cancellation: the responder hears of it but the engine's error handler
    // does not. Completion 1 is a real failure and reaches both, with the host's message passed on
    // to the handler.
    for (const Case& c : std::vector<Case>{{4, httpError(4), 0}, {1, httpError(1), 1}}) {
        engineErrors.clear();
        host.send = [&](vantrel_http_request_context context, uint64_t* id) {
            vantrel_http_onStatusLine(host.session(), "HTTP/1.1", 200, "OK", context);
            vantrel_http_onCompletion(host.session(), c.completion, "connection reset", context);
            *id = 5;
            return 0;
        };
        Call call;
        call.start(engine, post());
        EXPECT_EQ(call.completions, 0);
        EXPECT_EQ(call.errors, std::vector<std::error_code>{c.responderError});
        ASSERT_EQ(engineErrors.size(), c.engineErrorCount);
        if (c.engineErrorCount) {
            EXPECT_EQ(engineErrors[0], std::make_pair(httpError(1), std::string("connection reset")));
        }
    }

    engineErrors.clear();
    // The hook refuses the request with 6 and no completion follows, so the engine ends the
    // request itself and supplies its own message.
    host.send = [](vantrel_http_request_context, uint64_t*) { return 6; };
    Call refused;
    refused.start(engine, post());
    EXPECT_EQ(refused.errors, std::vector<std::error_code>{httpError(6)});
    EXPECT_EQ(engineErrors.at(0), std::make_pair(httpError(6), std::string("failed to send request")));

    // A stopped engine fails the request with 7 and never asks the host, which the unchanged size
    // of host.sent shows.
    engine->stop();
    log->clear();
    const size_t sentBefore = host.sent.size();
    Call offline;
    offline.start(engine, post());
    EXPECT_EQ(offline.errors, std::vector<std::error_code>{httpError(7)});
    EXPECT_TRUE(log->has("Request failed synchronously!"));
    EXPECT_EQ(host.sent.size(), sentBefore);
    // Must return at once: a synchronous failure also has to complete the context, or a caller
    // waiting here would hang.
    offline.handle->waitForResponse();
    engine->start();

    // Removes only the send hook. The engine is running again, so the throw below comes from the
    // missing hook and not from the stop.
    vantrel_http_setSendRequestCallback(nullptr);
    Call unhooked;
    try {
        unhooked.start(engine, post());
        FAIL() << "no send hook";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(7, vantrelCategory()));
        EXPECT_NE(std::string(e.what()).find("http send request callback not set"), std::string::npos);
    }
    // Here the exception is the whole report; the request is not also marked as completed.
    EXPECT_FALSE(unhooked.handle->context()->isCompleted());
}

// The transfer's line tells an answer by its status and a transfer that got none by its failure,
// whatever status line the host reported on the way.
TEST(TransferEngine, TheLineOfAFailedTransferNamesTheFailureNotAStatus) {
    ScopedCaptureLogger log(LogLevel::info);
    ScriptedHost host;
    auto engine = host.makeEngine();
    struct Case {
        int32_t status;
        uint32_t completion;
        const char* message;
        std::string line;
    };
    // A 500 or 407 followed by completion 1 counts as no answer, so the status is left out of the
    // line. A 503 with completion 0 is an answer that arrived, so it is logged as completed along
    // with its status.
    const Case cases[] = {
        {500, 1, "the answer was larger than 16777216 bytes",
         "Request completed with error. url=https://127.0.0.1/ingest, no answer: error=vantrel_http_error:1 "
         "message=the answer was larger than 16777216 bytes, verb=POST, latency="},
        {407, 1, "", "Request completed with error. url=https://127.0.0.1/ingest, no answer: error=vantrel_http_error:1 "
                     "message=, verb=POST, latency="},
        {503, 0, "", "Request completed sucessfully. url=https://127.0.0.1/ingest, status=503 ServiceUnavailable, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        log->clear();
        host.send = [&](vantrel_http_request_context context, uint64_t* id) {
            vantrel_http_onStatusLine(host.session(), "HTTP/1.1", c.status, "", context);
            vantrel_http_onCompletion(host.session(), c.completion, c.message, context);
            *id = 9;
            return 0;
        };
        Call call;
        call.start(engine, post());
        const auto lines = log->messagesStartingWith("Request completed");
        ASSERT_EQ(lines.size(), 1u);
        // rfind with position 0 tests for a prefix, which leaves out the latency at the end, as
        // that changes from run to run.
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
        if (c.completion != 0) {
            EXPECT_EQ(lines[0].find("status="), std::string::npos) << lines[0];
        }
    }
}

TEST(TransferEngine, HostCallsWithUnknownContextsOrSessionsAreIgnored) {
    ScopedCaptureLogger log;
    ScriptedHost host;
    auto engine = host.makeEngine();
    host.acceptAndKeep(9);
    auto& kept = host.kept;
    Call call;
    call.start(engine, post());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(engine->pendingCount(), 1u);

    // A marker value: still being 77 after both calls shows that neither wrote a length.
    uint64_t length = 77;
    vantrel_http_onRequestBodyContentLength(host.session(), &length, nullptr);
    EXPECT_TRUE(log->has("No context!"));
    // The context is valid here and only the session is wrong, so a known context alone is not
    // enough to be served.
    vantrel_http_onRequestBodyContentLength(reinterpret_cast<void*>(0x1234), &length, kept);
    EXPECT_TRUE(log->has("Mismatch in session"));
    EXPECT_EQ(length, 77u);
    // Were this completion accepted, the request would end here and the steps below would find no
    // context.
    vantrel_http_onCompletion(reinterpret_cast<void*>(0x1234), 0, "", kept);
    EXPECT_EQ(call.completions, 0);

    // Duplicate response names keep the first value; chunks at 5 then 0 arrive in order.
    vantrel_http_response_header pairs[] = {{"Retry-After", "2"}, {"retry-after", "9"}};
    vantrel_http_onResponseHeaders(host.session(), pairs, 2, kept);
    // Five bytes at offset 5 leave a gap at 0 to 4, so they are held back. The chunk at 0 then
    // closes the gap and both are delivered as helloworld.
    vantrel_http_onResponseBody(host.session(), 5, "world", 5, kept);
    EXPECT_EQ(call.collected().body, "");
    vantrel_http_onResponseBody(host.session(), 0, "hello", 5, kept);
    EXPECT_EQ(call.collected().body, "helloworld");
    // Offset 0 has already been delivered, so the repeated chunk is refused and logged, and the
    // body stays as it was.
    vantrel_http_onResponseBody(host.session(), 0, "again", 5, kept);
    EXPECT_TRUE(log->has("Failed to add response data at position: 0"));
    vantrel_http_onStatusLine(host.session(), "HTTP/1.1", 503, "Unavailable", kept);
    vantrel_http_onCompletion(host.session(), 0, "", kept);
    EXPECT_EQ(call.completions, 1);
    EXPECT_EQ(call.handle->response.getHeader("retry-after"), "2");
    EXPECT_EQ(call.handle->response.body, "helloworld");
    EXPECT_EQ(engine->pendingCount(), 0u);

    // The context is gone: a repeated completion finds nothing.
    log->clear();
    // The stale context is treated like a null one, with the same log line, and the responder is
    // not called a second time.
    vantrel_http_onCompletion(host.session(), 0, "", kept);
    EXPECT_TRUE(log->has("No context!"));
    EXPECT_EQ(call.completions, 1);
}

TEST(TransferEngine, AHostAnsweringLaterFromItsOwnThread) {
    ScopedCaptureLogger log;
    ScriptedHost host;
    auto engine = host.makeEngine();
    host.acceptAndKeep(42);
    auto& kept = host.kept;
    Call call;
    call.start(engine, post());
    EXPECT_EQ(engine->pendingCount(), 1u);
    std::thread answering([&] {
        host.pullHeaders(kept);
        host.pullBody(kept);
        host.answer(kept, 201, {{"A", "1"}}, "later");
    });
    const http::Response response = call.handle->waitForResponse();
    // The waiter can wake while the other thread is still inside its completion call, so the join
    // comes before pendingCount is read and before the host and engine are destroyed.
    answering.join();
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "later");
    EXPECT_EQ(engine->pendingCount(), 0u);
}

TEST(TransferEngine, StopReturnsOnlyAfterABlockedSendHookHasReturned) {
    ScopedCaptureLogger log;
    ScriptedHost host;
    auto engine = host.makeEngine();
    lumaris::testing::Signal inHook, release;
    std::atomic<bool> hookReturned{false};
    host.send = [&](vantrel_http_request_context, uint64_t*) {
        inHook.Notify();
        // The wait can give up, in which case the test reports a failure instead of hanging in the
        // hook.
        if (!release.WaitQuietly()) ADD_FAILURE() << "gave up waiting for the test to release the send hook";
        // Set as the last step before returning, so the stopper can tell whether stop came back
        // too early.
        hookReturned = true;
        return 6;
    };
    Call call;
    std::thread sender([&] { call.start(engine, post()); });
    inHook.Wait("the send hook to be entered");
    // The hook is already blocked, so after this clear the next line logged comes from the stop.
    log->clear();
    std::thread stopper([&] {
        engine->stop();
        EXPECT_TRUE(hookReturned.load());
    });
    // The stop's first line: it has begun waiting.
    lumaris::testing::WaitUntil([&] { return !log->lines().empty(); }, "the stop's first log line");
    // Released only once the stop has begun to wait; any earlier and the send could be over before
    // stop looked, and the test would prove nothing.
    release.Notify();
    stopper.join();
    sender.join();
    EXPECT_TRUE(log->has("Begin wait for active send calls to be complete"));
}

TEST(TransferCancel, HostAnswersDecideTheEnd) {
    ScopedCaptureLogger log;
    ScriptedHost host;
    auto engine = host.makeEngine();
    // This 3 is the request id, which the log lines below show. It has nothing to do with the 3
    // that the cancel hook returns as its result.
    host.acceptAndKeep(3);
    auto& kept = host.kept;
    // Ignored: the request waits for the host's own completion.
    host.cancel = [](uint64_t) { return 3; };
    {
        Call call;
        call.start(engine, post());
        // stop has to return although the host has not completed the request, or the join would
        // hang.
        std::thread stopper([&] { call.handle->stop(); });
        stopper.join();
        EXPECT_TRUE(call.errors.empty());
        // For the handle the request is over, while the host still owes its completion; that one
        // arrives next and only clears the engine's entry.
        EXPECT_TRUE(call.handle->context()->isCompleted());
        vantrel_http_onCompletion(host.session(), 4, "", kept);
        EXPECT_TRUE(call.errors.empty()) << "no responder call after stop";
        EXPECT_EQ(engine->pendingCount(), 0u);
    }
    // Rejected: the SDK ends the request as cancelled itself.
    host.cancel = [](uint64_t) { return 2; };
    {
        Call call;
        call.start(engine, post());
        call.handle->stop();
        // A rejected cancel means no completion can be counted on, so stop itself reports code 4
        // before it returns.
        EXPECT_EQ(call.errors, std::vector<std::error_code>{httpError(4)});
        EXPECT_TRUE(log->has("Cancellation rejected; no completion callback received; request=3"));
        // A completion that comes after all is recognised as a second end and dropped, so the
        // responder gets one outcome and not two.
        vantrel_http_onCompletion(host.session(), 0, "", kept);
        EXPECT_TRUE(log->has("Normal-completion rejected; already completed; request=3"));
        EXPECT_EQ(call.completions, 0);
    }
    // A missing cancel hook throws inside the handle's destructor; it does not leave it.
    vantrel_http_setCancelRequestCallback(nullptr);
    {
        // Leaving this block destroys the call and its handle, which tries to cancel. An exception
        // escaping a destructor would end the process, so it is caught and logged.
        Call call;
        call.start(engine, post());
    }
    EXPECT_FALSE(log->messagesStartingWith("Exception while stopping a request").empty());
    // The cancel never reached the host, so the request is finished here by the host's own
    // completion.
    vantrel_http_onCompletion(host.session(), 0, "", kept);
}

TEST(TransferCancel, ACancellationWaitsForADataCallInProgress) {
    ScopedCaptureLogger log;
    ScriptedHost host;
    auto engine = host.makeEngine();
    host.acceptAndKeep(8);
    auto& kept = host.kept;
    lumaris::testing::Signal inStatus, release;
    Call call;
    // Holds the status line callback open until the test lets go, which keeps a data call in
    // progress for as long as the test needs.
    struct Blocking : http::BasicResponder {
        using BasicResponder::BasicResponder;
        lumaris::testing::Signal* entered;
        lumaris::testing::Signal* release;
        void onStatusLine(http::Status s) override {
            entered->Notify();
            if (!release->WaitQuietly()) ADD_FAILURE() << "gave up waiting for the test to release the status line";
            BasicResponder::onStatusLine(s);
        }
    };
    auto blocking = std::make_unique<Blocking>([&](const http::Response&) { ++call.completions; },
                                               [&](const std::error_code& e) { call.errors.push_back(e); });
    // The inherited constructors take only the callbacks, so both signals must be set before the
    // responder is handed over and the request starts.
    blocking->entered = &inStatus;
    blocking->release = &release;
    call.handle->setResponder(std::move(blocking));
    call.start(engine, post());
    std::thread statusThread([&] { vantrel_http_onStatusLine(host.session(), "HTTP/1.1", 200, "OK", kept); });
    inStatus.Wait("the status line callback to be entered");
    // The status callback is still blocked on the other thread. The completion returns without
    // waiting for it, and the cancellation is put off rather than delivered alongside it.
    vantrel_http_onCompletion(host.session(), 4, "", kept);
    EXPECT_TRUE(log->has("Deferring completion due to outstanding callbacks; isCancellation=1"));
    EXPECT_TRUE(log->has("Cancel-completion rejected; callbacks in progress or already completed; request=8"));
    // Reading errors without a lock works here because the status thread is parked inside its
    // callback.
    EXPECT_TRUE(call.errors.empty());
    release.Notify();
    statusThread.join();
    // Nothing completes the request again after the release, so the deferred cancellation was
    // delivered as the status call finished.
    EXPECT_EQ(call.errors, std::vector<std::error_code>{httpError(4)});
    EXPECT_TRUE(call.handle->context()->isCompleted());
}

TEST(TransferExecutor, StopFromInsideACallbackReturns) {
    for (bool inCompletion : {false, true}) {
        SCOPED_TRACE(inCompletion ? "onCompletion" : "onStatusLine");
        ScopedCaptureLogger log;
        ScriptedHost host;
        // The host ignores the cancel, so stop gets no end from it and has to return by its own
        // means.
        host.cancel = [](uint64_t) { return 3; };
        auto engine = host.makeEngine();
        host.acceptAndKeep(11);
        auto& kept = host.kept;
        auto handle = std::make_shared<RequestHandle>();
        int statusLines = 0, completions = 0;
        ExecutorImpl executor(engine);
        handle->setContext(executor.createContext(post()));
        // A responder that stops its own request when the status line arrives.
        struct Stopping : http::BasicResponder {
            using BasicResponder::BasicResponder;
            std::function<void()> onStatus;
            void onStatusLine(http::Status s) override {
                BasicResponder::onStatusLine(s);
                if (onStatus) onStatus();
            }
        };
        // The callbacks capture the handle by reference. A copy of the shared pointer would make a
        // cycle, as the handle owns the responder that owns the callbacks.
        auto responder = std::make_unique<Stopping>(
            [&](const http::Response&) {
                ++completions;
                if (inCompletion) handle->stop();
            },
            [](const std::error_code&) {});
        responder->onStatus = [&] {
            ++statusLines;
            if (!inCompletion) handle->stop();
        };
        handle->setResponder(std::move(responder));
        executor.executeRequestAsync(handle->context(), *handle->responder());
        // The callbacks run on this thread, and so does the stop inside them. If stop waited for
        // the running callback to end, it would wait for itself and the join would hang.
        std::thread hostThread([&] { host.answer(kept, 200, {}, "x"); });
        hostThread.join();
        EXPECT_EQ(statusLines, 1);
        // A stop during the status line suppresses the completion the host sends right after it. A
        // stop inside the completion callback comes too late for that, so one is counted.
        EXPECT_EQ(completions, inCompletion ? 1 : 0);
        EXPECT_TRUE(handle->context()->isCompleted());
        handle.reset();
    }
}

TEST(TransferExecutor, ChunksFromTwoThreadsReachTheResponderInOrder) {
    ScopedCaptureLogger log(LogLevel::warn);
    ScriptedHost host;
    auto engine = host.makeEngine();
    host.acceptAndKeep(21);
    auto& kept = host.kept;
    Call call;
    call.start(engine, post());
    // 400 chunks of 4 bytes make 1600 bytes, with 200 chunks from each thread.
    constexpr int kChunks = 400;
    lumaris::testing::Countdown go(2);
    auto deliver = [&](int parity) {
        // Both threads meet here first, so their deliveries overlap instead of one running to its
        // end before the other starts.
        if (!go.ArriveAndWaitQuietly()) ADD_FAILURE() << "gave up waiting for the other chunk thread to start";
        for (int i = parity; i < kChunks; i += 2) {
            // The letter depends on the chunk's index, so neighbours differ: chunk 27 is bbbb at
            // offset 108. Swapped neighbours would show up in the final comparison.
            const std::string chunk(4, static_cast<char>('a' + i % 26));
            vantrel_http_onResponseBody(host.session(), static_cast<uint64_t>(i) * 4, chunk.data(), 4, kept);
        }
    };
    std::thread even(deliver, 0), odd(deliver, 1);
    even.join();
    odd.join();
    // Sent only after both threads have joined, so no chunk can arrive behind the completion.
    vantrel_http_onCompletion(host.session(), 0, "", kept);
    ASSERT_EQ(call.completions, 1);
    std::string expected;
    for (int i = 0; i < kChunks; ++i) expected += std::string(4, static_cast<char>('a' + i % 26));
    EXPECT_EQ(call.handle->response.body, expected);
    // Capture starts at warn, so an empty log also shows that no chunk was refused on the way.
    EXPECT_TRUE(log->lines().empty());
}

}  // namespace
}  // namespace vantrel::transfer
