// Retries on the TestClock, direct posts and flushes of one pipeline against the fake ingest service.
#include "PipelineFixture.h"

namespace {

using namespace pipeline_test;

// Checks how a pipeline delivers stored batches, direct posts and flushes when the service answers
// with success, an error, nothing, or not at all. A test queues answers on the server, turns the
// pipeline On and submits events; once the queued answers are used up, further requests succeed.
// Posting runs apart from the test's thread, so tests wait for a request, a log line or a report
// count before they assert. Timers follow the test clock, so a retry or batch tick comes due only
// when a test advances it, and the timers must be armed before that.
class DeliveryTest : public PipelineTest {};

TEST_P(DeliveryTest, RetriesTheSameBodyAfterEachIntervalOfTheList) {
    // A batch size of 1 makes the single saved event a full batch, so the first post starts
    // without a timer tick.
    Pipeline& pipeline = Make(PipelineKind::anon, 1);
    // The last interval of the list stands for every later attempt.
    const int statuses[] = {502, 504, 500, 503, 408, 200};
    // One wait for each of the five failing answers; the sixth status, 200, settles the batch and
    // needs none.
    const char* waits[] = {"30000", "60000", "300000", "900000", "900000"};
    for (int status : statuses) server_.Enqueue(IngestAnswer::Status(status));
    pipeline.changeState(State::On);
    pipeline.submitEvent(Event(1), true);
    size_t requests = 1;
    for (const char* wait : waits) {
        ASSERT_TRUE(server_.WaitForRequests(requests, 60s));
        const std::string line = std::string("Will retry request after ") + wait + " milliseconds";
        WaitForMessage("Will retry request after ", requests);
        EXPECT_EQ(log_->messagesStartingWith("Will retry request after ").back(), line);
        // The advances also bring batch timer ticks due. An equal count on the next pass shows
        // that no second batch was posted while the first was still in flight.
        EXPECT_EQ(server_.Requests().size(), requests);
        EXPECT_EQ(pipeline.getNumEvents(), 1u);
        // The clock may move only once the retry timer is armed. A timer armed after the advance
        // would still have its whole wait ahead, and the next request would never arrive.
        WaitForTimers(2);  // the batch timer and the retry
        clock_.advance(std::chrono::milliseconds(std::stoll(wait)));
        ++requests;
    }
    // The loop ends after the fifth advance without waiting for the sixth request, so this wait
    // must come before the requests are read.
    reports_.waitFor(Item::event, Action::sent, Reason::success, 1);
    const auto sent = server_.Requests();
    ASSERT_EQ(sent.size(), 6u);
    for (const auto& request : sent) EXPECT_EQ(request.body, sent[0].body);
    EXPECT_EQ(Markers(sent[0]), (std::vector<std::string>{"clear-text-marker-1"}));
    EXPECT_EQ(reports_.get(Item::http, Action::request, Reason::error), 5u);
    EXPECT_EQ(reports_.get(Item::http, Action::request, Reason::success), 1u);
    EXPECT_EQ(pipeline.getNumEvents(), 0u);
}

TEST_P(DeliveryTest, RetryAfterWaitsOnlyWhenLongerThanTheInterval) {
    struct Row {
        IngestAnswer answer;
        const char* expected;  // the logged wait; null: not retried
    };
    // The first interval is 30 s. A Retry-After of 45 s is longer and wins; 10 s and 0 lose to the
    // interval, and the date form leaves it in force. 409 is not among the retriable statuses, so
    // it settles the batch at once.
    const Row rows[] = {
        {IngestAnswer::Status(429).With("Retry-After", "45"), "45000"},
        {IngestAnswer::Status(429).With("Retry-After", "10"), "30000"},
        {IngestAnswer::Status(503).With("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"), "30000"},
        {IngestAnswer::Status(429).With("Retry-After", "0"), "30000"},
        {IngestAnswer::Status(409), nullptr},
    };
    // Each row gets a new pipeline, so its failure is a first attempt and is measured against
    // 30000, not a later interval.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected ? row.expected : "409");
        log_->clear();
        reports_.counts.clear();
        reports_.errors.clear();
        Pipeline& pipeline = Make(PipelineKind::anon, 1);
        server_.Enqueue(row.answer);
        // The server keeps the requests of earlier rows, so this row's are counted from here.
        const size_t before = server_.Requests().size();
        pipeline.changeState(State::On);
        pipeline.submitEvent(Event(1), true);
        ASSERT_TRUE(server_.WaitForRequests(before + 1, 60s));
        if (row.expected) {
            WaitForMessage("Will retry request after ");
            EXPECT_EQ(log_->messagesStartingWith("Will retry request after ")[0],
                      std::string("Will retry request after ") + row.expected + " milliseconds");
            EXPECT_EQ(pipeline.getNumEvents(), 1u);
            EXPECT_TRUE(log_->messagesStartingWith("add retriable error=").empty());
        } else {
            // Not retried: the batch is popped and its events handed to the error handler.
            reports_.waitForErrors(1);
            // The error handler runs before the pop, so its report alone does not prove that the
            // store is already empty.
            lumaris::testing::WaitUntil([&] { return pipeline.getNumEvents() == 0; },
                                        "the refused batch to leave the store");
            EXPECT_TRUE(log_->messagesStartingWith("Will retry request after").empty());
            const auto& [error, valid, invalid] = reports_.errors[0];
            EXPECT_EQ(error.value(), 409);
            ASSERT_EQ(valid.size(), 1u);
            EXPECT_NE(valid[0].find("clear-text-marker-1"), std::string::npos);
            EXPECT_TRUE(invalid.empty());
            EXPECT_EQ(server_.Requests().size(), before + 1);
        }
        // The retried rows leave their event stored. The pipeline is destroyed first and its
        // folder removed after, or the next row would start with the old event in its store.
        pipeline_.reset();
        std::filesystem::remove_all(vantrel::ingest::StoragePaths::anonEventsPath(*work_, false).string());
    }
}

