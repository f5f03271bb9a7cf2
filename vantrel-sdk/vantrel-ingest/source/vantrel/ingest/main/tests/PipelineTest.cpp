/*
 * Follows events through a Pipeline from submission to the store, to the fake service and out of
 * the store again. The state decides whether stored events are sent, the batch size and the timer
 * decide when, and the service's answer decides whether a batch is removed, handed to the error
 * handler or kept for a retry. Sending goes on beside the test, so the tests wait for a report, a
 * request or a log line before they check counts. Answers are queued before the step that triggers
 * the request they are meant for.
 */
#include "PipelineFixture.h"

namespace {

using namespace pipeline_test;

// With the batch size of 50, 75 stored events make one full batch, sent on activation, and a rest
// of 25 that has to wait for the 30000 ms timer.
TEST_P(PipelineTest, StoredWhileSaveOnlyThenAFullBatchAtOnceAndTheRestAtTheNextTick) {
    Pipeline& pipeline = Make(PipelineKind::anon);
    EXPECT_EQ(pipeline.name(), "main.anon_events." + work_->filename() + ".v1.guid");
    for (int i = 0; i < 75; ++i) pipeline.submitEvent(Event(i), true);
    // Read without a wait, so each event has to be in the store when submitEvent returns.
    EXPECT_EQ(pipeline.getNumEvents(), 75u);
    EXPECT_EQ(server_.Requests().size(), 0u);
    // The prefix is common to all markers, so one search covers all 75 events.
    EXPECT_FALSE(StoredInTheClear("clear-text-marker-"));

    pipeline.changeState(State::On);
    reports_.waitFor(Item::event, Action::sent, Reason::success, 50);
    // Also read without a wait: the batch must have left the store by the time its events are
    // reported as sent, leaving 75 - 50 = 25.
    EXPECT_EQ(pipeline.getNumEvents(), 25u);
    ASSERT_EQ(server_.Requests().size(), 1u);
    const IngestRequest first = server_.Requests()[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.path, "/ingest");
    EXPECT_EQ(first.Header("Host"), vantrel::service::ingest::kStageHost);
    EXPECT_EQ(first.Header("content-type"), "application/json");
    EXPECT_EQ(first.Header("content-encoding"), "gzip");
    EXPECT_EQ(first.Header("x-api-key"), kApiKey);
    EXPECT_TRUE(first.gzip);
    const auto markers = Markers(first);
    ASSERT_EQ(markers.size(), 50u);
    EXPECT_EQ(markers.front(), "clear-text-marker-0");
    EXPECT_EQ(markers.back(), "clear-text-marker-49");

    // A tick that comes while the first batch is still settling finds it in flight and re-arms:
    // the clock moves on by whole intervals until the rest is sent.
    do {
        // The timer has to be armed before the clock moves, or the advance would not fire it. The
        // 2000 ms below are real time, the 30000 ms are the test clock's.
        WaitForTimers(1);
        clock_.advance(30000ms);
    } while (!reports_.waitFor(Item::event, Action::sent, Reason::success, 75, 2000ms));
    // However many ticks the loop needed, they may add just one request.
    ASSERT_EQ(server_.Requests().size(), 2u);
    const auto rest = Markers(server_.Requests()[1]);
    ASSERT_EQ(rest.size(), 25u);
    EXPECT_EQ(rest.front(), "clear-text-marker-50");
    EXPECT_EQ(pipeline.getNumEvents(), 0u);
    EXPECT_EQ(reports_.get(Item::http, Action::request, Reason::success), 2u);

    // Event texts, payloads and the API key stay out of a debug log.
    for (const auto& line : log_->lines()) {
        EXPECT_EQ(line.line.find("clear-text-marker"), std::string::npos) << line.line;
        EXPECT_EQ(line.line.find(kApiKey), std::string::npos) << line.line;
    }
}

// A state change while a failed batch settles (its error handler leaves On and comes back) starts
// no second batch beside the one still in process: every event is posted once.
TEST_P(PipelineTest, AStateChangeWhileABatchSettlesStartsNoSecondBatch) {
    Pipeline& pipeline = Make(PipelineKind::anon, 2);
    // Replaces the fixture's handler, so nothing is added to reports_.errors in this test.
    pipeline.errorHandler = [&pipeline](const std::error_code&, const std::vector<std::string>&,
                                        const std::vector<std::string>&) {
        pipeline.changeState(State::SaveOnly);
        pipeline.changeState(State::On);
    };
    for (int i = 0; i < 4; ++i) pipeline.submitEvent(Event(i), true);
    // Queued before On, which sends the first batch at once: events 0 and 1 get the 400, events 2
    // and 3 the server's ordinary answer.
    server_.Enqueue(IngestAnswer::Status(400));
    pipeline.changeState(State::On);
    // Just the second batch counts as sent; the refused one goes to the handler. A batch started
    // twice would show as a third request below.
    reports_.waitFor(Item::event, Action::sent, Reason::success, 2);
    lumaris::testing::WaitUntil([&] { return pipeline.getNumEvents() == 0; }, "the store to be empty");
    ASSERT_EQ(server_.Requests().size(), 2u) << "the remaining batch posted once";
    EXPECT_EQ(Markers(server_.Requests()[1]), (std::vector<std::string>{"clear-text-marker-2", "clear-text-marker-3"}));
}

// An accepted batch (200, 204) leaves the store; a refused one (400, 404) leaves it too but is
// handed to the error handler; after 503 or 301 it stays and is retried later.
TEST_P(PipelineTest, AnswersDecideWhatLeavesTheStore) {
    struct Row {
        int status;
        bool popped;
        bool handedOn;
    };
    const Row rows[] = {{200, true, false}, {204, true, false}, {400, true, true},
                        {404, true, true},  {503, false, false}, {301, false, false}};
    log_->setLevel(vantrel::LogLevel::trace);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        // Keeps the last row's reports from satisfying this row's waits. The lock is not taken,
        // which relies on pipeline_ having been reset at the end of that row.
        reports_.counts.clear();
        reports_.errors.clear();
        Pipeline& pipeline = Make(PipelineKind::anon, 2);
        // The body has 11 + 1000 = 1011 bytes, well over the logging limit checked below. The
        // request id differs per row, so the prefix below finds this row's line although the log
        // is not cleared.
        server_.Enqueue(IngestAnswer::Status(row.status, "answer body" + std::string(1000, 'x')).With("x-request-id", "r-" + std::to_string(row.status)));
        const size_t before = server_.Requests().size();
        // On before the events: with a batch size of 2 the first event sends nothing and the
        // second completes the batch.
        pipeline.changeState(State::On);
        pipeline.submitEvent(Event(1), true);
        pipeline.submitEvent(Event(2), true);
        pipeline.submitEvent(Event(3), true);  // saved meanwhile: never popped with the batch
        ASSERT_TRUE(server_.WaitForRequests(before + 1, 60s));
        const std::string prefix = "Http response: name=" + pipeline.name() + " x-request-id=r-" +
                                   std::to_string(row.status) + " status=" + std::to_string(row.status);
        if (row.popped) {
            if (row.handedOn) reports_.waitForErrors(1);
            else reports_.waitFor(Item::event, Action::sent, Reason::success, 2);
            // The batch leaves right after the handler; the third event makes no full batch: it stays.
            lumaris::testing::WaitUntil([&] { return pipeline.getNumEvents() == 1; },
                                        "the popped batch to leave the store with the third event in it");
            EXPECT_EQ(server_.Requests().size(), before + 1);
        } else {
            reports_.waitFor(Item::http, Action::request, Reason::error, 1);
            WaitForMessage("Will retry request after 30000 milliseconds");
            // Nothing was popped: the two events of the failed batch and the third are all still
            // stored.
            EXPECT_EQ(pipeline.getNumEvents(), 3u);
            EXPECT_EQ(server_.Requests().size(), before + 1);
        }
        EXPECT_EQ(log_->messagesStartingWith(prefix).size(), 1u);
        if (row.handedOn) {
            std::lock_guard lock(reports_.mutex);
            ASSERT_EQ(reports_.errors.size(), 1u);
            EXPECT_EQ(std::get<0>(reports_.errors[0]).value(), row.status);
            // The two posted events; the third was never part of the batch.
            EXPECT_EQ(std::get<1>(reports_.errors[0]).size(), 2u);
            EXPECT_FALSE(log_->messagesStartingWith(prefix + " ").empty());
            // At most 256 bytes of the answer's body are logged.
            const std::string line = log_->messagesStartingWith(prefix)[0];
            const size_t body = line.find("body=answer body");
            ASSERT_NE(body, std::string::npos);
            // The 5 is the length of "body=", and the body runs to the end of the line, so the
            // difference is the number of body bytes logged.
            EXPECT_EQ(line.size() - body - 5, Pipeline::kLoggedBodyLimit);
        }
        // The pipeline goes before its folder is removed. Without the removal the event left by
        // the 200 row would fill a batch with the next row's first event, and the expected counts
        // would no longer hold.
        pipeline_.reset();
        std::filesystem::remove_all(vantrel::ingest::StoragePaths::anonEventsPath(*work_, false).string());
    }
    // Not even a trace log shows the API key.
    for (const auto& line : log_->lines()) EXPECT_EQ(line.line.find(kApiKey), std::string::npos) << line.line;
}

