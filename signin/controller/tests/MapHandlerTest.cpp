// The request table: ids, results, workflows, running order and waiting.
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "signin/controller/tests/ControllerTestSupport.h"

namespace controller_tests {
namespace {

std::shared_ptr<ProfileApiResult> Result(int status) { return std::make_shared<ProfileApiResult>(Status(status), nullptr); }

// The body has finished before the task returns, and the future handed back is already fulfilled.
// Tests can thus look at its effects right after running a request, with no waiting and no locks.
RequestTask ReadyTask(std::function<void()> body) {
    return [body] {
        body();
        std::promise<void> done;
        done.set_value();
        return done.get_future();
    };
}

// Each test gets a new fixture and with it a new map, so ids start at 1 and can be written out in
// expected log lines. The map is declared after the log scope and so destroyed before it.
class MapHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { LogDebugLines(log_); }
    signin_tests::LogScope log_;
    ZolControllerMapHandler map_;
};

TEST_F(MapHandlerTest, IdsStartAtOneAndRise) {
    EXPECT_EQ(map_.GetNextRequestId(), 1u);
    EXPECT_EQ(map_.GetNextRequestId(), 2u);
    EXPECT_EQ(map_.GetNextRequestId(), 3u);
    // Handing out an id enters nothing in the table; that takes AddRequest.
    EXPECT_EQ(map_.GetRequest(1), nullptr);
}

// Status 7 answers an unknown id and 1 a request with no result yet. Both come from one shared
// object per result type, so callers may get the same instance for different ids.
TEST_F(MapHandlerTest, ResultsByIdentity) {
    const auto id = map_.GetNextRequestId();
    auto request = map_.AddRequest<ProfileApiResult>(id, {}, {}, kRequestProfile, {});
    const auto unknown1 = map_.GetResult<ProfileApiResult>(99);
    const auto unknown2 = map_.GetResult<ProfileApiResult>(98);
    const auto pending1 = map_.GetResult<ProfileApiResult>(id);
    const auto pending2 = map_.GetResult<ProfileApiResult>(id);
    struct Row {
        std::shared_ptr<ProfileApiResult> got;
        int status;
    } rows[] = {{unknown1, 7}, {unknown2, 7}, {pending1, 1}, {pending2, 1}};
    for (auto& row : rows)
        EXPECT_EQ(row.got->GetStatus(), Status(row.status));
    EXPECT_EQ(unknown1.get(), unknown2.get());
    EXPECT_EQ(pending1.get(), pending2.get());
    EXPECT_NE(pending1.get(), unknown1.get());
    // Reads that found no result yet are not counted.
    EXPECT_EQ(request->resultReads.load(), 0u);
    EXPECT_TRUE(signin_tests::LinesWith(log_.DefaultLog(), "Fatal Error").empty());

    map_.AddResult<ProfileApiResult>(id, Result(0));
    // Results pile up and the newest one is read. Reading doesn't use it up: 403 comes back twice,
    // and both reads are counted.
    map_.AddResult<ProfileApiResult>(id, Result(403));
    EXPECT_EQ(map_.GetResult<ProfileApiResult>(id)->GetStatus(), Status(403));
    EXPECT_EQ(map_.GetResult<ProfileApiResult>(id)->GetStatus(), Status(403));
    EXPECT_EQ(request->resultReads.load(), 2u);
    // Another result type's instance has its own pending and bad-id results.
    EXPECT_NE(static_cast<const void*>(map_.GetResult<AccessTokenApiResult>(99).get()),
              static_cast<const void*>(unknown1.get()));
}

// The same mismatch is treated in two ways: adding a result of the wrong type throws, while
// reading one returns status 7 and writes a log line.
TEST_F(MapHandlerTest, WrongResultTypesAreRefused) {
    const auto profileId = map_.GetNextRequestId();
    const auto tokenId = map_.GetNextRequestId();
    map_.AddRequest<ProfileApiResult>(profileId, {}, {}, kRequestProfile, {});
    // Kept so that the end of the test can look into the request and see that the refused result
    // was not stored.
    auto token = map_.AddRequest<AccessTokenApiResult>(tokenId, {}, {}, kRequestProfile, {});
    // Filing a result is internal: a wrong one is a programming error and throws.
    struct Insert {
        const char* name;
        std::function<void()> call;
    } inserts[] = {
        {"profile result into a token request", [&] { map_.AddResult<ProfileApiResult>(tokenId, Result(0)); }},
        {"result for an unknown id", [&] { map_.AddResult<ProfileApiResult>(42, Result(0)); }},
    };
    for (auto& row : inserts) {
        // Caught by hand because the exception's text is checked as well as its type.
        try {
            row.call();
            ADD_FAILURE() << row.name << ": no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Trying to insert result but no map entry or trying to insert invalid ResultType")
                << row.name;
        }
    }
    // Reading is what the public calls do: an id of another kind answers the unknown-id status.
    struct Read {
        const char* name;
        std::function<int()> call;
    } reads[] = {
        {"ad-hoc read of a profile request", [&] { return map_.GetResult<AdhocApiResult>(profileId)->GetStatus().value(); }},
        {"ad-hoc read of a token request", [&] { return map_.GetResult<AdhocApiResult>(tokenId)->GetStatus().value(); }},
        {"token read of a profile request",
         [&] { return map_.GetResult<AccessTokenApiResult>(profileId)->GetStatus().value(); }},
        {"profile read of a token request", [&] { return map_.GetResult<ProfileApiResult>(tokenId)->GetStatus().value(); }},
    };
    for (auto& row : reads) {
        // A value no row expects, so a call that throws also fails the status check.
        int status = -1;
        EXPECT_NO_THROW(status = row.call()) << row.name;
        EXPECT_EQ(status, 7) << row.name;
    }
    // The cast holds because this request was added with AccessTokenApiResult.
    EXPECT_EQ(static_cast<TypedRequest<AccessTokenApiResult>&>(*token).ResultCount(), 0u);
    // The token request has id 2. The other refused insert was for id 42 and so doesn't match this
    // line.
    EXPECT_EQ(signin_tests::LinesWith(log_.DefaultLog(),
                                      "AddResult: Fatal Error - No map entry or bad result type for request 2")
                  .size(),
              1u);
    EXPECT_EQ(signin_tests::LinesWith(log_.DefaultLog(), "Fatal Error - Trying to retrieve Request of invalid ResultType")
                  .size(),
              4u);
    // An unknown id is no error for the ad-hoc read either.
    EXPECT_EQ(map_.GetResult<AdhocApiResult>(77)->GetStatus(), Status(7));
}