TEST_P(DeliveryTest, ARefusedConnectionIsRetriedAtEachAttempt) {
    // Stopping the server before the first post makes the attempts fail in transport. They walk
    // the same interval list as error statuses, 30000 then 60000, but each also logs a retriable
    // error line.
    server_.Stop();
    Pipeline& pipeline = Make(PipelineKind::anon, 1);
    pipeline.changeState(State::On);
    pipeline.submitEvent(Event(1), true);
    WaitForMessage("Will retry request after 30000 milliseconds");
    EXPECT_EQ(log_->messagesStartingWith("add retriable error=").size(), 1u);
    WaitForTimers(2);
    clock_.advance(30000ms);
    WaitForMessage("Will retry request after 60000 milliseconds");
    EXPECT_EQ(log_->messagesStartingWith("add retriable error=").size(), 2u);
    EXPECT_EQ(pipeline.getNumEvents(), 1u);
    EXPECT_EQ(reports_.get(Item::http, Action::request, Reason::error), 2u);
}

TEST_P(DeliveryTest, LeavingOnDropsTheArmedRetryAndKeepsTheBatch) {
    Pipeline& pipeline = Make(PipelineKind::anon, 1);
    server_.Enqueue(IngestAnswer::Status(503));
    pipeline.changeState(State::On);
    pipeline.submitEvent(Event(1), true);
    WaitForMessage("Will retry request after 30000 milliseconds");
    // Leaving On must also release the in-flight flag that the armed retry was holding; otherwise
    // no batch could start once the pipeline is On again.
    pipeline.changeState(State::SaveOnly);
    clock_.advance(60000ms);  // the dropped retry does not post
    EXPECT_EQ(pipeline.getNumEvents(), 1u);
    // Back On, a new batch task posts the stored event once: a surviving retry would make three.
    pipeline.changeState(State::On);
    reports_.waitFor(Item::event, Action::sent, Reason::success, 1);
    clock_.advance(60000ms);
    EXPECT_EQ(server_.Requests().size(), 2u);
    EXPECT_EQ(pipeline.getNumEvents(), 0u);
}