TEST_P(PipelineTest, InvalidTextsAreHandedOnAsStoredAndExpiredEventsDropped) {
    // A batch size of 5 makes the five events below one full batch, processed on activation
    // without the timer: 1 invalid + 3 expired + 1 sent.
    Pipeline& pipeline = Make(PipelineKind::anon, 5);
    pipeline.submitEvent("not json at all", true);
    pipeline.submitEvent(R"({"marker":"clear-text-marker-x"})", true);  // no time
    pipeline.submitEvent(Event(2, "2001-01-01T00:00:00.000000Z"), true);
    pipeline.submitEvent(Event(3, "short"), true);
    pipeline.submitEvent(Event(4), true);
    pipeline.changeState(State::On);
    reports_.waitForErrors(1);
    reports_.waitFor(Item::event, Action::sent, Reason::success, 1);
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(Markers(server_.Requests()[0]), (std::vector<std::string>{"clear-text-marker-4"}));
    // A missing time, one from 2001 and one that is no timestamp are all treated as expired, and
    // expired events are reported under this reason.
    EXPECT_EQ(reports_.get(Item::event, Action::discarded, Reason::filesize), 3u);
    EXPECT_EQ(reports_.get(Item::event, Action::discarded, Reason::decryption), 1u);
    EXPECT_EQ(reports_.get(Item::event, Action::sent, Reason::success), 1u);
    // Taken only after the get calls above, which lock the same non-recursive mutex themselves.
    std::lock_guard lock(reports_.mutex);
    const auto& [error, valid, invalid] = reports_.errors[0];
    // No HTTP answer is behind this call, so the code is 0, unlike a refused batch, whose code is
    // the status.
    EXPECT_EQ(error.value(), 0);
    EXPECT_TRUE(valid.empty());
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_NE(invalid[0], "not json at all");  // the stored, encrypted text
    EXPECT_EQ(pipeline.getNumEvents(), 0u);
    EXPECT_FALSE(log_->messagesStartingWith("Filter out events: invalid=1 expired=3 name=" + pipeline.name()).empty());
}