TEST_F(MapHandlerTest, AnIdAddedTwiceKeepsItsFirstRequest) {
    auto first = map_.AddRequest<ProfileApiResult>(5, {}, {}, kRequestProfile, {});
    auto second = map_.AddRequest<ProfileApiResult>(5, {}, {}, kRequestProfile, {});
    // The second call still returns a request of its own, but the table doesn't hold it: whatever
    // is looked up by id 5 reaches the first.
    EXPECT_NE(first, second);
    EXPECT_EQ(map_.GetRequest(5), first);
}

TEST_F(MapHandlerTest, RunsCountAndLog) {
    auto silent = map_.AddRequest<ProfileApiResult>(map_.GetNextRequestId(), {}, {}, kRequestProfile, {});
    // With an empty task nothing runs, nothing is counted and no line is logged; a null request is
    // accepted in the same way.
    map_.ExecuteRequest(silent);
    map_.ExecuteRequest(nullptr);
    EXPECT_EQ(silent->executeCount.load(), 0u);
    EXPECT_TRUE(signin_tests::LinesWith(log_.DefaultLog(), "ExecuteRequest: Request id: 1").empty());

    int runs = 0;
    auto counted = map_.AddRequest<ProfileApiResult>(map_.GetNextRequestId(), {}, {}, kRequestProfile,
                                                     ReadyTask([&] { ++runs; }));
    map_.ExecuteRequest(counted);
    map_.ExecuteRequest(counted);
    // ExecuteRequest runs a request again each time it is asked; only ExecutePendingRequests
    // passes over those that have run.
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(counted->executeCount.load(), 2u);
    auto lines = signin_tests::LinesWith(log_.DefaultLog(), "ExecuteRequest: Request id: 2 api: 0");
    ASSERT_EQ(lines.size(), 2u);
    // The line shows the count before the run is added, so two runs log 0 and 1 while executeCount
    // ends at 2.
    EXPECT_NE(lines[0].find("count: 0 spinner?: no"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("count: 1 spinner?: no"), std::string::npos) << lines[1];
}

TEST_F(MapHandlerTest, PendingRequestsRunInIdOrderOnce) {
    std::vector<unsigned long> order;
    std::vector<unsigned long> ids;
    for (int i = 0; i < 4; ++i)
        ids.push_back(map_.GetNextRequestId());
    // Entered out of order; the third ran before.
    for (unsigned long id : {ids[2], ids[0], ids[3], ids[1]})
        map_.AddRequest<ProfileApiResult>(id, {}, {}, kRequestProfile, ReadyTask([&order, id] { order.push_back(id); }));
    // Takes id 3 out of the pending ones. The list is cleared afterwards so that it shows only
    // what the pending pass runs.
    map_.ExecuteRequest(map_.GetRequest(ids[2]));
    order.clear();
    map_.ExecutePendingRequests();
    // The ids were entered as 3, 1, 4, 2 and run as 1, 2, 4, so the id decides and not the order
    // of entry.
    EXPECT_EQ(order, (std::vector<unsigned long>{ids[0], ids[1], ids[3]}));
    map_.ExecutePendingRequests();
    EXPECT_EQ(order.size(), 3u);
}

TEST_F(MapHandlerTest, WorkflowInstanceIds) {
    // An empty instance id is not stored. The answer 0 can stand for "none" because handed-out ids
    // start at 1.
    map_.SetWorkflowRequestId("", 4);
    EXPECT_EQ(map_.GetWorkflowRequestId(""), 0u);
    EXPECT_EQ(map_.GetWorkflowRequestId("never"), 0u);
    map_.SetWorkflowRequestId("inst", 4);
    // The later request takes over the instance id.
    map_.SetWorkflowRequestId("inst", 6);
    EXPECT_EQ(map_.GetWorkflowRequestId("inst"), 6u);

    auto request = map_.AddRequest<ProfileApiResult>(map_.GetNextRequestId(), {}, {}, kRequestProfile, {});
    EXPECT_EQ(map_.GetLastWorkflow(request->id), "");
    EXPECT_EQ(map_.GetLastWorkflow(99), "");
    request->AppendWorkflow("first");
    request->AppendWorkflow("second");
    EXPECT_EQ(map_.GetLastWorkflow(request->id), "second");
    // This request was asked twice, but only the read that returned a workflow is counted.
    EXPECT_EQ(request->workflowReads.load(), 1u);
    EXPECT_TRUE(request->IsNotJumpUrl("https://127.0.0.1/tav/authorize/v3"));
    EXPECT_FALSE(request->IsNotJumpUrl("https://127.0.0.1/tav/jump/abc"));
}

// The run is held back until release is set, so the waiter has something to wait for. The second
// request has no task and must not keep WaitForRequests from returning.
TEST_F(MapHandlerTest, WaitForRequestsWaitsForEveryRun) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> taskEnded{false};
    auto request = map_.AddRequest<ProfileApiResult>(
        map_.GetNextRequestId(), {}, {}, kRequestProfile, [&, released] {
            return std::async(std::launch::async, [&, released] {
                released.wait();
                taskEnded = true;
            });
        });
    map_.AddRequest<ProfileApiResult>(map_.GetNextRequestId(), {}, {}, kRequestProfile, {});  // never runs
    map_.ExecuteRequest(request);
    std::atomic<bool> endedBeforeReturn{false};
    std::thread waiter([&] {
        map_.WaitForRequests();
        // Noted on the waiter's thread as soon as the wait returns. A look after the join would
        // prove less, since the task could have ended in between.
        endedBeforeReturn = taskEnded.load();
    });
    release.set_value();
    waiter.join();
    EXPECT_TRUE(endedBeforeReturn.load());
}