TEST_P(DeliveryTest, UnbatchedEventsArePostedAloneAndStoredWhenThatFails) {
    // With the default batch size one stored event is no full batch, so event 0 stays in the store
    // when the pipeline turns On and the direct post of event 1 overtakes it.
    Pipeline& pipeline = Make(PipelineKind::anon);
    pipeline.submitEvent(Event(0), false);  // SaveOnly: stored
    EXPECT_EQ(pipeline.getNumEvents(), 1u);
    pipeline.changeState(State::On);
    pipeline.submitEvent(Event(1), false);
    reports_.waitFor(Item::event, Action::sent, Reason::success, 1);
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(Markers(server_.Requests()[0]), (std::vector<std::string>{"clear-text-marker-1"}));
    EXPECT_EQ(pipeline.getNumEvents(), 1u);

    server_.Enqueue(IngestAnswer::Status(500));
    pipeline.submitEvent(Event(2), false);
    reports_.waitFor(Item::event, Action::saved, Reason::success, 1);
    EXPECT_EQ(server_.Requests().size(), 2u);
    EXPECT_EQ(pipeline.getNumEvents(), 2u);
    EXPECT_EQ(reports_.get(Item::http, Action::request, Reason::error), 1u);
    EXPECT_TRUE(log_->messagesStartingWith("Will retry request after").empty());  // no retry of a direct post

    // The saved event goes with the next batch.
    WaitForTimers();
    // One batch interval is enough: the tick posts whatever is stored, here two events. The sent
    // count is cumulative, so it reaches 3 with event 1 from the direct post.
    clock_.advance(30000ms);
    reports_.waitFor(Item::event, Action::sent, Reason::success, 3);
    ASSERT_EQ(server_.Requests().size(), 3u);
    EXPECT_EQ(Markers(server_.Requests()[2]), (std::vector<std::string>{"clear-text-marker-0", "clear-text-marker-2"}));
}

TEST_P(DeliveryTest, ADirectPostThatCannotBePreparedIsStored) {
    Pipeline& pipeline = Make(PipelineKind::anon);
    // Hooks may be changed only before the first state change. Without a builder no request can be
    // made, so the event goes to the store before anything is posted.
    pipeline.payloadBuilder = nullptr;
    pipeline.changeState(State::On);
    pipeline.submitEvent(Event(1), false);
    reports_.waitFor(Item::event, Action::saved, Reason::success, 1);
    EXPECT_EQ(pipeline.getNumEvents(), 1u);
    EXPECT_EQ(server_.Requests().size(), 0u);
}

// Above the limit of outstanding direct posts an event is stored (with a warn line), not dropped.
TEST_P(DeliveryTest, DirectPostsAboveTheLimitAreStored) {
    if (GetParam() == ReferenceHost::Mode::InsideHook)
        GTEST_SKIP() << "a host that answers inside its send hook never has two posts outstanding";
    Pipeline& pipeline = Make(PipelineKind::anon);
    for (size_t i = 0; i < Pipeline::kMaxOutstandingDirectPosts; ++i) server_.Enqueue(IngestAnswer::Hang());
    pipeline.changeState(State::On);
    // The bound is inclusive: 65 events are submitted, 64 of them stay outstanding on hanging
    // answers, and the last one finds the limit reached and is stored.
    for (size_t i = 0; i <= Pipeline::kMaxOutstandingDirectPosts; ++i) pipeline.submitEvent(Event(static_cast<int>(i)), false);
    reports_.waitFor(Item::event, Action::saved, Reason::success, 1);
    EXPECT_EQ(log_->messagesStartingWith("too many non-batch outstanding http requests, storing event").size(), 1u);
    EXPECT_EQ(pipeline.getNumEvents(), 1u);
    // The pipeline goes before the server. Stopping the server first could fail the hanging posts
    // while the pipeline still lives, and a failed direct post stores its event.
    pipeline_.reset();  // the hanging posts are dropped with the pipeline
    server_.Stop();
}