// Off empties the auth queue but keeps what the anon queue has stored; both refuse new events.
TEST_P(PipelineTest, OffDiscardsAuthAndRefusesSubmissions) {
    Pipeline& auth = Make(PipelineKind::auth);
    for (int i = 0; i < 3; ++i) auth.submitEvent(Event(i), true);
    auth.changeState(State::Off);
    reports_.waitFor(Item::event, Action::discarded, Reason::opt_out, 3);
    EXPECT_EQ(auth.getNumEvents(), 0u);
    EXPECT_EQ(log_->messagesStartingWith("Discard all events: reason=optout name=" + auth.name()).size(), 1u);
    // Caught by hand because EXPECT_THROW would check the exception's type but not its code.
    try {
        auth.submitEvent(Event(9), true);
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), vantrel::errc::opt_out);
    }

    // Make destroys the auth pipeline here, so auth must not be used from this point on.
    Pipeline& anon = Make(PipelineKind::anon);
    anon.submitEvent(Event(1), true);
    anon.changeState(State::Off);
    EXPECT_EQ(anon.getNumEvents(), 1u);
    EXPECT_THROW(anon.submitEvent(Event(2), true), std::system_error);
    // The same state has just refused a real event, so an empty text has to be recognized before
    // the state is checked.
    anon.submitEvent("", true);  // skipped with a warning, not refused
    EXPECT_EQ(server_.Requests().size(), 0u);
}

// Inside the send hook a request holds the pipeline's queue until it ends: only a host that
// answers later can leave a batch unanswered while the pipeline goes.
class LaterHostPipelineTest : public PipelineTest {};

TEST_P(LaterHostPipelineTest, DestroyedWhileItsBatchIsUnansweredPopsNothing) {
    server_.Enqueue(IngestAnswer::Hang());
    // With a batch size of 1 the single event is a full batch and is posted at once, without the
    // timer.
    Pipeline& pipeline = Make(PipelineKind::anon, 1);
    pipeline.changeState(State::On);
    pipeline.submitEvent(Event(1), true);
    ASSERT_TRUE(server_.WaitForRequests(1, 60s));
    pipeline_.reset();  // cancels the request; a late completion finds no pipeline
    server_.Stop();
    // Opened on the same folder and never set to On, so it sends nothing and its count is what the
    // destroyed pipeline left stored.
    Pipeline& reopened = Make(PipelineKind::anon, 1);
    EXPECT_EQ(reopened.getNumEvents(), 1u);
    EXPECT_EQ(reports_.get(Item::event, Action::sent, Reason::success), 0u);
}

// Runs each PipelineTest case once per host mode and uses the mode's name as the suffix of the
// test's name.
INSTANTIATE_TEST_SUITE_P(Modes, PipelineTest,
                         ::testing::Values(ReferenceHost::Mode::InsideHook, ReferenceHost::Mode::Later),
                         [](const auto& info) {
                             return info.param == ReferenceHost::Mode::InsideHook ? std::string("InsideHook")
                                                                                  : std::string("Later");
                         });
// Instantiated apart from PipelineTest because parameters apply to a whole suite, and this one
// must not run with InsideHook.
INSTANTIATE_TEST_SUITE_P(Later, LaterHostPipelineTest, ::testing::Values(ReferenceHost::Mode::Later));

}  // namespace