// A rerun returns while the previous run still goes (that run may be waiting for a lock the caller
// holds); WaitForRequests still waits for both.
TEST_F(MapHandlerTest, ARerunDoesNotWaitForThePreviousRun) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> runs{0};
    std::atomic<int> ended{0};
    auto request = map_.AddRequest<ProfileApiResult>(map_.GetNextRequestId(), {}, {}, kRequestProfile, [&, released] {
        // Numbered on the calling side and captured by value, so each run keeps its own number
        // while a later one raises the counter.
        const int run = ++runs;
        return std::async(std::launch::async, [&, released, run] {
            if (run < 3) released.wait();
            ++ended;
        });
    });
    map_.ExecuteRequest(request);
    // If this call waited for the first run the test would hang, because release is set only
    // further down. The future of a std::async call blocks when destroyed, so the earlier one has
    // to be kept and not overwritten.
    map_.ExecuteRequest(request);  // the first run is still blocked
    EXPECT_EQ(ended.load(), 0);
    // One completion for each run still going; WaitForRequests needs them both.
    EXPECT_EQ(request->Completions().size(), 2u);
    std::atomic<int> endedAtWaitEnd{-1};
    std::thread waiter([&] {
        map_.WaitForRequests();
        endedAtWaitEnd = ended.load();
    });
    release.set_value();
    waiter.join();
    EXPECT_EQ(endedAtWaitEnd.load(), 2);
    // Runs that have ended are let go at the next run.
    map_.ExecuteRequest(request);
    // The two ended runs were dropped when the third was added, so the list doesn't grow with
    // every rerun.
    EXPECT_EQ(request->Completions().size(), 1u);
    // The third run uses this test's local variables by reference, so it must end before the
    // function returns.
    map_.WaitForRequests();
    EXPECT_EQ(request->executeCount.load(), 3u);
}