TEST_P(DeliveryTest, FlushPostsBatchAfterBatchAndStopsAtTheFirstFailure) {
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail);
        log_->clear();
        reports_.counts.clear();
        Pipeline& pipeline = Make(PipelineKind::anon);
        // These are only stored, as the pipeline is not On yet. With batches of 50, the 130 events
        // make requests of 50, 50 and 30.
        for (int i = 0; i < 130; ++i) pipeline.submitEvent(Event(i), true);
        const size_t before = server_.Requests().size();
        server_.Enqueue(IngestAnswer::Status(200));
        server_.Enqueue(IngestAnswer::Status(200));
        // The last 30 events are below the batch size and the clock stands still, so only the
        // flush can post them. A 503 here is therefore the flush's own failure: it ends the flush,
        // keeps the 30 events and arms no retry.
        server_.Enqueue(IngestAnswer::Status(fail ? 503 : 200));
        pipeline.changeState(State::On);  // the first batch starts at once; the flush waits for it
        auto flushed = pipeline.flush();
        const std::error_code result = lumaris::testing::GetWithin(flushed, "the flush of three batches to end");
        const auto requests = server_.Requests();
        ASSERT_EQ(requests.size(), before + 3);
        EXPECT_EQ(Markers(requests[before]).size(), 50u);
        EXPECT_EQ(Markers(requests[before + 1]).size(), 50u);
        EXPECT_EQ(Markers(requests[before + 2]).size(), 30u);
        if (fail) {
            EXPECT_EQ(result.value(), 503);
            EXPECT_EQ(pipeline.getNumEvents(), 30u);
            EXPECT_EQ(log_->messagesStartingWith("flush failed for name=" + pipeline.name() + " with code=503 error=").size(), 1u);
        } else {
            EXPECT_EQ(result.value(), 0);
            EXPECT_EQ(pipeline.getNumEvents(), 0u);
            EXPECT_EQ(log_->messagesStartingWith("flush succeeded for name=" + pipeline.name()).size(), 1u);
        }
        EXPECT_TRUE(log_->messagesStartingWith("Will retry request after").empty());
        pipeline_.reset();
        std::filesystem::remove_all(vantrel::ingest::StoragePaths::anonEventsPath(*work_, false).string());
    }
}

TEST_P(DeliveryTest, FlushRefusals) {
    Pipeline& pipeline = Make(PipelineKind::anon, 1);
    // An empty store flushes successfully even though the pipeline is not On; the state matters
    // only once something is stored.
    auto empty = pipeline.flush();
    EXPECT_EQ(lumaris::testing::GetWithin(empty, "the flush of an empty store").value(), 0);  // success without a request
    pipeline.submitEvent(Event(1), true);
    // The refusals share one error code, so the logged text is what tells which condition was met.
    const auto refused = [&](const char* text) {
        auto flushed = pipeline.flush();
        const std::error_code result = lumaris::testing::GetWithin(flushed, std::string("the refused flush: ") + text);
        EXPECT_EQ(result, std::error_code(vantrel::errc::precondition_failed, vantrel::vantrelCategory())) << text;
        WaitForMessage(std::string("exception ") + text);
    };
    refused("state is not on");
    // The pipeline is still not On here, yet the pause is the reason reported, so the pause is
    // checked before the state.
    pipeline.paused = true;
    refused("flush is paused");
    pipeline.paused = false;
    server_.Enqueue(IngestAnswer::Status(503));
    // The stored event is already a full batch, so turning On posts it at once; the queued 503
    // then puts it into retry.
    pipeline.changeState(State::On);
    WaitForMessage("Will retry request after 30000 milliseconds");
    refused("retry is in progress");  // without waiting for the retry
    EXPECT_EQ(server_.Requests().size(), 1u);
    // The refused flush left the retry its in-flight flag: the retry still settles the batch.
    WaitForTimers(2);
    clock_.advance(30000ms);
    reports_.waitFor(Item::event, Action::sent, Reason::success, 1);
    EXPECT_EQ(server_.Requests().size(), 2u);
}

// Runs the suite once with a host that answers inside its send hook and once with one that answers
// later. The generated names must be unique and alphanumeric, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Modes, DeliveryTest,
                         ::testing::Values(ReferenceHost::Mode::InsideHook, ReferenceHost::Mode::Later),
                         [](const auto& info) {
                             return info.param == ReferenceHost::Mode::InsideHook ? std::string("InsideHook")
                                                                                  : std::string("Later");
                         });

}  // namespace