// One thread adds results and workflows while another reads the same request, to show that nothing
// is lost and no half-made value is seen.
TEST_F(MapHandlerTest, ResultsAndWorkflowsReadWhileOthersAppend) {
    const auto id = map_.GetNextRequestId();
    auto request = map_.AddRequest<ProfileApiResult>(id, {}, {}, kRequestProfile, {});
    constexpr int kEach = 500;
    std::thread writer([&] {
        for (int i = 0; i < kEach; ++i) {
            map_.AddResult<ProfileApiResult>(id, Result(i % 2 ? 0 : 403));
            request->AppendWorkflow("wf" + std::to_string(i));
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < kEach; ++i) {
            auto status = map_.GetResult<ProfileApiResult>(id)->GetStatus().value();
            // Status 1 is right as long as the reader is ahead of the first result.
            EXPECT_TRUE(status == 0 || status == 403 || status == 1) << status;
            // The value is of no interest here; the call is made to overlap with AppendWorkflow.
            map_.GetLastWorkflow(id);
        }
    });
    writer.join();
    reader.join();
    // Checked after both joins, when nothing changes any more: 500 results are kept and the last
    // workflow is "wf499".
    EXPECT_EQ(static_cast<TypedRequest<ProfileApiResult>&>(*request).ResultCount(), static_cast<size_t>(kEach));
    EXPECT_EQ(map_.GetLastWorkflow(id), "wf" + std::to_string(kEach - 1));
}

}  // namespace
}  // namespace controller_tests
